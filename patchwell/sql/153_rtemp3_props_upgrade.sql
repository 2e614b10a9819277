-- Totals a template may show, and ordering by them.
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2072, '# Total', 'column.gif', 'col_column.html', 'column', '', 'colTotal', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2073, '# Incom.', 'column.gif', 'col_column.html', 'column', '', 'colTotal', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2074, '# Outg.', 'column.gif', 'col_column.html', 'column', '', 'colTotal', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2075, 'Tot. Dur.', 'column.gif', 'col_column.html', 'column', '', 'colTotal', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2076, 'Avg. Dur.', 'column.gif', 'col_column.html', 'column', '', 'colTotal', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2077, 'Min. Dur.', 'column.gif', 'col_column.html', 'column', '', 'colTotal', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2078, 'Max. Dur.', 'column.gif', 'col_column.html', 'column', '', 'colTotal', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2079, 'Cost', 'column.gif', 'col_column.html', 'column', '', 'colTotal', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(1128, '# Total', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(1129, '# Incom.', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(1130, '# Outg.', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(1131, 'Tot. Dur.', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(1133, 'Min. Dur.', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(1134, 'Max. Dur.', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(1143, 'Cost', 'order.gif', 'ord_column.html', 'order', 'desc', 'ordColumn', 'desc', 0);
