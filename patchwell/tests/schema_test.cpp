// Tests of the schema steps against a temporary database file per fixture.
#include <patchwell/schema.h>

#include <basekit/sqlw.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using patchwell::ApplySchemaSteps;

class SchemaTest : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/patchwell_testXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    db_.Open(path_.c_str(), 2);
  }
  void TearDown() override {
    db_.Close();
    std::remove(path_.c_str());
  }

  void Apply() {
    std::string error;
    ASSERT_TRUE(ApplySchemaSteps(db_, &error)) << error;
  }

  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlw::SQLQuery q(db_);
    q.SQLCompile(sql.c_str());
    while (q.SQLNext()) out.emplace_back(q.SQLValue(0) ? q.SQLValue(0) : "NULL");
    return out;
  }
  std::string Value(const std::string& sql) {
    std::vector<std::string> v = Column(sql);
    return v.empty() ? "<no row>" : v[0];
  }
  // The message of a statement that must fail, or "" when it succeeded.
  std::string Failure(const std::string& sql) {
    try {
      db_.ExecSQL(sql.c_str());
    } catch (sqlw::CSQLError& e) {
      return e.getDescription();
    }
    return "";
  }
  std::vector<std::string> ColumnsOf(const std::string& table) { return Column("select name from pragma_table_info('" + table + "')"); }

  // Schema and every row of every table, with storage classes, skipping SQLite's own tables.
  std::string Dump() {
    std::string out;
    for (const std::string& entry : Column(
             "select type || ' ' || name || ' ' || ifnull(sql, '') from sqlite_master where name not like 'sqlite%' "
             "order by type, name"))
      out += entry + "\n";
    for (const std::string& table :
         Column("select name from sqlite_master where type = 'table' and name not like 'sqlite%' order by name")) {
      std::vector<std::string> cols = ColumnsOf(table);
      std::string expr = "''";
      for (const std::string& c : cols) expr += " || '|' || typeof(\"" + c + "\") || ':' || ifnull(\"" + c + "\", '')";
      for (const std::string& row : Column("select " + expr + " from \"" + table + "\" order by rowid"))
        out += table + row + "\n";
    }
    return out;
  }

  std::string path_;
  sqlw::SQLDB db_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST_F(SchemaTest, EmptyFileBecomesWholeMainDatabase) {
  Apply();

  const std::set<std::string> tables = [&] {
    std::vector<std::string> v = Column("select lower(name) from sqlite_master where type = 'table'");
    return std::set<std::string>(v.begin(), v.end());
  }();
  for (const char* t :
       {"calls", "incoming", "calls3", "raw_calls", "regiontype3", "regions3", "regions3_codes", "oper3",
        "oper3propslookup", "oper3_props", "holidays", "rates", "operators", "countries", "cities", "users",
        "departments", "logins", "acl", "sessparams", "whitelist", "pabx", "lines", "operlines", "tasks",
        "tasks_props", "rtemp3", "rtemp3types", "rtemp3propslookup", "rtemp3_props", "rtemp3_order", "callcats",
        "ver3", "sysver", "system", "sessions", "optypes"})
    EXPECT_TRUE(tables.count(t)) << t;
  EXPECT_FALSE(tables.count("tmp_tasks"));

  for (const char* object :
       {"IX_CALLS_CITYID", "IX_CALLS_COMMPORT", "ix_incoming_commport", "UQ_CALLS3_ID", "IX_CALLS3_PABX_DATETIME",
        "IX_CALLS3_PBX_TIME", "IX_CALLS3_PBX_DATE", "IX_CALLS3_ACCODE", "IX_CALLS3_DURATIONDATETIME",
        "IX_CALLS3_PBXID", "UQ_RAW_CALLS_ID", "IX_RAW_CALLS_CREATIONDATE", "UQ_REGIONTYPE3_ID", "UQ_REGIONS3_ID",
        "IX_REGIONS3_NAME", "IX_REGIONS3_FULLCODE", "UQ_REGIONS3_CODES_ID", "IX_REGIONS3_CODES_REGID", "UQ_OPER3_ID",
        "IX_OPER3_NAME", "UQ_OPER3PROPSLOOKUP_ID", "UQ_OPER3_PROPS_ID", "IX_OPER3_PROPS_FULLCODE",
        "IX_OPER3_PROPS_DISPVALUE", "IX_USERS_DEPTID", "IX_USERS_ALTEXT", "IX_USERS_EXT", "IX_USERS_ACCODE",
        "IX_SESSPARAMS_ALLKEYS", "UQ_PABX_PBXID", "IX_PABX_DRIVERNAME", "IX_PABX_ISDELETED", "UQ_LINES_CO",
        "IX_LINES_DEPTID", "IX_LINES_TELNO", "UQ_TASKS_ID", "UQ_TASKS_PROPS_ID", "IX_TASKS_PROPS_TASKID",
        "UQ_RTEMP3_ORDER", "UQ_VER3_TAG", "TR_UPDATE_REGIONCODES", "TR_DELETE_REGION_CASCADE",
        "TR_DELTE_REGIONS3_PREDEF", "TR_UPDATE_PROP3CODES", "TR_DELETE_PROP3_CASCADE", "TR_OPER3_DELETE_CASCADE",
        "TR_USERS_INSERT", "TR_USERS_UPDATE", "TR_USER_DELETE", "TR_DEPT_DELETE", "TR_LOGIN_DELETE",
        "TR_RTEMP3_DELETE", "TR_RTEMP3_PROPS_INSERT", "INSERT_RATE_COUNT"})
    EXPECT_EQ(Value("select count(*) from sqlite_master where name = '" + std::string(object) + "'"), "1") << object;
  // Lifted for several PBXs.
  EXPECT_EQ(Value("select count(*) from sqlite_master where name in ('UQ_PABX_DRIVERNAME', 'UQ_PABX_COMMPORT')"), "0");

  // Column order where readers copy with select * or insert by position.
  EXPECT_EQ(Joined(ColumnsOf("calls")),
            "ID,DDay,DMonth,DYear,THour,TMin,TSec,TPart,Ext,CO,Number,DuHour,DuMin,DuSec,DuHS,Code,CountID,CityID,"
            "UserID,OperID,Grand,Comment,CountName,CountCode,CityName,CityCode,UserName,UserDeptID,UserDeptName,"
            "OperName,OperCode,OperType,OperTypeName,CreationTime,RawData,PABXTime,CallDur,RawID,PBXID,PBXIndex,"
            "DriverName,CommPort");
  EXPECT_EQ(Joined(ColumnsOf("incoming")),
            "id,dday,dmonth,dyear,thour,tmin,tsec,tpart,ext,co,number,duhour,dumin,dusec,duhs,code,countid,cityid,"
            "userid,operid,grand,comment,countname,countcode,cityname,citycode,username,userdeptid,userdeptname,"
            "opername,opercode,opertype,opertypename,creationtime,rawdata,pabxtime,calldur,rawid,PBXID,PBXIndex,"
            "DriverName,CommPort");
  EXPECT_EQ(Joined(ColumnsOf("calls3")),
            "ID,USER_ID,USER_NAME,USER_EXT,USER_DEPTID,USER_ACCCODE,OPER_ID,OPER_NAME,OPER_TYPE,OPER_TYPENAME,"
            "OPER_OPERCODE,COUNT_ID,COUNT_IDDCODE,COUNT_NAME,CITY_ID,CITY_CODE,CITY_NAME,DAY,MONTH,YEAR,HOUR,MINUTE,"
            "AMPM,DUR_HOUR,DUR_MINUTE,DUR_SECOND,NUMBER,GRAND,ACCODE,CO,RAW_DATA,SYS_DATETIME,PABX_DATETIME,"
            "DURATION_DATETIME,RING,SECOND,PBXID,PBXINDEX,DRIVERNAME,COMMPORT,IDDTHRESHOLD,DURCOR,DUR_SUBSECOND,WDAY,"
            "PBX_TIME,ISHOLIDAY,CALL_TYPE,RAW_ID,PROCESSED_ID,REGION_ID,REGION_PATH,PROP1,PROP2,PROP3,PROP4,PROP5,"
            "PROP6,PROP7,COMMENTS,RING_DATETIME,PARENT_CALLID,CALL_PATH,ROOT_CALLID,ROOT_CALLTYPE,TRUNK,PBX_DATE");
  EXPECT_EQ(Joined(ColumnsOf("oper3_props")),
            "ID,OperID,PropID,ParentID,Name,Description,DispValue,InnerValue,Level,path,Prop1,Prop2,Prop3,Prop4,"
            "Prop5,TelCode,FullCode,FullCodeLen");
  EXPECT_EQ(Joined(ColumnsOf("regions3")), "ID,Name,TelCode,Type,ParentID,CountID,Path,FullCode,FullCodeLen,Level,DispPath");
  EXPECT_EQ(Joined(ColumnsOf("raw_calls")), "ID,Data,CallID,CreationDate,IsIncoming,PBXID,PBXIndex,DriverName,CommPort");
  EXPECT_EQ(Joined(ColumnsOf("rtemp3PropsLookup")),
            "ID,Name,Icon,PropPage,EditOptions,DefVal,DispClass,DefInnerVal,IsMulti,Type,ParentCol");
  EXPECT_EQ(Joined(ColumnsOf("tasks")),
            "ID,Name,LastRun,LastCheck,Period,StartDate,Type,Prop1,Prop2,Prop3,Prop4,Prop5,State,ScriptAssigned,"
            "Executor,Template,DispTemplate,DispSchedule,DispExecutor,Schedule,MaxTries,TriesMade,LastError,"
            "LastErrorDesc,LastRunTime,ResetFlag,RetryWait");

  // Every tag of the catalogue is recorded, and nothing else.
  std::vector<std::string> tags;
  for (const patchwell::SchemaStep& step : patchwell::SchemaSteps())
    if (step.tag) tags.push_back(step.tag);
  EXPECT_EQ(Joined(Column("select tag from ver3 order by rowid")), Joined(tags));

  // Reference rows.
  const std::pair<const char*, const char*> rows[] = {
      {"select val from sysVer where ID = 0", "2.4"},
      {"select group_concat(ID || ' ' || Name) from (select * from optypes order by ID)", "0 Local,1 IDD,5 SPEC"},
      {"select group_concat(Name) from (select * from regionType3 order by ID)", "Settlement,Mobile"},
      {"select group_concat(Name) from (select * from callcats order by ID)", "Business,Personal"},
      {"select count(*) from logins where acc_code = 255", "1"},
      {"select Name || ' ' || TelCode || ' ' || Level || ' ' || Path from regions3 where ID = -2",
       "Ambiguous Region  0 -1"},
      {"select group_concat(ID) from (select ID from oper3PropsLookup order by ID)",
       "2,3,5,6,7,9,10,11,12,13,32,64,128,256"},
      {"select group_concat(Name, '|') from (select Name from oper3PropsLookup where ID in (11, 12, 13) order by ID)",
       "Expand region|Transparent prefix|Check Region"},
      {"select Name from rtemp3PropsLookup where ID = 135", "Date&Time from"},
      {"select Name from rtemp3PropsLookup where ID = 198", "PBX/Source"},
      {"select Name from rtemp3PropsLookup where ID = 2048", "Date & Time"},
      {"select Name from rtemp3PropsLookup where ID = 11", "User Access Code"},
      {"select Name from rtemp3PropsLookup where ID = 1032", "User Access Code"},
      {"select Name from rtemp3PropsLookup where ID = 66", "Duration Limits"},
      {"select Name from rtemp3PropsLookup where ID = 128", "Time Range"},
      {"select group_concat(ID || ' ' || Name, '|') from (select * from rtemp3 where ID > -100 order by ID desc)",
       "0 Operative|-1 All Records|-4 Calls Grouped by Region|-5 Longest Call|-6 Call Categories|-7 User Activity"},
      // Every template has properties, every property a known kind and its name.
      {"select count(*) from rtemp3 t where not exists (select 1 from rtemp3_props p where p.RootID = t.ID)", "0"},
      {"select count(*) from rtemp3_props p left join rtemp3PropsLookup l on (l.ID = p.PropID) "
       "where l.ID is null or p.Name is not l.Name",
       "0"},
      {"select count(*) from rtemp3PropsLookup where Type is null", "0"},
  };
  for (const auto& [sql, expected] : rows) EXPECT_EQ(Value(sql), expected) << sql;
}

TEST_F(SchemaTest, CallListReadsThroughItsIndex) {
  Apply();
  // The call page's query, newest first, with and without a date filter: no sort of the
  // table. A restricted login's list also tests the extension, from the index alone.
  const char* restricted = "+USER_EXT in ('101', '102') ";
  for (const char* where : {"", "where PABX_DATETIME >= 1700000000 and PABX_DATETIME < 1700086400 "}) {
    for (const bool bound : {false, true}) {
      std::string filter = where;
      if (bound) filter += (filter.empty() ? "where " : "and ") + std::string(restricted);
      sqlw::SQLQuery q(db_);
      q.SQLCompile(("explain query plan select rowid, PABX_DATETIME, ID from calls3 " + filter +
                    "order by PABX_DATETIME desc, ID desc limit 21 offset 400")
                       .c_str());
      std::string text;
      while (q.SQLNext()) text += std::string(q.SQLValue(3)) + "\n";
      EXPECT_NE(text.find("COVERING INDEX IX_CALLS3_PABX_DATETIME_ID_EXT"), std::string::npos) << filter << text;
      EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << filter << text;
    }
  }
  // The index it replaces is gone: one index fewer for every stored call to update.
  EXPECT_EQ(Value("select count(*) from sqlite_master where name = 'IX_CALLS3_PABX_DATETIME_ID'"), "0");
}

TEST_F(SchemaTest, StoredCallsTakeTheCallTypeOfTheirRecord) {
  Apply();
  // Calls stored while calls3 took the driver's call type: it is null, or what the
  // driver said, where calls and incoming hold the type rating decided.
  db_.ExecSQL(
      "delete from ver3 where tag = 'calls3opertype';"
      "insert into calls(ID, OperType) values(1, 1), (2, 0), (3, 5);"
      "insert into incoming(ID, OperType) values(4, 0), (5, null);"
      "insert into calls3(ID, OPER_TYPE) values(1, null), (2, 1), (3, null), (4, null), (5, 1), (6, 1), (7, null);");
  Apply();
  EXPECT_EQ(Joined(Column("select ID || ':' || ifnull(OPER_TYPE, 'null') from calls3 order by ID")),
            "1:1,2:0,3:5,4:0,5:null,6:1,7:null");
  EXPECT_EQ(Value("select count(*) from ver3 where tag = 'calls3opertype'"), "1");
}

TEST_F(SchemaTest, RegionTreeIsConsistent) {
  Apply();
  // Each area's codes, path, level and display path follow from its parent.
  EXPECT_EQ(Value("select count(*) from regions3 r join regions3 p on (p.ID = r.ParentID) where "
                  "r.FullCode <> p.FullCode || r.TelCode or r.FullCodeLen <> length(r.FullCode) or "
                  "r.Path <> p.Path || ',' || p.ID or r.Level <> p.Level + 1 or r.CountID <> p.CountID or "
                  "r.DispPath <> (case when p.DispPath = '' then '' else p.DispPath || '~' end) || p.Name"),
            "0");
  EXPECT_EQ(Value("select count(*) from regions3 where ParentID = -1 and ID > 0 and "
                  "(CountID <> ID or Path <> '-1' or Level <> 0 or FullCode <> TelCode or DispPath <> '' "
                  "or Name <> upper(Name))"),
            "0");
  EXPECT_EQ(Value("select count(*) from regions3 where ParentID <> -1 and Type not in (1, 2)"), "0");
  EXPECT_EQ(Value("select TelCode || ' ' || FullCodeLen from regions3 where Name = 'ANGOLA'"), "244 3");
  EXPECT_EQ(Value("select count(*) from regions3_codes c left join regions3 r on (r.ID = c.RegID) where r.ID is null"),
            "0");
}

// Longest prefix on FullCode among the regions that rating may choose, as the rating
// library locates a dialled international number.
TEST_F(SchemaTest, InternationalNumbersFindTheirCountry) {
  Apply();
  const std::pair<const char*, const char*> cases[] = {
      {"442071234567", "UNITED KINGDOM"}, {"447911123456", "UNITED KINGDOM"}, {"74951234567", "RUSSIA"},
      {"77272123456", "KAZAKHSTAN"},      {"12125551234", "UNITED STATES"},  {"14165551234", "CANADA"},
      {"18765551234", "JAMAICA"},         {"2441234567", "ANGOLA"},          {"4930123456", "GERMANY"},
      {"390612345678", "ITALY"},          {"8613912345678", "CHINA"},        {"99", "<no row>"},
  };
  for (const auto& [number, country] : cases) {
    std::string codes;
    for (size_t n = std::string(number).size(); n > 0; --n)
      codes += (codes.empty() ? "'" : ",'") + std::string(number).substr(0, n) + "'";
    EXPECT_EQ(Value("select c.Name from regions3 r join regions3 c on (c.ID = r.CountID) where r.FullCode in (" +
                    codes + ") and ((not (r.TelCode is null) and r.TelCode <> '') or r.Level > 1) "
                            "order by r.FullCodeLen desc, r.Level desc limit 1"),
              country)
        << number;
  }
}

TEST_F(SchemaTest, SecondRunRecordsNothingAndChangesNothing) {
  Apply();
  const std::string before = Dump();
  std::vector<std::pair<int, int>> reports;
  patchwell::SchemaOptions options;
  options.progress = [&](int operation, int state) { reports.emplace_back(operation, state); };
  std::string error;
  ASSERT_TRUE(ApplySchemaSteps(db_, &error, &options)) << error;
  EXPECT_EQ(Dump(), before);
  // An up-to-date database only gets "checking" reports, one per step that reports.
  size_t reporting = 0;
  for (const patchwell::SchemaStep& step : patchwell::SchemaSteps()) reporting += step.operation != 0;
  EXPECT_EQ(reports.size(), reporting);
  for (const auto& [operation, state] : reports) {
    EXPECT_EQ(state, 3) << operation;
    EXPECT_NE(patchwell::OperationTitle(operation), nullptr) << operation;
  }
}

TEST_F(SchemaTest, StepFailingInItsMiddleLeavesNothingAndIsTriedAgain) {
  Apply();
  // Step "repsys0509060" adds kinds, then templates; a template in the way of its third
  // statement makes it fail after its first two have run.
  db_.ExecSQL(
      "delete from ver3 where tag = 'repsys0509060';"
      "delete from rtemp3 where ID between -120 and -101;"
      "delete from rtemp3PropsLookup where ID in (2060, 2080, 2081, 4099, 4100, 4101, 4102, 4104, 4105, 4109, 4110,"
      "  4112, 1064, 1132, 1135, 1137, 1138, 1139, 1140, 1141);"
      "update rtemp3PropsLookup set ParentCol = null where ID = 4111;"
      "insert into rtemp3(ID, Name) values(-107, 'in the way');");
  std::string error;
  EXPECT_FALSE(ApplySchemaSteps(db_, &error));
  EXPECT_NE(error.find("repsys0509060"), std::string::npos) << error;
  EXPECT_EQ(Value("select count(*) from ver3 where tag = 'repsys0509060'"), "0");
  EXPECT_EQ(Value("select count(*) from rtemp3PropsLookup where ID in (2060, 2080, 4099)"), "0");
  EXPECT_EQ(Value("select ifnull(ParentCol, 'null') from rtemp3PropsLookup where ID = 4111"), "null");
  EXPECT_EQ(Value("select count(*) from rtemp3 where ID between -120 and -101"), "1");

  db_.ExecSQL("delete from rtemp3 where ID = -107");
  Apply();
  EXPECT_EQ(Value("select count(*) from ver3 where tag = 'repsys0509060'"), "1");
  EXPECT_EQ(Value("select count(*) from rtemp3 where ID between -120 and -101"), "20");
}

TEST_F(SchemaTest, FailedStepLeavesLaterIndependentStepsApplied) {
  // An index of that name elsewhere stops the regions step after its tables and data.
  db_.ExecSQL("create table other(a); create index IX_REGIONS3_FULLCODE on other(a);");
  std::string error;
  EXPECT_FALSE(ApplySchemaSteps(db_, &error));
  EXPECT_NE(error.find("reg3-2004-09-15-0"), std::string::npos) << error;
  EXPECT_EQ(Value("select count(*) from sqlite_master where name in ('regions3', 'regionType3')"), "0");
  EXPECT_EQ(Value("select count(*) from ver3 where tag = 'reg3-2004-09-15-0'"), "0");
  EXPECT_EQ(Value("select count(*) from ver3 where tag in ('opt3-2004-09-15-0', 'callcats')"), "2");

  db_.ExecSQL("drop table other");
  Apply();
  EXPECT_EQ(Value("select count(*) from ver3 where tag = 'reg3-2004-09-15-0'"), "1");
  EXPECT_EQ(Value("select Name from regions3 where ID = -2"), "Ambiguous Region");
}

TEST_F(SchemaTest, DeletingRegions) {
  Apply();
  const std::string uk = Value("select ID from regions3 where Name = 'UNITED KINGDOM'");
  ASSERT_NE(Value("select count(*) from regions3 where CountID = " + uk), "1");
  const std::string total = Value("select count(*) from regions3");
  const std::string areas = Value("select count(*) from regions3 where CountID = " + uk);
  db_.ExecSQL(("delete from regions3 where ID = " + uk).c_str());
  EXPECT_EQ(Value("select count(*) from regions3 where CountID = " + uk), "0");
  EXPECT_EQ(std::stoi(Value("select count(*) from regions3")), std::stoi(total) - std::stoi(areas));

  EXPECT_EQ(Failure("delete from regions3 where ID = -2"), "Deleting of predefined regions is not permitted.");
  EXPECT_EQ(Value("select count(*) from regions3 where ID = -2"), "1");
}

TEST_F(SchemaTest, UpdatedRegionPassesItsCodeDown) {
  Apply();
  db_.ExecSQL(
      "insert into regions3 values(90001, 'TESTLAND', '999', 1, -1, 90001, '-1', '999', 3, 0, '');"
      "insert into regions3 values(90002, 'North', '1', 1, 90001, 90001, '-1,90001', '9991', 4, 1, 'TESTLAND');"
      "insert into regions3 values(90003, 'Town', '23', 1, 90002, 90001, '-1,90001,90002', '999123', 6, 2,"
      "  'TESTLAND~North');"
      "update regions3 set Name = 'NEWLAND', TelCode = '998', FullCode = '998' where ID = 90001;");
  EXPECT_EQ(Joined(Column("select FullCode || ' ' || FullCodeLen || ' ' || DispPath from regions3 "
                          "where ID in (90002, 90003) order by ID")),
            "9981 4 NEWLAND,998123 6 NEWLAND~North");
}

TEST_F(SchemaTest, TariffRecordUpdatedWithItsOwnIdRecomputesItsSubtree) {
  Apply();
  // An access code with a region, a time slot and a rate; the lower records were stored
  // without their derived columns, as an editor may leave them.
  db_.ExecSQL(
      "insert into oper3(ID, Name, Type, Code) values(7, 'Carrier', 1, '8');"
      "insert into oper3_props(ID, OperID, PropID, ParentID, Level, path, TelCode, FullCode, FullCodeLen)"
      "  values(1, 7, 32, -1, 0, '-1', '8', '8', 1);"
      "insert into oper3_props(ID, OperID, PropID, ParentID, TelCode) values(2, 7, 2, 1, '44');"
      "insert into oper3_props(ID, OperID, PropID, ParentID, TelCode) values(3, 7, 128, 2, null);"
      "insert into oper3_props(ID, OperID, PropID, ParentID, TelCode) values(4, 7, 256, 3, '');"
      "update oper3_props set ID = ID where ID = 1;");
  EXPECT_EQ(Joined(Column("select FullCode || '/' || FullCodeLen || '/' || path || '/' || Level from oper3_props "
                          "where ID > 1 order by ID")),
            "844/3/-1,1/1,844/3/-1,1,2/2,844/3/-1,1,2,3/3");
  db_.ExecSQL("update oper3_props set TelCode = '9', FullCode = '9' where ID = 1");
  EXPECT_EQ(Joined(Column("select FullCode from oper3_props where ID > 1 order by ID")), "944,944,944");

  db_.ExecSQL("delete from oper3_props where ID = 2");
  EXPECT_EQ(Joined(Column("select ID from oper3_props where OperID = 7")), "1");
  db_.ExecSQL("delete from oper3 where ID = 7");
  EXPECT_EQ(Value("select count(*) from oper3_props where OperID = 7"), "0");
}

TEST_F(SchemaTest, UserExtensionsAndAccountCodes) {
  Apply();
  const struct {
    const char* sql;
    const char* failure;
  } cases[] = {
      {"insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(1, 0, 'Ann', '201', '', '201')", ""},
      {"insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(2, 0, 'Bob', '201', '', '201')",
       "Duplicate extensions are not allowed."},
      {"insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(3, 0, 'Cid', '', '', '')",
       "Either extension or account code must not be empty."},
      {"insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(4, 0, 'Dan', '', '11', '')", ""},
      {"insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(5, 0, 'Eve', '', '12', '')", ""},
      {"insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(6, 0, 'Fay', '', '11', '')",
       "Duplicate account codes are not allowed."},
      // Codes compare as text: leading zeros make another extension.
      {"insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(7, 0, 'Gus', '0201', '', '0201')", ""},
      {"update users set Ext = '201' where ID = 7", "Duplicate extensions are not allowed."},
      {"update users set AccCode = '12' where ID = 4", "Duplicate account codes are not allowed."},
      {"update users set AccCode = '' where ID = 5", "Either extension or account code must not be empty."},
      {"update users set Name = 'Ann Lee' where ID = 1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure(c.sql), c.failure) << c.sql;
  EXPECT_EQ(Joined(Column("select ID from users order by ID")), "1,4,5,7");

  db_.ExecSQL(
      "insert into acl(loginID, objCode, objID) values(1, 2, 4);"
      "insert into acl(loginID, objCode, objID) values(1, 1, 4);"
      "delete from users where ID = 4;");
  EXPECT_EQ(Joined(Column("select objCode from acl")), "1");
}

// Numbers are stored as numbers and compare as numbers; codes keep their leading zeros.
TEST_F(SchemaTest, NumbersCompareAsNumbersAndCodesKeepTheirZeros) {
  Apply();
  db_.ExecSQL(
      "insert into calls3(ID, DAY, GRAND, NUMBER, USER_EXT, ACCODE, CO, DURATION_DATETIME)"
      "  values('12', '05', '1.50', '0079161234567', '0201', '007', '01', '95');"
      "insert into calls(ID, DDay, Ext, Number, Code) values('12', '05', '0201', '007', '007');"
      "insert into regions3_codes(ID, RegID, Type, Code, Desc) values(9001, 1, 2, '00', 'x');"
      "insert into holidays(Day, Month, Year) values('01', '01', '2005');"
      "insert into oper3_props(ID, OperID, PropID, ParentID, InnerValue, Prop1, Prop3, TelCode)"
      "  values(901, 1, 256, 900, '0*', 0.5, 120, '0');"
      "insert into oper3_props(ID, OperID, PropID, ParentID, InnerValue, Prop1, Prop3, TelCode)"
      "  values(902, 1, 256, 900, '0*', 0.5, 60, '0');"
      "insert into oper3_props(ID, OperID, PropID, ParentID, Prop3) values(903, 1, 12, 900, '044');");
  const std::pair<const char*, const char*> cases[] = {
      {"select typeof(ID) || typeof(DAY) || typeof(GRAND) || typeof(DURATION_DATETIME) from calls3 where ID = 12",
       "integerintegerrealinteger"},
      {"select count(*) from calls3 where DAY = 5 and DAY in (5) and GRAND > 1.2", "1"},
      {"select NUMBER || ' ' || USER_EXT || ' ' || ACCODE || ' ' || CO from calls3", "0079161234567 0201 007 01"},
      {"select count(*) from calls3 where USER_EXT = '0201' and CO = '01'", "1"},
      {"select Ext || ' ' || Number || ' ' || Code || ' ' || DDay from calls", "0201 007 007 5"},
      {"select Code from regions3_codes where ID = 9001", "00"},
      // The holiday lookup of rating quotes its numbers.
      {"select count(*) from holidays where Year='2005' and Month='1' and Day='01'", "1"},
      // Tariff parameters keep the form they were written in: numbers sort as numbers, and
      // a code put in front of a number keeps its zeros.
      {"select group_concat(ID) from (select ID from oper3_props where PropID = 256 order by Prop3)", "902,901"},
      {"select Prop3 from oper3_props where ID = 903", "044"},
      {"select InnerValue || ' ' || TelCode from oper3_props where ID = 901", "0* 0"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(Value(sql), expected) << sql;
}

// The identity's root login takes the place of the administrator there is, keeping its id,
// so that the rights and templates that point at it stay; the other administrators go.
TEST_F(SchemaTest, RootLoginTakesTheAdministratorsPlace) {
  db_.ExecSQL(
      "create table logins(ID INTEGER PRIMARY KEY, name TEXT, passw TEXT, acc_code INTEGER);"
      "insert into logins(ID, name, passw, acc_code) values(1, 'aux', 'y', 64);"
      "insert into logins(ID, name, passw, acc_code) values(2, 'old', 'x', 255);"
      "insert into logins(ID, name, passw, acc_code) values(3, 'clerk', 'z', 1);");
  Apply();
  db_.ExecSQL(
      "insert into acl(loginID, objCode, objID) values(2, 1, 7);"
      "insert into rtemp3(ID, Name, LoginID) values(500, 'Mine', 2);");
  const struct {
    const char* name;
    const char* password;
    const char* logins;
  } cases[] = {
      {"O'Brien", "p'w", "2:O'Brien:p'w:255,3:clerk:z:1"},
      // A new password in the label file: the same login, its rights untouched.
      {"O'Brien", "new", "2:O'Brien:new:255,3:clerk:z:1"},
      {"root", "new", "2:root:new:255,3:clerk:z:1"},
      // Without both, the logins stay as they are.
      {"", "new", "2:root:new:255,3:clerk:z:1"},
  };
  for (const auto& c : cases) {
    patchwell::SchemaOptions options;
    options.rootName = c.name;
    options.rootPassword = c.password;
    std::string error;
    ASSERT_TRUE(ApplySchemaSteps(db_, &error, &options)) << error;
    EXPECT_EQ(Joined(Column("select ID || ':' || name || ':' || passw || ':' || acc_code from logins order by ID")),
              c.logins)
        << c.name << " " << c.password;
    EXPECT_EQ(Value("select count(*) from acl where loginID = 2"), "1");
    EXPECT_EQ(Value("select LoginID from rtemp3 where ID = 500"), "2");
  }
  // With no administrator at all, the root login is added.
  db_.ExecSQL("delete from logins where acc_code = 255");
  patchwell::SchemaOptions options;
  options.rootName = "root";
  options.rootPassword = "pw";
  ASSERT_TRUE(ApplySchemaSteps(db_, nullptr, &options));
  EXPECT_EQ(Value("select name || ':' || passw from logins where acc_code = 255"), "root:pw");
}

// A database of the earlier generation (sysVer 2.2): old tables without their newest
// columns, flat calls, the PBX connection in the profile, and tariffs in rates, which become
// the tariff tree.
TEST_F(SchemaTest, EarlierGenerationIsUpgraded) {
  db_.ExecSQL(
      "create table sysVer(ID INTEGER PRIMARY KEY, val);"
      "insert into sysVer values(0, '2.2');"
      "create table operators(ID INTEGER PRIMARY KEY, Name, Type, Code);"
      "insert into operators values(0, 'Local', 0, '');"
      "insert into operators values(5, 'Carrier', 1, '8');"
      "insert into operators values(6, 'Carrier B', 1, '8');"
      "insert into operators values(7, 'Regional', 2, '7');"
      "create table countries(ID INTEGER PRIMARY KEY, Name, Code);"
      "insert into countries values(1, 'United Kingdom', '44');"
      "insert into countries values(2, 'France', '33');"
      "create table Cities(ID INTEGER PRIMARY KEY, CountID, Name, Code);"
      "insert into Cities values(1, 1, 'London', '20');"
      "insert into Cities values(2, 2, 'Paris', '1');"
      "create table rates(ID INTEGER PRIMARY KEY, OpID, CoID, CiID, Desc, StartAt, EndAt, Period, Rate1,"
      "  FirstBlock, Rate2, SubBlock);"
      "insert into rates(ID, OpID, CoID, StartAt, EndAt, Period, Rate1, FirstBlock, Rate2, SubBlock)"
      "  values(1, 0, null, '0800', '2000', 1, 0.5, 60, 0.2, 30);"
      "insert into rates(ID, OpID, CoID, StartAt, EndAt, Period, Rate1, FirstBlock, Rate2, SubBlock)"
      "  values(2, 5, 1, '0000', '0000', 2, 1.0, 60, 0, 0);"
      "insert into rates(ID, OpID, CoID, StartAt, EndAt, Period, Rate1, FirstBlock, Rate2, SubBlock)"
      "  values(3, 5, 1, '2200', '0600', 3, 0.8, 60, 0.4, 60);"
      "create table users(ID INTEGER PRIMARY KEY, DeptID, Name, Ext, AccCode);"
      "insert into users values(1, 0, 'Ann', '201', '77');"
      "insert into users values(2, 0, 'Bob', '202', '77');"
      "create table Lines(ID INTEGER PRIMARY KEY, CO, TelNo);"
      "insert into Lines values(1, '01', '5550100');"
      "create table raw_calls(ID, Data, CallID, CreationDate);"
      "insert into raw_calls values(1, 'line one', 10, 100);"
      "insert into raw_calls values(2, '<INCOMING> line two', 11, 101);"
      "create table calls(ID INTEGER PRIMARY KEY, Ext, Number, Code, UserName, PABXTime, RawID);"
      "insert into calls(ID, Ext, UserName, Code, PABXTime, RawID) values(10, '201', 'Ann', '77', 262800, 1);"
      "create table incoming(id INTEGER PRIMARY KEY, ext, number, code, username, pabxtime, rawid);"
      "insert into incoming(id, ext, username, code, pabxtime, rawid) values(11, '202', 'Bob', '', 0, 2);");
  const std::map<std::string, std::string> profile = {
      {"Comm/Port", "COM2"}, {"Comm/Baud", "19200"}, {"Parser/Script", "meridian"}, {"Parser/Root", "drivers"}};
  patchwell::SchemaOptions options;
  options.profile = [&](const char* section, const char* key, const char* def) {
    auto it = profile.find(std::string(section) + "/" + key);
    return it == profile.end() ? std::string(def) : it->second;
  };
  std::string error;
  ASSERT_TRUE(ApplySchemaSteps(db_, &error, &options)) << error;

  const std::string uk = Value("select ID from regions3 where Name = 'UNITED KINGDOM'");
  const std::pair<std::string, std::string> cases[] = {
      {"select val from sysVer where ID = 0", "2.4"},
      {"select group_concat(ID || ':' || IsDefault) from (select * from operators order by ID)", "0:1,5:1,6:0,7:1"},
      {"select group_concat(AltExt || ':' || AccCode) from users", "201:77,202:"},
      {"select group_concat(CO || ':' || TelNo || ':' || ifnull(OperList, 'null') || ':' || ifnull(DeptID, 'null')) "
       "from Lines",
       "01:5550100:null:null"},
      {"select group_concat(Data || ':' || IsIncoming || ':' || ifnull(CallID, 'null')) from raw_calls",
       "line one:0:10,<INCOMING> line two:1:null"},
      // Raw lines moved above every call id, and what points at them moved along.
      {"select group_concat(ID) from raw_calls", "13,14"},
      {"select RawID from calls where ID = 10", "13"},
      {"select rawid from incoming where id = 11", "14"},
      {"select group_concat(ID || ':' || RAW_ID) from calls3", "10:13,11:14"},
      {"select count(*) from pragma_table_info('calls') where name in ('PBXID', 'PBXIndex', 'DriverName', 'CommPort')",
       "4"},
      // The profile's connection, with the listener's defaults for the keys it lacks.
      {"select PBXID || '|' || PBXName || '|' || DriverName || '|' || DriverRootPath || '|' || DriverIDDThreshold ||"
       " '|' || DriverDurCor || '|' || CommPort || '|' || CommBaud || '|' || CommDataBits || '|' || CommParity ||"
       " '|' || CommStopBits || '|' || CommDTRDSR || '|' || CommRTSCTS || '|' || CommXONXOFF || '|' || IsDeleted ||"
       " '|' || CommRowLimit from pabx",
       "Main|Main|meridian|drivers|0|0|COM2|19200|8|0|10|0|0|0|0|13,10"},
      {"select group_concat(ID || ':' || USER_NAME || ':' || CALL_TYPE || ':' || ifnull(USER_ACCCODE, 'null')) "
       "from calls3",
       "10:Ann:O:Ann,11:Bob:I:null"},
      {"select WDAY || ' ' || PBX_TIME || ' ' || PBX_DATE from calls3 where ID = 10", "0 3600 259200"},
      {"select group_concat(ID || ':' || Name) from oper3", "0:Local,5:Carrier,6:Carrier B,7:Regional"},
      // The local rate: any number, weekdays 08:00 to 19:59:59, then two tiers.
      {"select group_concat(ID || ':' || PropID || ':' || ParentID || ':' || Level || ':' || path || ':' ||"
       "  ifnull(Prop1, '') || ':' || ifnull(Prop2, '') || ':' || ifnull(Prop3, '') || ':' || InnerValue, ' ')"
       " from (select * from oper3_props where OperID = 0 order by ID)",
       "17:3:-1:0:-1::::* 18:128:17:1:-1,17:28800:71999:62: 19:256:18:2:-1,17,18:0.5:60:0:0.5 "
       "20:256:18:2:-1,17,18:0.2:30:60:0.2"},
      // The carrier: its access code, the country below it, Saturday all day with one tier, and
      // Sundays and holidays 22:00 to 06:00 as two slots.
      {"select group_concat(ID || ':' || PropID || ':' || ParentID || ':' || Level || ':' || FullCode || ':' ||"
       "  ifnull(Prop1, '') || ':' || ifnull(Prop2, '') || ':' || ifnull(Prop3, ''), ' ')"
       " from (select * from oper3_props where OperID = 5 order by ID)",
       "34:128:38:2:844:0:86399:64 35:256:34:3:844:1.0:60:0 37:32:-1:0:8::: 38:2:37:1:844:" + uk +
           ":-1: 50:128:38:2:844:79200:86399:129 51:256:50:3:844:0.8:60:0 52:256:50:3:844:0.4:60:60 "
           "58:128:38:2:844:0:21599:129 59:256:58:3:844:0.8:60:0 60:256:58:3:844:0.4:60:60"},
      {"select InnerValue || ' ' || DispValue || ' ' || path from oper3_props where ID = 38",
       uk + " UNITED KINGDOM -1,37"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(Value(sql), expected) << sql;

  // The generation's rules: an STD operator rates one country; a country takes its cities.
  EXPECT_EQ(Failure("insert into rates(ID, OpID, CoID) values(10, 7, 1)"), "");
  EXPECT_EQ(Failure("insert into rates(ID, OpID, CoID) values(11, 7, 2)"),
            "STD operator can contain only single country");
  db_.ExecSQL("delete from countries where ID = 2");
  EXPECT_EQ(Joined(Column("select Name from Cities")), "London");

  // The block is recorded: a later run leaves the version and the connections alone.
  db_.ExecSQL("update sysVer set val = '2.2' where ID = 0; update pabx set CommPort = 'COM3'");
  ASSERT_TRUE(ApplySchemaSteps(db_, &error, &options)) << error;
  EXPECT_EQ(Value("select val from sysVer where ID = 0"), "2.2");
  EXPECT_EQ(Joined(Column("select CommPort from pabx")), "COM3");
}

// A database from the first generation that had no connection in its profile gets none.
TEST_F(SchemaTest, NoConnectionWithoutAPort) {
  patchwell::SchemaOptions options;
  options.profile = [](const char*, const char*, const char* def) { return std::string(def); };
  std::string error;
  ASSERT_TRUE(ApplySchemaSteps(db_, &error, &options)) << error;
  EXPECT_EQ(Value("select count(*) from pabx"), "0");
}

// A trigger that rolls back ends the transaction itself: the step leaves nothing, its tag
// stays absent, and the later steps still run.
TEST_F(SchemaTest, StepRolledBackByATrigger) {
  db_.ExecSQL(
      "create table ver3(tag);create unique index UQ_VER3_TAG on ver3(tag);"
      "create trigger TR_REFUSE before insert on ver3 for each row when new.tag = 'callcats' "
      "begin select raise(rollback, 'refused'); end;");
  std::string error;
  EXPECT_FALSE(ApplySchemaSteps(db_, &error));
  EXPECT_NE(error.find("callcats: refused"), std::string::npos) << error;
  EXPECT_EQ(Value("select count(*) from sqlite_master where name = 'callcats'"), "0");
  EXPECT_EQ(Value("select count(*) from ver3 where tag = 'callcats'"), "0");
  EXPECT_EQ(Value("select count(*) from ver3 where tag in ('callcats050723', 'repsys0510200')"), "2");

  db_.ExecSQL("drop trigger TR_REFUSE");
  Apply();
  EXPECT_EQ(Joined(Column("select Name from callcats order by ID")), "Business,Personal");
}

}  // namespace
