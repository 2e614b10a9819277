// What readers see of the reports' sheets: no tag or format label left (xlrd), and the
// detail sheets printed by LibreOffice on A4 with every column on the page of its row
// (pdfinfo, pdftotext).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "command_output.h"
#include "sheet_env.h"

namespace sheetprint_test {
namespace {

namespace fs = std::filesystem;

const char* const kAllReports[] = {
    "DepartmentDetail", "DestinationDetail", "UserDetail",      "DepartmentTotal", "UserTotal",
    "DestinationTotal", "AccountDetail",     "AccountDetailWClass", "ExtensionDetail", "AccountTotal",
    "ExtensionTotal",   "CustomerTotal",     "OutsideCustomerTotal", "TopContactCalls", "TopNCalls",
    "TopNCalls2",       "UnknownDetail",     "CustomerGrouped", "CustomerOrdered", "CustomerOutsideDet",
    "ContactList"};

std::string shellArg(const std::string& text) { return "'" + text + "'"; }

}  // namespace

TEST(SheetOutput, EveryReportHoldsNoTagOrFormatLabel) {
  SheetEnv env;
  env.seed();
  env.addCall(1, "201", "1", "'Anna'", "1", "'Sales'", "5551", "1.5", 1, 10, 61, "Code='0042'");
  env.addCall(2, "301", "3", "'Bob'", "2", "'Support'", "5552", "2.25", 2, 11, 3600);
  env.db.exec("insert into WhiteList values(1, 0, 'Acme', '5551', '5551')");
  const std::regex tag("##.*##|#\\..*#\\.");
  for (const char* name : kAllReports) {
    const RunResult r = env.run(name, {{"nrows", "5"}}, "admin", std::string(name) + ".xls");
    ASSERT_EQ(r.result, 0) << name;
    for (const auto& [rc, cell] : ReadSheet(r.path)) {
      EXPECT_FALSE(std::regex_search(cell.value, tag)) << name << " " << rc.first << "," << rc.second << ": " << cell.value;
      for (const char* label : {"text", "header", "money", "duration", "number", "...delete row..."})
        EXPECT_NE(cell.value, label) << name << " " << rc.first << "," << rc.second;
    }
  }
}

// Enough calls for several pages; every page that holds a call's date holds its call
// type too (the last column but one or the last), and the pages are A4.
TEST(SheetOutput, DetailSheetsPrintOnA4WithAllColumns) {
  SheetEnv env;
  env.seed();
  for (int i = 1; i <= 240; ++i)
    env.addCall(i, i % 2 ? "201" : "301", i % 2 ? "1" : "3", i % 2 ? "'Anna'" : "'Bob'", i % 2 ? "1" : "2",
                i % 2 ? "'Sales'" : "'Support'", "55512" + std::to_string(1000 + i), "1.25", 1 + i % 28, 9, 61);
  const fs::path profile = fs::temp_directory_path() / ("sheetprint_lo_" + std::to_string(getpid()));
  for (const char* name : {"UserDetail", "DepartmentDetail", "ExtensionDetail"}) {
    SCOPED_TRACE(name);
    const RunResult r = env.run(name, {}, "admin", std::string(name) + ".xls");
    ASSERT_EQ(r.result, 0);
    int code = -1;
    CommandOutput("soffice --headless -env:UserInstallation=file://" + profile.string() +
                      " --convert-to pdf --outdir " + shellArg(env.outDir) + " " + shellArg(r.path) + " 2>&1",
                  &code);
    ASSERT_EQ(code, 0);
    const std::string pdf = env.outDir + "/" + name + ".pdf";
    const std::string info = CommandOutput("pdfinfo " + shellArg(pdf));
    const std::smatch pages = [&] {
      std::smatch m;
      std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)"));
      return m;
    }();
    ASSERT_FALSE(pages.empty()) << info;
    const int count = std::stoi(pages[1]);
    EXPECT_GT(count, 1);
    EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
    for (int p = 1; p <= count; ++p) {
      const std::string text = CommandOutput("pdftotext -layout -f " + std::to_string(p) + " -l " + std::to_string(p) +
                                             " " + shellArg(pdf) + " -");
      const bool dates = text.find("2024-03-") != std::string::npos;
      const bool types = text.find("Local") != std::string::npos;
      EXPECT_EQ(dates, types) << "page " << p << "\n" << text;
      // A page of columns cut off from their rows holds neither calls nor totals.
      EXPECT_TRUE(dates || text.find("Summary") != std::string::npos || text.find('$') != std::string::npos)
          << "page " << p << "\n" << text;
    }
  }
  fs::remove_all(profile);
}

}  // namespace sheetprint_test
