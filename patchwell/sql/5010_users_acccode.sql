create index IX_USERS_ACCODE on users(AccCode);
