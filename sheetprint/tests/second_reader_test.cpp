// A second reader: LibreOffice converts every produced report to CSV in one run, and
// each text cell reads as xlrd reads it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "command_output.h"
#include "sheet_env.h"

namespace sheetprint_test {
namespace {

namespace fs = std::filesystem;

// Rows of a CSV file with "," and '"' (quotes doubled inside quoted fields).
std::vector<std::vector<std::string>> readCsv(const std::string& path) {
  // Read in binary so that line ends reach the loop as they stand in the file; the loop itself
  // tells "\r" from "\n".
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // One empty row from the start keeps rows.back() valid at the first character; an empty file
  // gives a single row without fields.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The doubled quote must be tested before the single one, which would end the field: "a""b"
      // gives a"b, with the ++i stepping over the second quote.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
    } else if (c == '\n') {
      // Only a line break outside quotes ends a row. Inside quotes it falls to the branch above
      // and stays in the field, so a cell of two lines remains one field.
      rows.back().push_back(field);
      field.clear();
      rows.emplace_back();
    } else if (c != '\r') {
      field += c;
    }
  }
  // Keeps the last field of a text without a final line break. After a final "\n" both field and
  // row are empty, so nothing is added, though the empty last row stays.
  if (!field.empty() || !rows.back().empty()) rows.back().push_back(field);
  return rows;
}

TEST(SecondReaderTest, LibreOfficeReadsEveryReportAsXlrdDoes) {
  SheetEnv env;
  env.seed();
  env.addCall(1, "201", "1", "'Anna'", "1", "'Sales'", "5551", "1.5", 1, 10, 61);
  // Extension 0201 differs from 201 only by its leading zero, which a reader taking the cell for a
  // number would drop.
  env.addCall(2, "0201", "2", "'Müller'", "1", "'Sales'", "5552", "2.25", 2, 11, 3600);
  env.addCall(3, "301", "3", "'Bob'", "2", "'Support'", "Zürich", "10", 3, 9, 5, "Code='0042', CityName='Zürich'");
  env.db.exec("insert into WhiteList values(1, 0, 'Zürich Office', '5551', NULL)");
  env.db.exec("insert into WhiteList values(1, 1, 'Zürich Office', NULL, '5551')");
  const char* const reports[] = {
      "DepartmentDetail", "DestinationDetail", "UserDetail",          "DepartmentTotal", "UserTotal",
      "DestinationTotal", "AccountDetail",     "AccountDetailWClass", "ExtensionDetail", "AccountTotal",
      "ExtensionTotal",   "CustomerTotal",     "OutsideCustomerTotal", "TopContactCalls", "TopNCalls",
      "TopNCalls2",       "UnknownDetail",     "CustomerGrouped",     "CustomerOrdered", "CustomerOutsideDet",
      "ContactList"};
  // The paths are gathered first so that soffice starts once for all reports, not once for each.
  std::string files;
  for (const char* name : reports) {
    RunResult r = env.run(name, {{"nrows", "5"}}, "admin", std::string(name) + ".xls");
    ASSERT_EQ(r.result, 0) << name;
    files += " '" + r.path + "'";
  }
  const std::string csvDir = env.db.dir + "/csv";
  // A profile of its own keeps this run apart from a LibreOffice already open under the user's
  // profile.
  const std::string profile = env.db.dir + "/lo-profile";
  int code = -1;
  CommandOutput("soffice -env:UserInstallation=file://" + profile +
                    " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false'"
                    " --outdir '" + csvDir + "'" + files + " >/dev/null 2>&1",
                &code);
  ASSERT_EQ(code, 0);
  for (const char* name : reports) {
    SCOPED_TRACE(name);
    const std::string csv = csvDir + "/" + name + ".csv";
    // The exit status covers the whole batch, so each report's CSV is looked for by itself.
    ASSERT_TRUE(fs::exists(csv));
    const auto rows = readCsv(csv);
    const Sheet sheet = ReadSheet(env.outDir + "/" + name + ".xls");
    int texts = 0;
    for (const auto& [rc, cell] : sheet) {
      if (cell.type != 1 || rc.first == 2) continue;  // text cells; the timestamp may differ in a second
      // Sheet positions count from 1 and CSV rows from 0: cell 5,3 is compared with rows[4][2].
      // The assertion stops the test before a missing row is indexed.
      ASSERT_LT(static_cast<size_t>(rc.first - 1), rows.size()) << rc.first;
      const auto& row = rows[rc.first - 1];
      // A CSV row may end before this column; "" then stands for the field, and a text missing
      // there shows as a mismatch.
      const std::string lo = static_cast<size_t>(rc.second - 1) < row.size() ? row[rc.second - 1] : "";
      EXPECT_EQ(lo, cell.value) << rc.first << "," << rc.second;
      ++texts;
    }
    // Without a minimum, a sheet with no text cells would pass with nothing compared.
    EXPECT_GE(texts, 4);
  }
}

}  // namespace
}  // namespace sheetprint_test
