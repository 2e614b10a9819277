-- Properties of report templates: the columns of oper3_props with RootID, the template,
-- in place of OperID. Prop5 gives the order of the properties of one range.
create table rtemp3_props(ID INTEGER, RootID INTEGER, PropID INTEGER, ParentID INTEGER, Name TEXT,
  Description TEXT, DispValue TEXT, InnerValue TEXT, Level INTEGER, path TEXT, Prop1, Prop2,
  Prop3, Prop4, Prop5, TelCode TEXT, FullCode TEXT, FullCodeLen INTEGER);
create unique index UQ_RTEMP3_PROPS_ID on rtemp3_props(ID);
create index IX_RTEMP3_PROPS_ROOTID on rtemp3_props(RootID);
create index IX_RTEMP3_PROPS_PROPID on rtemp3_props(PropID);
create index IX_RTEMP3_PROPS_PARENTID on rtemp3_props(ParentID);

create trigger TR_RTEMP3_DELETE after delete on rtemp3 for each row
begin
  delete from rtemp3_props where RootID = old.ID;
end;
create trigger TR_RTEMP3_PROPS_INSERT before insert on rtemp3_props for each row
  when new.PropID >= 1024 and new.PropID <= 2047
   and exists (select 1 from rtemp3_props where RootID = new.RootID and PropID = new.PropID)
begin
  select raise(rollback, 'Duplicate order columns are not allowed.');
end;
