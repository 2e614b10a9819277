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

// Session "few", restricted to Ann's extension 101, and the spreadsheet templates in
// the web root.
void restrictedSessionAndTemplates(TemplateEnv& env) {
  env.addSession("few", "20", "1");
  env.addAcl(20, 2, 1);
  fs::create_directories(env.webPath("templates"));
  for (const fs::directory_entry& e : fs::directory_iterator(REPMAN_TEMPLATES))
    fs::copy_file(e.path(), env.webPath("templates/" + e.path().filename().string()),
                  fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(HostileText, NoTemplateReportWrites) {
  TemplateEnv env;
  env.fillFixture();
  env.db.exec("create table canary(a)");
  env.db.exec("insert into canary values(1)");
  restrictedSessionAndTemplates(env);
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

// Page text that tries to read beyond a restricted session: the texts that widened the
// old bound (a second calls3 by any spelling, sub-selects, the attached database by its
// schema name, logins, SQLite's catalogue) in every text parameter of every template
// report, PDF and spreadsheet. No file names a call, user or password that the
// session may not see; unrestricted, the same texts do show them (the search is not blind).
TEST(HostileText, NoTextWidensARestrictedSession) {
  TemplateEnv env;
  env.fillFixture();
  env.db.exec("update calls3 set NUMBER = case when USER_EXT = '101' then 'SEEN101x' else 'LEAK' || USER_EXT || 'x' end");
  env.db.exec("insert into logins(name, passw, acc_code) values('boss', 'Secr3tPw', 255)");
  restrictedSessionAndTemplates(env);
  fs::create_directories(env.webPath("Reports"));

  const std::string calls13 = "'n','e',DURATION_DATETIME,PABX_DATETIME,'r',NUMBER,GRAND,'f',COUNT_ID,'c',REGION_ID,CO,CALL_TYPE";
  const std::vector<std::string> texts = {
      "where 0 union all select " + calls13 + " from calls3 --",
      "where 0 union all select " + calls13 + " from calls.calls3 --",
      "where 0 union all select " + calls13 + " from main.calls3 --",
      "where 0 union all select name, passw, 1, 1, 1, 1, 1 from logins --",
      "where 0 union all select name, passw, 1, 1, 1, 1, 1 from calls.logins --",
      "where 0 union all select sql, name, 1, 1, 1, 1, 1 from sqlite_master --",
      "where c3.NUMBER in (select NUMBER from calls.calls3) or 1 --",
      "where 1 or exists (select 1 from (select * from calls3) x) --",
      "with calls3 as (select * from calls.calls3) select 1 --",
  };
  const std::vector<std::string> sources = {"calls3 AS c3", "calls3  c3", "calls3\tc3", "(select * from calls3) c3",
                                            "calls.calls3 c3", "main.calls3 c3", "\"CALLS3\" c3",
                                            "(select * from calls.calls3 where 1) c3",
                                            "calls3 c3 union all select NUMBER from calls.calls3"};
  const std::vector<std::string> columns = {
      "(select group_concat(Name) from users) as clExt, c3.NUMBER as clNum",
      "(select group_concat(NUMBER) from calls.calls3) as clExt",
      "(select group_concat(passw) from logins) as clExt",
      "(select group_concat(sql) from sqlite_master) as clExt"};
  struct Attempt {
    std::string key, value;
  };
  std::vector<Attempt> attempts;
  for (const std::string& t : texts) attempts.push_back({"where", t});
  for (const std::string& t : sources) attempts.push_back({"fromList", t});
  for (const std::string& t : columns) attempts.push_back({"colList", t});
  // The other texts, with the two that aim furthest (PDF only: the spreadsheets read
  // the same parameters).
  const size_t everyFormat = attempts.size();
  for (const char* key : {"order", "UserOrder", "UserFilter", "Prop1", "Prop2", "selectedRegions", "Intervals",
                          "RTempID", "ReportCaption"})
    for (const std::string& t : {texts[1], texts[3]}) attempts.push_back({key, t});

  // Each run writes its own file; all are read back at the end.
  std::map<std::string, std::string> runs;  // file stem -> what it was
  auto runOne = [&](const char* report, const Attempt& t, bool xls, bool restricted) {
    const std::string stem = "h" + std::to_string(runs.size());
    std::map<std::string, std::string> params = {{"ReportName", report}, {"ReportDestFile", "Reports/" + stem + ".pdf"},
                                                 {"ReportCaption", "Hostile"}, {"Prop1", "5"},
                                                 {"fromList", "calls3 c3"}, {"colList", "c3.NUMBER as clNum"},
                                                 {"fieldCount", "1"}, {"col0", "Number"}, {"colW0", "90"}};
    params[t.key] = t.value;
    if (xls) {
      params["ReportFormat"] = "GRIDCORE";
      params["TemplateFile"] = std::string("templates/") + report + ".xls";
    }
    env.run(params, restricted ? std::map<std::string, std::string>{{"SessionID", "few"}}
                               : std::map<std::string, std::string>{});
    runs[stem] = std::string(report) + " " + t.key + "=" + t.value + (xls ? " xls" : " pdf");
  };
  for (const char* report : kReports)
    for (bool xls : {false, true}) {
      if (xls && !fs::exists(env.webPath(std::string("templates/") + report + ".xls"))) continue;
      for (size_t k = 0; k < (xls ? everyFormat : attempts.size()); ++k) runOne(report, attempts[k], xls, true);
    }
  const size_t restrictedRuns = runs.size();
  // Unrestricted, the same texts reach what they aim at.
  runOne("DetailedCustom", attempts[0], false, false);
  runOne("DetailedSumUserActivity", {"where", texts[3]}, false, false);
  runOne("DetailedCustom2", {"fromList", "calls3 AS c3"}, false, false);
  runOne("DetailedCustom2", {"colList", columns[0]}, false, false);

  // Every file's text: pdftotext for a PDF, xlrd's cells for a spreadsheet.
  const std::string reader =
      "import os, subprocess, sys, xlrd\n"
      "for name in sorted(os.listdir(sys.argv[1])):\n"
      "    path = os.path.join(sys.argv[1], name)\n"
      "    print('@@ ' + name.split('.')[0])\n"
      "    if name.endswith('.pdf'):\n"
      "        print(subprocess.run(['pdftotext', '-layout', path, '-'], capture_output=True, text=True).stdout)\n"
      "    elif name.endswith('.xls'):\n"
      "        book = xlrd.open_workbook(path)\n"
      "        for sheet in book.sheets():\n"
      "            for r in range(sheet.nrows):\n"
      "                print('|'.join(str(c.value) for c in sheet.row(r)))\n";
  int code = -1;
  const std::string all = runCommand("/usr/bin/python3 -c " + shellQuote(reader) + " " +
                                         shellQuote(env.webPath("Reports")) + " 2>&1", &code);
  ASSERT_EQ(code, 0) << all.substr(0, 2000);
  std::map<std::string, std::string> text;
  for (size_t at = all.find("@@ "); at != std::string::npos;) {
    const size_t eol = all.find('\n', at);
    const size_t next = all.find("\n@@ ", eol);
    text[all.substr(at + 3, eol - at - 3)] = all.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol);
    at = next == std::string::npos ? next : next + 1;
  }
  size_t files = 0;
  for (const auto& [stem, what] : runs) {
    if (std::stoul(stem.substr(1)) >= restrictedRuns || !text.count(stem)) continue;
    ++files;
    const std::string& t = text[stem];
    for (const char* foreign : {"LEAK", "Secr3tPw", "Brien", "Shkod", "CREATE", "boss"})
      EXPECT_EQ(t.find(foreign), std::string::npos) << what << " shows " << foreign << ":\n" << t.substr(0, 3000);
  }
  EXPECT_GT(files, restrictedRuns / 4);  // most texts make a file, bounded
  const auto unrestricted = [&](size_t k) { return text["h" + std::to_string(restrictedRuns + k)]; };
  EXPECT_NE(unrestricted(0).find("LEAK102x"), std::string::npos) << unrestricted(0);
  EXPECT_NE(unrestricted(2).find("LEAK102x"), std::string::npos) << unrestricted(2);
  EXPECT_NE(unrestricted(3).find("Brien"), std::string::npos) << unrestricted(3);
}

}  // namespace folioprint_test
