-- Filters that a template may carry.
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(141, 'Country', 'region.gif', 'flt_lookup.html', 'lookup', 'All Countries', 'fltCountry', '', 1);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(142, 'Contact', 'contact.gif', 'flt_lookup.html', 'lookup', 'All Contacts', 'fltContact', '', 1);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(143, 'Number Prefix', 'number.gif', 'flt_text.html', 'text', 'Any Prefix', 'fltPrefix', '', 1);
insert into rtemp3PropsLookup(ID, Name, Icon, PropPage, EditOptions, DefVal, DispClass, DefInnerVal, IsMulti)
  values(144, 'User', 'user.gif', 'flt_lookup.html', 'lookup', 'All Users', 'fltUser', '', 1);
