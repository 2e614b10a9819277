-- Operators of the tariff tree, taken over from the earlier generation's operators.
create table oper3(ID INTEGER, Name TEXT, Type INTEGER, Code TEXT, Description TEXT, OrdID INTEGER);
create unique index UQ_OPER3_ID on oper3(ID);
create index IX_OPER3_NAME on oper3(Name);
insert into oper3(ID, Name, Type, Code, Description, OrdID) select ID, Name, Type, Code, '', ID from operators;
