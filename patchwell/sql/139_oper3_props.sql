-- The tariff tree: one tree of records per operator (kinds in oper3PropsLookup). path lists
-- the ids of the ancestors from the top ("-1,7"); FullCode is the code the record stands for.
-- Prop1..Prop5 hold the parameters of each kind: numbers (seconds, masks, prices, ids),
-- region paths and comma-framed lists, and codes put in front of a number (Prop3 of kinds
-- 10 to 12, such as "00" or "044"). They are left without a type so that each value is
-- kept as it was written: numeric affinity would turn "044" into 44. The rating library
-- compares and orders them as numbers where they look like numbers.
create table oper3_props(ID INTEGER, OperID INTEGER, PropID INTEGER, ParentID INTEGER, Name TEXT,
  Description TEXT, DispValue TEXT, InnerValue TEXT, Level INTEGER, path TEXT, Prop1, Prop2,
  Prop3, Prop4, Prop5, TelCode TEXT, FullCode TEXT, FullCodeLen INTEGER);

-- The tree built from the earlier generation's rates. Record ids are derived from the rate
-- ids: 16 * rate id plus
--    1 the local rate's Number/Prefix record
--    2 the time slot of the rate, 3 its start-block rate, 4 its following-blocks rate
--    5 the operator's Access Code record (from the operator's lowest rate id)
--    6 the Region Code record of an operator and country (from their lowest rate id)
--   10, 11, 12 as 2, 3, 4 for the morning part of a rate whose time crosses midnight.
-- Times are hhmm texts; a period ending at or before its start runs over midnight, and the
-- rating library matches a time slot only within one day, so such a rate gets two slots.
-- Periods: 1 weekdays (day mask 62), 2 Saturdays (64), 3 Sundays and holidays (129).

-- Local rates: a Number/Prefix record that takes any number.
insert into oper3_props(ID, OperID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  TelCode, FullCode, FullCodeLen)
  select r.ID * 16 + 1, r.OpID, 3, -1, 'Local Call Prefix', ifnull(r.Desc, ''), '*', '*', 0, '-1', '', '', 0
  from rates r join operators o on (o.ID = r.OpID) where o.Type = 0;

-- Other operators: an Access Code record of the operator's code...
insert into oper3_props(ID, OperID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  TelCode, FullCode, FullCodeLen)
  select g.RID * 16 + 5, o.ID, 32, -1, o.Name, '', ifnull(o.Code, ''), ifnull(o.Code, ''), 0, '-1',
    ifnull(o.Code, ''), ifnull(o.Code, ''), length(ifnull(o.Code, ''))
  from (select OpID, min(ID) as RID from rates group by OpID) g join operators o on (o.ID = g.OpID)
  where o.Type <> 0;

-- ...and below it a Region Code record per country, matched to the top region of the same
-- name or, failing that, of the same code.
insert into oper3_props(ID, OperID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop1, Prop2, TelCode, FullCode, FullCodeLen)
  select g.CID * 16 + 6, a.OperID, 2, a.ID,
    ifnull(r3.Name, ifnull(c.Name, '')), ifnull(c.Name, ''), ifnull(r3.Name, ifnull(c.Name, '')), r3.ID,
    a.Level + 1, a.path || ',' || a.ID, r3.CountID, r3.Path,
    ifnull(r3.FullCode, ifnull(c.Code, '')), a.FullCode || ifnull(r3.FullCode, ifnull(c.Code, '')),
    length(a.FullCode || ifnull(r3.FullCode, ifnull(c.Code, '')))
  from (select r.OpID, r.CoID, min(r.ID) as CID, (select min(ID) from rates x where x.OpID = r.OpID) as RID
        from rates r group by r.OpID, r.CoID) g
  join oper3_props a on (a.ID = g.RID * 16 + 5 and a.PropID = 32)
  left join countries c on (c.ID = g.CoID)
  left join regions3 r3 on (r3.ID = ifnull(
    (select min(ID) from regions3 where ParentID = -1 and Name = upper(c.Name)),
    (select min(ID) from regions3 where ParentID = -1 and TelCode = c.Code)));

-- A time slot per rate, below its prefix or region record: from its start to its end, or to
-- midnight when it runs over.
insert into oper3_props(ID, OperID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop1, Prop2, Prop3, TelCode, FullCode, FullCodeLen)
  select t.ID * 16 + 2, p.OperID, 128, p.ID, t.SlotName, ifnull(t.Desc, ''), t.SlotName, '', p.Level + 1,
    p.path || ',' || p.ID, t.StartSec,
    case when t.EndSec > t.StartSec then t.EndSec - 1 else 86399 end, t.Mask, '', p.FullCode, p.FullCodeLen
  from (select r.*, o.Type as OpType,
          (cast(r.StartAt as integer) / 100) * 3600 + (cast(r.StartAt as integer) % 100) * 60 as StartSec,
          (cast(r.EndAt as integer) / 100) * 3600 + (cast(r.EndAt as integer) % 100) * 60 as EndSec,
          case r.Period when 1 then 'Weekdays' when 2 then 'Saturdays' when 3 then 'Suns & Holidays'
            else 'All Days' end as SlotName,
          case r.Period when 1 then 62 when 2 then 64 when 3 then 129 else 255 end as Mask
        from rates r join operators o on (o.ID = r.OpID)) t
  join oper3_props p on (p.ID = case when t.OpType = 0 then t.ID * 16 + 1
    else (select min(x.ID) from rates x where x.OpID = t.OpID and x.CoID is t.CoID) * 16 + 6 end);

-- The morning part of a rate that runs over midnight (an end of 0000 is midnight itself).
insert into oper3_props(ID, OperID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop1, Prop2, Prop3, TelCode, FullCode, FullCodeLen)
  select s.ID - 2 + 10, s.OperID, 128, s.ParentID, s.Name, s.Description, s.DispValue, '', s.Level, s.path,
    0, t.EndSec - 1, s.Prop3, '', s.FullCode, s.FullCodeLen
  from oper3_props s
  join (select ID, (cast(EndAt as integer) / 100) * 3600 + (cast(EndAt as integer) % 100) * 60 as EndSec,
          (cast(StartAt as integer) / 100) * 3600 + (cast(StartAt as integer) % 100) * 60 as StartSec
        from rates) t on (s.ID = t.ID * 16 + 2)
  where s.PropID = 128 and t.EndSec <= t.StartSec and t.EndSec > 0;

-- Rates below every time slot: the start block from second 0 at Rate1 per FirstBlock
-- seconds, then, when there is one, the following blocks from FirstBlock at Rate2 per SubBlock.
insert into oper3_props(ID, OperID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop1, Prop2, Prop3, TelCode, FullCode, FullCodeLen)
  select s.ID + 1, s.OperID, 256, s.ID, 'Rate Start Block', '', r.Rate1, r.Rate1, s.Level + 1,
    s.path || ',' || s.ID, r.Rate1, r.FirstBlock, 0, '', s.FullCode, s.FullCodeLen
  from oper3_props s join rates r on (s.ID in (r.ID * 16 + 2, r.ID * 16 + 10))
  where s.PropID = 128;
insert into oper3_props(ID, OperID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
  Prop1, Prop2, Prop3, TelCode, FullCode, FullCodeLen)
  select s.ID + 2, s.OperID, 256, s.ID, 'Rate Subs Blocks', '', r.Rate2, r.Rate2, s.Level + 1,
    s.path || ',' || s.ID, r.Rate2, r.SubBlock, r.FirstBlock, '', s.FullCode, s.FullCodeLen
  from oper3_props s join rates r on (s.ID in (r.ID * 16 + 2, r.ID * 16 + 10))
  where s.PropID = 128 and r.SubBlock > 0;

create unique index UQ_OPER3_PROPS_ID on oper3_props(ID);
create index IX_OPER3_PROPS_PROPID on oper3_props(PropID);
create index IX_OPER3_PROPS_PARENTID on oper3_props(ParentID);
create index IX_OPER3_PROPS_OPERID on oper3_props(OperID);
create index IX_OPER3_PROPS_DISPVALUE on oper3_props(DispValue);
create index IX_OPER3_PROPS_FULLCODE on oper3_props(FullCode);
