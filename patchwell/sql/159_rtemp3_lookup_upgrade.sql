-- Kinds get their range as Type (1 filter, 2 order column, 3 shown column, 4 grouping,
-- 5 row limit) and ParentCol, the shown column that an order or grouping kind stands for.
create table tmp_rtemp3PropsLookup as select * from rtemp3PropsLookup;
drop table rtemp3PropsLookup;
create table rtemp3PropsLookup(ID INTEGER, Name TEXT, Icon TEXT, PropPage TEXT, EditOptions TEXT, DefVal TEXT,
  DispClass TEXT, DefInnerVal TEXT, IsMulti INTEGER, Type INTEGER default 1, ParentCol INTEGER);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type)
  select ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti,
    case when ID = 200 then 5 when ID < 1024 then 1 when ID < 2048 then 2 when ID < 4096 then 3 else 4 end
  from tmp_rtemp3PropsLookup;
drop table tmp_rtemp3PropsLookup;
create unique index UQ_RTEMP3PROPSLOOKUP_ID on rtemp3PropsLookup(ID);
create index IX_RTEMP3PROPSLOOKUP_NAME on rtemp3PropsLookup(Name);
update rtemp3PropsLookup set ParentCol = case ID
    when 1024 then 2058 when 1025 then 2054 when 1026 then 2053 when 1027 then 2048 when 1028 then 2049
    when 1030 then 2051 when 1031 then 2052 when 1128 then 2072 when 1129 then 2073 when 1130 then 2074
    when 1131 then 2075 when 1133 then 2077 when 1134 then 2078 when 1143 then 2079
    when 4098 then 2052 end
  where ID in (1024, 1025, 1026, 1027, 1028, 1030, 1031, 1128, 1129, 1130, 1131, 1133, 1134, 1143, 4098);
