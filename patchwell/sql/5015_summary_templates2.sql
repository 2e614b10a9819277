-- Default templates -121 to -124: totals by the user and department an account code
-- belongs to, and by city.
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type, ParentCol) values
  (2066, 'User Actual Name', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0, 3, null),
  (2082, 'Department Actual Name', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0, 3, null),
  (2083, 'City', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0, 3, null),
  (4113, 'User Actual Name', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2066),
  (4114, 'Department Actual Name', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2082),
  (4115, 'City', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2083),
  (1144, 'User Actual Name', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2066),
  (1145, 'Department Actual Name', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2082),
  (1146, 'City', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2083);

insert into rtemp3(ID, Name, Description, LoginID, PageName, PublishTo, IsDefault, RepType) values
  (-121, 'Summary by Actual User', 'Totals per user, by account code before extension', -1, 'summary.html', 1, 0, 1),
  (-122, 'Summary by Actual Department', 'Totals per department, by account code before extension', -1, 'summary.html', 1, 0, 1),
  (-123, 'Summary by City', 'Totals per destination city', -1, 'summary.html', 1, 0, 1),
  (-124, 'Summary by Country and City', 'Totals per destination country and city', -1, 'summary.html', 1, 0, 1);

create temp table tmp_rtemp3_fill(RootID INTEGER, PropID INTEGER, InnerValue TEXT, Ord INTEGER);
insert into tmp_rtemp3_fill select ID, 135, 'AskUser', 1 from rtemp3 where ID between -124 and -121;
insert into tmp_rtemp3_fill select ID, 136, 'AskUser', 2 from rtemp3 where ID between -124 and -121;
insert into tmp_rtemp3_fill values
  (-121, 4113, '', 1), (-121, 2066, '', 1), (-121, 2072, '', 2), (-121, 2073, '', 3), (-121, 2074, '', 4),
  (-121, 2075, '', 5), (-121, 2079, '', 6), (-121, 1144, 'asc', 1),
  (-122, 4114, '', 1), (-122, 2082, '', 1), (-122, 2072, '', 2), (-122, 2073, '', 3), (-122, 2074, '', 4),
  (-122, 2075, '', 5), (-122, 2079, '', 6), (-122, 1145, 'asc', 1),
  (-123, 4115, '', 1), (-123, 2083, '', 1), (-123, 2072, '', 2), (-123, 2074, '', 3), (-123, 2075, '', 4),
  (-123, 2079, '', 5), (-123, 1146, 'asc', 1),
  (-124, 4111, '', 1), (-124, 4115, '', 2), (-124, 2081, '', 1), (-124, 2083, '', 2), (-124, 2072, '', 3),
  (-124, 2075, '', 4), (-124, 2079, '', 5), (-124, 1139, 'asc', 1), (-124, 1146, 'asc', 2);
insert into rtemp3_props(ID, RootID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop5, TelCode, FullCode, FullCodeLen)
  select (select ifnull(max(ID), 0) from rtemp3_props) + t.rowid, t.RootID, t.PropID, -1,
    (select Name from rtemp3PropsLookup where ID = t.PropID), '', t.InnerValue, t.InnerValue, 0, '-1', t.Ord,
    '', '', 0
  from tmp_rtemp3_fill t order by t.rowid;
drop table tmp_rtemp3_fill;
