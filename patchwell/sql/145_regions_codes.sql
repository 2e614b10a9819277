-- Further codes of a region: 1 an additional dialling code (full code), 2 the international
-- call prefix dialled there, 3 the national trunk prefix dialled there.
create table regions3_codes(ID INTEGER, RegID INTEGER, Type INTEGER, Code TEXT, Desc TEXT);
create unique index UQ_REGIONS3_CODES_ID on regions3_codes(ID);
create index IX_REGIONS3_CODES_REGID on regions3_codes(RegID);
