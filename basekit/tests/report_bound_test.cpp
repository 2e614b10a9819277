// Texts a page hands to a report, run on a bounded connection: what they may not read
// is refused or not there, whether they name a column, the schema, or neither.
#include <basekit/report_bound.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Two departments of three are granted to login 20: department 1 itself, department 3
// through its user Cid. Ann (101, dept 1) and Cid (301, dept 3) are its extensions.
const char* const kSchema =
    "create table logins(ID INTEGER PRIMARY KEY, name TEXT, passw TEXT, acc_code INTEGER);"
    "insert into logins values(1, 'admin', 'Secr3tPw', 255), (20, 'clerk', 'pw', 1);"
    "create table sessions(ID TEXT, UserID INTEGER, privs INTEGER);"
    "insert into sessions values('s1', 20, 1);"
    "create table acl(loginID INTEGER, objCode INTEGER, objID INTEGER);"
    "insert into acl values(20, 1, 1), (20, 2, 3);"
    "create table tasks(ID INTEGER, Name TEXT);"
    "insert into tasks values(1, 't');"
    "create table system(id INTEGER, value TEXT);"
    "insert into system values(1, 'v');"
    "create table sessparams(sessID TEXT, pagename TEXT, fieldname TEXT, value TEXT);"
    "insert into sessparams values('s1', 'All', 'f', 'v');"
    "create table departments(ID INTEGER PRIMARY KEY, Name TEXT);"
    "insert into departments values(1, 'Sales'), (2, 'HiddenDept'), (3, 'Support');"
    "create table Lines(ID INTEGER PRIMARY KEY, CO TEXT, TelNo TEXT, OperList TEXT, DeptID INTEGER, DeptCode TEXT, "
    "DeptName TEXT);"
    "insert into Lines values(1, '01', 'Tel111', '', 1, '', ''), (2, '02', 'Tel222', '', 2, '', ''),"
    "(3, '03', 'Tel333', '', 3, '', ''), (4, '04', 'Tel444', '', NULL, '', '');"
    "create table users(ID INTEGER PRIMARY KEY, DeptID INTEGER, Name TEXT, Ext TEXT, AccCode TEXT, AltExt TEXT);"
    "insert into users values(1, 1, 'Ann', '101', '4711', ''), (2, 2, 'Bob', '201', '5822', ''),"
    "(3, 3, 'Cid', '301', '', '');"
    "create table calls3(ID INTEGER, USER_EXT TEXT, USER_ACCCODE TEXT, ACCODE TEXT, RAW_DATA TEXT, NUMBER TEXT);"
    "create index IX_CALLS3_USER_EXT on calls3(USER_EXT);"
    "insert into calls3 values(1, '101', '4711', '4711', 'line 101 4711 end', 'n1'),"
    "(2, '101', '4711', '', 'line 101 end', 'n2'), (3, '201', '5822', '5822', 'line 201 5822', 'n3'),"
    "(4, '301', '', '6933', 'line 301 6933', 'n4');"
    "create table calls(ID INTEGER, Ext TEXT, Code TEXT, RawData TEXT);"
    "insert into calls values(1, '101', '4711', 'raw 4711'), (2, '201', '5822', 'raw 5822');"
    "create table incoming(id INTEGER, ext TEXT, code TEXT, rawdata TEXT);"
    "insert into incoming values(1, '301', '6933', 'in 6933');"
    "create table raw_calls(ID INTEGER, Data TEXT);"
    "insert into raw_calls values(1, 'raw line 4711');";

struct BoundTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("report_bound_test_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string path;
  void SetUp() override {
    fs::create_directories(dir);
    path = (dir / "main.db").string();
    sqlw::SQLDB setup;
    setup.Open(path.c_str(), 2);
    setup.ExecSQL(kSchema);
    setup.Close();
  }
  void TearDown() override { fs::remove_all(dir); }

  static sqlw::ReportGrant clerk() {
    sqlw::ReportGrant g;
    g.restricted = true;
    g.extensions = "'101','301'";
    g.departments = "1,3";  // department 1, and user 3's
    g.privs = 1;
    return g;
  }
  // Every value of every row, joined by "|"; "refused: ..." when the text fails.
  static std::string all(sqlw::SQLDB& db, const std::string& sql) {
    std::string out;
    try {
      sqlw::SQLQuery q(&db);
      q.SQLCompile(sql.c_str());
      while (q.SQLNext())
        for (int c = 0; c < q.SQLColCount(); ++c) out += std::string(q.SQLValue(c) ? q.SQLValue(c) : "<null>") + "|";
    } catch (sqlw::CSQLError& e) {
      return std::string("refused: ") + e.getDescriptionEx();
    }
    return out;
  }
};

// Tables of logins, sessions and rights, read without a column, qualified or not, as
// the report's own file connection and as a memory connection that attaches the file.
TEST_F(BoundTest, TablesReadWithoutAColumnAreJudgedByTheirSchema) {
  const char* const kTexts[] = {
      "select count(*) from logins",        "select exists(select 1 from sessions)",
      "select 1 where exists(select 1 from acl)", "select (select count(*) from tasks)",
      "select count(*) from system",        "select count(*) from sessparams",
      "select count(*) from main.logins",   "select count(*) from data.logins",
      "select count(*) from \"LOGINS\"",    "select 1 from sqlite_master limit 1",
  };
  for (bool restricted : {false, true})
    for (bool attached : {false, true}) {
      sqlw::SQLDB db;
      db.Open(attached ? ":memory:" : path.c_str(), 2);
      sqlw::ReportGrant grant = restricted ? clerk() : sqlw::ReportGrant{};
      grant.privs = restricted ? 1 : 255;
      const char* schema = attached ? "data" : "main";
      if (attached) {
        sqlw::BoundReportConnection(db, "main", grant);
        sqlw::CReportBoundTrust trust(db);
        db.ExecSQLF("attach database '%q' as data", path.c_str());
      }
      sqlw::BoundReportConnection(db, schema, grant);
      for (const char* text : kTexts) {
        if (!attached && std::string(text).find("data.") != std::string::npos) continue;
        const std::string got = all(db, text);
        EXPECT_EQ(got.rfind("refused", 0), 0u) << text << (restricted ? " restricted" : "") << (attached ? " attached" : "")
                                                << ": " << got;
      }
      // The report's own tables, in temp and in its memory, stay its own.
      db.ExecSQL("create temp table scratch(a)");
      EXPECT_EQ(all(db, "select count(*) from scratch"), "0|");
      if (attached) {
        db.ExecSQL("create table rep(a)");
        EXPECT_EQ(all(db, "select count(*) from rep"), "0|");
        EXPECT_EQ(all(db, "select exists(select 1 from main.rep)"), "0|");
      }
      EXPECT_EQ(all(db, "select count(*) from departments"), restricted ? "2|" : "3|");
      EXPECT_EQ(all(db, "select count(*) from raw_calls"), restricted ? "0|" : "1|");
    }
}

// A restricted session reads departments and lines of the departments its grant
// reaches only, and account codes only masked, through whatever text.
TEST_F(BoundTest, RestrictedSessionSeesItsDepartmentsLinesAndNoCodeInClear) {
  sqlw::SQLDB db;
  db.Open(path.c_str(), 2);
  sqlw::BoundReportConnection(db, "main", clerk());
  struct Case {
    const char* text;
    std::string shows;  // "" when only refused or masked values may come back
  };
  const Case cases[] = {
      {"select group_concat(Name) from (select Name from departments order by ID)", "Sales,Support|"},
      {"select group_concat(TelNo) from (select TelNo from lines order by ID)", "Tel111,Tel333|"},
      {"select count(*) from Lines", "2|"},
      {"select count(*) from main.departments", ""},
      {"select Name from departments where ID=2", ""},
      {"select group_concat(ACCODE) from calls3", ""},
      {"select group_concat('x'||ACCODE) from calls3", ""},
      {"select group_concat(USER_ACCCODE) from calls3", ""},
      {"select group_concat(RAW_DATA) from calls3", ""},
      {"select group_concat(AccCode) from users", ""},
      {"select group_concat(Code||RawData) from calls", ""},
      {"select group_concat(code||rawdata) from incoming", ""},
      {"select group_concat(Data) from raw_calls", ""},
      {"select substr(ACCODE, 1, 2)||substr(ACCODE, 3) from calls3", ""},
      {"select ACCODE from calls3 where ACCODE like '47%'", ""},
  };
  for (const Case& c : cases) {
    const std::string got = all(db, c.text);
    if (!c.shows.empty()) {
      EXPECT_EQ(got, c.shows) << c.text;
    }
    for (const char* secret : {"HiddenDept", "Tel222", "Tel444", "4711", "5822", "6933"})
      EXPECT_EQ(got.find(secret), std::string::npos) << c.text << ": " << got;
  }
  // Masked codes still tell calls with a code from calls without, group alike, and
  // name their owner; a page's chosen codes compare through BoundAccountCodes.
  EXPECT_EQ(all(db, "select count(*) from calls3 where ACCODE<>''"), "2|");
  EXPECT_EQ(all(db, "select count(distinct ACCODE) from calls3 where ACCODE<>''"), "2|");
  EXPECT_EQ(all(db, "select u.Name from calls3 c3 join users u on c3.ACCODE=u.AccCode and u.AccCode<>''"), "Ann|");
  EXPECT_EQ(all(db, "select ACCODE from calls3 where ID=1").rfind("****", 0), 0u);
  EXPECT_EQ(all(db, "select ID from calls3 where ACCODE in (" + sqlw::BoundAccountCodes(db, "'4711',6933,-1") + ")"),
            "1|4|");
  EXPECT_EQ(all(db, "select replace(RAW_DATA, ACCODE, '') from calls3 where ID=1"), "line 101 **** end|");
}

// A grant reads the same calls whether it is narrow (the extension index) or wide (one
// pass over the table), for lists with quotes and commas inside an extension; a list of
// departments that is no list of ids reaches none.
TEST_F(BoundTest, AGrantReadsTheSameCallsAtEveryWidth) {
  {
    sqlw::SQLDB setup;
    setup.Open(path.c_str(), 2);
    setup.ExecSQL(
        "insert into users values(4, 1, 'Quo', 'it''s,1', '', '');"
        "insert into calls3 values(5, 'it''s,1', '', '', 'raw', 'n5'), (6, NULL, '', '', 'raw', 'n6'), "
        "(7, '', '', '', 'raw', 'n7');"
        "insert into calls values(3, 'it''s,1', '', 'raw'), (4, '', '', 'raw');");
  }
  struct Case {
    const char* extensions;
    const char* calls3;
    const char* calls;
  } cases[] = {{"'101'", "1,2", "1"},
               {"'101','301'", "1,2,4", "1"},
               {"'it''s,1', '201'", "3,5", "2,3"},
               {"-1", "", ""}};
  for (const Case& c : cases)
    for (bool wide : {false, true}) {
      // Users beyond the grant make it narrow; none beyond it, wide.
      const std::string copy = (dir / "width.db").string();
      fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
      {
        sqlw::SQLDB setup;
        setup.Open(copy.c_str(), 2);
        if (wide) {
          setup.ExecSQLF("delete from users where Ext not in (%s)", c.extensions);
        } else {
          for (int k = 0; k < 40; ++k) setup.ExecSQLF("insert into users values(%d, 2, 'x', 'n%d', '', '')", 100 + k, k);
        }
      }
      sqlw::SQLDB db;
      db.Open(copy.c_str(), 2);
      sqlw::ReportGrant grant = clerk();
      grant.extensions = c.extensions;
      sqlw::BoundReportConnection(db, "main", grant);
      const std::string at = std::string(c.extensions) + (wide ? " wide" : " narrow");
      EXPECT_EQ(all(db, "select ifnull(group_concat(ID), '') from (select ID from calls3 order by ID)"),
                std::string(c.calls3) + "|")
          << at;
      EXPECT_EQ(all(db, "select ifnull(group_concat(ID), '') from (select ID from calls where Ext<>'' order by ID)"),
                std::string(c.calls) + "|")
          << at;
      const std::string plan = all(db, "explain query plan select ID from calls3");
      if (std::string(c.extensions) != "-1") {
        EXPECT_EQ(plan.find("USING INDEX") == std::string::npos, wide) << at << ": " << plan;
      }
    }
  // Department lists that are no list of ids.
  for (const char* departments : {"1) or (1=1", "1,,3", "", "1,-", "--1", "1 ,3", "1234567890123456"}) {
    sqlw::SQLDB db;
    db.Open(path.c_str(), 2);
    sqlw::ReportGrant grant = clerk();
    grant.departments = departments;
    sqlw::BoundReportConnection(db, "main", grant);
    EXPECT_EQ(all(db, "select count(*) from departments"), "0|") << departments;
    EXPECT_EQ(all(db, "select count(*) from lines"), "0|") << departments;
  }
}

// Levels above 1 see the codes as they are; the rule is the catalogue's.
TEST_F(BoundTest, LevelsAboveOneSeeCodes) {
  struct Case {
    int privs;
    bool masked;
  } cases[] = {{0, true}, {1, true}, {2, false}, {253, false}, {255, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(sqlw::AccountCodesMasked(c.privs), c.masked) << c.privs;
    EXPECT_EQ(sqlw::AccountCodeSql("c3.ACCODE", c.privs), c.masked ? "'****'" : "c3.ACCODE") << c.privs;
  }
  sqlw::SQLDB db;
  db.Open(path.c_str(), 2);
  sqlw::BoundReportConnection(db, "main", sqlw::ReportGrant{false, "", "", 255});
  EXPECT_EQ(all(db, "select group_concat(ACCODE) from calls3 where ACCODE<>''"), "4711,5822,6933|");
  EXPECT_EQ(sqlw::BoundAccountCodes(db, "'4711',-1"), "'4711',-1");
}

}  // namespace
