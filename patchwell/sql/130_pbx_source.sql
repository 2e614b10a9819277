-- Calls are told apart by the PBX and source they came from. A port name that is a number
-- was the index of the PBX's source.
update raw_calls set PBXIndex = CommPort where CommPort <> '' and CommPort not glob '*[^0-9]*';
create index IX_CALLS3_PBXID on calls3(PBXID);
-- Only for this pass: without it every call would scan the raw lines.
create index TMP_RAW_CALLS_CALLID on raw_calls(CallID);
update calls3 set PBXID = (select r.PBXID from raw_calls r where r.CallID = calls3.ID),
    PBXINDEX = (select r.PBXIndex from raw_calls r where r.CallID = calls3.ID)
  where ID in (select CallID from raw_calls);
drop index TMP_RAW_CALLS_CALLID;
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti, Type)
  values(198, 'PBX/Source', 'pbx.gif', 'flt_lookup.html', 'lookup', 'All PBXs', 'fltPBX', '', 1, 1);
