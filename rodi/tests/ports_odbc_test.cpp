// ODBC driver: passes over SQLite through its ODBC driver, the worker, and an
// Asterisk call table in a private MariaDB server.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <platform/profile.h>

#include <filesystem>
#include <stdexcept>

#include "mariadb_server.h"
#include "ports/drivers.h"
#include "ports/odbc_worker.h"
#include "ports_fake_frame.h"

using namespace ports_test;

namespace {

::testing::Environment* const g_log = ::testing::AddGlobalTestEnvironment(new MainLogEnvironment);

constexpr char kSection[] = "OdbcTest";

class OdbcTest : public ::testing::Test {
protected:
  void SetUp() override {
    driver_ = FindOdbcDriver("libsqlite3odbc.so");
    if (driver_.empty()) GTEST_SKIP() << "the SQLite ODBC driver (libsqliteodbc) is not installed";
    char pattern[] = "/tmp/rodi_odbc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    platform::SetProfilePath(dir_ + "/rodi.ini");
    ASSERT_EQ(sqlite3_open((dir_ + "/pbx.db").c_str(), &db_), SQLITE_OK);
    Exec("create table calls(id integer primary key, src text, note text);"
         "insert into calls values(7, '100', null);"
         "insert into calls values(8, '101', 'a&b');"
         "create table names(name text primary key);"
         "insert into names values('Adams'); insert into names values('O''Brien');"
         "insert into names values('Smith');");
    RegisterPortDrivers();
  }
  void TearDown() override {
    SetPortWorkerFactory(nullptr);
    if (db_) sqlite3_close(db_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
  std::string Connect() const { return "DRIVER=" + driver_ + ";Database=" + dir_ + "/pbx.db"; }
  ports::COdbcSettings Settings(const std::string& query) const {
    ports::COdbcSettings s;
    s.connect = Connect();
    s.section = kSection;
    s.query = query;
    return s;
  }
  static std::string LastKey() { return platform::GetProfileString(kSection, "LastKey", "<none>"); }
  /// One pass; the lines it passed.
  static std::vector<std::string> Pass(const ports::COdbcSettings& s, int* result = nullptr) {
    std::vector<std::string> lines;
    int n = ports::RunOdbcPass(s, [&](const std::string& line) {
      lines.push_back(line);
      return true;
    });
    if (result) *result = n;
    return lines;
  }

  std::string driver_;
  std::string dir_;
  sqlite3* db_ = nullptr;
};

}  // namespace

TEST(OdbcTextTest, QueryAndLoggedConnection) {
  struct Case {
    std::string text, key, query;
  } queries[] = {
      {"select * from cdr where id > ? order by id", "7", "select * from cdr where id > 7 order by id"},
      {"select * from t where a > '?' and b <> '?'", "O'Brien", "select * from t where a > 'O''Brien' and b <> 'O''Brien'"},
      {"select * from t where a > '?'", "x' or '1'='1", "select * from t where a > 'x'' or ''1''=''1'"},
      {"Rename", "0", "Rename"},
  };
  for (const auto& c : queries) EXPECT_EQ(ports::OdbcQueryText(c.text, c.key), c.query);

  struct Conn {
    std::string in, out;
  } conns[] = {
      {"DSN=pbx;UID=asterisk;PWD=secret", "DSN=pbx;UID=asterisk;PWD=***"},
      {"Driver={My;Driver};Password={a;b};Database=c", "Driver={My;Driver};Password=***;Database=c"},
      {"DRIVER=/x.so;Database=/tmp/a.db", "DRIVER=/x.so;Database=/tmp/a.db"},
      {"dsn=pbx; pwd =secret;", "dsn=pbx; pwd =***;"},
  };
  for (const auto& c : conns) EXPECT_EQ(ports::OdbcConnectionForLog(c.in), c.out);
}

TEST_F(OdbcTest, RowLinesAndTheKeyBetweenPasses) {
  auto s = Settings("select id, src from calls where id > ? order by id");
  EXPECT_EQ(Pass(s), (std::vector<std::string>{"id=7&src=100\r\n", "id=8&src=101\r\n"}));
  EXPECT_EQ(LastKey(), "8");
  EXPECT_TRUE(Pass(s).empty());
  EXPECT_EQ(LastKey(), "8");
  Exec("insert into calls values(9, '102', 'x')");
  s.query = "select id, note, src from calls where id > ? order by id";
  s.rowEnd = "\n";
  EXPECT_EQ(Pass(s), std::vector<std::string>{"id=9&note=x&src=102\n"});
  // SQL NULL is an empty value; values are passed as they are.
  platform::WriteProfileString(kSection, "LastKey", "0");
  EXPECT_EQ(Pass(s), (std::vector<std::string>{"id=7&note=&src=100\n", "id=8&note=a&b&src=101\n",
                                                "id=9&note=x&src=102\n"}));
}

TEST_F(OdbcTest, QuotesInTheKeyAreDoubled) {
  auto s = Settings("select name from names where name > '?' order by name");
  struct Case {
    const char* key;
    std::vector<std::string> lines;
  } cases[] = {
      {"Adams", {"name=O'Brien\r\n", "name=Smith\r\n"}},
      {"O'Brien", {"name=Smith\r\n"}},
      {"x' or '1'='1", {}},
  };
  for (const auto& c : cases) {
    platform::WriteProfileString(kSection, "LastKey", c.key);
    int result = 0;
    EXPECT_EQ(Pass(s, &result), c.lines) << c.key;
    EXPECT_EQ(result, static_cast<int>(c.lines.size())) << c.key;
  }
}

TEST_F(OdbcTest, LineBreaksInTheKeyStayOutOfTheProfile) {
  Exec("create table keys(k text); insert into keys values('last' || char(13, 10) || '[Syslog]' || char(10) || 'Port=1')");
  EXPECT_EQ(Pass(Settings("select k from keys")).size(), 1u);
  EXPECT_EQ(LastKey(), "last  [Syslog] Port=1");
  EXPECT_EQ(platform::GetProfileString("Syslog", "Port", "<none>"), "<none>");
}

// Rows passed before a pass fails are in the queue already: the key moves past them,
// so the next pass does not pass them again.
TEST_F(OdbcTest, FailureMidwayKeepsTheKeyOfRowsPassed) {
  Exec("insert into calls values(9, '102', null); insert into calls values(10, '103', null)");
  auto s = Settings("select id, src from calls where id > ? order by id");
  std::vector<std::string> lines;
  int n = ports::RunOdbcPass(s, [&](const std::string& line) {
    if (lines.size() == 2) throw std::runtime_error("queue failed");
    lines.push_back(line);
    return true;
  });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(LastKey(), "8");
  EXPECT_NE(MainLogEnvironment::Text().find("Critical error in ODBC watch thread. Possibly odbc32.dll is missing."),
            std::string::npos);

  // A row that is not taken ends the pass without moving the key past it.
  lines.clear();
  n = ports::RunOdbcPass(s, [&](const std::string& line) {
    if (lines.size() == 1) return false;
    lines.push_back(line);
    return true;
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(LastKey(), "9");
  EXPECT_EQ(Pass(s), std::vector<std::string>{"id=10&src=103\r\n"});
}

TEST_F(OdbcTest, FailuresAreLoggedAndKeepTheKey) {
  platform::WriteProfileString(kSection, "LastKey", "5");
  struct Case {
    std::string connect, query, logged;
  } cases[] = {
      {"DRIVER=" + dir_ + "/nodriver.so;PWD=secret", "select 1", "[unixODBC][Driver Manager]"},
      {Connect(), "select * from nosuchtable where id > ?", "no such table: nosuchtable"},
  };
  for (const auto& c : cases) {
    ports::COdbcSettings s = Settings(c.query);
    s.connect = c.connect;
    int result = 0;
    EXPECT_TRUE(Pass(s, &result).empty());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(LastKey(), "5");
    std::string log = MainLogEnvironment::Text();
    EXPECT_NE(log.find("ODBC watch thread reported:"), std::string::npos);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
    EXPECT_NE(log.find(ports::OdbcQueryText(c.query, "5")), std::string::npos);
  }
  EXPECT_EQ(MainLogEnvironment::Text().find("secret"), std::string::npos);
  EXPECT_NE(MainLogEnvironment::Text().find("nodriver.so;PWD=***"), std::string::npos);
}

TEST_F(OdbcTest, MissingDriverManager) {
  ports::SetOdbcLibraryName("libodbc-missing.so.9");
  int result = 0;
  EXPECT_TRUE(Pass(Settings("select id from calls"), &result).empty());
  ports::SetOdbcLibraryName("libodbc.so.2");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(LastKey(), "<none>");
  EXPECT_NE(MainLogEnvironment::Text().find("Critical error in ODBC watch thread. Possibly odbc32.dll is missing."),
            std::string::npos);
}

TEST_F(OdbcTest, WorkerStartChecks) {
  struct Case {
    const char* schedule;
    const char* timeBase;
    std::string connect;
    const char* error;
  } cases[] = {
      {"0", "Min", Connect(), "Invalid ODBC schedule"},
      {"-1", "Min", Connect(), "Invalid ODBC schedule"},
      {"1", "min", Connect(), "Invalid time base"},
      {"1", "Min", "", "Invalid connection string"},
  };
  for (const auto& c : cases) {
    FakeFrame frame("ODBC", {{"commxonxoff", c.schedule}, {"exprops", c.timeBase}, {"commdtrdsr", c.connect}});
    EXPECT_FALSE(frame.StartWorker()) << c.error;
    EXPECT_EQ(frame.GetLastErrorText(), c.error);
  }
}

// The first pass runs at once; the row end comes from CommRowLimit; a stop ends the
// wait for the next pass.
TEST_F(OdbcTest, WorkerPassesAtOnceAndStops) {
  FakeFrame frame("ODBC calls", {{"commxonxoff", "1"},
                                 {"exprops", "Day"},
                                 {"commdtrdsr", Connect()},
                                 {"commrtscts", kSection},
                                 {"commstopbits", "select id, src from calls where id > ? order by id"},
                                 {"commrowlimit", "10"}});
  ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
  ASSERT_TRUE(frame.WaitLines(2));
  EXPECT_TRUE(frame.StopWorker());
  std::lock_guard<std::mutex> guard(frame.lock);
  EXPECT_EQ(frame.bytes, "id=7&src=100\nid=8&src=101\n");
  EXPECT_EQ(frame.addresses, std::set<std::string>{"none"});
  EXPECT_TRUE(frame.stoppedOk);
  EXPECT_EQ(LastKey(), "8");
}

namespace {

// One server for the suite: starting it takes a few seconds.
class AsteriskMySqlTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    missing_ = MariaDbServer::Missing();
    if (!missing_.empty()) return;
    server_ = new MariaDbServer;
    started_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "MariaDB is not installed (missing:" << missing_ << ")";
    ASSERT_TRUE(started_) << server_->Error();
    char pattern[] = "/tmp/rodi_odbc_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    platform::SetProfilePath(dir_ + "/rodi.ini");
    RegisterPortDrivers();
  }
  void TearDown() override {
    SetPortWorkerFactory(nullptr);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static MariaDbServer* server_;
  static bool started_;
  static std::string missing_;
  std::string dir_;
};

MariaDbServer* AsteriskMySqlTest::server_ = nullptr;
bool AsteriskMySqlTest::started_ = false;
std::string AsteriskMySqlTest::missing_;

// Asterisk's call detail table as its MySQL back end creates it.
constexpr char kCdrTable[] =
    "create table cdr(calldate datetime not null default '0000-00-00 00:00:00', clid varchar(80) not null default '', "
    "src varchar(80) not null default '', dst varchar(80) not null default '', "
    "dcontext varchar(80) not null default '', channel varchar(80) not null default '', "
    "dstchannel varchar(80) not null default '', lastapp varchar(80) not null default '', "
    "lastdata varchar(80) not null default '', duration int not null default 0, billsec int not null default 0, "
    "disposition varchar(45) not null default '', amaflags int not null default 0, "
    "accountcode varchar(20) not null default '', uniqueid varchar(32) not null default '', "
    "userfield varchar(255) not null default '', key (calldate), key (uniqueid));";

}  // namespace

TEST_F(AsteriskMySqlTest, CallTableRowsBecomeLines) {
  ASSERT_TRUE(server_->Exec(std::string("create database asterisk; use asterisk; ") + kCdrTable +
                            "insert into cdr(calldate, clid, src, dst, duration, billsec, disposition, uniqueid) values"
                            "('2024-03-04 10:00:05', '\"O''Brien\" <201>', '201', '00442071234567', 100, 95, "
                            "'ANSWERED', '1709546405.1'),"
                            "('2024-03-04 10:05:40', '', '202', '0612345678', 15, 0, 'NO ANSWER', '1709546740.2');"));
  const std::string query =
      "select uniqueid, calldate, clid, src, dst, billsec, disposition from cdr where uniqueid > '?' order by uniqueid";
  FakeFrame frame("Asterisk-MySQL", {{"commxonxoff", "1"},
                                     {"exprops", "Hour"},
                                     {"commdtrdsr", server_->ConnectionString("asterisk")},
                                     {"commrtscts", "Asterisk"},
                                     {"commstopbits", query}});
  ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
  ASSERT_TRUE(frame.WaitLines(2));
  EXPECT_TRUE(frame.StopWorker());
  {
    std::lock_guard<std::mutex> guard(frame.lock);
    EXPECT_EQ(frame.bytes,
              "uniqueid=1709546405.1&calldate=2024-03-04 10:00:05&clid=\"O'Brien\" <201>&src=201&"
              "dst=00442071234567&billsec=95&disposition=ANSWERED\r\n"
              "uniqueid=1709546740.2&calldate=2024-03-04 10:05:40&clid=&src=202&dst=0612345678&billsec=0&"
              "disposition=NO ANSWER\r\n");
  }
  EXPECT_EQ(platform::GetProfileString("Asterisk", "LastKey", ""), "1709546740.2");

  // The next pass takes only what came since.
  ASSERT_TRUE(server_->Exec("insert into asterisk.cdr(calldate, src, dst, billsec, disposition, uniqueid) values"
                            "('2024-03-04 11:17:00', '203', '0612345678', 723, 'ANSWERED', '1709551020.3');"));
  ports::COdbcSettings s;
  s.connect = server_->ConnectionString("asterisk");
  s.section = "Asterisk";
  s.query = "select uniqueid, src, billsec from cdr where uniqueid > '?' order by uniqueid";
  std::vector<std::string> lines;
  EXPECT_EQ(ports::RunOdbcPass(s,
                               [&](const std::string& line) {
                                 lines.push_back(line);
                                 return true;
                               }),
            1);
  EXPECT_EQ(lines, std::vector<std::string>{"uniqueid=1709551020.3&src=203&billsec=723\r\n"});
}
