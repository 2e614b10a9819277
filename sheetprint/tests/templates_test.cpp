// The shipped templates: reproducible from their description, and holding the cells
// and rows the reports write into, as formatted cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "command_output.h"
#include "sheet_env.h"

namespace sheetprint_test {
namespace {

namespace fs = std::filesystem;

// Returns the file's bytes unchanged, or "" when it cannot be opened.
std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TemplatesTest, GeneratorReproducesTheCommittedFiles) {
  // The process id in the name keeps test processes running side by side out of each other's
  // folders.
  const fs::path dir = fs::temp_directory_path() / ("sheetprint_tpl_" + std::to_string(getpid()));
  int code = -1;
  CommandOutput("/usr/bin/python3 " SHEETPRINT_MAKE_TEMPLATES " '" + dir.string() + "'", &code);
  ASSERT_EQ(code, 0);
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const fs::path shipped = fs::path(SHEETPRINT_TEMPLATES) / entry.path().filename();
    // Checked before the comparison, where a missing file would read as "" and show only as
    // different bytes.
    ASSERT_TRUE(fs::exists(shipped));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files, as
    // EXPECT_EQ would.
    EXPECT_TRUE(bytesOf(entry.path()) == bytesOf(shipped));
    ++count;
  }
  fs::remove_all(dir);
  // The loop passes on an empty folder, so the count proves the generator wrote everything: the
  // ten detail and ten summary templates named in the next test, and ContactList.
  EXPECT_EQ(count, 21);
}

// Written from the report layouts: every cell a report writes must exist.
TEST(TemplatesTest, BindingCellsExist) {
  const char* detail[] = {"DepartmentDetail", "DestinationDetail", "UserDetail",     "AccountDetail",
                          "AccountDetailWClass", "ExtensionDetail", "UnknownDetail", "CustomerGrouped",
                          "CustomerOrdered",  "CustomerOutsideDet"};
  for (const char* name : detail) {
    SCOPED_TRACE(name);
    // Each template is read as shipped, before any report has filled it.
    Sheet s = ReadSheet(std::string(SHEETPRINT_TEMPLATES) + "/" + name + ".xls");
    for (auto rc : std::initializer_list<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {7, 6},
                                                               {15, 5}, {16, 4}, {17, 5}, {18, 4}, {18, 5}})
      EXPECT_TRUE(s.count(rc)) << rc.first << "," << rc.second;
    // The block of rows 8 to 12 must be complete over columns 1 to 7, 35 cells in all.
    for (int row = 8; row <= 12; ++row)
      for (int col = 1; col <= 7; ++col) EXPECT_TRUE(s.count({row, col})) << row << "," << col;
    // "@" is the text format of spreadsheets, under which digits such as 0201 keep their leading
    // zero. at() throws when the cell is absent, which ends the test as failed.
    EXPECT_EQ(s.at({10, 1}).format, "@");
    // UnknownDetail is excused from these two formats only; the cells listed above are required of
    // it too.
    if (std::string(name) != "UnknownDetail") {
      EXPECT_EQ(s.at({16, 5}).format, "0.00");
      EXPECT_EQ(s.at({16, 6}).format, "0");
    }
  }
  const char* summary[] = {"DepartmentTotal", "UserTotal",     "DestinationTotal", "AccountTotal",
                           "ExtensionTotal",  "CustomerTotal", "OutsideCustomerTotal", "TopContactCalls",
                           "TopNCalls",       "TopNCalls2"};
  for (const char* name : summary) {
    SCOPED_TRACE(name);
    Sheet s = ReadSheet(std::string(SHEETPRINT_TEMPLATES) + "/" + name + ".xls");
    for (auto rc : std::initializer_list<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {7, 3},
                                                               {8, 1}, {8, 2}, {10, 2}, {10, 3}, {10, 4}})
      EXPECT_TRUE(s.count(rc)) << rc.first << "," << rc.second;
    // Columns 3 and 4 of row 8 are not in the list above; at() makes their absence a failure as
    // well.
    EXPECT_EQ(s.at({8, 3}).format, "0.00");
    EXPECT_EQ(s.at({8, 4}).format, "0");
  }
  // ContactList belongs to neither group and is checked for three cells only, without formats.
  Sheet contacts = ReadSheet(std::string(SHEETPRINT_TEMPLATES) + "/ContactList.xls");
  EXPECT_TRUE(contacts.count({8, 1}) && contacts.count({8, 2}) && contacts.count({9, 1}));
}

}  // namespace
}  // namespace sheetprint_test
