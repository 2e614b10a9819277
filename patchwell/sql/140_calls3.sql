-- The full rated record of every call, both directions. ID equals the call's id in calls or
-- incoming. RING and COMMENTS hold the ring time and the user's comment.
create table calls3(ID INTEGER, USER_ID INTEGER, USER_NAME TEXT, USER_EXT TEXT, USER_DEPTID INTEGER,
  USER_ACCCODE TEXT, OPER_ID INTEGER, OPER_NAME TEXT, OPER_TYPE INTEGER, OPER_TYPENAME TEXT, OPER_OPERCODE TEXT,
  COUNT_ID INTEGER, COUNT_IDDCODE TEXT, COUNT_NAME TEXT, CITY_ID INTEGER, CITY_CODE TEXT, CITY_NAME TEXT,
  DAY INTEGER, MONTH INTEGER, YEAR INTEGER, HOUR INTEGER, MINUTE INTEGER, AMPM TEXT, DUR_HOUR INTEGER,
  DUR_MINUTE INTEGER, DUR_SECOND INTEGER, NUMBER TEXT, GRAND NUMERIC, ACCODE TEXT, CO TEXT, RAW_DATA TEXT,
  SYS_DATETIME NUMERIC, PABX_DATETIME INTEGER, DURATION_DATETIME NUMERIC, RING NUMERIC, SECOND INTEGER,
  PBXID TEXT, PBXINDEX INTEGER, DRIVERNAME TEXT, COMMPORT TEXT, IDDTHRESHOLD INTEGER, DURCOR INTEGER,
  DUR_SUBSECOND INTEGER, WDAY INTEGER, PBX_TIME INTEGER, ISHOLIDAY INTEGER, CALL_TYPE TEXT, RAW_ID INTEGER,
  PROCESSED_ID INTEGER, REGION_ID INTEGER, REGION_PATH TEXT, PROP1 TEXT, PROP2 TEXT, PROP3 TEXT, PROP4 TEXT,
  PROP5 TEXT, PROP6 INTEGER, PROP7 TEXT, COMMENTS TEXT, RING_DATETIME INTEGER, PARENT_CALLID INTEGER,
  CALL_PATH TEXT, ROOT_CALLID INTEGER, ROOT_CALLTYPE TEXT, TRUNK TEXT, PBX_DATE INTEGER);

-- Calls of the earlier generation keep their ids. Their country and city ids refer to the
-- earlier tables, not to regions3, so only the names come across; the time of day, the
-- day and the weekday follow from the exchange's time as the rating library computes them.
insert into calls3(ID, USER_ID, USER_EXT, USER_DEPTID, OPER_ID, OPER_NAME, OPER_TYPE, OPER_TYPENAME,
  OPER_OPERCODE, COUNT_IDDCODE, COUNT_NAME, CITY_CODE, CITY_NAME, DAY, MONTH, YEAR, HOUR, MINUTE, AMPM,
  DUR_HOUR, DUR_MINUTE, DUR_SECOND, NUMBER, GRAND, ACCODE, CO, RAW_DATA, SYS_DATETIME, PABX_DATETIME,
  DURATION_DATETIME, RING, SECOND, PBXID, PBXINDEX, DRIVERNAME, COMMPORT, WDAY, PBX_TIME, CALL_TYPE, RAW_ID,
  PBX_DATE)
  select ID, UserID, Ext, UserDeptID, OperID, OperName, OperType, OperTypeName, OperCode, CountCode, CountName,
    CityCode, CityName, DDay, DMonth, DYear, THour, TMin, TPart, DuHour, DuMin, DuSec, Number, Grand, Code, CO,
    RawData, CreationTime, PABXTime, CallDur, Comment, TSec, PBXID, PBXIndex, DriverName, CommPort,
    (PABXTime / 86400 + 4) % 7, PABXTime % 86400, 'O', RawID, PABXTime - PABXTime % 86400
  from calls;
insert into calls3(ID, USER_ID, USER_EXT, USER_DEPTID, OPER_ID, OPER_NAME, OPER_TYPE, OPER_TYPENAME,
  OPER_OPERCODE, COUNT_IDDCODE, COUNT_NAME, CITY_CODE, CITY_NAME, DAY, MONTH, YEAR, HOUR, MINUTE, AMPM,
  DUR_HOUR, DUR_MINUTE, DUR_SECOND, NUMBER, GRAND, ACCODE, CO, RAW_DATA, SYS_DATETIME, PABX_DATETIME,
  DURATION_DATETIME, RING, SECOND, PBXID, PBXINDEX, DRIVERNAME, COMMPORT, WDAY, PBX_TIME, CALL_TYPE, RAW_ID,
  PBX_DATE)
  select id, userid, ext, userdeptid, operid, opername, opertype, opertypename, opercode, countcode, countname,
    citycode, cityname, dday, dmonth, dyear, thour, tmin, tpart, duhour, dumin, dusec, number, grand, code, co,
    rawdata, creationtime, pabxtime, calldur, comment, tsec, PBXID, PBXIndex, DriverName, CommPort,
    (pabxtime / 86400 + 4) % 7, pabxtime % 86400, 'I', rawid, pabxtime - pabxtime % 86400
  from incoming;

create unique index UQ_CALLS3_ID on calls3(ID);
create index IX_CALLS3_PABX_DATETIME on calls3(PABX_DATETIME);
create index IX_CALLS3_CALL_TYPE on calls3(CALL_TYPE);
create index IX_CALLS3_USER_EXT on calls3(USER_EXT);
create index IX_CALLS3_CO on calls3(CO);
create index IX_CALLS3_REGION_ID on calls3(REGION_ID);
create index IX_CALLS3_COUNT_ID on calls3(COUNT_ID);
