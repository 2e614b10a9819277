// Every template report's spreadsheet, made from the web root's own template, holds no
// tag and no format label once filled, as xlrd reads it; the listings print on A4
// with every column beside its row, as LibreOffice prints them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "template_env.h"

namespace fs = std::filesystem;

namespace folioprint_test {

/// The cells of every sheet that still hold a tag ("##…##", "#.…#.") or a format
/// label of the templates' first row, one "sheet!row,col: text" a line.
std::string leftTags(const std::string& path) {
  const std::string script =
      "import re, sys, xlrd\n"
      "labels = {'text', 'header', 'money', 'duration', 'money column', 'duration column', 'number',\n"
      "          'number column', '...delete row...'}\n"
      "tag = re.compile(r'##.*##|#\\..*#\\.')\n"
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "for s in b.sheets():\n"
      "  for r in range(s.nrows):\n"
      "    for c in range(s.ncols):\n"
      "      v = s.cell_value(r, c)\n"
      "      if isinstance(v, str) and (tag.search(v) or v.strip() in labels):\n"
      "        print('%s!%d,%d: %s' % (s.name, r + 1, c + 1, v))\n";
  return runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(path));
}

TEST(SheetTags, EveryTemplateReportFillsItsTags) {
  TemplateEnv env;
  env.fillFixture();
  env.db.exec("insert into WhiteList(ID, OrdID, Name, PhoneList, Phone) values(1, 1, 'Acme', '5551', '5551')");
  env.db.exec("update calls3 set ACCODE='77', CO='01', CommPort='COM1', PBXID='1' where ID in (1, 3)");
  fs::create_directories(env.webPath("templates"));
  const std::map<std::string, std::map<std::string, std::string>> reports = {
      {"DetailedAcc", {}},
      {"DetailedAccClass", {}},
      {"DetailedAccSum", {}},
      {"DetailedCats", {}},
      {"DetailedContacts1", {}},
      {"DetailedCustom", {}},
      {"DetailedCustom2",
       {{"colList", "c3.NUMBER as Num, c3.GRAND as clCost"}, {"fromList", "calls3 c3"}, {"fieldCount", "2"},
        {"col0", "Number"}, {"col1", "Money"}, {"colW0", "40"}, {"colW1", "60"}}},
      {"DetailedDepartsum", {}},
      {"DetailedDeptAcc", {}},
      {"DetailedDepts", {}},
      {"DetailedExtentions", {}},
      {"DetailedRegSum", {}},
      {"DetailedSumUserActivity", {}},
      {"DetailedTopNNum", {{"Prop1", "5"}}},
      {"DetailedTopNUser", {{"Prop1", "5"}}},
      {"DetailedUsSum", {}},
      {"DetailedUsers", {}},
      {"LoadStatistics", {}},
      {"LoadStatistics2", {{"Prop1", "600"}}},
      {"SummaryDeptAcc", {}},
      {"rlSummary1", {{"RTempID", "-111"}}},
  };
  // A selection without calls (a period with none) gives the empty report, tags filled
  // all the same.
  for (const bool empty : {false, true})
    for (const auto& [name, extra] : reports) {
      const std::string what = name + (empty ? " (no calls)" : "");
      const std::string tpl = "templates/" + name + ".xls";
      fs::copy_file(std::string(REPMAN_TEMPLATES) + "/" + name + ".xls", env.webPath(tpl),
                    fs::copy_options::overwrite_existing);
      std::map<std::string, std::string> params = {{"ReportName", name},      {"ReportFormat", "GRIDCORE"},
                                                   {"TemplateFile", tpl},     {"ReportDestFile", "Reports/t.pdf"},
                                                   {"ReportCaption", "Tags"}};
      for (const auto& [k, v] : extra) params[k] = v;
      if (empty) params["where"] = "where c3.PABX_DATETIME < 0";
      fs::remove(env.webPath("Reports/t.xls"));
      env.newLogLines();
      ASSERT_EQ(env.run(params), 0) << what;
      EXPECT_EQ(env.newLogLines(), std::vector<std::string>{}) << what;
      ASSERT_TRUE(fs::exists(env.webPath("Reports/t.xls"))) << what;
      EXPECT_EQ(leftTags(env.webPath("Reports/t.xls")), "") << what;
    }
}

// Enough calls for several pages: a page cut off from the dates of its rows would hold
// the right-hand columns alone.
TEST(SheetTags, ListingsPrintOnA4WithAllColumns) {
  TemplateEnv env;
  env.fillFixture();
  for (int i = 0; i < 240; ++i) env.addCall3(Call3(100 + i, i % 2 ? "101" : "102", "O", 61, 9 * 3600 + i, 1.25));
  fs::create_directories(env.webPath("templates"));
  const std::string profile = fs::temp_directory_path() / ("folioprint_lo_" + std::to_string(getpid()));
  for (const char* name : {"DetailedUsers", "DetailedExtentions"}) {
    SCOPED_TRACE(name);
    const std::string tpl = std::string("templates/") + name + ".xls";
    fs::copy_file(std::string(REPMAN_TEMPLATES) + "/" + name + ".xls", env.webPath(tpl),
                  fs::copy_options::overwrite_existing);
    fs::remove(env.webPath("Reports/t.xls"));
    ASSERT_EQ(env.run({{"ReportName", name}, {"ReportFormat", "GRIDCORE"}, {"TemplateFile", tpl},
                       {"ReportDestFile", "Reports/t.pdf"}, {"ReportCaption", "Pages"}}),
              0);
    int code = -1;
    runCommand("soffice --headless -env:UserInstallation=file://" + profile + " --convert-to pdf --outdir " +
                   shellQuote(env.outDir + "/pdf") + " " + shellQuote(env.webPath("Reports/t.xls")) + " 2>&1",
               &code);
    ASSERT_EQ(code, 0);
    const std::string pdf = env.outDir + "/pdf/t.pdf";
    const int pages = pdfPages(pdf);
    EXPECT_GT(pages, 1);
    EXPECT_NE(pdfinfo(pdf).find("(A4)"), std::string::npos);
    for (int p = 1; p <= pages; ++p) {
      const std::string text = runCommand("pdftotext -layout -f " + std::to_string(p) + " -l " + std::to_string(p) +
                                          " " + shellQuote(pdf) + " -");
      EXPECT_NE(text.find("2024"), std::string::npos) << "page " << p << "\n" << text;
    }
    fs::remove(pdf);
  }
  fs::remove_all(profile);
}

}  // namespace folioprint_test
