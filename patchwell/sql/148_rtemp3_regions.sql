-- Regions report: region grouping kinds and template -4 'Calls Grouped by Region'.
insert into rtemp3PropsLookup values(140, 'Region Level', 'region.gif', 'flt_level.html', 'number', 'Countries', 'fltRegionLevel', '0', 0);
insert into rtemp3PropsLookup values(4098, 'Region', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0);
insert into rtemp3PropsLookup values(2052, 'Region', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup values(2058, 'Ext.', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup values(4111, 'Country', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0);

insert into rtemp3(ID, Name, Description, LoginID, PageName, PublishTo, IsDefault, RepType)
  values(-4, 'Calls Grouped by Region', 'Calls of the chosen period by destination region', -1, 'regions.html', 1, 0, 0);

create temp table tmp_rtemp3_fill(RootID INTEGER, PropID INTEGER, InnerValue TEXT, Ord INTEGER);
insert into tmp_rtemp3_fill values
  (-4, 135, 'AskUser', 1), (-4, 136, 'AskUser', 2), (-4, 140, '0', 3),
  (-4, 2052, '', 1), (-4, 2048, '', 2), (-4, 2058, '', 3), (-4, 2053, '', 4), (-4, 2049, '', 5),
  (-4, 2051, '', 6),
  (-4, 4098, '', 1),
  (-4, 1031, 'asc', 1), (-4, 1027, 'asc', 2);
insert into rtemp3_props(ID, RootID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop5, TelCode, FullCode, FullCodeLen)
  select (select ifnull(max(ID), 0) from rtemp3_props) + t.rowid, t.RootID, t.PropID, -1,
    (select Name from rtemp3PropsLookup where ID = t.PropID), '', t.InnerValue, t.InnerValue, 0, '-1', t.Ord,
    '', '', 0
  from tmp_rtemp3_fill t order by t.rowid;
drop table tmp_rtemp3_fill;
