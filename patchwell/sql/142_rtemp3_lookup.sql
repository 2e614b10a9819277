-- Kinds of template properties, by range of the kind: below 1024 filters (200 the row
-- limit), 1024 to 2047 order columns, 2048 to 4095 shown columns, 4096 to 8191 grouping.
create table rtemp3PropsLookup(ID INTEGER, Name TEXT, Icon TEXT, PropPage TEXT, EditOptions TEXT, DefVal TEXT,
  DispClass TEXT, DefInnerVal TEXT, IsMulti INTEGER);
create unique index UQ_RTEMP3PROPSLOOKUP_ID on rtemp3PropsLookup(ID);
create index IX_RTEMP3PROPSLOOKUP_NAME on rtemp3PropsLookup(Name);
insert into rtemp3PropsLookup values(128, 'Time Rage', 'time.gif', 'flt_timerange.html', 'range', 'Any Time', 'fltTime', '', 0);
insert into rtemp3PropsLookup values(129, 'Day of Week', 'day.gif', 'flt_weekday.html', 'mask', 'Any Day', 'fltDay', '', 1);
insert into rtemp3PropsLookup values(130, 'Extension', 'user.gif', 'flt_list.html', 'list', 'All Extensions', 'fltExt', '', 1);
insert into rtemp3PropsLookup values(131, 'Department', 'dept.gif', 'flt_lookup.html', 'lookup', 'All Departments', 'fltDept', '', 1);
insert into rtemp3PropsLookup values(132, 'Dialled Number', 'number.gif', 'flt_text.html', 'text', 'Any Number', 'fltNumber', '', 1);
insert into rtemp3PropsLookup values(133, 'CO Line', 'coline.gif', 'flt_list.html', 'list', 'All CO Lines', 'fltCO', '', 1);
insert into rtemp3PropsLookup values(134, 'Call Type', 'calltype.gif', 'flt_calltype.html', 'mask', 'All Calls', 'fltCallType', '', 0);
insert into rtemp3PropsLookup values(135, 'Date&Time from', 'date.gif', 'flt_date.html', 'datetime', 'Ask User', 'fltDateFrom', 'AskUser', 0);
insert into rtemp3PropsLookup values(136, 'Date&Time to', 'date.gif', 'flt_date.html', 'datetime', 'Ask User', 'fltDateTo', 'AskUser', 0);
insert into rtemp3PropsLookup values(137, 'Region', 'region.gif', 'flt_lookup.html', 'lookup', 'All Regions', 'fltRegion', '', 1);
insert into rtemp3PropsLookup values(138, 'Operator', 'operator.gif', 'flt_lookup.html', 'lookup', 'All Operators', 'fltOper', '', 1);
insert into rtemp3PropsLookup values(139, 'Cost Limits', 'cost.gif', 'flt_range.html', 'range', 'Any Cost', 'fltCost', '', 0);
insert into rtemp3PropsLookup values(200, 'Records Limit', 'limit.gif', 'flt_text.html', 'number', 'No Limit', 'fltLimit', '', 0);
insert into rtemp3PropsLookup values(1024, 'User Ext', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0);
insert into rtemp3PropsLookup values(1025, 'CO Line', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0);
insert into rtemp3PropsLookup values(1026, 'Dialled Number', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0);
insert into rtemp3PropsLookup values(1027, 'Date & Time', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0);
insert into rtemp3PropsLookup values(1028, 'Duration', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
insert into rtemp3PropsLookup values(1029, 'Operator', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0);
insert into rtemp3PropsLookup values(1030, 'Cost', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
insert into rtemp3PropsLookup values(1031, 'Region', 'order.gif', 'ord_column.html', 'order', 'asc', 'ordColumn', 'asc', 0);
insert into rtemp3PropsLookup values(2048, 'Date & Time', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup values(2049, 'Duration', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup values(2051, 'Cost', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup values(2053, 'Number', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup values(2054, 'CO Line', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
