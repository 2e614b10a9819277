// The group summaries (Top-N, account code summary, summaries by department, user and
// region): PDF rows read back by pdftotext and the spreadsheet levels walked as the
// generator walks them, both against grouping queries written here.
#include <gtest/gtest.h>

#include <gridcore/dataprov.h>

#include <basekit/sqlw.h>

#include <filesystem>
#include <sstream>

#include "repman/data_level.h"
#include "repman/reports/group_summary.h"
#include "level_walk.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;
using namespace gridcore;
namespace fs = std::filesystem;

namespace {

using Row = std::vector<std::string>;

// The shared fixture plus account codes, countries and a department named O'Brien:
// O'Brien (102) owns account code 77, which call 1 of Ann (101, Sales) carries; call 6
// carries the code A'1 of nobody; Shkodër (103) sits in department O'Brien.
void fillSummaryFixture(TemplateEnv& env) {
  // Changes rows that fillFixture() and addDepartment() put in, so it must run after them and once
  // per environment. The names with an apostrophe, doubled in the SQL literals, would break a
  // report that pasted a group's key unescaped into a query.
  env.fillFixture();
  env.addDepartment(3, "O'Brien");
  env.db.exec("update users set DeptID=3 where Ext='103'");
  env.db.exec("update users set AccCode='77' where Ext='102'");
  env.db.exec("update calls3 set ACCODE='A''1' where ID=6");
  env.db.exec("insert into regions3(ID, Name) values(990001, 'Testland'), (990002, 'Côte d''Ivoire')");
  env.db.exec("update calls3 set COUNT_ID=990001 where ID in (1, 3, 4)");
  env.db.exec("update calls3 set COUNT_ID=990002 where ID=6");
  // An empty country matches no region, so this call is missing from the region summary, whose
  // expected query uses an inner join.
  env.db.exec("update calls3 set COUNT_ID='' where ID=7");
}

// Rows of label, duration, cost and count from an SQL query written for the test.
std::vector<Row> oracle(TemplateEnv& env, const std::string& sql) {
  // sql has to yield the columns label, d (seconds), c and n. There is no order by out here, so
  // the order of the rows is the one sql sets itself. 875 seconds become 875/3600 = 0, 875/60%60 =
  // 14 and 875%60 = 35, that is 00:14:35.
  sqlw::SQLQuery q(&env.db.db);
  q.SQLCompile(("select label, printf('%02d:%02d:%02d', d / 3600, d / 60 % 60, d % 60), printf('%.2f', c), n "
                "from (" + sql + ")").c_str());
  std::vector<Row> rows;
  while (q.SQLNext()) {
    Row r;
    for (int i = 0; i < 4; ++i) r.push_back(q.SQLValue(i) ? q.SQLValue(i) : "");
    rows.push_back(r);
  }
  return rows;
}

// Adds up the formatted cells, so the cost is a sum of amounts already rounded to cents. The fixed
// positions 0, 3 and 6 need hours of two digits, that is rows under 100 hours. No rows give
// 00:00:00, 0.00 and 0.
Row totalsOf(const std::vector<Row>& rows, const std::string& name) {
  long long d = 0, n = 0;
  double c = 0;
  for (const Row& r : rows) {
    d += std::stoll(r[1].substr(0, 2)) * 3600 + std::stoll(r[1].substr(3, 2)) * 60 + std::stoll(r[1].substr(6, 2));
    c += std::stod(r[2]), n += std::stoll(r[3]);
  }
  char dur[32], cost[32];
  std::snprintf(dur, sizeof dur, "%02lld:%02lld:%02lld", d / 3600, d / 60 % 60, d % 60);
  std::snprintf(cost, sizeof cost, "%.2f", c);
  return {name, dur, cost, std::to_string(n)};
}

// The aliases are those that oracle() reads; the Top-N queries also order by c.
constexpr char kDur[] = "sum(DURATION_DATETIME) as d, sum(GRAND) as c, count(*) as n";

// oracleSql feeds oracle() and gives the expected rows in their expected order. A null chartTitle
// skips the look at the chart page, which a report without groups does not have.
struct Case {
  const char* report;
  std::map<std::string, std::string> params;
  std::string oracleSql;
  const char* title;
  const char* chartTitle;
};

std::vector<Case> cases() {
  // A left join, so calls from an extension without a user stay in and are labelled "unknown".
  const std::string users = " from calls3 c3 left join users u on c3.USER_EXT=u.Ext ";
  // Plus signs in parameter values stand for blanks: "Dept+and+account" is printed as "Dept and
  // account". The masked account summary groups by the code and not by the label, so two codes
  // without an owner would stay two rows. Cases that expect no group still select four columns,
  // with "where 0", as oracle() needs them.
  return {
      {"DetailedUsSum", {}, "select ifnull(u.Name, 'unknown')||'/'||c3.USER_EXT as label, " + std::string(kDur) + users +
           "group by label order by ifnull(u.Name, 'unknown'), c3.USER_EXT",
       "Summary User Report", "Users Summary"},
      {"DetailedDepartsum", {}, "select ifnull(d.Name, 'unknown') as label, " + std::string(kDur) + users +
           "left join departments d on u.DeptID=d.ID group by label order by label",
       "Department Summary Report", "Departments Summary"},
      {"DetailedRegSum", {}, "select r.Name as label, " + std::string(kDur) +
           " from calls3 c3 join regions3 r on c3.COUNT_ID=r.ID group by label order by label",
       "Region Summary Report", "Countries Summary"},
      // Account 77 belongs to O'Brien's department even on Ann's extension.
      {"SummaryDeptAcc", {{"ReportCaption", "Dept+and+account"}},
       "select ifnull(d.Name, 'unknown') as label, sum(DURATION_DATETIME) as d, sum(round(GRAND, 2)) as c, count(*) "
       "as n" + users + "left join users ua on c3.ACCODE=ua.AccCode and ua.AccCode<>'' left join departments d on "
       "ifnull(ua.DeptID, u.DeptID)=d.ID group by label order by label",
       "Dept and account", "Departments Summary"},
      {"DetailedAccSum", {}, "select c3.ACCODE||'/'||ifnull(u.Name, 'unknown') as label, " + std::string(kDur) +
           " from calls3 c3 left join users u on c3.ACCODE=u.AccCode where c3.ACCODE<>'' group by c3.ACCODE order by "
           "ifnull(u.Name, 'unknown')",
       "Accounts Code Summary Report", "Accounts Summary"},
      {"DetailedAccSum", {{"Prop1", "true"}}, "select '****/'||ifnull(u.Name, 'unknown') as label, " +
           std::string(kDur) + " from calls3 c3 left join users u on c3.ACCODE=u.AccCode where c3.ACCODE<>'' group "
           "by c3.ACCODE order by ifnull(u.Name, 'unknown')",
       "Accounts Code Summary Report", "Accounts Summary"},
      {"DetailedTopNUser", {{"Prop1", "2"}}, "select ifnull(u.Name, 'unknown')||'/'||c3.USER_EXT as label, " +
           std::string(kDur) + users + "group by label order by c desc limit 2",
       "Top 2 Users Report", "Top 2 Users Report"},
      // More than the groups there are: every number, most expensive first.
      {"DetailedTopNNum", {{"Prop1", "30"}, {"where", "where+GRAND>0"}}, "select NUMBER as label, " +
           std::string(kDur) + " from calls3 where GRAND>0 group by NUMBER order by c desc",
       "Top 30 Numbers Report", "Top 30 Numbers Report"},
      // No "Prop1": "limit 0" lists no group.
      {"DetailedTopNNum", {}, "select 1 as label, 0 as d, 0 as c, 0 as n where 0", "Numbers Report", nullptr},
      {"DetailedUsSum", {{"where", "where+1=0"}}, "select 1 as label, 0 as d, 0 as c, 0 as n where 0",
       "Summary User Report", nullptr},
  };
}

// A case's own parameters win over the defaults. The destination is the same for each case, so
// every run writes to the same name.
std::map<std::string, std::string> withDefaults(const Case& c) {
  std::map<std::string, std::string> p = {{"ReportName", c.report}, {"ReportDestFile", "Reports/g.pdf"}};
  for (const auto& [k, v] : c.params) p[k] = v;
  return p;
}

// The walk of a spreadsheet generator over the report's provider.
std::string walkLevels(TemplateEnv& env, const Case& c) {
  void* raw = nullptr;
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The id asked
  // for has to match the type raw is cast to below, as a void pointer carries no type to check.
  EXPECT_EQ(createGroupSummaryProv(c.report, IID_IDataProv, &raw), S_OK);
  return walkProvider(env, static_cast<IDataProv*>(raw), withDefaults(c));
}

// The form in which the walk writes a record; it takes the four cells that oracle() and totalsOf()
// produce.
std::string joined(const Row& r) { return r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3]; }

}  // namespace

TEST(GroupSummaries, PdfRowsTotalsAndChartsAgainstTheOracle) {
  TemplateEnv env;
  fillSummaryFixture(env);
  for (const Case& c : cases()) {
    const std::string label = std::string(c.report) + " " + ::testing::PrintToString(c.params);
    const std::string path = env.webPath("Reports/g.pdf");
    // Without this, a run that wrote nothing would be checked against the PDF of the case before.
    fs::remove(path);
    ASSERT_EQ(env.run(withDefaults(c)), 0) << label << ::testing::PrintToString(env.newLogLines());
    const std::string text = pdftotext(path);
    EXPECT_NE(text.find(c.title), std::string::npos) << label;
    const std::vector<Row> rows = oracle(env, c.oracleSql);
    // Holds the place of the previous row; each label has to be found further on, which proves the
    // order. The blank after the label keeps it from matching the start of a longer one.
    size_t last = 0;
    for (const Row& r : rows) {
      EXPECT_EQ(pdfRow(text, r[0]), r) << label;
      const size_t at = text.find(r[0] + " ");
      EXPECT_GT(at, last) << label << ": " << r[0] << " out of order";
      last = at;
    }
    // The totals row is printed without groups too, with zeros throughout.
    EXPECT_EQ(pdfRow(text, "Report Summary:"), totalsOf(rows, "Report Summary:")) << label;
    // A chart page when there are groups, none without.
    EXPECT_EQ(pdfPages(path), rows.empty() ? 1 : 2) << label;
    if (c.chartTitle) {
      // Page 2 is read alone because the Top-N charts repeat the title of page 1, and a search of
      // the whole text would find it there.
      const std::string chart = runCommand("pdftotext -layout -f 2 -l 2 " + shellQuote(path) + " -");
      for (const char* t : {c.chartTitle, "# Cost ($)", "# Calls Count", "Totals"})
        EXPECT_NE(chart.find(t), std::string::npos) << label << ": " << t;
    }
    EXPECT_TRUE(qpdfCheck(path)) << label;
  }
}

TEST(GroupSummaries, SpreadsheetLevelsAgainstTheOracle) {
  TemplateEnv env;
  fillSummaryFixture(env);
  for (const Case& c : cases()) {
    const std::string label = std::string(c.report) + " " + ::testing::PrintToString(c.params);
    std::vector<Row> rows = oracle(env, c.oracleSql);
    std::string expected;
    const bool topN = std::string(c.report).find("TopN") != std::string::npos;
    const std::string prop1 = c.params.count("Prop1") ? c.params.at("Prop1") : "";
    // The first level: one "Summary:" row with the totals of all calls (of the N
    // groups for a Top-N), never masked; none when no call matches.
    long long calls = 0;
    // An aggregate without group by returns one row even from an empty table, so calls is set in
    // either case. It counts the whole table and ignores the case's filter, which the next step
    // looks at.
    for (const Row& r : oracle(env, "select 'x' as label, " + std::string(kDur) + " from calls3"))
      calls = std::stoll(r[3]);
    // Recognises the filter that matches nothing by its exact text; a new case with another such
    // filter has to be added here. "where+GRAND>0" still matches calls and so keeps its summary
    // row.
    const bool filtered = c.params.count("where") && c.params.at("where") == "where+1=0";
    if (!filtered && calls > 0) {
      expected += "1:" + joined(totalsOf(rows, "Summary:")) + "\n";
      for (const Row& r : rows) expected += "2:" + joined(r) + "\n";
    }
    // The walk ends by asking for fields 4 and -1, both outside the columns 0 to 3, and each must
    // answer UNK.
    expected += "field4:UNK field-1:UNK\n";
    if (topN && prop1.empty()) {
      // Without N the first level still sums no group.
      expected = "1:Summary:|00:00:00|0.00|0\nfield4:UNK field-1:UNK\n";
    }
    EXPECT_EQ(walkLevels(env, c), expected) << label;
  }
}

TEST(GroupSummaries, SpreadsheetRouteFailsOnABadFilterBeforeAnyProvider) {
  TemplateEnv env;
  fillSummaryFixture(env);
  for (const char* report : {"DetailedTopNNum", "DetailedAccSum", "DetailedRegSum"}) {
    // The test puts no templates/none.xls in place, yet the log has to name the unknown column:
    // the filter is tried before the template matters.
    EXPECT_EQ(env.run({{"ReportName", report}, {"ReportFormat", "GRIDCORE"}, {"ReportDestFile", "Reports/x.pdf"},
                       {"TemplateFile", "templates/none.xls"}, {"where", "where+nosuchcolumn=1"}}),
              -1)
        << report;
    const auto lines = env.newLogLines();
    // Stops here on an empty log, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << report;
    EXPECT_NE(lines.back().find("nosuchcolumn"), std::string::npos) << report << ": " << lines.back();
  }
}

TEST(ReportTemplates, BandsOfTheTenTemplates) {
  // area2d() in xlrd returns the sheet and then the first row, the row after the last, and the
  // same for columns; [1:] drops the sheet.
  const std::string script =
      "import sys, xlrd\n"
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "for n in b.name_obj_list: print(n.name, n.area2d()[1:])\n";
  // The heading rows stand in a page band over the body, so that its tags are filled.
  const std::string twoLevels = "__Page__ (0, 4, 0, 4)\n__ReportBody__ (2, 4, 0, 4)\n__SubBody1__ (3, 4, 0, 4)\n";
  // The upper bounds are exclusive: in twoLevels the page band covers rows 0 to 3 and columns 0 to
  // 3, the body rows 2 and 3, and the inner band row 3 alone. The whole output is compared, so the
  // order of the names counts as well.
  const std::map<std::string, std::string> bands = {
      {"DetailedTopNNum", twoLevels}, {"DetailedTopNUser", twoLevels}, {"DetailedAccSum", twoLevels},
      {"DetailedDepartsum", twoLevels}, {"DetailedUsSum", twoLevels}, {"DetailedRegSum", twoLevels},
      {"SummaryDeptAcc", twoLevels},
      {"LoadStatistics", "__Page__ (0, 3, 0, 4)\n__ReportBody__ (2, 3, 0, 4)\n"},
      {"LoadStatistics2", "__Page__ (0, 4, 0, 5)\n__ReportBody__ (2, 4, 0, 5)\n__SubBody1__ (3, 4, 0, 5)\n"},
      // Whole-data-set blocks inside one band over the one-record column set.
      {"rlSummary1", "__FieldsNames__ (0, 19, 0, 2)\n"},
  };
  for (const auto& [report, names] : bands)
    EXPECT_EQ(runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " +
                         shellQuote(std::string(REPMAN_TEMPLATES "/") + report + ".xls")),
              names)
        << report;
}

#ifdef FOLIOPRINT_WITH_GRIDCORE
TEST(GroupSummaries, SpreadsheetsThroughGridcore) {
  TemplateEnv env;
  fillSummaryFixture(env);
  fs::create_directories(env.webPath("templates"));
  for (const Case& c : cases()) {
    if (c.params.count("where")) continue;  // the filters are covered by the walk
    const std::string label = std::string(c.report) + " " + ::testing::PrintToString(c.params);
    const std::string tmpl = std::string("templates/") + c.report + ".xls";
    // Several cases share a report, and copy_file() throws when the target exists, so a template
    // is copied for the first of them only.
    if (!fs::exists(env.webPath(tmpl))) fs::copy_file(std::string(REPMAN_TEMPLATES "/") + c.report + ".xls", env.webPath(tmpl));
    auto params = withDefaults(c);
    params["ReportFormat"] = "GRIDCORE";
    params["TemplateFile"] = tmpl;
    ASSERT_EQ(env.run(params), 0) << label << ::testing::PrintToString(env.newLogLines());
    // The destination parameter still says g.pdf; the spreadsheet is written beside it with the
    // ending .xls.
    const std::string path = env.webPath("Reports/g.xls");
    std::vector<std::vector<std::string>> sheet;
    std::istringstream in(xlsCells(path));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::istringstream cs(line);
      std::string cell;
      while (std::getline(cs, cell, '|')) cells.push_back(cell);
      sheet.push_back(cells);
    }
    // Summary row, then the groups, as key, duration, cost (by value) and count.
    std::vector<Row> rows = oracle(env, c.oracleSql);
    const std::string prop1 = c.params.count("Prop1") ? c.params.at("Prop1") : "";
    // A Top-N without N sums no group and gets a row of zeros; the others take the totals of their
    // rows.
    std::vector<Row> want = {std::string(c.report).find("TopN") != std::string::npos && prop1.empty()
                                 ? Row{"Summary:", "00:00:00", "0.00", "0"}
                                 : totalsOf(rows, "Summary:")};
    want.insert(want.end(), rows.begin(), rows.end());
    ASSERT_GE(sheet.size(), 2 + want.size()) << label;
    for (size_t i = 0; i < want.size(); ++i) {
      // Rows 0 and 1 are the headings, as the body band starts at row 2, so the summary is at 2
      // and the first group at 3.
      const auto& got = sheet[2 + i];
      ASSERT_EQ(got.size(), 4u) << label;
      EXPECT_EQ(got[0], want[i][0]) << label;
      EXPECT_EQ(got[1], want[i][1]) << label;
      // Compared as numbers, because a numeric cell may read 0.5 where the expected text has 0.50.
      EXPECT_DOUBLE_EQ(std::stod(got[2]), std::stod(want[i][2])) << label;
      EXPECT_EQ(got[3], want[i][3]) << label;
    }
  }
}
#endif

TEST(GroupSummaries, AggregatedRowsOfOneNameMergeWithTheirCallsAdded) {
  TemplateEnv env;
  env.fillFixture();
  // A second department named Sales: its row follows the first one's and joins its group.
  env.addDepartment(4, "Sales");
  // Bea's calls bring 120 seconds, 1.50 and 2 calls. With Ann's 180 seconds, 3.75 and 3 calls,
  // Sales comes to 300 seconds, or 00:05:00, 5.25 and 5.
  env.addUser(4, 4, "Bea", "104");
  env.addCall3({40, "104", "O", 100, 12 * 3600, 1.5});
  env.addCall3({41, "104", "I", 20, 13 * 3600});
  ASSERT_EQ(env.run({{"ReportName", "DetailedDepartsum"}, {"ReportDestFile", "Reports/m.pdf"}}), 0);
  const std::string text = pdftotext(env.webPath("Reports/m.pdf"));
  // Ann's three calls and Bea's two: durations, costs and calls all added.
  EXPECT_EQ(pdfRow(text, "Sales"), (Row{"Sales", "00:05:00", "5.25", "5"}));
  // The fixture's 755 seconds, 5.00 and 7 calls plus Bea's give 875 seconds, 6.50 and 9: merging
  // the rows neither loses a call nor counts one twice.
  EXPECT_EQ(pdfRow(text, "Report Summary:"), (Row{"Report Summary:", "00:14:35", "6.50", "9"}));
}
