-- Kinds of tariff records and their editor pages. AcceptedParents and AllowedChilds list
-- kinds framed by commas (-1: the top of the tree). Kinds 11, 12 and 13 come with later steps.
create table oper3PropsLookup(ID INTEGER, Name TEXT, Mandatory INTEGER, LookupTable TEXT, Icon TEXT, PropPage TEXT,
  MaxLevel INTEGER, IsMulti INTEGER, EditOptions TEXT, AcceptedParents TEXT, AllowedChilds TEXT, DefVal TEXT,
  DispClass TEXT, DefInnerVal TEXT);
create unique index UQ_OPER3PROPSLOOKUP_ID on oper3PropsLookup(ID);
create index IX_OPER3PROPSLOOKUP_NAME on oper3PropsLookup(Name);
insert into oper3PropsLookup values(2, 'Region Code', 0, 'regions3', 'region.gif', 'prop_region.html', 0, 1, 'lookup',
  ',-1,3,5,6,7,9,32,64,', ',2,3,5,6,7,9,10,64,128,256,', 'New Region', 'propRegion', '');
insert into oper3PropsLookup values(3, 'Number/Prefix', 0, '', 'prefix.gif', 'prop_prefix.html', 0, 1, 'text',
  ',-1,2,5,6,7,9,32,64,', ',2,3,5,6,7,9,10,64,128,256,', 'New Prefix', 'propPrefix', '*');
insert into oper3PropsLookup values(5, 'CO Line', 0, 'Lines', 'coline.gif', 'prop_list.html', 0, 1, 'list',
  ',-1,2,3,6,7,9,32,64,', ',2,3,6,7,9,10,64,128,256,', 'CO Lines', 'propCOLine', '');
insert into oper3PropsLookup values(6, 'User Ext', 0, 'users', 'user.gif', 'prop_list.html', 0, 1, 'list',
  ',-1,2,3,5,7,9,32,64,', ',2,3,5,7,9,10,64,128,256,', 'Extensions', 'propUserExt', '');
insert into oper3PropsLookup values(7, 'Call Type', 0, '', 'calltype.gif', 'prop_calltype.html', 0, 0, 'mask',
  ',-1,2,3,5,6,9,32,64,', ',2,3,5,6,9,10,64,128,256,', 'Outgoing', 'propCallType', '1');
insert into oper3PropsLookup values(9, 'Number Length', 0, '', 'length.gif', 'prop_length.html', 0, 0, 'range',
  ',-1,2,3,5,6,7,32,64,', ',2,3,5,6,7,10,64,128,256,', 'Any Length', 'propLength', '');
insert into oper3PropsLookup values(10, 'Set region', 0, 'regions3', 'setregion.gif', 'prop_region.html', 0, 0, 'lookup',
  ',-1,2,3,5,6,7,9,32,64,', ',64,128,256,', 'Set Region', 'propSetRegion', '');
insert into oper3PropsLookup values(32, 'Access Code', 0, '', 'access.gif', 'prop_access.html', 1, 0, 'text',
  ',-1,', ',2,3,5,6,7,9,10,64,128,256,', 'New Access Code', 'propAccess', '');
insert into oper3PropsLookup values(64, 'Group', 0, '', 'group.gif', 'prop_group.html', 0, 0, '',
  ',-1,2,3,5,6,7,9,10,32,64,', ',2,3,5,6,7,9,10,64,128,256,', 'New Group', 'propGroup', '');
insert into oper3PropsLookup values(128, 'Time Slot', 0, '', 'time.gif', 'prop_time.html', 0, 0, 'timeslot',
  ',-1,2,3,5,6,7,9,10,32,64,', ',256,', 'All Day', 'propTime', '');
insert into oper3PropsLookup values(256, 'Rate', 1, '', 'rate.gif', 'prop_rate.html', 0, 0, 'rate',
  ',128,', ',,', 'New Rate', 'propRate', '');
