-- The user's order of objects (ObjID) per purpose and kind.
create table rtemp3_order(Purpose INTEGER, ObjID INTEGER, PropID INTEGER, OrdID INTEGER);
create unique index UQ_RTEMP3_ORDER on rtemp3_order(Purpose, ObjID, PropID);
