-- Templates -6 'Call Categories' and -7 'User Activity', with the kinds they need.
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type, ParentCol)
  values(199, 'Call Category', 'category.gif', 'flt_lookup.html', 'lookup', 'All Categories', 'fltCategory', '', 1, 1, null);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type, ParentCol)
  values(2063, 'Call Category', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0, 3, null);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type, ParentCol)
  values(4107, 'Call Category', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2063);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type, ParentCol)
  values(1142, 'Call Category', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2063);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type, ParentCol)
  values(4097, 'User Name/Ext', 'group.gif', 'grp_column.html', 'group', '', 'grpColumn', '', 0, 4, 2050);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type, ParentCol)
  values(1136, 'User Name/Ext', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0, 2, 2050);

insert into rtemp3(ID, Name, Description, LoginID, PageName, PublishTo, IsDefault, RepType)
  values(-6, 'Call Categories', 'Calls of the chosen period by call category', -1, 'summary.html', 1, 0, 1);
insert into rtemp3(ID, Name, Description, LoginID, PageName, PublishTo, IsDefault, RepType)
  values(-7, 'User Activity', 'Calls, durations and costs of every user', -1, 'summary.html', 1, 0, 1);

create temp table tmp_rtemp3_fill(RootID INTEGER, PropID INTEGER, InnerValue TEXT, Ord INTEGER);
insert into tmp_rtemp3_fill values
  (-6, 135, 'AskUser', 1), (-6, 136, 'AskUser', 2), (-6, 4107, '', 1),
  (-6, 2063, '', 1), (-6, 2072, '', 2), (-6, 2073, '', 3), (-6, 2074, '', 4), (-6, 2075, '', 5), (-6, 2079, '', 6),
  (-6, 1142, 'asc', 1),
  (-7, 135, 'AskUser', 1), (-7, 136, 'AskUser', 2), (-7, 199, '', 3), (-7, 4097, '', 1),
  (-7, 2050, '', 1), (-7, 2072, '', 2), (-7, 2073, '', 3), (-7, 2074, '', 4), (-7, 2075, '', 5), (-7, 2076, '', 6),
  (-7, 2078, '', 7), (-7, 2079, '', 8),
  (-7, 1136, 'asc', 1);
insert into rtemp3_props(ID, RootID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop5, TelCode, FullCode, FullCodeLen)
  select (select ifnull(max(ID), 0) from rtemp3_props) + t.rowid, t.RootID, t.PropID, -1,
    (select Name from rtemp3PropsLookup where ID = t.PropID), '', t.InnerValue, t.InnerValue, 0, '-1', t.Ord,
    '', '', 0
  from tmp_rtemp3_fill t order by t.rowid;
drop table tmp_rtemp3_fill;
