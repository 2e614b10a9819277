-- Columns that a template may show.
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2050, 'User Name/Ext', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2055, 'Call Type', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2056, 'Short Region', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2057, 'User Name', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2061, 'CO(Trunk)/Line', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(2071, 'Account Code', 'column.gif', 'col_column.html', 'column', '', 'colColumn', '', 0);
