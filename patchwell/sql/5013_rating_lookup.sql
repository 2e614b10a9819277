-- Tariff records that change how a number is located, and the region that rating gives a
-- call whose code matches two regions equally well.
insert into oper3PropsLookup values(12, 'Transparent prefix', 0, '', 'transparent.gif', 'prop_prefix.html', 0, 0,
  'text', ',-1,2,3,5,6,7,9,32,64,', ',2,3,5,6,7,9,10,13,64,128,256,', 'Transparent Prefix', 'propTransparent', '');
insert into oper3PropsLookup values(13, 'Check Region', 0, 'regions3', 'checkregion.gif', 'prop_region.html', 0, 0,
  'lookup', ',-1,2,3,5,6,7,9,10,11,12,32,64,', ',64,128,256,', 'Check Region', 'propCheckRegion', '');
insert into regions3(ID, Name, TelCode, Type, ParentID, CountID, Path, FullCode, FullCodeLen, Level, DispPath)
  values(-2, 'Ambiguous Region', '', 1, -1, -2, '-1', '', 0, 0, '');
create trigger TR_DELTE_REGIONS3_PREDEF before delete on regions3 for each row when old.ID < 0
begin
  select raise(abort, 'Deleting of predefined regions is not permitted.');
end;
