-- A user is found by extension (AltExt, Ext) or by account code, so neither may repeat, and
-- a user needs one of them. Extensions and codes compare as text: '0201' and '201' differ.
create index IX_USERS_DEPTID on users(DeptID);
create index IX_USERS_ALTEXT on users(AltExt);
create index IX_USERS_EXT on users(Ext);
drop trigger if exists TR_USERS_INSERT;
drop trigger if exists TR_USERS_UPDATE;
create trigger TR_USERS_INSERT before insert on users for each row
begin
  select raise(abort, 'Either extension or account code must not be empty.')
    where ifnull(new.Ext, '') = '' and ifnull(new.AccCode, '') = '';
  select raise(abort, 'Duplicate extensions are not allowed.')
    where ifnull(new.Ext, '') <> '' and exists (select 1 from users where Ext = new.Ext);
  select raise(abort, 'Duplicate account codes are not allowed.')
    where ifnull(new.AccCode, '') <> '' and exists (select 1 from users where AccCode = new.AccCode);
end;
create trigger TR_USERS_UPDATE before update on users for each row
begin
  select raise(abort, 'Either extension or account code must not be empty.')
    where ifnull(new.Ext, '') = '' and ifnull(new.AccCode, '') = '';
  select raise(abort, 'Duplicate extensions are not allowed.')
    where ifnull(new.Ext, '') <> '' and exists (select 1 from users where Ext = new.Ext and ID <> old.ID);
  select raise(abort, 'Duplicate account codes are not allowed.')
    where ifnull(new.AccCode, '') <> '' and exists (select 1 from users where AccCode = new.AccCode and ID <> old.ID);
end;
