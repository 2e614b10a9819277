-- sample-tariff.sql: a simple tariff to start from, as SMDR/csv.js is a driver to start
-- from. One operator, "Sample Telecom" (operator 1), with per-minute rates for the calls
-- the office makes:
--
--   international  numbers that begin with 00  0.50 a minute, at any time
--   national       numbers that begin with 0   0.10 a minute, at any time
--   local          every other number          0.05 a minute on weekdays,
--                                              0.02 on Saturdays, Sundays and holidays
--
-- A started minute counts whole. Holidays are the dates of table holidays. Incoming
-- calls cost nothing (the caller pays for them): every rate lies below a Call Type
-- record (PropID 7) whose Prop1 lets outgoing calls through (1); an incoming call is
-- still located by the number that called. To price incoming calls of a branch too, set
-- that record's Prop1 to 3 (outgoing and incoming) or 2 (incoming alone). Load it
-- with rodi stopped (rodi reads its tariffs when it starts):
--
--   sqlite3 work/calls.dat < scripts/sample-tariff.sql
--
-- Loading it again puts it back as it stands here. To change a rate, change Prop1 of
-- its Rate record (PropID 256), for example
--
--   sqlite3 work/calls.dat "update oper3_props set Prop1 = 0.04 where OperID = 1 and ID = 32"
--
-- How a tariff is kept: table oper3 holds the operators, oper3_props one tree of
-- records per operator. A call takes the records whose FullCode begins its number (the
-- records without a code always), drops the branches whose condition fails (a Call
-- Type: Prop1 the directions, 1 outgoing, 2 incoming; a Time Slot: Prop1 and Prop2 the
-- first and last second of the day, Prop3 the days, bit 0 Sunday to bit 6 Saturday,
-- bit 7 holidays), and is priced by the Rate records under the record
-- with the longest code: Prop1 the price of a unit, Prop2 the unit in seconds, Prop3
-- the second of the call where the rate starts. An Access Code record (PropID 32) also
-- takes its code off the number to find the country called; a Number/Prefix record
-- (PropID 3, InnerValue a number or a prefix ending in *) does not. Each record keeps
-- its place in the tree: ParentID (-1 at the top), path ("-1" and the ids above it),
-- Level, and FullCode, the codes of the records above it and its own TelCode.
begin;
delete from oper3_props where OperID = 1;
delete from oper3 where ID = 1;
insert into oper3(ID, Name, Type, Code, Description, OrdID)
  values(1, 'Sample Telecom', 0, '', 'The sample tariff of scripts/sample-tariff.sql', 1);

insert into oper3_props(ID, OperID, PropID, ParentID, Name, Description, DispValue, InnerValue, Level, path,
                        Prop1, Prop2, Prop3, TelCode, FullCode, FullCodeLen) values
  -- International: the access code 00, then the country's code.
  (11, 1, 32, -1, 'International', '', '00', '00', 0, '-1', null, null, null, '00', '00', 2),
  (14, 1, 7, 11, 'International, outgoing', '', 'Outgoing', '', 1, '-1,11', 1, null, null, '', '00', 2),
  (12, 1, 128, 14, 'Any time', '', 'Any time', '', 2, '-1,11,14', 0, 86399, 255, '', '00', 2),
  (13, 1, 256, 12, 'International, a minute', '', '0.50', '', 3, '-1,11,14,12', 0.50, 60, 0, '', '00', 2),
  -- National: 0 and the area code.
  (21, 1, 3, -1, 'National', '', '0*', '0*', 0, '-1', null, null, null, '0', '0', 1),
  (24, 1, 7, 21, 'National, outgoing', '', 'Outgoing', '', 1, '-1,21', 1, null, null, '', '0', 1),
  (22, 1, 128, 24, 'Any time', '', 'Any time', '', 2, '-1,21,24', 0, 86399, 255, '', '0', 1),
  (23, 1, 256, 22, 'National, a minute', '', '0.10', '', 3, '-1,21,24,22', 0.10, 60, 0, '', '0', 1),
  -- Local: every other number, outgoing; weekdays (Monday to Friday: 62) and the rest (193).
  (30, 1, 7, -1, 'Local, outgoing', '', 'Outgoing', '', 0, '-1', 1, null, null, '', '', 0),
  (31, 1, 128, 30, 'Local, weekdays', '', 'Weekdays', '', 1, '-1,30', 0, 86399, 62, '', '', 0),
  (32, 1, 256, 31, 'Local weekdays, a minute', '', '0.05', '', 2, '-1,30,31', 0.05, 60, 0, '', '', 0),
  (33, 1, 128, 30, 'Local, weekends and holidays', '', 'Weekends and holidays', '', 1, '-1,30', 0, 86399, 193, '', '',
   0),
  (34, 1, 256, 33, 'Local weekends and holidays, a minute', '', '0.02', '', 2, '-1,30,33', 0.02, 60, 0, '', '', 0);
commit;
