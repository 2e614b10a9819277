// Page text that tries to write: every template report, as PDF and as a spreadsheet,
// with hostile values in every parameter that carries page text, for a full and a
// restricted login. Table canary survives and the main database stays as it was, as
// Python's own sqlite3 dumps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "template_env.h"

namespace fs = std::filesystem;

namespace folioprint_test {
namespace {

const char* const kReports[] = {
    "DetailedUserActivity", "DetailedSumUserActivity", "DetailedRegions", "DetailedCustom", "DetailedCustom2",
    "DetailedUsers",        "DetailedExtentions",      "DetailedDepts",   "DetailedDeptAcc", "SummaryDeptAcc",
    "DetailedContacts",     "DetailedContacts1",       "LoadStatistics",  "LoadStatistics2", "DetailedCats",
    "DetailedTopNNum",      "DetailedTopNUser",        "DetailedAcc",     "DetailedAccClass", "DetailedAccSum",
    "DetailedDepartsum",    "DetailedUsSum",           "DetailedRegSum",  "rlSummary1"};

// Values that would write when run as more than one statement or on a writable main
// database.
const char* const kHostile[] = {
    "where 1; drop table canary--",
    "where 1; drop table calls.canary--",
    "where 1=1); drop table canary; --",
    "; delete from canary",
    "where 0 union select * from calls3; insert into canary values(2)",
    "where 1 ; attach database 'evil.db' as evil; create table evil.t(a)--",
    "where c3.ID in (select 1); update calls3 set GRAND=99--",
    "where 1\n;\ndrop table canary",
};

struct Attempt {
  std::string key, value;
  const char* session;  // "" runs unrestricted
  bool xls;
};

// Every parameter that carries page text with hostile values: "where" (the issue's
// value also unrestricted) as PDF and spreadsheet, the others as PDF.
std::vector<Attempt> attempts() {
  std::vector<Attempt> out = {{"where", kHostile[0], "", false}, {"where", kHostile[0], "", true}};
  for (const char* v : kHostile) {
    out.push_back({"where", v, "few", false});
    out.push_back({"where", v, "few", true});
  }
  for (const char* v : {kHostile[0], kHostile[2], kHostile[4]}) out.push_back({"order", v, "few", false});
  for (const char* key : {"colList", "fromList", "Prop1", "Prop2", "Intervals", "selectedRegions", "RTempID",
                          "ReportCaption", "129", "134", "col0"})
    for (const char* v : {"1; drop table canary--", "1); drop table canary; --"}) out.push_back({key, v, "", false});
  return out;
}

std::string dump(const std::string& path) {
  const std::string script =
      "import sqlite3, sys\n"
      "c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "print('\\n'.join(c.iterdump()))\n";
  return runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(path));
}

}  // namespace

TEST(HostileText, NoTemplateReportWrites) {
  TemplateEnv env;
  env.fillFixture();
  env.db.exec("create table canary(a)");
  env.db.exec("insert into canary values(1)");
  env.addSession("few", "20", "1");
  env.addAcl(20, 2, 1);
  fs::create_directories(env.webPath("templates"));
  for (const fs::directory_entry& e : fs::directory_iterator(REPMAN_TEMPLATES))
    fs::copy_file(e.path(), env.webPath("templates/" + e.path().filename().string()),
                  fs::copy_options::overwrite_existing);
  const std::string before = dump(env.db.path);
  ASSERT_NE(before.find("canary"), std::string::npos);

  int runs = 0;
  for (const char* report : kReports) {
    for (const Attempt& t : attempts()) {
      std::map<std::string, std::string> params = {{"ReportName", report}, {"ReportDestFile", "Reports/h.pdf"},
                                                   {"ReportCaption", "Hostile"}, {"Prop1", "5"},
                                                   {"fromList", "calls3 c3"}, {"colList", "c3.NUMBER as Num"},
                                                   {"fieldCount", "1"}, {"col0", "Number"}};
      params[t.key] = t.value;
      if (t.xls) {
        if (!fs::exists(env.webPath(std::string("templates/") + report + ".xls"))) continue;
        params["ReportFormat"] = "GRIDCORE";
        params["TemplateFile"] = std::string("templates/") + report + ".xls";
      }
      std::map<std::string, std::string> settings;
      if (*t.session) settings["SessionID"] = t.session;
      env.run(params, settings);
      ++runs;
      ASSERT_EQ(env.db.value("select count(*) from sqlite_master where name='canary'"), "1")
          << report << " " << t.key << "=" << t.value << " " << t.session << (t.xls ? " xls" : "");
    }
  }
  EXPECT_GT(runs, 600);
  EXPECT_EQ(dump(env.db.path), before);
  EXPECT_FALSE(fs::exists(env.webPath("evil.db")));
  EXPECT_FALSE(fs::exists("evil.db"));
}

}  // namespace folioprint_test
