// The report pages of the shipped web root in headless Chromium against the real
// program: a small office's calls come in through a File port, and report_pages.js
// makes every report the page offers, in every format, first as the administrator and
// then as a login restricted to one department, downloading each file through its link.
// Each file must read back with pdftotext or xlrd; the restricted login's lists and
// files must name nobody of the other department; after the log-outs no report file of
// theirs is left, nor one of a session of a former run or a temporary file of a report
// killed half-way (both gone at start). Skipped when Chromium, Node, pdftotext or xlrd is not installed.
#include <gtest/gtest.h>
#include <platform/profile.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "command_output.h"
#include "rodi_browser_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::Quoted;
using e2e::Wait;

// Every report name of the three libraries, and the names that also have a spreadsheet.
const std::vector<std::string> kFixed = {
    "DepartmentDetail", "DepartmentTotal",    "UserDetail",        "UserTotal",      "DestinationDetail",
    "DestinationTotal", "RawData",            "TopNCalls",         "TopNCalls2",     "AccountDetail",
    "AccountDetailWClass", "AccountTotal",    "UnknownDetail",     "ExtensionDetail", "ExtensionTotal",
    "DailyStat",        "DailyStatByDept",    "MonthlyStat",       "MonthlyStatByDept", "CustomerGrouped",
    "CustomerOrdered",  "CustomerOutsideDet", "CustomerTotal",     "OutsideCustomerTotal", "TopContactCalls",
    "ContactList"};
const std::set<std::string> kNoSheet = {"RawData", "DailyStat", "DailyStatByDept", "MonthlyStat",
                                        "MonthlyStatByDept"};
const std::vector<std::string> kTemplates = {
    "DetailedUserActivity", "DetailedSumUserActivity", "DetailedRegions", "DetailedCustom", "DetailedCustom2",
    "DetailedUsers",        "DetailedExtentions",      "DetailedDepts",   "DetailedDeptAcc", "SummaryDeptAcc",
    "DetailedContacts",     "DetailedContacts1",       "LoadStatistics",  "LoadStatistics2", "DetailedCats",
    "DetailedTopNNum",      "DetailedTopNUser",        "DetailedAcc",     "DetailedAccClass", "DetailedAccSum",
    "DetailedDepartsum",    "DetailedUsSum",           "DetailedRegSum",  "rlSummary1"};
const std::set<std::string> kNoTemplate = {"DetailedUserActivity", "DetailedRegions", "DetailedContacts"};

// "name PDF" and "name XLS" of every report in every format it has.
std::set<std::string> AllRuns() {
  std::set<std::string> runs;
  for (const auto& name : kFixed) {
    runs.insert(name + " PDF");
    if (!kNoSheet.count(name)) runs.insert(name + " XLS");
  }
  for (const auto& name : kTemplates) {
    runs.insert(name + " PDF");
    if (!kNoTemplate.count(name)) runs.insert(name + " XLS");
  }
  return runs;
}

// Of what the people of the other department are known by, what the text holds.
std::string Foreign(const std::string& text) {
  for (const char* name : {"8301", "8302", "Otherguy", "Olaf", "Oscar", "Ozzy", "0044999000555"})
    if (text.find(name) != std::string::npos) return name;
  return "";
}

// Of what the calls without an extension of the restricted login's own department are
// known by, what the text holds: they are seen with full rights only.
std::string WithoutExtension(const std::string& text) {
  for (const char* name : {"Carol", "Codeonly", "0044999000444"})
    if (text.find(name) != std::string::npos) return name;
  return "";
}

// The account-code list of the report page's HTML.
std::string AccountList(const std::string& html) {
  const size_t at = html.find("id=\"p_accounts\"");
  if (at == std::string::npos) return "";
  return html.substr(at, html.find("</select>", at) - at);
}

class ReportPagesTest : public e2e::RodiBrowserTest {
protected:
  void SetUp() override {
    e2e::RodiBrowserTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    NeedReaders();
  }
};

TEST_F(ReportPagesTest, EveryReportInEveryFormatThroughThePages) {
  PrepareWorkFolder("rodi-reports");
  if (HasFatalFailure()) return;
  // A report file of a session of a former run, which ended with it, and a file of no
  // session.
  const fs::path reports = work_ / "HTML" / "Reports";
  fs::create_directories(reports);
  const std::string stale = "0123abcd-0000-4000-8000-00000000abcd-UserDetail.pdf";
  std::ofstream(reports / stale) << "%PDF-";
  std::ofstream(reports / "nightly.pdf") << "%PDF-";
  // What a report killed half-way leaves: its temporary file.
  const std::string temporary = "nightly.pdf.Zq3x9A";
  std::ofstream(reports / temporary) << "%PDF-";
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((work_ / "calls.dat").c_str(), &db), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  const std::string fixture = ReadFile(RODI_FIXTURES "/report_pages.sql");
  ASSERT_EQ(sqlite3_exec(db, fixture.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  fs::create_directories(work_ / "in");
  fs::copy(RODI_FIXTURES "/report_pages_calls.txt", work_ / "in" / "cdr.txt");
  const std::string pabx = FilePortInsert();
  ASSERT_EQ(sqlite3_exec(db, pabx.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

  rodi_ = test_support::SpawnInto(work_, {RODI_PATH, "-silent"}, work_ / "rodi.out");
  ASSERT_GT(rodi_, 0);
  ASSERT_TRUE(WaitForLog("Intialization has been done.")) << ReadFile(work_ / "billlog.txt");
  // Gone at start, before any login.
  EXPECT_FALSE(fs::exists(reports / temporary));
  EXPECT_FALSE(fs::exists(reports / stale));
  const int calls = 16;
  ASSERT_EQ(StoredCalls(db, calls), calls) << ReadFile(work_ / "billlog.txt");
  const std::string port = platform::GetPrivateProfileString("Web", "Port", "", (work_ / "rodi.ini").string());
  ASSERT_FALSE(port.empty());

  const fs::path out = work_ / "out";
  int browser = Run({node_, E2E_DIR "/report_pages.js", chromium_, "http://127.0.0.1:" + port,
                     (work_ / "profile").string(), out.string(), "admin", "admin", "clerk", "clerk"},
                    "browser.out");
  const std::string shown = ReadFile(work_ / "browser.out");
  ASSERT_EQ(browser, 0) << shown << ReadFile(work_ / "rodi.out");

  // Every report in every format, for both logins; a restricted login does not get the
  // raw lines of the PBX, which hold every extension.
  std::map<std::string, std::set<std::string>> made, failed;
  std::map<std::string, std::string> sessions;  // by login: its session id
  std::map<std::string, std::set<std::string>> links;  // by login: the files its reports linked
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag, user, name, format, outcome, link, saveAs;
    if (words >> tag >> user && tag == "SESSION") words >> sessions[user];
    if (!(words >> name >> format >> outcome) || tag != "RUN") continue;
    (outcome == "ok" ? made : failed)[user].insert(name + " " + format);
    if (outcome != "ok") continue;
    words >> link >> saveAs;
    links[user].insert(link);
    // A report's address is a token of its own; the browser saves it under the
    // report's name.
    const std::string ext = format == "XLS" ? "xls" : "pdf";
    EXPECT_TRUE(std::regex_match(link, std::regex("Reports/[0-9a-f]{32}\\." + ext))) << line;
    EXPECT_EQ(saveAs, name + "." + ext) << line;
  }
  ASSERT_EQ(sessions.size(), 2u) << shown;
  // Nothing that leaves the server in an address or a page carries a session id.
  for (const auto& [user, id] : sessions) {
    ASSERT_EQ(id.size(), 36u) << user;
    // Its own SESSION line is the one place it shows.
    EXPECT_EQ(shown.find(id), shown.rfind(id)) << user;
    for (const std::string page : {"admin", "clerk"})
      for (const char* file : {"page.html", "page-after.html"})
        EXPECT_EQ(ReadFile(out / page / file).find(id), std::string::npos) << user << " in " << page << "/" << file;
  }
  EXPECT_EQ(links["admin"].size(), made["admin"].size());
  EXPECT_EQ(links["clerk"].size(), made["clerk"].size());
  for (const std::string& link : links["admin"]) EXPECT_EQ(links["clerk"].count(link), 0u) << link;
  std::set<std::string> clerkRuns = AllRuns();
  clerkRuns.erase("RawData PDF");
  EXPECT_EQ(made["admin"], AllRuns()) << shown;
  EXPECT_EQ(made["clerk"], clerkRuns) << shown;
  EXPECT_TRUE(failed.empty()) << shown;

  // Each file reads back; the restricted login's files name nobody of the other
  // department, while the administrator's show them (the search is not blind).
  std::string xlsFiles;
  std::map<std::string, std::string> texts;
  for (const std::string user : {"admin", "clerk"}) {
    for (const std::string& run : made[user]) {
      const std::string name = run.substr(0, run.find(' '));
      const bool xls = run.substr(run.find(' ') + 1) == "XLS";
      const fs::path file = out / user / (name + (xls ? ".xls" : ".pdf"));
      if (xls) {
        xlsFiles += " " + Quoted(file.string());
        continue;
      }
      int code = -1;
      texts[user + " " + run] = CommandOutput("pdftotext -layout " + Quoted(file.string()) + " - 2>&1", &code);
      EXPECT_EQ(code, 0) << user << " " << run << ": " << texts[user + " " + run];
    }
  }
  // One xlrd run reads all spreadsheets: "@@ path" and then every cell's text.
  const std::string reader =
      "import sys, xlrd\n"
      "for path in sys.argv[1:]:\n"
      "    print('@@ ' + path)\n"
      "    book = xlrd.open_workbook(path)\n"
      "    for sheet in book.sheets():\n"
      "        for r in range(sheet.nrows):\n"
      "            print('\\t'.join(str(c.value) for c in sheet.row(r)))\n";
  std::ofstream(work_ / "read_xls.py") << reader;
  int code = -1;
  const std::string cells =
      CommandOutput("/usr/bin/python3 " + Quoted((work_ / "read_xls.py").string()) + xlsFiles + " 2>&1", &code);
  ASSERT_EQ(code, 0) << cells;
  for (size_t at = cells.find("@@ "); at != std::string::npos;) {
    const size_t eol = cells.find('\n', at);
    const fs::path file = cells.substr(at + 3, eol - at - 3);
    const size_t next = cells.find("\n@@ ", eol);
    const std::string user = file.parent_path().filename().string();
    texts[user + " " + file.stem().string() + " XLS"] =
        cells.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol);
    at = next == std::string::npos ? next : next + 1;
  }
  for (const auto& [key, text] : texts) {
    EXPECT_NE(text.find_first_not_of(" \t\r\n\f"), std::string::npos) << key << " reads back empty";
    if (key.rfind("clerk ", 0) == 0) {
      EXPECT_EQ(Foreign(text), "") << key << ":\n" << text;
      EXPECT_EQ(WithoutExtension(text), "") << key << ":\n" << text;
    }
  }
  EXPECT_NE(texts["admin DetailedCustom PDF"].find("0044999000555"), std::string::npos);
  EXPECT_NE(texts["admin DetailedCustom PDF"].find("0044999000444"), std::string::npos);
  EXPECT_NE(Foreign(texts["admin UserDetail PDF"]), "");
  EXPECT_NE(texts["admin UserDetail PDF"].find("7101"), std::string::npos);
  EXPECT_NE(texts["clerk UserDetail XLS"].find("7102"), std::string::npos);
  EXPECT_NE(texts["admin DetailedUsers XLS"].find("8302"), std::string::npos);
  const std::string clerkLists = ReadFile(out / "clerk" / "lists.txt");
  EXPECT_EQ(Foreign(clerkLists), "") << clerkLists;
  EXPECT_NE(clerkLists.find("Alice Able (7101)"), std::string::npos) << clerkLists;
  EXPECT_NE(Foreign(ReadFile(out / "admin" / "lists.txt")), "");
  EXPECT_EQ(WithoutExtension(clerkLists), "") << clerkLists;

  // Account codes: masked for the restricted login, with their users' names, and no
  // code in clear in the list's HTML; the listing made for the first one is its own.
  const std::string clerkPage = ReadFile(out / "clerk" / "page.html");
  const std::string clerkCodes = AccountList(clerkPage);
  EXPECT_NE(clerkCodes.find(">**** (Alice Able)</option>"), std::string::npos) << clerkCodes;
  for (const char* code : {"11", "19", "31", "39"}) {
    EXPECT_EQ(clerkCodes.find(std::string(">") + code + "<"), std::string::npos) << code << ": " << clerkCodes;
    EXPECT_EQ(clerkCodes.find(std::string("\"") + code + "\""), std::string::npos) << code << ": " << clerkCodes;
  }
  EXPECT_EQ(Foreign(clerkPage), "");
  EXPECT_EQ(WithoutExtension(clerkPage), "");
  EXPECT_NE(AccountList(ReadFile(out / "admin" / "page.html")).find("<option value=\"11\">11</option>"),
            std::string::npos);
  EXPECT_NE(shown.find("CHOSEN clerk **** (Alice Able) Reports/"), std::string::npos) << shown;
  EXPECT_NE(shown.find("CHOSEN admin 11 Reports/"), std::string::npos) << shown;
  EXPECT_NE(shown.find("CHOSEN-TEMPLATE clerk **** (Alice Able) Reports/"), std::string::npos) << shown;
  EXPECT_NE(shown.find("CHOSEN-TEMPLATE admin 11 Reports/"), std::string::npos) << shown;
  // The fixed and the template listing of the chosen code hold its calls alone.
  for (const std::string user : {"admin", "clerk"})
    for (const char* file : {"chosen.pdf", "chosen-template.pdf"}) {
      int chosenCode = -1;
      const std::string chosen =
          CommandOutput("pdftotext -layout " + Quoted((out / user / file).string()) + " - 2>&1", &chosenCode);
      EXPECT_EQ(chosenCode, 0) << chosen;
      EXPECT_NE(chosen.find("02071234567"), std::string::npos) << user << " " << file << ":\n" << chosen;
      EXPECT_EQ(chosen.find("0044999000444"), std::string::npos) << user << " " << file << ":\n" << chosen;
      if (user == "clerk") {
        EXPECT_NE(chosen.find("****"), std::string::npos) << chosen;
      }
    }

  // "Calls without an account code" selects the same calls in every report that offers
  // it: of the outgoing calls, those of the login's department that carry no code, in
  // the fixed and the template listings, PDF and spreadsheet alike, and a summary of
  // as many calls.
  std::string nocodeXls;
  for (const std::string user : {"admin", "clerk"})
    for (const char* ext : {"pdf", "xls"})
      for (const char* report : {"AccountDetail", "DetailedAcc", "DetailedAccClass", "DetailedAccSum"}) {
        const std::string format = std::string(ext) == "pdf" ? "PDF" : "XLS";
        const std::string tag = "NOCODE " + user + " " + report + " " + format + " Reports/";
        EXPECT_NE(shown.find(tag), std::string::npos) << tag << "\n" << shown;
        const fs::path file = out / user / ("nocode-" + std::string(report) + "." + ext);
        if (format == "XLS") nocodeXls += " " + Quoted(file.string());
        else texts["nocode " + user + " " + report + " PDF"] =
            CommandOutput("pdftotext -layout " + Quoted(file.string()) + " - 2>&1");
      }
  const std::string nocodeCells =
      CommandOutput("/usr/bin/python3 " + Quoted((work_ / "read_xls.py").string()) + nocodeXls + " 2>&1", &code);
  ASSERT_EQ(code, 0) << nocodeCells;
  for (size_t at = nocodeCells.find("@@ "); at != std::string::npos;) {
    const size_t eol = nocodeCells.find('\n', at), next = nocodeCells.find("\n@@ ", eol);
    const fs::path file = nocodeCells.substr(at + 3, eol - at - 3);
    texts["nocode " + file.parent_path().filename().string() + " " + file.stem().string().substr(7) + " XLS"] =
        nocodeCells.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol);
    at = next == std::string::npos ? next : next + 1;
  }
  // Numbers called without a code (outgoing), with one, and incoming without one.
  const std::vector<std::string> markers = {"0033145678901", "0044999000333", "0612345678", "0044999000111",
                                            "0044999000444", "0044999000222"};
  const std::set<std::string> withoutCode = {"0033145678901", "0044999000333"};
  for (const std::string user : {"admin", "clerk"}) {
    const std::string calls = user == "admin" ? "5" : "3";
    // The template listings' PDF cuts numbers to its column: those are counted below.
    for (const char* run : {"AccountDetail PDF", "AccountDetail XLS", "DetailedAcc XLS", "DetailedAccClass XLS"}) {
      const std::string key = "nocode " + user + " " + run;
      std::set<std::string> found;
      for (const std::string& number : markers)
        if (texts[key].find(number) != std::string::npos) found.insert(number);
      EXPECT_EQ(found, withoutCode) << key << ":\n" << texts[key];
    }
    for (const char* report : {"DetailedAcc", "DetailedAccClass"}) {
      const std::string key = "nocode " + user + " " + report + " PDF";
      EXPECT_NE(texts[key].find("Total O/I/All - " + calls + "/0/" + calls), std::string::npos) << key << ":\n"
                                                                                                 << texts[key];
    }
    const std::string sum = "nocode " + user + " DetailedAccSum PDF";
    EXPECT_TRUE(std::regex_search(texts[sum], std::regex("Report Summary:\\s+\\S+\\s+\\S+\\s+" + calls + "\\n")))
        << sum << ":\n" << texts[sum];
    const std::string sumXls = "nocode " + user + " DetailedAccSum XLS";
    EXPECT_TRUE(std::regex_search(texts[sumXls], std::regex("\\t" + calls + "(\\.0)?\\n"))) << sumXls << ":\n"
                                                                                          << texts[sumXls];
  }

  // Column captions keep a gap between them (and so do the cells below): no two words of
  // a line of a template report's first page touch, as pdftotext places them.
  const std::string gaps =
      "import sys, re, html\n"
      "from collections import defaultdict\n"
      "for path in sys.argv[1:]:\n"
      "    rows = defaultdict(list)\n"
      "    for m in re.finditer(r'<word xMin=\"([\\d.]+)\" yMin=\"[\\d.]+\" xMax=\"([\\d.]+)\" yMax=\"([\\d.]+)\">"
      "([^<]*)</word>', open(path).read()):\n"
      "        rows[round(float(m[3]), 1)].append((float(m[1]), float(m[2]), html.unescape(m[4])))\n"
      "    for line in rows.values():\n"
      "        line.sort()\n"
      "        for a, b in zip(line, line[1:]):\n"
      "            if b[0] - a[1] < 1.5: print(path, a[2], b[2])\n";
  std::ofstream(work_ / "gaps.py") << gaps;
  std::string boxes;
  for (const std::string& name : kTemplates) {
    const fs::path pdf = out / "admin" / (name + ".pdf"), html = work_ / (name + ".bbox.html");
    EXPECT_EQ(Run({"/usr/bin/pdftotext", "-bbox", "-f", "1", "-l", "1", pdf.string(), html.string()}, "bbox.out"), 0)
        << name;
    boxes += " " + Quoted(html.string());
    EXPECT_EQ(texts["admin " + name + " PDF"].find("TimeDuration"), std::string::npos) << name;
  }
  const std::string touching = CommandOutput("/usr/bin/python3 " + Quoted((work_ / "gaps.py").string()) + boxes + " 2>&1",
                                             &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(touching, "");

  // Posts no control makes: refused, or made from the page's own values.
  for (const std::string user : {"admin", "clerk"}) {
    for (const char* refused : {"extension", "columns", "nocolumns", "number"}) {
      const std::string tag = "HOSTILE " + user + " " + refused + " Report failed: ";
      EXPECT_NE(shown.find(tag), std::string::npos) << tag << "\n" << shown;
    }
    for (const char* answer : {"where LoadStatistics2.pdf", "collist DetailedCustom2.pdf"})
      EXPECT_NE(shown.find("HOSTILE " + user + " " + std::string(answer)), std::string::npos) << answer << "\n" << shown;
  }
  // The raw lines of the PBX hold every extension: not for a restricted login.
  EXPECT_NE(shown.find("HOSTILE admin rawdata RawData.pdf"), std::string::npos) << shown;
  EXPECT_NE(shown.find("HOSTILE clerk rawdata Report failed: "), std::string::npos) << shown;
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from canary", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 1);
  sqlite3_finalize(q);

  // Both logged out: their report files are gone.
  EXPECT_NE(shown.find("LOGGEDOUT admin /index.html"), std::string::npos) << shown;
  EXPECT_NE(shown.find("LOGGEDOUT clerk /index.html"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(reports / stale));
  EXPECT_TRUE(fs::exists(reports / "nightly.pdf"));
  std::vector<std::string> left;
  for (const auto& [user, files] : links)
    for (const std::string& link : files)
      if (fs::exists(work_ / "HTML" / link)) left.push_back(link);
  EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << (left.empty() ? "" : left[0]);

  kill(rodi_, SIGINT);
  EXPECT_EQ(Wait(rodi_), 0) << ReadFile(work_ / "rodi.out");
  rodi_ = -1;
}

}  // namespace
