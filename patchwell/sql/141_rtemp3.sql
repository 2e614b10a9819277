-- Report templates. LoginID -1 marks a system template; PublishTo 1 shows a template to
-- every login.
create table rtemp3(ID INTEGER, Name TEXT, Description TEXT, LoginID INTEGER, PageName TEXT, PublishTo INTEGER,
  IsDefault INTEGER, RepType INTEGER);
create unique index UQ_RTEMP3_ID on rtemp3(ID);
create index IX_RTEMP3_LOGINID on rtemp3(LoginID);
create table RTemp3Types(ID INTEGER, Name TEXT);
create unique index UQ_RTEMP3TYPES_ID on RTemp3Types(ID);
insert into RTemp3Types(ID, Name) values(0, 'Detailed');
insert into RTemp3Types(ID, Name) values(1, 'Summary');
