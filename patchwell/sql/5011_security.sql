-- What a login may see goes with the login, the user and the department it names.
drop trigger if exists TR_LOGIN_DELETE;
drop trigger if exists TR_USER_DELETE;
drop trigger if exists TR_DEPT_DELETE;
create trigger TR_LOGIN_DELETE after delete on logins for each row
begin
  delete from acl where loginID = old.ID;
end;
create trigger TR_USER_DELETE after delete on users for each row
begin
  delete from acl where objCode = 2 and objID = old.ID;
end;
create trigger TR_DEPT_DELETE after delete on departments for each row
begin
  delete from acl where objCode = 1 and objID = old.ID;
end;
