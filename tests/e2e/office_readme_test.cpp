// The README's commands, taken from README.md as they are written, against a fresh working
// folder of the real program: "Your office" sets up a department, a user, a contact, a
// restricted login and the sample tariff with a holiday, and the calls that come in are
// priced and named on the calls page and in reports (read with pdftotext); "Logging in"
// gives the administrator another password, which a restart keeps. Skipped when Chromium
// or Node is not installed.
#include <basekit/appinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <platform/profile.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "rodi_browser_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::Wait;

// The fenced blocks of the README section that the heading opens, joined.
std::string ReadmeCommands(const std::string& heading) {
  std::istringstream readme(ReadFile(fs::path(RODI_SOURCE_DIR) / "README.md"));
  std::string line, commands;
  bool inSection = false, inBlock = false;
  while (std::getline(readme, line)) {
    if (!inBlock && line.rfind("## ", 0) == 0) inSection = line == heading;
    if (!inSection) continue;
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      continue;
    }
    if (inBlock) commands += line + "\n";
  }
  return commands;
}

class OfficeReadmeTest : public e2e::RodiBrowserTest {
protected:
  // The README's commands run in a folder laid out as the source folder after ./run:
  // work/ (this working folder), scripts/ and build/release/bin/mklabel.
  void RunReadme(const std::string& heading) {
    const std::string commands = ReadmeCommands(heading);
    ASSERT_FALSE(commands.empty()) << heading;
    const fs::path root = work_ / "source";
    if (!fs::exists(root)) {
      fs::create_directories(root / "build" / "release" / "bin");
      fs::create_directory_symlink(work_, root / "work");
      fs::create_directory_symlink(fs::path(RODI_SOURCE_DIR) / "scripts", root / "scripts");
      fs::create_symlink(MKLABEL_PATH, root / "build" / "release" / "bin" / "mklabel");
    }
    const int status =
        Wait(test_support::SpawnInto(root, {"/bin/bash", "-euo", "pipefail", "-c", commands}, work_ / "readme.out"));
    ASSERT_EQ(status, 0) << commands << ReadFile(work_ / "readme.out");
  }

  // Starts rodi and waits for this start's end of initialisation; the web port it took.
  std::string StartRodi() {
    const auto count = [this] {
      const std::string log = ReadFile(work_ / "billlog.txt");
      size_t n = 0;
      for (size_t at = log.find(kReady); at != std::string::npos; at = log.find(kReady, at + 1)) ++n;
      return n;
    };
    const size_t before = count();
    rodi_ = test_support::SpawnInto(work_, {RODI_PATH, "-silent"}, work_ / "rodi.out", true);
    EXPECT_GT(rodi_, 0);
    for (int i = 0; i < 3000 && count() == before && kill(rodi_, 0) == 0; ++i)  // a guard, not a timing assertion
      std::this_thread::sleep_for(20ms);
    EXPECT_GT(count(), before) << ReadFile(work_ / "billlog.txt");
    return platform::GetPrivateProfileString("Web", "Port", "", (work_ / "rodi.ini").string());
  }

  void StopRodi() {
    kill(rodi_, SIGINT);
    EXPECT_EQ(Wait(rodi_), 0) << ReadFile(work_ / "rodi.out");
    rodi_ = -1;
  }

  // office.js as user: where the login led, the calls page and the reports asked for.
  std::string Browse(const std::string& port, const std::string& user, const std::string& password,
                     std::vector<std::string> reports = {}) {
    std::vector<std::string> args = {node_, E2E_DIR "/office.js", chromium_, "http://127.0.0.1:" + port,
                                     (work_ / ("profile-" + std::to_string(++browsers_))).string(), work_.string(),
                                     user, password};
    args.insert(args.end(), reports.begin(), reports.end());
    const int status = Run(args, "browser.out");
    const std::string shown = ReadFile(work_ / "browser.out");
    EXPECT_EQ(status, 0) << shown;
    return shown;
  }

  std::string PdfText(const std::string& report) {
    EXPECT_EQ(Run({"/usr/bin/pdftotext", "-layout", (work_ / (report + ".pdf")).string(), "-"}, report + ".txt"), 0);
    return ReadFile(work_ / (report + ".txt"));
  }

  // The call type and operator choices of the report page, as the administrator makes
  // them, select the same calls in a fixed report and a template report, PDF and
  // spreadsheet alike: the call type that rating decided, the operator that priced the
  // call. The office's calls, all priced by the sample tariff's operator: one
  // international, the rest local by type (a national number has no country).
  void ChoicesSelectTheSameCalls(const std::string& port) {
    const std::vector<std::string> numbers = {"00442071234567", "02079460000", "5551234", "5554321", "5559999"};
    struct Choice {
      const char* label;
      const char* set;
      std::set<std::string> selected;
    } choices[] = {
        {"idd", R"({"p_calltypes": "1"})", {"00442071234567"}},
        {"local", R"({"p_calltypes": "0"})", {"02079460000", "5551234", "5554321", "5559999"}},
        {"sample", R"({"p_oper": "1"})", {numbers.begin(), numbers.end()}},
        {"iddsample", R"({"p_calltypes": "1", "p_oper": "1"})", {"00442071234567"}},
    };
    const char* reports[] = {"DepartmentDetail", "DetailedCustom"};
    std::vector<std::string> runs;
    for (const Choice& c : choices)
      for (const char* report : reports)
        for (const char* format : {"PDF", "XLS"})
          runs.push_back(std::string(R"({"label": ")") + c.label + "-" + report + R"(", "name": ")" + report +
                         R"(", "format": ")" + format + R"(", "set": )" + c.set + "}");
    const std::string shown = Browse(port, "admin", "admin", runs);
    // Only the operators that price calls: not "Local", which has no tariff and would
    // select no call.
    EXPECT_NE(shown.find("LIST oper: Any operator | Sample Telecom\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("LIST calltypes: IDD | Local | SPEC | Calls of no call type\n"), std::string::npos) << shown;

    // Every spreadsheet's cells, read by xlrd: "@@ label" and then the cells.
    std::vector<std::string> reader = {"/usr/bin/python3", "-c",
                                       "import sys, os, xlrd\n"
                                       "for path in sys.argv[1:]:\n"
                                       "    print('@@ ' + os.path.basename(path))\n"
                                       "    for sheet in xlrd.open_workbook(path).sheets():\n"
                                       "        for r in range(sheet.nrows):\n"
                                       "            print('\\t'.join(str(c.value) for c in sheet.row(r)))\n"};
    for (const Choice& c : choices)
      for (const char* report : reports) reader.push_back((work_ / (std::string(c.label) + "-" + report + ".xls")).string());
    EXPECT_EQ(Run(reader, "xls.txt"), 0) << ReadFile(work_ / "xls.txt");
    const std::string cells = ReadFile(work_ / "xls.txt");

    for (const Choice& c : choices) {
      for (const char* report : reports) {
        const std::string label = std::string(c.label) + "-" + report;
        EXPECT_NE(shown.find("RUN " + label + " ok\n"), std::string::npos) << label << "\n" << shown;
        const size_t at = cells.find("@@ " + label + ".xls\n"), next = cells.find("@@ ", at + 1);
        const std::string texts[] = {PdfText(label), at == std::string::npos ? "" : cells.substr(at, next - at)};
        for (const std::string& text : texts) {
          std::set<std::string> found;
          for (const std::string& number : numbers)
            if (text.find(number) != std::string::npos) found.insert(number);
          EXPECT_EQ(found, c.selected) << label << "\n" << text;
        }
      }
    }
  }

  static constexpr const char* kReady = "Intialization has been done.";
  int browsers_ = 0;
};

TEST_F(OfficeReadmeTest, YourOfficePricesAndNamesTheCalls) {
  PrepareWorkFolder("rodi-office");
  if (HasFatalFailure()) return;
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
  RunReadme("## Your office");
  if (HasFatalFailure()) return;

  // A File port as the README adds one, and the PBX's calls: Ann Smith's international,
  // national and local calls on a Monday, a local one on the holiday, and one of an
  // extension that belongs to nobody.
  sqlite3* db = OpenWithFilePort("04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01\r\n"
                                 "04/03/2024,11:00:00,00:02:00,5,201,O,02079460000,,01\r\n"
                                 "04/03/2024,12:00:00,00:00:30,5,201,O,5551234,,01\r\n"
                                 "25/12/2024,12:00:00,00:01:01,5,201,O,5554321,,01\r\n"
                                 "04/03/2024,13:00:00,00:01:01,5,209,O,5559999,,01\r\n");
  ASSERT_NE(db, nullptr);
  const std::string port = StartRodi();
  ASSERT_FALSE(HasFailure());
  const int stored = StoredCalls(db, 5);
  sqlite3_close(db);
  ASSERT_EQ(stored, 5) << ReadFile(work_ / "billlog.txt");

  // The restricted login: its department's user by name, every call priced by the tariff
  // (two started minutes at 0.50, at 0.10, one at 0.05, two at the holiday's 0.02).
  const std::string shown =
      Browse(port, "sales", "sales password", {"UserDetail", "DepartmentDetail", "CustomerGrouped", "ContactList"});
  EXPECT_NE(shown.find("PATH /calls.html\n"), std::string::npos) << shown;
  for (const char* row : {"\t201\tAnn Smith\t00442071234567\t0:01:35\t1.00\tout\n",
                          "\t201\tAnn Smith\t02079460000\t0:02:00\t0.20\tout\n",
                          "\t201\tAnn Smith\t5551234\t0:00:30\t0.05\tout\n",
                          "\t201\tAnn Smith\t5554321\t0:01:01\t0.04\tout\n"})
    EXPECT_NE(shown.find(row), std::string::npos) << row << shown;
  for (const char* report : {"UserDetail", "DepartmentDetail", "CustomerGrouped", "ContactList"})
    EXPECT_NE(shown.find(std::string("RUN ") + report + " ok\n"), std::string::npos) << shown;

  const std::string user = PdfText("UserDetail");
  EXPECT_NE(user.find("Ann Smith"), std::string::npos) << user;
  EXPECT_NE(user.find("00442071234567"), std::string::npos) << user;
  EXPECT_NE(user.find("1.00"), std::string::npos) << user;
  // The call of an extension outside the login's department is not its to see.
  EXPECT_EQ(user.find("5559999"), std::string::npos) << user;
  const std::string department = PdfText("DepartmentDetail");
  EXPECT_NE(department.find("Sales"), std::string::npos) << department;
  EXPECT_NE(department.find("Ann Smith"), std::string::npos) << department;
  const std::string contacts = PdfText("CustomerGrouped");
  EXPECT_NE(contacts.find("Acme Ltd"), std::string::npos) << contacts;
  // Located by the tariff's international access code.
  EXPECT_NE(contacts.find("London/UNITED KINGDOM"), std::string::npos) << contacts;
  // The README's contact is one the page offers and the contact list prints.
  EXPECT_NE(shown.find("LIST contacts: Acme Ltd\n"), std::string::npos) << shown;
  const std::string contactList = PdfText("ContactList");
  EXPECT_NE(contactList.find("Acme Ltd"), std::string::npos) << contactList;
  EXPECT_NE(contactList.find("00442071234567"), std::string::npos) << contactList;

  ChoicesSelectTheSameCalls(port);
  StopRodi();
}

TEST_F(OfficeReadmeTest, AdministratorPasswordLastsOverARestart) {
  PrepareWorkFolder("rodi-admin");
  if (HasFatalFailure()) return;
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
  const std::string label = (work_ / "vadu.ptl").string();
  CAppInfo before;
  before.LoadTechInfo(label.c_str());

  std::string port = StartRodi();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(Browse(port, "admin", "admin").find("PATH /calls.html\n"), std::string::npos);
  StopRodi();

  RunReadme("## Logging in");
  if (HasFatalFailure()) return;
  // mklabel says what it changed, and not the password itself.
  const std::string said = ReadFile(work_ / "readme.out");
  EXPECT_NE(said.find("work/vadu.ptl:\n  LegalRootPassw changed\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("new password"), std::string::npos) << said;
  // The label keeps its identity.
  CAppInfo after;
  after.LoadTechInfo(label.c_str());
  EXPECT_EQ(after.GetExeInfo("AppID"), before.GetExeInfo("AppID"));
  EXPECT_EQ(after.GetExeInfo("ServiceName"), before.GetExeInfo("ServiceName"));

  port = StartRodi();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(Browse(port, "admin", "new password").find("PATH /calls.html\n"), std::string::npos);
  const std::string refused = Browse(port, "admin", "admin");
  EXPECT_EQ(refused.find("PATH /calls.html\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("PATH /"), std::string::npos) << refused;
  StopRodi();
}

}  // namespace

namespace {

// The cost total of a report as its reader gives it: on the last line that holds the
// label, the number that the pattern's group picks; -1 when there is none.
double ReportCost(const std::string& text, const std::string& label, const char* pattern) {
  const size_t at = text.rfind(label);
  if (at == std::string::npos) return -1;
  const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  const std::string line = text.substr(begin, text.find('\n', at) - begin);
  std::smatch m;
  return std::regex_search(line, m, std::regex(pattern)) ? std::stod(m[1].str()) : -1;
}

}  // namespace

// The sample tariff prices the calls the office makes: an incoming call, from abroad or
// from the town, is stored without a cost, and a report of all calls costs what its
// reports of outgoing and of incoming calls cost together, fixed and template reports
// alike, as PDF and as spreadsheet. A tariff that prices incoming calls too has them
// cost as much in the report of incoming calls as in the report of all calls.
TEST_F(OfficeReadmeTest, SampleTariffLeavesIncomingCallsUnpriced) {
  PrepareWorkFolder("rodi-incoming");
  if (HasFatalFailure()) return;
  ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
  RunReadme("## Your office");
  if (HasFatalFailure()) return;

  // Two calls that Ann Smith makes and two that she takes, the first as the README has it.
  sqlite3* db = OpenWithFilePort("04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01\r\n"
                                 "04/03/2024,12:00:00,00:00:30,5,201,O,5551234,,01\r\n"
                                 "21/12/2024,20:35:01,00:31:20,5,201,I,00442071234567,1234,02\r\n"
                                 "04/03/2024,14:00:00,00:03:00,5,201,I,5551234,,01\r\n");
  ASSERT_NE(db, nullptr);
  const auto column = [db](const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK)
      while (sqlite3_step(q) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    return out;
  };
  const auto startAndStore = [&](int calls) {
    const std::string port = StartRodi();
    EXPECT_EQ(StoredCalls(db, calls), calls) << ReadFile(work_ / "billlog.txt");
    return port;
  };
  const char* costs =
      "select NUMBER||' '||CALL_TYPE||' '||case when GRAND is null then 'no cost' else "
      "printf('%.2f', GRAND) end from calls3 order by ID";

  // The cost total of each report for each direction, as PDF and as spreadsheet, read by
  // pdftotext and xlrd: "<report>-<format>-<direction>" and the cost.
  const char* directions[] = {"All", "Outgoing", "Incoming"};
  const auto reportCosts = [&](const std::string& port, const std::string& run, std::vector<const char*> reports) {
    std::vector<std::string> runs;
    for (const char* report : reports)
      for (const char* format : {"PDF", "XLS"})
        for (const char* direction : directions)
          runs.push_back(R"({"label": ")" + run + "-" + report + "-" + direction + R"(", "name": ")" + report +
                         R"(", "format": ")" + format + R"(", "set": {"p_direction": ")" + direction + R"("}})");
    const std::string shown = Browse(port, "admin", "admin", runs);
    std::vector<std::string> reader = {
        "/usr/bin/python3", "-c",
        "import sys, xlrd\n"
        "for path in sys.argv[1:]:\n"
        "    with open(path + '.txt', 'w') as out:\n"
        "        for sheet in xlrd.open_workbook(path).sheets():\n"
        "            for r in range(sheet.nrows):\n"
        "                print('\\t'.join(str(c.value) for c in sheet.row(r)), file=out)\n"};
    for (const char* report : reports)
      for (const char* direction : directions)
        reader.push_back((work_ / (run + "-" + report + "-" + direction + ".xls")).string());
    EXPECT_EQ(Run(reader, "xlrd.out"), 0) << ReadFile(work_ / "xlrd.out");
    std::map<std::string, double> cost;
    std::string texts;
    for (const char* report : reports) {
      const bool fixed = std::string(report) == "DepartmentDetail";
      for (const char* direction : directions) {
        const std::string label = run + "-" + report + "-" + direction;
        EXPECT_NE(shown.find("RUN " + label + " ok\n"), std::string::npos) << label << "\n" << shown;
        const std::string pdf = PdfText(label), xls = ReadFile(work_ / (label + ".xls.txt"));
        texts += pdf + xls;
        // The fixed report's total line; the template report's totals row, and in its
        // spreadsheet the row of its one user.
        cost[std::string(report) + "-PDF-" + direction] =
            fixed ? ReportCost(pdf, "Report summary:", "Cost total=([0-9.]+)")
                  : ReportCost(pdf, "Report Summary:", "([0-9]+\\.[0-9]{2})\\s*$");
        cost[std::string(report) + "-XLS-" + direction] =
            fixed ? ReportCost(xls, "$", "([0-9]+\\.[0-9]{2})\\$")
                  : ReportCost(xls, "Ann Smith/201\t", "([0-9]+\\.[0-9]{2})\\s*$");
      }
      for (const char* format : {"-PDF-", "-XLS-"}) {
        const std::string key = report + std::string(format);
        EXPECT_NEAR(cost[key + "All"], cost[key + "Outgoing"] + cost[key + "Incoming"], 0.001) << key << texts;
      }
    }
    return std::make_pair(cost, shown + texts);
  };

  std::string port = startAndStore(4);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(column(costs), (std::vector<std::string>{"00442071234567 O 1.00", "5551234 O 0.05",
                                                     "00442071234567 I no cost", "5551234 I no cost"}));
  // The caller from abroad is still placed.
  EXPECT_EQ(column("select Number||' '||ifnull(CityName||'/'||CountName, '-')||' '||ifnull(Grand, 'no cost') "
                   "from incoming order by id"),
            (std::vector<std::string>{"00442071234567 London/UNITED KINGDOM no cost", "5551234 - no cost"}));
  auto [cost, texts] = reportCosts(port, "sample", {"DepartmentDetail", "DetailedUsers"});
  for (const char* row :
       {"\t201\tAnn Smith\t00442071234567\t0:31:20\t\tin\n", "\t201\tAnn Smith\t5551234\t0:03:00\t\tin\n"})
    EXPECT_NE(texts.find(row), std::string::npos) << row << texts;
  for (const char* key :
       {"DepartmentDetail-PDF-", "DepartmentDetail-XLS-", "DetailedUsers-PDF-", "DetailedUsers-XLS-"}) {
    EXPECT_NEAR(cost[key + std::string("Outgoing")], 1.05, 0.001) << key << texts;
    EXPECT_NEAR(cost[key + std::string("Incoming")], 0, 0.001) << key << texts;
  }
  StopRodi();

  // The international branch prices incoming calls too, as the tariff file says how.
  ASSERT_EQ(sqlite3_exec(db, "update oper3_props set Prop1 = 3 where OperID = 1 and PropID = 7 and FullCode = '00'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::ofstream(work_ / "in" / "cdr2.txt") << "23/12/2024,09:00:00,00:02:00,5,201,I,00442071234567,,02\r\n";
  port = startAndStore(5);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(column(costs).back(), "00442071234567 I 1.00");
  std::tie(cost, texts) = reportCosts(port, "priced", {"DepartmentDetail"});
  for (const char* format : {"PDF-", "XLS-"}) {
    EXPECT_NEAR(cost[std::string("DepartmentDetail-") + format + "Incoming"], 1.00, 0.001) << format << texts;
    EXPECT_NEAR(cost[std::string("DepartmentDetail-") + format + "All"], 2.05, 0.001) << format << texts;
  }
  // Among the incoming calls, one that the tariff left unpriced still shows "--".
  const std::string incoming = PdfText("priced-DepartmentDetail-Incoming");
  EXPECT_TRUE(std::regex_search(incoming, std::regex(" 0:31:20 .* -- "))) << incoming;
  EXPECT_TRUE(std::regex_search(incoming, std::regex(" 0:2:0 .* 1\\.00 "))) << incoming;
  StopRodi();
  sqlite3_close(db);
}
