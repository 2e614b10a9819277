-- Report templates -1 'All Records' and 0 'Operative' (today's calls, newest first).
-- Property rows take the next free ids and their names from the kind.
insert into rtemp3(ID, Name, Description, LoginID, PageName, PublishTo, IsDefault, RepType)
  values(-1, 'All Records', 'Every call of the chosen period', -1, 'calls.html', 1, 1, 0);
insert into rtemp3(ID, Name, Description, LoginID, PageName, PublishTo, IsDefault, RepType)
  values(0, 'Operative', 'Calls of today, newest first', -1, 'calls.html', 1, 0, 0);

create temp table tmp_rtemp3_fill(RootID INTEGER, PropID INTEGER, InnerValue TEXT, Ord INTEGER);
insert into tmp_rtemp3_fill values
  (-1, 135, 'AskUser', 1), (-1, 136, 'AskUser', 2),
  (-1, 2048, '', 1), (-1, 2054, '', 2), (-1, 2053, '', 3), (-1, 2049, '', 4), (-1, 2051, '', 5),
  (-1, 1027, 'asc', 1),
  (0, 135, 'Today', 1),
  (0, 2048, '', 1), (0, 2054, '', 2), (0, 2053, '', 3), (0, 2049, '', 4), (0, 2051, '', 5),
  (0, 1027, 'desc', 1), (0, 200, '100', 1);
insert into rtemp3_props(ID, RootID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop5, TelCode, FullCode, FullCodeLen)
  select (select ifnull(max(ID), 0) from rtemp3_props) + t.rowid, t.RootID, t.PropID, -1,
    (select Name from rtemp3PropsLookup where ID = t.PropID), '', t.InnerValue, t.InnerValue, 0, '-1', t.Ord,
    '', '', 0
  from tmp_rtemp3_fill t order by t.rowid;
drop table tmp_rtemp3_fill;
