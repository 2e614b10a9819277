-- The tables an installed main database comes with, as the earlier schema generation (2.4)
-- left them. The numbered scripts build the current schema on top of these. Every table
-- that a database lacks is created with the indexes, triggers and rows that follow it here;
-- a table that exists is left to the upgrade of the earlier generation. sysVer and the rate
-- trigger of that generation come with its upgrade.
--
-- Column types follow what a column holds: ids, times, durations, counts, flags and money
-- are numeric, so that '05' is stored as 5 and compares as a number; codes, extensions,
-- dialled numbers, account codes and names are TEXT, so that leading zeros survive.

create table departments(ID INTEGER PRIMARY KEY, Name TEXT);
create index IX_DEPARTMENTS_NAME on departments(Name);

create table logins(ID INTEGER PRIMARY KEY, name TEXT, passw TEXT, acc_code INTEGER);
create index IX_LOGINS_NAME on logins(name);
-- Access code 255 is the administrator. The patcher replaces this login by the root login
-- of the application identity when there is one.
insert into logins(ID, name, passw, acc_code) values(1, 'admin', 'admin', 255);

-- objCode 1: objID is a department; objCode 2: objID is a user.
create table acl(loginID INTEGER, objCode INTEGER, objID INTEGER);
create index IX_ACL_LOGINID on acl(loginID);

create table holidays(ID INTEGER PRIMARY KEY, Day INTEGER, Month INTEGER, Year INTEGER, Name TEXT);
-- The rating cache copies this table under a unique index on the date: a repeated date
-- here would make every cache build, and so all rating, fail.
create unique index UQ_HOLIDAYS_DATE on holidays(Day, Month, Year);

-- Tariffs of the earlier generation; the tariff tree (oper3_props) is built from them once.
create table countries(ID INTEGER PRIMARY KEY, Name TEXT, Code TEXT);
create index IX_COUNTRIES_CODE on countries(Code);
create table Cities(ID INTEGER PRIMARY KEY, CountID INTEGER, Name TEXT, Code TEXT);
create index IX_CITIES_COUNTID on Cities(CountID);
create trigger TR_COUNTRIES_DELETE after delete on countries for each row
begin
  delete from Cities where CountID = old.ID;
end;

create table optypes(ID INTEGER PRIMARY KEY, Name TEXT);
insert into optypes(ID, Name) values(0, 'Local');
insert into optypes(ID, Name) values(1, 'IDD');
insert into optypes(ID, Name) values(2, 'STD');
insert into optypes(ID, Name) values(5, 'SPEC');

create table operators(ID INTEGER PRIMARY KEY, Name TEXT, Type INTEGER, Code TEXT, IsDefault INTEGER default 0);
create index IX_OPERATORS_TYPE on operators(Type);
create index IX_OPERATORS_CODE on operators(Code);
create index IX_OPERATORS_NAME on operators(Name);
create index IX_OPERATORS_ISDEFAULT on operators(IsDefault);
insert into operators(ID, Name, Type, Code, IsDefault) values(0, 'Local', 0, '', 1);

-- StartAt and EndAt are hhmm texts; Period 1 weekdays, 2 Saturdays, 3 Sundays and holidays.
create table rates(ID INTEGER PRIMARY KEY, OpID INTEGER, CoID INTEGER, CiID INTEGER, Desc TEXT,
  StartAt TEXT, EndAt TEXT, Period INTEGER, Rate1 NUMERIC, FirstBlock INTEGER, Rate2 NUMERIC, SubBlock INTEGER);
create index IX_RATES_OPID on rates(OpID);
create index IX_RATES_COID on rates(CoID);

create trigger TR_OPERATORS_DELETE after delete on operators for each row
begin
  delete from rates where OpID = old.ID;
end;
create trigger TR_OPERATORS_DELETE_LOCAL before delete on operators for each row when old.ID = 0
begin
  select raise(abort, 'Unable to delete Local operator');
end;
create trigger TR_OPERATORS_INSERT_DEFAULT before insert on operators for each row
  when new.IsDefault = 1 and exists (select 1 from operators where Code = new.Code and IsDefault = 1)
begin
  select raise(abort, 'Unable to define second default operator to this code group');
end;
create trigger TR_OPERATORS_UPDATE_DEFAULT before update on operators for each row
  when new.IsDefault = 1 and exists (select 1 from operators where Code = new.Code and IsDefault = 1 and ID <> old.ID)
begin
  select raise(abort, 'Unable to define second default operator to this code group');
end;

-- Indexes and triggers of users come with later steps.
create table users(ID INTEGER PRIMARY KEY, DeptID INTEGER not null, Name TEXT not null, Ext TEXT not null,
  AccCode TEXT not null, AltExt TEXT not null);

create table sessparams(sessID varchar(96) not null, pagename varchar(128) not null default 'All',
  fieldname varchar(64) not null, value varchar(256), primary key(sessID, pagename, fieldname));
create index IX_SESSPARAMS_ALLKEYS on sessparams(sessID, pagename, fieldname);

create table WhiteList(ID INTEGER, OrdID INTEGER, Name TEXT, PhoneList TEXT, Phone TEXT, primary key(ID, OrdID));
create unique index UQ_WHITELIST_ID on WhiteList(ID, OrdID);
create unique index UQ_WHITELIST_PHONE on WhiteList(Phone);
create index IX_WHITELIST_NAME on WhiteList(Name);

-- The Comm* columns are settings texts: the File, Telnet and ODBC ports keep paths, server
-- names, schedules and modes in them.
create table pabx(ID INTEGER PRIMARY KEY, PBXID TEXT, PBXName TEXT, PBXDesc TEXT, DriverName TEXT,
  DriverRootPath TEXT, DriverIDDThreshold INTEGER, DriverDurCor INTEGER, CommPort TEXT, CommBaud TEXT,
  CommDataBits TEXT, CommParity TEXT, CommStopBits TEXT, CommDTRDSR TEXT, CommRTSCTS TEXT,
  CommXONXOFF TEXT, ExProps TEXT, IsDeleted INTEGER, CommRowLimit TEXT);
create unique index UQ_PABX_PBXID on pabx(PBXID);
-- One connection per driver and per port: lifted when several PBXs are supported.
create unique index UQ_PABX_DRIVERNAME on pabx(DriverName);
create unique index UQ_PABX_COMMPORT on pabx(CommPort);
create index IX_PABX_ISDELETED on pabx(IsDeleted);

create table Lines(ID INTEGER PRIMARY KEY, CO TEXT, TelNo TEXT, OperList TEXT, DeptID INTEGER, DeptCode TEXT,
  DeptName TEXT);
create unique index UQ_LINES_CO on Lines(CO);
create index IX_LINES_DEPTID on Lines(DeptID);
create table OperLines(LineID INTEGER, CO TEXT, OperID INTEGER);
create unique index UQ_OPERLINES on OperLines(LineID, OperID);

create table system(id integer not null primary key, value varchar(255));

create table sessions(ID TEXT, UserID INTEGER, privs INTEGER, LastAccessTime NUMERIC, IPAddress TEXT,
  StartedAt NUMERIC, UserName TEXT, PassDigest INTEGER);
create index IX_SESSIONS_ID on sessions(ID);

-- Flat call records of the earlier generation, one per outgoing (calls) or incoming call.
-- Comment holds the ring time; Grand the cost.
create table calls(ID INTEGER PRIMARY KEY, DDay INTEGER, DMonth INTEGER, DYear INTEGER, THour INTEGER,
  TMin INTEGER, TSec INTEGER, TPart TEXT, Ext TEXT, CO TEXT, Number TEXT, DuHour INTEGER, DuMin INTEGER,
  DuSec INTEGER, DuHS INTEGER, Code TEXT, CountID INTEGER, CityID INTEGER, UserID INTEGER, OperID INTEGER,
  Grand NUMERIC, Comment NUMERIC, CountName TEXT, CountCode TEXT, CityName TEXT, CityCode TEXT, UserName TEXT,
  UserDeptID INTEGER, UserDeptName TEXT, OperName TEXT, OperCode TEXT, OperType INTEGER, OperTypeName TEXT,
  CreationTime NUMERIC, RawData TEXT, PABXTime INTEGER, CallDur NUMERIC, RawID INTEGER, PBXID TEXT,
  PBXIndex INTEGER, DriverName TEXT, CommPort TEXT);
create index IX_CALLS_CITYID on calls(CityID);
create index IX_CALLS_CO on calls(CO);
create index IX_CALLS_COUNTID on calls(CountID);
create index IX_CALLS_EXT on calls(Ext);
create index IX_CALLS_NUMBER on calls(Number);
create index IX_CALLS_OPERID on calls(OperID);
create index IX_CALLS_USERID on calls(UserID);
create index IX_CALLS_PBXID on calls(PBXID);
create index IX_CALLS_COMMPORT on calls(CommPort);
create index IX_CALLS_CODE on calls(Code);

create table incoming(id INTEGER PRIMARY KEY, dday INTEGER, dmonth INTEGER, dyear INTEGER, thour INTEGER,
  tmin INTEGER, tsec INTEGER, tpart TEXT, ext TEXT, co TEXT, number TEXT, duhour INTEGER, dumin INTEGER,
  dusec INTEGER, duhs INTEGER, code TEXT, countid INTEGER, cityid INTEGER, userid INTEGER, operid INTEGER,
  grand NUMERIC, comment NUMERIC, countname TEXT, countcode TEXT, cityname TEXT, citycode TEXT, username TEXT,
  userdeptid INTEGER, userdeptname TEXT, opername TEXT, opercode TEXT, opertype INTEGER, opertypename TEXT,
  creationtime NUMERIC, rawdata TEXT, pabxtime INTEGER, calldur NUMERIC, rawid INTEGER, PBXID TEXT,
  PBXIndex INTEGER, DriverName TEXT, CommPort TEXT);
create index ix_incoming_userid on incoming(userid);
create index ix_incoming_operid on incoming(operid);
create index ix_incoming_number on incoming(number);
create index ix_incoming_ext on incoming(ext);
create index ix_incoming_countid on incoming(countid);
create index ix_incoming_co on incoming(co);
create index ix_incoming_cityid on incoming(cityid);
create index ix_incoming_pbxid on incoming(PBXID);
create index ix_incoming_code on incoming(code);
create index ix_incoming_commport on incoming(CommPort);

-- SMDR lines as received; rebuilt with the connection columns by a later step.
create table raw_calls(ID INTEGER, Data TEXT, CallID INTEGER, CreationDate NUMERIC, IsIncoming INTEGER);
create unique index UQ_RAW_CALLS_ID on raw_calls(ID);
