// The proxy's call-row, report and system members as scripts reach them: lines fed
// through WriteComm and ReadSMDR, re-parsing stored calls, the report libraries (their
// absence, and a stand-in that records what it gets), the shared progress and sync
// maps, and notifications to the rating cache.
#include <gtest/gtest.h>

#include <basekit/session_grant.h>
#include <platform/profile.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "app/rodi_app.h"
#include "som/dial_server_proxy.h"
#include "som/report_libs.h"
#include "command_output.h"
#include "page_helpers.h"
#include "storage_fixture.h"

using namespace rodi_test;
namespace fs = std::filesystem;

namespace {

const char kLine1[] = "04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01";
const char kLine2[] = "04/03/2024,11:00:00,00:00:10,2,202,O,0044207,,02";
const char kLine3[] = "05/03/2024,09:30:00,00:02:00,1,777,O,0033145678901,,01";

class MethodsTest : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    root = dir + "/HTML";
    fs::create_directories(root + "/Temp");
    fs::create_directories(root + "/Reports");
    platform::WriteProfileString("Web", "Root", root.c_str());
  }
  void TearDown() override {
    SetReportLibraryFiles("", "");
    StorageTest::TearDown();
  }

  scr::CRef<CDialServerProxy> Page(const std::string& form = "") { return MakePage(storage, form); }

  // The sample driver with a change to its parse_call.
  void WriteVariant(const std::string& name, const std::string& from, const std::string& to) {
    std::string text = ReadFile(dir + "/SMDR/csv.js");
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    WriteDriver(name, text);
  }

  // Three calls stored by the sample driver on the connection "Asterisk".
  void StoreThreeCalls(CDialServerProxy& page) {
    for (const char* line : {kLine1, kLine2, kLine3})
      ASSERT_EQ(Eval(page, "Server.WriteComm('Asterisk', " + Quoted(line) + ", 0)"), "1");
    ASSERT_EQ(Drain(), 3);
    ASSERT_EQ(db->count("calls3"), 3);
  }

  std::string root;
};

TEST_F(MethodsTest, WriteCommQueuesOnlyOnAKnownConnection) {
  AddPabx(1, "Asterisk", "csv.js", "7");
  ASSERT_TRUE(InitStorage());
  auto page = Page();
  EXPECT_EQ(Eval(*page, "Server.WriteComm('COM42', " + Quoted(kLine1) + ", 10)"), "2");
  EXPECT_EQ(storage->GetQueueLength(), 0u);
  EXPECT_EQ(Eval(*page, "WriteComm('Asterisk', " + Quoted(kLine1) + ")"), "1");
  EXPECT_EQ(storage->GetQueuedLines(), std::vector<std::string>{kLine1});
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(db->count("calls3", "USER_EXT = '201' and PBXID = '7'"), 1);
}

TEST_F(MethodsTest, ReparseCallsFromAScriptPostsTheCallsAgain) {
  AddPabx(1, "Asterisk", "csv.js", "7");
  ASSERT_TRUE(InitStorage());
  WriteVariant("csv9.js", "SetField(row, F_EXT, t[11])", "SetField(row, F_EXT, '9' + t[11])");
  StoreThreeCalls(*Page());

  // By a new driver: every call is posted again under its old id.
  auto page = Page("rbUserDriver=2&NewDriverName=csv9.js");
  EXPECT_EQ(Eval(*page, "Server.ReparseCalls(0, 100, '')"), "3");
  EXPECT_EQ(db->count("calls3"), 3);
  EXPECT_EQ(db->count("calls3", "USER_EXT in ('9201', '9202', '9777')"), 3);
  EXPECT_EQ(db->count("raw_calls", "DriverName = 'csv9.js' and CallID = ID"), 3);
  EXPECT_EQ(db->count("calls3", "PBXID = '7'"), 3);                  // from the connection of the call's port
  EXPECT_EQ(Eval(*page, "GetProgressBar('All', 'REPARSE')"), "66");  // 2 of 3 done before the last

  // By each call's own driver, with a condition and a window of the selection.
  db->exec("update raw_calls set DriverName = 'csv.js' where Data like '%,777,%'");
  page = Page("rbUserDriver=0");
  EXPECT_EQ(Eval(*page, "ReparseCalls(1, 1, \"where Data like '%,202,%' or Data like '%,777,%'\")"), "1");
  EXPECT_EQ(
      db->value("select USER_EXT from calls3 where RAW_ID = (select ID from raw_calls where Data like '%,777,%')"),
      "777");
  EXPECT_EQ(db->count("calls3", "USER_EXT = '9202'"), 1);

  // Refused before anything runs: SQL after the clause, a driver outside its folder.
  struct Refused {
    const char* form;
    const char* condition;
    bool sqlError;  // else logged
  } refused[] = {
      {"rbUserDriver=0", "where 1; drop table calls3", true},
      {"rbUserDriver=0", "where ID in (1) union select * from pabx", true},  // not one clause of raw_calls
      {"rbUserDriver=2&NewDriverName=..%2Fcsv.js", "", false},
      {"rbUserDriver=2&NewDriverName=%2Ftmp%2Fx.js", "", false},
  };
  for (const auto& r : refused) {
    int logged = LogCount("points outside the driver folder; nothing is re-parsed.");
    page = Page(r.form);
    EXPECT_EQ(Eval(*page, std::string("ReparseCalls(0, 100, ") + Quoted(r.condition) + ")"), "0") << r.form;
    EXPECT_EQ(Eval(*page, "LastSQLError") != "", r.sqlError) << r.condition;
    EXPECT_EQ(LogCount("points outside the driver folder; nothing is re-parsed."), logged + (r.sqlError ? 0 : 1));
  }
  EXPECT_EQ(db->count("calls3"), 3);
  EXPECT_EQ(db->count("calls3", "USER_EXT like '9%'"), 2);
}

TEST_F(MethodsTest, ReparseStoresTheInsertsAsTheScriptLeftThem) {
  AddPabx(1, "Asterisk", "csv.js", "7");
  ASSERT_TRUE(InitStorage());
  StoreThreeCalls(*Page());
  // What the driver does after posting. The script works on the library's own row.
  struct Case {
    const char* after;
    int posted;
    const char* check;  // counted in calls3 joined to calls
    int count;
  } cases[] = {
      // Read: the text as posted, stored as it is.
      {"if (GetField(row, 70).indexOf(\"'\" + GetField(row, 26) + \"'\") < 0 || "
       "GetField(row, 45).indexOf('insert into calls(') != 0) return false;",
       3, "c3.NUMBER = c.Number and c3.DRIVERNAME = 'after.js'", 3},
      // Changed: the script's text is stored.
      {"SetField(row, 70, GetField(row, 70).split(\"'after.js'\").join(\"'edited'\"));", 3,
       "c3.DRIVERNAME = 'edited' and c.DriverName = 'after.js'", 3},
      {"SetField(row, 45, 'insert into calls(ID, Number) values(' + GetField(row, 53) + \", 'own')\");", 3,
       "c.Number = 'own' and c.DriverName is null and c3.NUMBER <> 'own'", 3},
      // A field set after posting changes no insert.
      {"SetField(row, 26, 'later'); SetField(row, 8, '9');", 3, "c3.NUMBER <> 'later' and c.Number = c3.NUMBER and c.OperType <> 9 and ifnull(c3.OPER_TYPE, 0) <> 9", 3},
      // A deleted row is not posted: the calls stay as the last case left them.
      {"DeleteRow(row);", 0, "c3.NUMBER <> 'later' and c.Number = c3.NUMBER", 3},
  };
  for (const auto& c : cases) {
    WriteVariant("after.js", "  return PostRow(row);", std::string("  if (!PostRow(row)) return false;\n  ") + c.after +
                                                          "\n  return true;");
    auto page = Page("rbUserDriver=2&NewDriverName=after.js");
    EXPECT_EQ(Eval(*page, "ReparseCalls(0, 10, '')"), std::to_string(c.posted)) << c.after;
    EXPECT_EQ(db->count("calls3"), 3) << c.after;
    EXPECT_EQ(db->value(std::string("select count(*) from calls3 c3 join calls c on c.ID = c3.ID where ") + c.check),
              std::to_string(c.count))
        << c.after;
  }
}

TEST_F(MethodsTest, ReparseByConnectionSurvivesARestartInsideTheScript) {
  AddPabx(1, "Asterisk", "csv.js", "7");
  ASSERT_TRUE(InitStorage());
  StoreThreeCalls(*Page());
  // The connection's driver restarts every listener while it parses: the listener and
  // parser in use must outlive the restart until the script returns.
  WriteVariant("restart.js", "function parse_call(row) {",
               "function parse_call(row) {\n  RestartComm();\n"
               "  SetField(row, 56, 'durcor ' + GetField(row, 44) + ' [' + GetProgressBar('All', 'REPARSE') + ']');");
  db->exec("update pabx set DriverName = 'restart.js', DriverDurCor = '3'");
  ASSERT_TRUE(storage->RestartListeners());

  auto page = Page("rbUserDriver=1");
  EXPECT_EQ(Eval(*page, "ReparseCalls(0, 10, '')"), "3");
  EXPECT_EQ(db->count("raw_calls", "DriverName = 'restart.js'"), 3);
  EXPECT_EQ(db->count("calls3", "PROP1 like 'durcor 3 [%'"), 3);  // the connection's duration correction
  // The progress as each call is parsed; 0 % is written as blanks.
  EXPECT_EQ(db->value("select group_concat(PROP1, '|') from (select PROP1 from calls3 order by RAW_ID)"),
            "durcor 3 [  ]|durcor 3 [33]|durcor 3 [66]");

  // A port that no connection has any more: nothing is parsed, the calls stay.
  db->exec("update pabx set IsDeleted = 1");
  ASSERT_TRUE(storage->RestartListeners());
  EXPECT_EQ(Eval(*page, "ReparseCalls(0, 10, '')"), "0");
  EXPECT_EQ(db->count("calls3"), 3);
}

TEST_F(MethodsTest, ReadSMDRImportsAFileBelowTheWebRoot) {
  ASSERT_TRUE(InitStorage());
  std::ofstream(root + "/Temp/import.txt") << kLine1 << "\r\n" << kLine2 << "\r\n";
  std::ofstream(dir + "/outside.txt") << kLine3 << "\r\n";
  struct Case {
    const char* form;
    const char* path;
    const char* result;
    const char* logged;  // null: nothing logged
  } cases[] = {
      {"DriverName=csv.js", "Temp/import.txt", "2", nullptr},
      {"DriverName=csv.js", "Temp\\\\import.txt", "2", nullptr},
      {"DriverName=csv.js", "../outside.txt", "0", "Import error: error reading SMDR file."},
      {"DriverName=csv.js", "Temp/missing.txt", "0", "Import error: error reading SMDR file."},
      {"", "Temp/import.txt", "0", "Import error: error creating import object."},
      {"DriverName=csv.js&DriverRootPath=..%2F..", "Temp/import.txt", "0",
       "Import error: error creating import object."},
  };
  for (const auto& c : cases) {
    int before = c.logged ? LogCount(c.logged) : 0;
    auto page = Page(c.form);
    EXPECT_EQ(Eval(*page, std::string("ReadSMDR(") + Quoted(c.path) + ", 1)"), c.result) << c.form << " " << c.path;
    if (c.logged) {
      EXPECT_EQ(LogCount(c.logged), before + 1) << c.path;
    } else {
      EXPECT_EQ(GetApp()->GetProgressBar("CALLPROCESSOR", "SOURCE"), "SMDR Import");
    }
    // The queued lines hold the importer; once processed it is gone.
    Drain();
  }
  EXPECT_EQ(db->count("calls3", "PBXID = '-1' and COMMPORT = 'IMPORTER'"), 4);
  EXPECT_EQ(db->count("calls3", "USER_EXT = '777'"), 0);
}

TEST_F(MethodsTest, ReportMethodsWithoutTheLibraries) {
  ASSERT_TRUE(InitStorage());
  SetReportLibraryFiles(dir + "/none/libfolioprint.so", dir + "/none/libsheetprint.so");
  auto page = Page("ReportName=Calls");
  EXPECT_EQ(Eval(*page, "GenFolioprint('Calls', 'Reports/a.pdf', 'S1')"), "5");
  EXPECT_EQ(LogCount("Unknown exception while PDF report generation: probably folioprint.dll is not loaded."), 1);
  EXPECT_EQ(Eval(*page, "GetReportError()"),
            "Unknown exception while PDF report generation: probably folioprint.dll is not loaded.");
  EXPECT_EQ(Eval(*page, "GenSheetprint('Calls', 'Templates/a.xls', 'Reports/a.xls', 'S1')"), "5");
  EXPECT_EQ(LogCount("Unknown exception while GRIDCORE report generation: probably folioprint.dll is not loaded."), 1);
  EXPECT_EQ(Eval(*page, "Server.GetReportError()"),
            "Unknown exception while GRIDCORE report generation: probably folioprint.dll is not loaded.");
  EXPECT_FALSE(fs::exists(root + "/Reports/a.pdf"));
}

TEST_F(MethodsTest, ReportMethodsHandTheRequestToTheLibraries) {
  ASSERT_TRUE(InitStorage());
  SetReportLibraryFiles(FAKE_REPORTLIB, FAKE_REPORTLIB);
  platform::WriteProfileString("Localisation", "CurrencySymbol", "EUR");
  const std::string dbPath = storage->GetDataPath();

  // A template report: the manager's result, and the fixed-report entry is not asked.
  auto page = Page("ReportName=Template");
  EXPECT_EQ(Eval(*page, "GenFolioprint('Template', 'Reports/t.pdf', 'S1')"), "0");
  EXPECT_EQ(Eval(*page, "Form('settings:MainDBPath')"), dbPath);
  EXPECT_EQ(Eval(*page, "Form('settings:CurrencySymbol')"), "EUR");
  EXPECT_EQ(Eval(*page, "Form('settings:DateFormat')"), "American");
  EXPECT_EQ(Eval(*page, "Form('settings:WebRoot')"), root);
  EXPECT_EQ(Eval(*page, "Form('MainDBPath')"), "");
  EXPECT_FALSE(fs::exists(root + "/Reports/t.pdf"));

  struct Case {
    const char* call;
    const char* result;
    const char* file;     // below the web root; null: no file
    const char* content;  // with "$DB" for the database path and "$ROOT" for the web root
    const char* error;    // GetReportError afterwards, also in the main log
  } cases[] = {
      {"GenFolioprint('Calls', 'Reports/c.pdf', 'S1')", "0", "Reports/c.pdf", "pdf Calls db=$DB session=S1", ""},
      {"GenFolioprint('Broken', 'Reports/b.pdf', 'S1')", "-1", nullptr, nullptr,
       "Report Broken failed (result -1); the report library gave no reason."},
      {"GenFolioprint('Logged', 'Reports/b.pdf', 'S1')", "-1", nullptr, nullptr, "Fake report Logged: no calls table"},
      {"GenFolioprint('Calls', '../c.pdf', 'S1')", "-1", nullptr, nullptr,
       "Report file ../c.pdf lies outside the web root; no report is made."},
      {"GenSheetprint('Calls', 'Temp/t.xls', 'Reports/c.xls', 'S2')", "0", "Reports/c.xls",
       "xls Calls template=$ROOT/Temp/t.xls db=$DB session=S2", ""},
      {"GenSheetprint('Calls', '../../t.xls', 'Reports/d.xls', 'S2')", "-1", nullptr, nullptr,
       "Report file Reports/d.xls or template ../../t.xls lies outside the web root; no report is made."},
      {"GenSheetprint('Broken', 'Temp/t.xls', 'Reports/e.xls', 'S2')", "-1", nullptr, nullptr,
       "Report Broken failed (result -1); the report library gave no reason."},
  };
  for (const auto& c : cases) {
    page = Page("ReportName=Calls");
    EXPECT_EQ(Eval(*page, "GetReportError()"), "") << c.call;
    EXPECT_EQ(Eval(*page, c.call), c.result) << c.call;
    EXPECT_EQ(Eval(*page, "GetReportError()"), c.error) << c.call;
    if (*c.error) {
      EXPECT_NE(LogText().find(c.error), std::string::npos) << c.call;
    }
    if (!c.file) continue;
    std::string want = c.content;
    for (auto [tag, value] : {std::pair<std::string, std::string>{"$DB", dbPath}, {"$ROOT", root}})
      if (size_t at = want.find(tag); at != std::string::npos) want.replace(at, tag.size(), value);
    EXPECT_EQ(ReadFile(root + "/" + c.file), want) << c.call;
    // The fixed-report entry sees the database path in the field map.
    EXPECT_EQ(Eval(*page, "Form('MainDBPath')"), dbPath) << c.call;
  }
  EXPECT_FALSE(fs::exists(dir + "/c.pdf"));
  EXPECT_EQ(GetApp()->GetProgressBar("S1", "Fake"), "50");  // written into the shared progress map
  // The reason is the page's last report's: a report that then succeeds clears it.
  page = Page("ReportName=Calls");
  EXPECT_EQ(Eval(*page, "GenFolioprint('Broken', 'Reports/b.pdf', 'S1') + '|' + GetReportError().length"), "-1|68");
  EXPECT_EQ(Eval(*page, "GenFolioprint('Calls', 'Reports/c.pdf', 'S1') + '|' + GetReportError()"), "0|");
}

#ifdef FOLIOPRINT_LIB
TEST_F(MethodsTest, FixedReportsThroughTheRealLibrary) {
  ASSERT_TRUE(InitStorage());
  SetReportLibraryFiles(FOLIOPRINT_LIB, "");
  for (int i = 1; i <= 3; ++i)
    db->exec("insert into raw_calls(ID, Data, CallID) values(" + std::to_string(i) + ", 'raw line " +
             std::to_string(i) + "', NULL)");
  auto page = Page();
  EXPECT_EQ(Eval(*page, "GenFolioprint('RawData', 'Reports/r.pdf', '')"), "0");
  const std::string body = CommandOutput("pdftotext -layout '" + root + "/Reports/r.pdf' - 2>/dev/null");
  EXPECT_NE(body.find("Raw SMDR data report"), std::string::npos) << body;
  EXPECT_NE(body.find("raw line 3"), std::string::npos);
  EXPECT_EQ(Eval(*page, "GenFolioprint('Nope', 'Reports/n.pdf', '')"), "-1");
  // A session id that names no session runs nothing.
  EXPECT_EQ(Eval(*page, "GenFolioprint('RawData', 'Reports/s.pdf', 'forged')"), "-1");
  EXPECT_FALSE(fs::exists(root + "/Reports/n.pdf"));
  EXPECT_FALSE(fs::exists(root + "/Reports/s.pdf"));
  SetReportLibraryFiles("", "");
}
#endif

#ifdef SHEETPRINT_LIB
TEST_F(MethodsTest, SpreadsheetReportsThroughTheRealLibrary) {
  ASSERT_TRUE(InitStorage());
  SetReportLibraryFiles("", SHEETPRINT_LIB);
  fs::create_directories(root + "/templates");
  fs::copy_file(SHEETPRINT_TEMPLATES "/UserDetail.xls", root + "/templates/UserDetail.xls");
  db->exec("insert into departments values(1, 'Sales')");
  db->exec("insert into users values(1, 1, 'Anna', '201', '', '')");
  db->exec("insert into users values(2, 1, 'Bob', '301', '', '')");
  for (auto [id, ext, number] : {std::tuple{1, "201", "5551"}, {2, "301", "5556"}})
    db->exec("insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, Ext, Number, DuHour, DuMin, DuSec, Grand)"
             " values(" + std::to_string(id) + ", 1, 3, 2024, 10, 0, 0, '" + ext + "', '" + number +
             "', 0, 1, 0, 1.5)");
  // A login restricted to Anna's extension.
  db->exec("insert into logins(ID, name, passw, acc_code) values(7, 'anna', '', 1)");
  db->exec("insert into sessions(ID, UserID, privs, UserName, PassDigest) values('R1', 7, 1, 'anna', " +
           std::to_string(sqlw::SessionPassDigest("")) + ")");
  db->exec("insert into acl values(7, 2, 1)");
  auto page = Page("_privs=255");
  EXPECT_EQ(Eval(*page, "GenSheetprint('UserDetail', 'templates/UserDetail.xls', 'Reports/u.xls', 'R1')"), "0");
  const std::string cells = CommandOutput("/usr/bin/python3 " SHEETPRINT_XLSDUMP " '" + root + "/Reports/u.xls'");
  EXPECT_NE(cells.find("\t5551\t"), std::string::npos) << cells;
  EXPECT_EQ(cells.find("\t5556\t"), std::string::npos) << cells;
  EXPECT_EQ(Eval(*page, "Form('_privs')"), "1");
  EXPECT_EQ(Eval(*page, "Form('_loginID')"), "7");
  EXPECT_EQ(Eval(*page, "Form('_exts')"), "'201'");
  SetReportLibraryFiles("", "");
}
#endif

TEST_F(MethodsTest, ProgressAndSyncValuesAreTheApplicationsMaps) {
  ASSERT_TRUE(InitStorage());
  auto page = Page();
  auto other = Page();
  EXPECT_EQ(Eval(*page, "[InitProgressBar('Job', 'P'), GetProgressBar('Job', 'P')].join()"), "true,0");
  EXPECT_EQ(Eval(*page, "SetProgressBar('Job', 'P', 42)"), "true");
  EXPECT_EQ(Eval(*other, "GetProgressBar('Job', 'P')"), "42");
  EXPECT_EQ(
      Eval(*other, "[KillProgressBar('Job', 'P'), GetProgressBar('Job', 'P'), KillProgressBar('Job', 'P')].join()"),
      "true,,false");

  EXPECT_EQ(Eval(*page, "[InitSyncObj('Job', 'S', 'lock'), SetSyncObj('Job', 'S', 'lock', 'busy')].join()"),
            "true,true");
  EXPECT_EQ(GetApp()->GetSyncObj("Job", "S", "lock"), "busy");
  EXPECT_EQ(Eval(*other, "GetSyncObj('Job', 'S', 'lock') + '|' + GetSyncObj('Job', 'S', 'other')"), "busy|");
  EXPECT_EQ(Eval(*other, "KillSyncObj('Job', 'S', 'lock') + '|' + GetSyncObj('Job', 'S', 'lock')"), "true|");
}

TEST_F(MethodsTest, SendNotificationReloadsTheRatingCacheUnlessItResetsThePool) {
  AddPabx(1, "Asterisk", "csv.js", "7");
  ASSERT_TRUE(InitStorage());
  auto page = Page();
  // The first call loads the cache; the user comes after it.
  EXPECT_EQ(Eval(*page, "WriteComm('Asterisk', " + Quoted(kLine1) + ")"), "1");
  ASSERT_EQ(Drain(), 1);
  db->exec("insert into users(DeptID, Name, Ext, AccCode, AltExt) values(0, 'Ann', '777', '', '777')");
  struct Case {
    const char* target;
    const char* what;
    bool reloads;
  } cases[] = {
      {"mainDB", "resetcache", false},
      {"MainDB2", "ResetCacheNow", false},
      {"MainDB", "ResetCach", true},
      {"Rating", "Reload", true},
  };
  for (const auto& c : cases) {
    db->exec("update users set Name = '" + std::string(c.target) + "'");
    EXPECT_EQ(Eval(*page, std::string("SendNotification('") + c.target + "', '" + c.what + "')"), "true");
    EXPECT_EQ(Eval(*page, "WriteComm('Asterisk', " + Quoted(kLine3) + ")"), "1");
    ASSERT_EQ(Drain(), 1);
    std::string name = db->value("select USER_NAME from calls3 order by ID desc limit 1");
    if (c.reloads)
      EXPECT_EQ(name, c.target) << c.target << " " << c.what;
    else
      EXPECT_NE(name, c.target) << c.target << " " << c.what;
  }
}

}  // namespace
