-- Call categories that a user may give a call (calls3.PROP6).
create table callcats(ID INTEGER, Name TEXT);
create unique index UQ_CALLCATS_ID on callcats(ID);
create unique index UQ_CALLCATS_NAME on callcats(Name);
insert into callcats(ID, Name) values(1, 'Business');
insert into callcats(ID, Name) values(2, 'Personal');
