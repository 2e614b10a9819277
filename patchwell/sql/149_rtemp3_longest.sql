-- Template -5 'Longest Call': the longest calls of the period.
insert into rtemp3(ID, Name, Description, LoginID, PageName, PublishTo, IsDefault, RepType)
  values(-5, 'Longest Call', 'The longest calls of the chosen period', -1, 'calls.html', 1, 0, 0);

create temp table tmp_rtemp3_fill(RootID INTEGER, PropID INTEGER, InnerValue TEXT, Ord INTEGER);
insert into tmp_rtemp3_fill values
  (-5, 135, 'AskUser', 1), (-5, 136, 'AskUser', 2), (-5, 66, 'AskUser', 3),
  (-5, 2049, '', 1), (-5, 2048, '', 2), (-5, 2058, '', 3), (-5, 2053, '', 4), (-5, 2052, '', 5), (-5, 2051, '', 6),
  (-5, 1028, 'desc', 1), (-5, 200, '10', 1);
insert into rtemp3_props(ID, RootID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop5, TelCode, FullCode, FullCodeLen)
  select (select ifnull(max(ID), 0) from rtemp3_props) + t.rowid, t.RootID, t.PropID, -1,
    (select Name from rtemp3PropsLookup where ID = t.PropID), '', t.InnerValue, t.InnerValue, 0, '-1', t.Ord,
    '', '', 0
  from tmp_rtemp3_fill t order by t.rowid;
drop table tmp_rtemp3_fill;
