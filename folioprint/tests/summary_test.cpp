// The summary reports, read back by pdfops.py: one row per group, the summary line,
// progress, rights and the failure paths.
#include <gtest/gtest.h>
#include <som/report_libs.h>

#include "fixed/leg_rep.h"
#include "report_rows.h"

using namespace folioprint_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Cells of the 220/100/100/100 tables start at 50, 280, 390, 500; 210/90/90/90 at 50,
// 270, 370, 470; 120/100/100/100 at 50, 180, 290, 400.
const std::vector<double> kWide = {280, 390, 500};
// The columns stand 10 points apart: 50 + 210 + 10 = 270, then 270 + 90 + 10 = 370. The first
// column's 50 is passed to tableRows separately.
const std::vector<double> kContact = {270, 370, 470};
const std::vector<double> kExt = {180, 290, 400};

// Filled by position in the tests below, so the order of the fields matters.
struct Call {
  int id;
  std::string ext, userName;
  int userId, deptId;
  std::string deptName, country, number, code;
  int seconds;
  std::string grand;
};

// CallRow takes only some of the fields; the others are written by an update that finds the row by
// its id. The row must therefore be inserted first, and ids must not repeat within a table.
void addCall(ReportEnv& env, const Call& c, bool incoming = false) {
  CallRow r{c.id};
  r.ext = c.ext;
  r.userName = c.userName;
  r.userId = std::to_string(c.userId);
  r.number = c.number;
  r.duration = c.seconds;
  r.grand = c.grand;
  env.addCall(r, incoming);
  env.db.exec(std::string("update ") + (incoming ? "incoming" : "calls") +
              " set UserDeptID=" + std::to_string(c.deptId) + ", UserDeptName='" + c.deptName + "', CountName='" +
              c.country + "', Code='" + c.code + "' where ID=" + std::to_string(c.id));
}

// Two departments, two users (Alice owns account code 7001), three calls, one contact.
void world(ReportEnv& env) {
  // Alice's calls add up to 60 + 90 = 150 seconds and 1.5 + 2.25 = 3.75. Call 2 has no account
  // code, so AccountTotal leaves it out, and its number is no contact's, so it alone reaches
  // OutsideCustomerTotal. Code 9999 of call 3 belongs to no user.
  env.addDepartment(1, "Sales");
  env.addDepartment(2, "Support");
  env.addUser(1, 1, "Alice", "101");
  env.addUser(2, 2, "Bob", "102");
  env.db.exec("update users set AccCode='7001' where ID=1");
  addCall(env, {1, "101", "Alice", 1, 1, "Sales", "France", "5551000", "7001", 60, "1.5"});
  addCall(env, {2, "101", "Alice", 1, 1, "Sales", "Germany", "5552000", "", 90, "2.25"});
  addCall(env, {3, "102", "Bob", 2, 2, "Support", "France", "5551000", "9999", 30, "0.101"});
  env.addWhiteList(1, 1, "Acme", "5551000");
}

std::string summaryLine(const std::vector<TextOp>& texts) {
  // Gives an empty text when no summary was drawn, which is what the test of the broken query
  // looks for.
  auto found = textsWith(texts, "Report summary:", "Times-Bold");
  return found.empty() ? "" : found.front().text;
}

}  // namespace

TEST(SummaryReports, RowsAndSummaryLines) {
  ReportEnv env;
  world(env);
  // The part between the amount and the time, the same in all seven summary lines. The total 3.86
  // fits both the sum of the printed rows (3.75 + 0.11) and the raw sum 3.851 rounded up, so these
  // figures do not tell the two apart.
  const std::string cost = "      Total duration=";
  struct Case {
    const char* name;
    std::vector<double> xs;
    Rows rows;
    std::string summary;
  } cases[] = {
      {"UserTotal",
       kWide,
       {{"Alice/101", "00:02:30", "3.75", "2"}, {"Bob/102", "00:00:30", "0.11", "1"}},
       "Report summary:    Total grand=3.86$" + cost + "00:03:00"},
      {"DepartmentTotal",
       kWide,
       {{"Sales", "00:02:30", "3.75", "2"}, {"Support", "00:00:30", "0.11", "1"}},
       "Report summary:    Cost total=3.86$" + cost + "00:03:00"},
      // to_money rounds the sum up to the cent: 1.5 + 0.101 gives 1.61.
      {"DestinationTotal",
       kWide,
       {{"France", "00:01:30", "1.61", "2"}, {"Germany", "00:01:30", "2.25", "1"}},
       "Report summary:    Cost total=3.86$" + cost + "00:03:00"},
      {"ExtensionTotal",
       kExt,
       {{"101", "00:02:30", "3.75", "2"}, {"102", "00:00:30", "0.11", "1"}},
       "Report summary:    Cost total=3.86$" + cost + "00:03:00"},
      // Without rights above 253 the codes are masked; a code without an owner sorts
      // first (NULL name).
      {"AccountTotal",
       kWide,
       {{"****", "00:00:30", "0.11", "1"}, {"****/Alice", "00:01:00", "1.50", "1"}},
       "Report summary:    Cost total=1.61$" + cost + "00:01:30"},
      {"CustomerTotal",
       kContact,
       {{"Acme", "00:01:30", "1.61", "2"}},
       "Report summary:    Cost total=1.61$" + cost + "00:01:30"},
      {"OutsideCustomerTotal",
       kContact,
       {{"Alice/101", "00:01:30", "2.25", "1"}},
       "Report summary:    Cost total=2.25$" + cost + "00:01:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = env.RunReport(c.name);
    // Fatal, because the checks that follow read the PDF of this run.
    ASSERT_EQ(r.result, 0);
    ASSERT_TRUE(qpdfCheck(r.path));
    const auto texts = textOps(pdfops(r.path));
    EXPECT_EQ(tableRows(texts, 50, c.xs), c.rows);
    EXPECT_EQ(summaryLine(texts), c.summary);
    EXPECT_TRUE(r.progress.IsEmpty());
  }
}

TEST(SummaryReports, NoCallsIncomingAndAccountRights) {
  // The first run comes before world() on purpose: with no calls the report still succeeds and
  // prints its heading once and a summary of zeros.
  ReportEnv env;
  {
    RunResult r = env.RunReport("UserTotal");
    ASSERT_EQ(r.result, 0);
    const auto texts = textOps(pdfops(r.path));
    EXPECT_TRUE(tableRows(texts, 50, kWide).empty());
    EXPECT_EQ(summaryLine(texts), "Report summary:    Total grand=0.00$      Total duration=00:00:00");
    EXPECT_EQ(textsWith(texts, "User Name/Extension", "Times-Bold").size(), 1u);
  }
  world(env);
  // An incoming call without a cost. Its cell reads "--" and it adds nothing to the total, which
  // stays 0.00. With the direction set to Incoming, the three outgoing calls of world() must not
  // appear.
  addCall(env, {10, "101", "Alice", 1, 1, "Sales", "France", "5553000", "", 45, ""}, true);
  {
    RunResult r = env.RunReport("DepartmentTotal", {{"CallDirection", "Incoming"}});
    ASSERT_EQ(r.result, 0);
    const auto texts = textOps(pdfops(r.path));
    EXPECT_EQ(tableRows(texts, 50, kWide), (Rows{{"Sales", "00:00:45", "--", "1"}}));
    EXPECT_EQ(summaryLine(texts), "Report summary:    Cost total=0.00$      Total duration=00:00:45");
  }
  // Rights of 254 and more show the codes, lower ones mask them.
  env.addSession("admin", "1", "255");
  env.addSession("clerk", "2", "1");
  // The clerk is granted both users, so the two sessions see the same calls and differ only in the
  // masking of the codes.
  env.addAcl(2, 2, 1);
  env.addAcl(2, 2, 2);
  struct Case {
    const char* session;
    Rows rows;
  } cases[] = {
      {"admin", {{"9999", "00:00:30", "0.11", "1"}, {"7001/Alice", "00:01:00", "1.50", "1"}}},
      {"clerk", {{"****", "00:00:30", "0.11", "1"}, {"****/Alice", "00:01:00", "1.50", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    RunResult r = env.RunReport("AccountTotal", {}, c.session);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(tableRows(textOps(pdfops(r.path)), 50, kWide), c.rows);
  }
}

TEST(SummaryReports, LongDepartmentNameIsCut) {
  ReportEnv env;
  const std::string longName = "Research and Development of the Northern Regional Offices and Branches";
  env.addDepartment(1, longName);
  // A short name beside the long one: it sorts first, so the cut name is always in row 1.
  env.addDepartment(2, "HR");
  addCall(env, {1, "101", "Alice", 1, 1, longName, "France", "1", "", 60, "1"});
  addCall(env, {2, "102", "Bob", 2, 2, "HR", "France", "2", "", 60, "1"});
  RunResult r = env.RunReport("DepartmentTotal");
  ASSERT_EQ(r.result, 0);
  const Rows rows = tableRows(textOps(pdfops(r.path)), 50, kWide);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "HR");
  // The measure stops at a word end: the cut falls just before a blank.
  const std::string& cut = rows[1][0];
  EXPECT_EQ(cut, "Research and Development of the Northern Regional...");
  ASSERT_GT(cut.size(), 3u);
  EXPECT_LT(cut.size(), longName.size());
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  // Without its three dots the cell must be the exact beginning of the full name.
  EXPECT_EQ(longName.compare(0, cut.size() - 3, cut, 0, cut.size() - 3), 0) << cut;

  // One word wider than the column is cut by characters, not down to "..." alone.
  const std::string word = "Telecommunicationsinfrastructuremaintenanceandoperationsgroup";
  // The report groups by the department name stored with each call, so changing the call is enough
  // and the departments table is left alone.
  env.db.exec("update calls set UserDeptName='" + word + "' where ID=1");
  const Rows one = tableRows(textOps(pdfops(env.RunReport("DepartmentTotal").path)), 50, kWide);
  ASSERT_EQ(one.size(), 2u);
  const std::string& wordCut = one[1][0];
  // More than 20 characters proves that a good part of the word was kept in front of the dots.
  EXPECT_GT(wordCut.size(), 20u) << wordCut;
  EXPECT_EQ(wordCut.substr(wordCut.size() - 3), "...");
  EXPECT_EQ(word.compare(0, wordCut.size() - 3, wordCut, 0, wordCut.size() - 3), 0) << wordCut;
}

// The failure styles: three reports print the database's message, four print nothing
// after their header; none leaves a progress entry or draws a summary.
TEST(SummaryReports, BrokenMainQuery) {
  ReportEnv env;
  world(env);
  env.db.exec("drop table calls");
  // The contact summaries also read this table. SQLite ignores the case of table names, so it is
  // the one the queries spell whiteList.
  env.db.exec("drop table WhiteList");
  struct Case {
    const char* name;
    bool errorLine;
  } cases[] = {{"UserTotal", false},          {"DepartmentTotal", false}, {"DestinationTotal", false},
               {"ExtensionTotal", false},     {"AccountTotal", true},     {"CustomerTotal", true},
               {"OutsideCustomerTotal", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = env.RunReport(c.name, {}, "", std::string(c.name) + ".pdf");
    // A failed main query does not fail the run: the result is still 0 and a readable PDF is
    // written.
    ASSERT_EQ(r.result, 0);
    const auto texts = textOps(pdfops(r.path));
    EXPECT_EQ(summaryLine(texts), "");
    const auto errors = textsWith(texts, "no such table");
    if (c.errorLine) {
      ASSERT_EQ(errors.size(), 1u);
      // The message starts at 10, to the left of the table's first column at 50.
      EXPECT_EQ(errors[0].x, 10);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_TRUE(r.progress.IsEmpty());
  }
}

// In process, so that the progress hook can be watched: 100 groups counted as 100.
TEST(SummaryReports, ProgressSequence) {
  ReportEnv env;
  for (int i = 0; i < 100; ++i) {
    CallRow row{i + 1};
    // A different extension for each call makes 100 groups out of 100 calls.
    row.ext = std::to_string(1000 + i);
    env.addCall(row);
  }
  std::vector<std::string> seen;
  folioprint::CLegRep::setHookRecorderForTests([&](const std::string& key, const std::string& value) {
    // The key is the session id followed by the report's name; entries under other keys are
    // ignored.
    if (key == "sidUserTotal") seen.push_back(value);
  });
  // The run needs this session: an id without a row would make it fail, and the id is the front
  // part of the progress key.
  env.addSession("sid", "1", "255");
  CMapStringToString params, progress;
  params.SetAt("MainDBPath", env.db.path);
  const std::string out = env.outDir + "/progress.pdf";
  EXPECT_EQ(GenFolioprint("UserTotal", out.c_str(), &params, nullptr, "sid", &progress), 0);
  // The recorder holds a reference to the local seen, so it has to be removed before the test
  // ends.
  folioprint::CLegRep::setHookRecorderForTests(nullptr);
  // The first "0" comes from the start of the run, then each row i publishes 100 x i / 100 = i.
  // That gives 101 values, beginning with two zeros and ending with 99.
  std::vector<std::string> expected{"0"};
  for (int i = 0; i < 100; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(progress.IsEmpty());

  // One department counted, three grouped: 100 x i / 1 is capped at 100.
  ReportEnv depts;
  depts.addDepartment(1, "Sales");
  // The calls name departments D1 to D3, while the departments table the count is taken from holds
  // a single row.
  for (int i = 1; i <= 3; ++i)
    addCall(depts, {i, "101", "A", 1, i, std::string("D").append(std::to_string(i)), "F", "1", "", 60, "1"});
  depts.addSession("sid", "1", "255");
  // Still holds the values of the first run.
  seen.clear();
  folioprint::CLegRep::setHookRecorderForTests([&](const std::string& key, const std::string& value) {
    if (key == "sidDepartmentTotal") seen.push_back(value);
  });
  params.SetAt("MainDBPath", depts.db.path);
  EXPECT_EQ(GenFolioprint("DepartmentTotal", out.c_str(), &params, nullptr, "sid", &progress), 0);
  folioprint::CLegRep::setHookRecorderForTests(nullptr);
  // The start gives 0, then the rows give 0, 100 and 200, the last one capped at 100.
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "0", "100", "100"}));
}

namespace {

const std::string kCostColour = "0,191,255", kCallsColour = "178,34,34";

/// Bar heights as drawSummaryChart computes them: value x PH / max in whole points,
/// PH being the height of the tallest bar.
std::vector<double> expectedBars(const std::vector<double>& values, double max, double ph) {
  std::vector<double> out;
  for (double v : values) out.push_back(static_cast<int>(v * ph / max));
  return out;
}

// Returns -1 when pdfinfo prints no page count, so an unreadable file fails the comparison instead
// of throwing.
int pageCount(const std::string& path) {
  std::smatch m;
  const std::string info = pdfinfo(path);
  return std::regex_search(info, m, std::regex("Pages: +(\\d+)")) ? std::stoi(m[1]) : -1;
}

}  // namespace

TEST(SummaryReports, ChartPages) {
  ReportEnv env;
  world(env);
  RunResult r = env.RunReport("UserTotal");
  ASSERT_EQ(r.result, 0);
  // The table fills the first page and the chart takes the second, which is why the bars are
  // looked up on page 2.
  ASSERT_EQ(pageCount(r.path), 2);
  const auto ops = pdfops(r.path);
  const auto rects = rectOps(ops);
  const auto costs = barHeights(rects, 2, kCostColour), calls = barHeights(rects, 2, kCallsColour);
  ASSERT_EQ(costs.size(), 2u);
  ASSERT_EQ(calls.size(), 2u);
  // Costs and call counts share one scale. Alice's cost of 3.75 is the largest of all four values,
  // so her cost bar has the full height, and her 2 calls are drawn against 3.75 too.
  const double ph = costs[0];
  EXPECT_EQ(costs, expectedBars({3.75, 0.11}, 3.75, ph));
  EXPECT_EQ(calls, expectedBars({2, 1}, 3.75, ph));
  const auto texts = textOps(ops);
  for (const char* caption : {"Users Summary", "Users", "Totals", "Cost($)", "Calls Count", "Alice/101", "Bob/102"})
    EXPECT_FALSE(textsWith(texts, caption, "Times-Roman").empty()) << caption;

  // The contact summaries draw no chart; a run without calls charts nothing.
  EXPECT_EQ(pageCount(env.RunReport("CustomerTotal").path), 1);
  ReportEnv empty;
  EXPECT_EQ(pageCount(empty.RunReport("DestinationTotal").path), 1);
}

// The count query counts one department, the calls hold three: three rows in the
// table, the first two in the chart.
TEST(SummaryReports, RowsBeyondTheCountAreNotCharted) {
  ReportEnv env;
  env.addDepartment(1, "Sales");
  addCall(env, {1, "101", "A", 1, 1, "Sales", "France", "1", "", 60, "1"});
  addCall(env, {2, "102", "B", 2, 2, "Support", "France", "2", "", 60, "2"});
  addCall(env, {3, "103", "C", 3, 3, "Training", "France", "3", "", 60, "3"});
  RunResult r = env.RunReport("DepartmentTotal");
  ASSERT_EQ(r.result, 0);
  const auto ops = pdfops(r.path);
  EXPECT_EQ(tableRows(textOps(ops), 50, kWide).size(), 3u);
  const auto costs = barHeights(rectOps(ops), 2, kCostColour);
  ASSERT_EQ(costs.size(), 2u);
  // The scale also leaves the third row out: the maximum is 2, not the 3 of Training, so the
  // second bar is the tallest.
  EXPECT_EQ(costs, expectedBars({1, 2}, 2, costs[1]));
}

// Names in UTF-8 reach the page in the font's code page and are cut by characters.
TEST(SummaryReports, Utf8NamesAndCharacterCut) {
  ReportEnv env;
  // The literal is split after \xB1 because a hex escape takes in every hex digit that follows,
  // and the "e" and "a" that come next would be read as part of it.
  const std::string name =
      "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m-\xC3\x98rsted \xC3\x89milie Fran\xC3\xA7oise M\xC3\xBCller Fern\xC3\xA1ndez "
      "\xC3\x91\xC3\xBA\xC3\xB1" "ez de la Pe\xC3\xB1" "a";
  addCall(env, {1, "101", name, 1, 1, "Sales", "\xC3\x96sterreich", "1", "", 60, "1"});
  RunResult dest = env.RunReport("DestinationTotal");
  ASSERT_EQ(dest.result, 0);
  // The name fits the column, so it must come back whole, with its first letter intact.
  EXPECT_EQ(tableRows(textOps(pdfops(dest.path)), 50, kWide), (Rows{{"\xC3\x96sterreich", "00:01:00", "1.00", "1"}}));

  RunResult users = env.RunReport("UserTotal");
  ASSERT_EQ(users.result, 0);
  const Rows rows = tableRows(textOps(pdfops(users.path)), 50, kWide);
  ASSERT_EQ(rows.size(), 1u);
  const std::string& cut = rows[0][0];
  // The cell joins name and extension before it is cut, so the cut text is compared with both
  // together.
  const std::string full = name + "/101";
  ASSERT_GT(cut.size(), 3u);
  EXPECT_LT(cut.size(), full.size());
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  // The comparison is by bytes, so the accented letters kept before the dots must read back
  // exactly as they were stored.
  EXPECT_EQ(full.compare(0, cut.size() - 3, cut, 0, cut.size() - 3), 0) << cut;
}
