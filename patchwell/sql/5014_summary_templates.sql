-- Default templates of the summary reports (-101 to -120) and the kinds they group and
-- order by. A summary template groups by one or two fields, shows the group's label and
-- its totals, and may keep only the first rows (kind 200).
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type, ParentCol) values
  (2060, 'Contact Name', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0, 3, null),
  (2080, 'Department', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0, 3, null),
  (2081, 'Country', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0, 3, null),
  (4099, 'Number', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2053),
  (4100, 'Call Type', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2055),
  (4101, 'User Name', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2057),
  (4102, 'Ext.', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2058),
  (4104, 'Contact Name', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2060),
  (4105, 'CO(Trunk)/Line', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2061),
  (4109, 'Account Code', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2071),
  (4110, 'Department', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2080),
  (4112, 'Short Region', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2056),
  (1064, 'User Name', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2057),
  (1132, 'Account Code', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2071),
  (1135, 'Department', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2080),
  (1137, 'Contact Name', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2060),
  (1138, 'CO(Trunk)/Line', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2061),
  (1139, 'Country', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2081),
  (1140, 'Short Region', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2056),
  (1141, 'Call Type', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2055);
update rtemp3PropsLookup set ParentCol = 2081 where ID = 4111;

insert into rtemp3(ID, Name, Description, LoginID, PageName, PublishTo, IsDefault, RepType) values
  (-101, 'Summary by User', 'Totals per user and extension', -1, 'summary.html', 1, 0, 1),
  (-102, 'Summary by Extension', 'Totals per extension', -1, 'summary.html', 1, 0, 1),
  (-103, 'Summary by Department', 'Totals per department', -1, 'summary.html', 1, 0, 1),
  (-104, 'Summary by Country', 'Totals per destination country', -1, 'summary.html', 1, 0, 1),
  (-105, 'Summary by Region', 'Totals per destination region', -1, 'summary.html', 1, 0, 1),
  (-106, 'Summary by Short Region', 'Totals per region name', -1, 'summary.html', 1, 0, 1),
  (-107, 'Summary by Number', 'Totals per dialled number', -1, 'summary.html', 1, 0, 1),
  (-108, 'Summary by CO Line', 'Totals per CO line (trunk)', -1, 'summary.html', 1, 0, 1),
  (-109, 'Summary by Account Code', 'Totals per account code', -1, 'summary.html', 1, 0, 1),
  (-110, 'Summary by Contact', 'Totals per contact of the white list', -1, 'summary.html', 1, 0, 1),
  (-111, 'Summary by Call Type', 'Totals and durations per call type', -1, 'summary.html', 1, 0, 1),
  (-112, 'Summary by User Name', 'Totals per user name', -1, 'summary.html', 1, 0, 1),
  (-113, 'Top 10 Users by Cost', 'The ten users with the highest cost', -1, 'summary.html', 1, 0, 1),
  (-114, 'Top 10 Users by Duration', 'The ten users with the longest calls in total', -1, 'summary.html', 1, 0, 1),
  (-115, 'Top 10 Users by Calls', 'The ten users with the most calls', -1, 'summary.html', 1, 0, 1),
  (-116, 'Top 10 Numbers by Cost', 'The ten dialled numbers with the highest cost', -1, 'summary.html', 1, 0, 1),
  (-117, 'Top 10 Numbers by Calls', 'The ten most dialled numbers', -1, 'summary.html', 1, 0, 1),
  (-118, 'Top 10 Countries by Cost', 'The ten countries with the highest cost', -1, 'summary.html', 1, 0, 1),
  (-119, 'Duration Statistics by User', 'Total, average, shortest and longest call per user', -1, 'summary.html', 1, 0, 1),
  (-120, 'Department and User Summary', 'Totals per department and user', -1, 'summary.html', 1, 0, 1);

create temp table tmp_rtemp3_fill(RootID INTEGER, PropID INTEGER, InnerValue TEXT, Ord INTEGER);
-- Every template asks for its period.
insert into tmp_rtemp3_fill select ID, 135, 'AskUser', 1 from rtemp3 where ID between -120 and -101;
insert into tmp_rtemp3_fill select ID, 136, 'AskUser', 2 from rtemp3 where ID between -120 and -101;
insert into tmp_rtemp3_fill values
  (-101, 4097, '', 1), (-101, 2050, '', 1), (-101, 2072, '', 2), (-101, 2073, '', 3), (-101, 2074, '', 4),
  (-101, 2075, '', 5), (-101, 2079, '', 6), (-101, 1136, 'asc', 1),
  (-102, 4102, '', 1), (-102, 2058, '', 1), (-102, 2072, '', 2), (-102, 2073, '', 3), (-102, 2074, '', 4),
  (-102, 2075, '', 5), (-102, 2079, '', 6), (-102, 1024, 'asc', 1),
  (-103, 4110, '', 1), (-103, 2080, '', 1), (-103, 2072, '', 2), (-103, 2073, '', 3), (-103, 2074, '', 4),
  (-103, 2075, '', 5), (-103, 2079, '', 6), (-103, 1135, 'asc', 1),
  (-104, 4111, '', 1), (-104, 2081, '', 1), (-104, 2072, '', 2), (-104, 2074, '', 3), (-104, 2075, '', 4),
  (-104, 2079, '', 5), (-104, 1139, 'asc', 1),
  (-105, 4098, '', 1), (-105, 2052, '', 1), (-105, 2072, '', 2), (-105, 2074, '', 3), (-105, 2075, '', 4),
  (-105, 2079, '', 5), (-105, 1031, 'asc', 1),
  (-106, 4112, '', 1), (-106, 2056, '', 1), (-106, 2072, '', 2), (-106, 2074, '', 3), (-106, 2075, '', 4),
  (-106, 2079, '', 5), (-106, 1140, 'asc', 1),
  (-107, 4099, '', 1), (-107, 2053, '', 1), (-107, 2072, '', 2), (-107, 2075, '', 3), (-107, 2079, '', 4),
  (-107, 1026, 'asc', 1),
  (-108, 4105, '', 1), (-108, 2061, '', 1), (-108, 2072, '', 2), (-108, 2073, '', 3), (-108, 2074, '', 4),
  (-108, 2075, '', 5), (-108, 2079, '', 6), (-108, 1138, 'asc', 1),
  (-109, 4109, '', 1), (-109, 2071, '', 1), (-109, 2072, '', 2), (-109, 2075, '', 3), (-109, 2079, '', 4),
  (-109, 1132, 'asc', 1),
  (-110, 4104, '', 1), (-110, 2060, '', 1), (-110, 2072, '', 2), (-110, 2073, '', 3), (-110, 2074, '', 4),
  (-110, 2075, '', 5), (-110, 2079, '', 6), (-110, 1137, 'asc', 1),
  (-111, 4100, '', 1), (-111, 2055, '', 1), (-111, 2072, '', 2), (-111, 2075, '', 3), (-111, 2076, '', 4),
  (-111, 2077, '', 5), (-111, 2078, '', 6), (-111, 2079, '', 7), (-111, 1141, 'asc', 1),
  (-112, 4101, '', 1), (-112, 2057, '', 1), (-112, 2072, '', 2), (-112, 2073, '', 3), (-112, 2074, '', 4),
  (-112, 2075, '', 5), (-112, 2079, '', 6), (-112, 1064, 'asc', 1),
  (-113, 4097, '', 1), (-113, 2050, '', 1), (-113, 2072, '', 2), (-113, 2075, '', 3), (-113, 2079, '', 4),
  (-113, 1143, 'desc', 1), (-113, 200, '10', 1),
  (-114, 4097, '', 1), (-114, 2050, '', 1), (-114, 2072, '', 2), (-114, 2075, '', 3), (-114, 2079, '', 4),
  (-114, 1131, 'desc', 1), (-114, 200, '10', 1),
  (-115, 4097, '', 1), (-115, 2050, '', 1), (-115, 2072, '', 2), (-115, 2075, '', 3), (-115, 2079, '', 4),
  (-115, 1128, 'desc', 1), (-115, 200, '10', 1),
  (-116, 4099, '', 1), (-116, 2053, '', 1), (-116, 2072, '', 2), (-116, 2075, '', 3), (-116, 2079, '', 4),
  (-116, 1143, 'desc', 1), (-116, 200, '10', 1),
  (-117, 4099, '', 1), (-117, 2053, '', 1), (-117, 2072, '', 2), (-117, 2075, '', 3), (-117, 2079, '', 4),
  (-117, 1128, 'desc', 1), (-117, 200, '10', 1),
  (-118, 4111, '', 1), (-118, 2081, '', 1), (-118, 2072, '', 2), (-118, 2075, '', 3), (-118, 2079, '', 4),
  (-118, 1143, 'desc', 1), (-118, 200, '10', 1),
  (-119, 4097, '', 1), (-119, 2050, '', 1), (-119, 2072, '', 2), (-119, 2075, '', 3), (-119, 2076, '', 4),
  (-119, 2077, '', 5), (-119, 2078, '', 6), (-119, 1136, 'asc', 1),
  (-120, 4110, '', 1), (-120, 4097, '', 2), (-120, 2080, '', 1), (-120, 2050, '', 2), (-120, 2072, '', 3),
  (-120, 2075, '', 4), (-120, 2079, '', 5), (-120, 1135, 'asc', 1), (-120, 1136, 'asc', 2);
insert into rtemp3_props(ID, RootID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop5, TelCode, FullCode, FullCodeLen)
  select (select ifnull(max(ID), 0) from rtemp3_props) + t.rowid, t.RootID, t.PropID, -1,
    (select Name from rtemp3PropsLookup where ID = t.PropID), '', t.InnerValue, t.InnerValue, 0, '-1', t.Ord,
    '', '', 0
  from tmp_rtemp3_fill t order by t.rowid;
drop table tmp_rtemp3_fill;
