// Every template report that prints a cost total rounds the sum of the stored costs,
// never the sum of its rounded groups: three calls of 0.101, each in a group of its own
// under every grouping, show 0.11 per group and 0.31 in all (0.303), not 0.33. Read
// back by pdftotext, and by xlrd where the spreadsheet has a totals row.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "template_env.h"

namespace fs = std::filesystem;

namespace folioprint_test {

namespace {

constexpr int kCountry = 900001;  // three countries from here, clear of the reference data

// Three users in three departments, each with an account code; three contacts, three
// countries and two categories (the third call has none). Call i is made by user i to
// contact i in country i and costs 0.101.
void fillFractions(TemplateEnv& env) {
  const char* depts[] = {"Sales", "Support", "Stores"};
  const char* users[] = {"Ann", "Bob", "Cy"};
  const char* contacts[] = {"Acme", "Bolt", "Crux"};
  const char* countries[] = {"Alba", "Borduria", "Carpania"};
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i), ext = "10" + n, phone = "555" + n;
    env.addDepartment(i, depts[i - 1]);
    env.db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(" + n + ", " + n + ", '" +
                users[i - 1] + "', '" + ext + "', 'A" + n + "', '')");
    env.db.exec("insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values(" + n + ", 0, '" + contacts[i - 1] +
                "', '" + phone + "', '" + phone + "')");
    env.db.addRegion(kCountry + i - 1, countries[i - 1], "9" + n, -1);
    env.db.exec("insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, PBX_TIME, PABX_DATETIME, GRAND, "
                "ACCODE, NUMBER, REGION_ID, COUNT_ID, PROP6, CO) values(" +
                n + ", '" + ext + "', 'O', 60, " + std::to_string(32400 + i * 60) + ", " +
                std::to_string(1704067200 + 32400 + i * 60) + ", 0.101, 'A" + n + "', '" + phone + "', " +
                std::to_string(kCountry + i - 1) + ", " + std::to_string(kCountry + i - 1) + ", " +
                (i < 3 ? n : "NULL") + ", '0" + n + "')");
  }
}

// The -layout line that starts with the text, its runs of blanks made one blank.
std::string lineStarting(const std::string& text, const std::string& start) {
  std::string out;
  for (const std::string& w : pdfRow(text, start)) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

TEST(MoneyTotals, EveryTotalRoundsTheSumOfTheStoredCosts) {
  TemplateEnv env;
  fillFractions(env);
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    const char* pdfStart;  // the totals line of the PDF starts with it
    const char* pdfLine;   // that line, runs of blanks made one
    const char* xlsRow;    // the spreadsheet's totals row as xlrd reads it; null: no totals row
  };
  const std::map<std::string, std::string> none;
  const Case cases[] = {
      {"DetailedUsers", none, "Report Summary:", "Report Summary: 3 0 3 00:03:00 0.31", nullptr},
      {"DetailedExtentions", none, "Report Summary:", "Report Summary: 3 0 3 00:03:00 0.31", nullptr},
      {"DetailedDepts", none, "Report Summary:", "Report Summary: 3 0 3 00:03:00 0.31", nullptr},
      {"DetailedDeptAcc", none, "Report Summary:", "Report Summary: 3 0 3 00:03:00 0.31", nullptr},
      {"DetailedContacts1", none, "Report Summary:", "Report Summary: 3 0 3 00:03:00 0.31", nullptr},
      {"DetailedContacts", none, "Report Summary:", "Report Summary: 3 0 3 00:03:00 0.31", nullptr},
      {"DetailedCats", none, "Report Summary:", "Report Summary: 3 0 3 00:03:00 0.31", nullptr},
      {"DetailedAcc", none, "Report Summary:", "Report Summary: 00:03:00 0.31 3", nullptr},
      {"DetailedAccClass", none, "Report Summary:", "Report Summary: 00:03:00 0.31 3", nullptr},
      {"DetailedRegions", none, "Report Summary:", "Report Summary: 00:03:00 0.31 3", nullptr},
      {"DetailedCustom", none, "Report Summary:", "Report Summary: Total Calls ... 3 00:03:00 0.31", nullptr},
      {"DetailedCustom2",
       {{"colList", "c3.NUMBER as Num, c3.GRAND as clCost"}, {"fromList", "calls3 c3"}, {"fieldCount", "2"},
        {"col0", "Number"}, {"col1", "Money"}, {"colW0", "40"}, {"colW1", "60"}},
       "0.31", "0.31", nullptr},
      {"DetailedTopNNum", {{"Prop1", "5"}}, "Report Summary:", "Report Summary: 00:03:00 0.31 3",
       "Summary:|00:03:00|0.31|3"},
      {"DetailedTopNUser", {{"Prop1", "5"}}, "Report Summary:", "Report Summary: 00:03:00 0.31 3",
       "Summary:|00:03:00|0.31|3"},
      {"DetailedAccSum", none, "Report Summary:", "Report Summary: 00:03:00 0.31 3", "Summary:|00:03:00|0.31|3"},
      {"DetailedDepartsum", none, "Report Summary:", "Report Summary: 00:03:00 0.31 3", "Summary:|00:03:00|0.31|3"},
      {"DetailedUsSum", none, "Report Summary:", "Report Summary: 00:03:00 0.31 3", "Summary:|00:03:00|0.31|3"},
      {"DetailedRegSum", none, "Report Summary:", "Report Summary: 00:03:00 0.31 3", "Summary:|00:03:00|0.31|3"},
      {"SummaryDeptAcc", none, "Report Summary:", "Report Summary: 00:03:00 0.31 3", "Summary:|00:03:00|0.31|3"},
      // Grouped by extension: the totals row holds the count and the cost.
      {"rlSummary1", {{"RTempID", "-101"}}, "3", "3 0 3 00:03:00 0.31", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> params = {
        {"ReportName", c.name}, {"ReportDestFile", "Reports/m.pdf"}, {"ReportCaption", "Money"}};
    for (const auto& [k, v] : c.extra) params[k] = v;
    fs::remove(env.webPath("Reports/m.pdf"));
    ASSERT_EQ(env.run(params), 0) << ::testing::PrintToString(env.newLogLines());
    const std::string text = pdftotext(env.webPath("Reports/m.pdf"));
    EXPECT_EQ(lineStarting(text, c.pdfStart), c.pdfLine) << text;
    EXPECT_EQ(text.find("0.33"), std::string::npos) << text;

#ifdef FOLIOPRINT_WITH_GRIDCORE
    if (!c.xlsRow) continue;
    env.toSpreadsheet(params);
    fs::remove(env.webPath("Reports/m.xls"));
    ASSERT_EQ(env.run(params), 0) << ::testing::PrintToString(env.newLogLines());
    const std::string cells = xlsCells(env.webPath("Reports/m.xls"));
    EXPECT_NE(("\n" + cells).find(std::string("\n") + c.xlsRow + "\n"), std::string::npos) << cells;
#endif
  }
}

}  // namespace folioprint_test
