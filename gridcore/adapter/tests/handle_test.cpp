// The handle functions through their C sessions; outputs read back by xlrd and LibreOffice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gc_util.h"
#include "gridcore/gridcore.h"
#include "handle_c.h"

namespace {

using gctest::Data;
using gctest::TempDir;

// The template is only read or copied by the tests here, so one shared path serves them; what a
// test writes goes to its own TempDir.
const std::string kTemplate = std::string(GRIDCORE_ADAPTER_TEST_DATA) + "/handle_tmpl.xls";

// The script is written to the temporary directory and run with the file as its only argument, and
// its printed output is returned. A non-zero exit is a non-fatal failure, so the caller still
// compares whatever was printed.
std::string Python(const TempDir& tmp, const std::string& script, const std::string& file) {
  gctest::Spit(tmp / "check.py", std::vector<uint8_t>(script.begin(), script.end()));
  // The space inside "check.py " parts the script path from the file argument: / binds tighter
  // than +, so the path is joined first.
  auto r = gctest::Sh(std::string(gctest::kPython) + " " + tmp / "check.py " + file);
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out;
}

std::string LibreCsv(const TempDir& tmp, const std::string& file, bool formulas) {
  // The CSV takes its name from the input's stem, so formulas and values go to separate
  // directories; otherwise the second conversion of a file would overwrite the first.
  std::string out = tmp / (formulas ? "texts" : "values");
  // The single quotes keep the filter, which contains spaces, one shell argument.
  std::string filter = std::string("'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,") +
                       (formulas ? "true" : "false") + ",false'";
  // A profile inside the temporary directory keeps the run independent of the user's own
  // LibreOffice settings and of an instance already running.
  auto r = gctest::Sh("soffice --headless -env:UserInstallation=file://" + tmp.Path() + "/lo --convert-to " + filter +
                      " --outdir " + out + " " + file);
  EXPECT_EQ(r.code, 0) << r.out;
  auto b = gctest::Slurp(out + "/" + std::filesystem::path(file).stem().string() + ".csv");
  return std::string(b.begin(), b.end());
}

TEST(Handle, EdgeCases) {
  TempDir tmp;
  std::filesystem::copy_file(kTemplate, tmp / "tmpl.xls");
  gctest::Spit(tmp / "taken.xls", {'k', 'e', 'e', 'p'});
  const char* fail = gc_c_edge_cases((tmp / "tmpl").c_str(), (tmp / "taken.xls").c_str(), (tmp / "nofile").c_str());
  EXPECT_EQ(fail ? std::string(fail) : "", "");
  // The session gets this file as an existing target and must leave its four bytes as they were.
  auto kept = gctest::Slurp(tmp / "taken.xls");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
}

// A bare name is looked up in the working directory, with ".xls" when it has no extension.
TEST(Handle, BareNameInTheWorkingDirectory) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "sub");
  std::filesystem::copy_file(kTemplate, tmp / "sub/book.xls");
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are non-fatal, so a failed one still reaches that line.
  auto cwd = std::filesystem::current_path();
  gridcore_handle h = gridcore_create();
  EXPECT_EQ(gridcore_openfile(h, "book"), 0);
  EXPECT_STREQ(gridcore_getlasterror(h), "Can't find the file \"book\"");
  std::filesystem::current_path(tmp / "sub");
  EXPECT_EQ(gridcore_openfile(h, "book"), 1);
  EXPECT_EQ(gridcore_openfile(h, "book.xls"), 1);
  // A name that has an extension is taken as it stands, so book.xls is not found in its place.
  EXPECT_EQ(gridcore_openfile(h, "book.xlsx"), 0);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(gridcore_destroy(h), 1);
}

TEST(Handle, SessionReadByXlrd) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  const char* fail = gc_c_session(kTemplate.c_str(), (tmp / "out.xls").c_str());
  ASSERT_EQ(fail ? std::string(fail) : "", "");
  std::string got = Python(tmp, R"(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1], formatting_info=True)
s = b.sheet_by_index(0)
def fmt(r, c):
    return b.format_map[b.xf_list[s.cell_xf_index(r, c)].format_key].format_str
def bold(r, c):
    return b.font_list[b.xf_list[s.cell_xf_index(r, c)].font_index].weight
for r, c in [(0, 1), (4, 0), (4, 1), (5, 0), (5, 1), (1, 2)]:
    print(r, c, repr(s.cell_value(r, c)))
print("B1", fmt(0, 1), "C2", bold(1, 2), "A7", repr(s.cell_value(6, 0) if s.nrows > 6 else ''))
)", tmp / "out.xls");
  // Rows and columns count from 0, so "1 2" is C2. The text is U+0491, a space and U+1F600, which
  // needs a surrogate pair in UTF-16; the two integers are the limits of a 32-bit int.
  EXPECT_EQ(got,
            "0 1 '\xd2\x91 \xf0\x9f\x98\x80'\n"
            "4 0 -2147483648.0\n"
            "4 1 2147483647.0\n"
            "5 0 3.5\n"
            "5 1 -0.125\n"
            "1 2 1e-300\n"
            "B1 0.000 C2 700 A7 ''\n");
}

TEST(Handle, RowsThroughTheHandleFollowedByFormulas) {
  ASSERT_TRUE(gctest::HaveSoffice());
  TempDir tmp;
  const char* fail = gc_c_rows(kTemplate.c_str(), (tmp / "rows.xls").c_str());
  ASSERT_EQ(fail ? std::string(fail) : "", "");
  // Column B must refer to its own row after the rows are written, and the sum must span the four
  // rows: 2 + 20 + 200 + 3 = 225, doubled to 450 in B5.
  EXPECT_EQ(LibreCsv(tmp, tmp / "rows.xls", true),
            "2,=A1*10\n20,=A2*10\n200,=A3*10\n3,\n=SUM(A1:A4),=A5*2\n");
  EXPECT_EQ(LibreCsv(tmp, tmp / "rows.xls", false), "2,20\n20,200\n200,2000\n3,\n225,450\n");
}

}  // namespace
