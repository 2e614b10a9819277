// Real workbooks from other projects' test suites (Excel- and LibreOffice-made)
// through the handle functions: each opens, saves, and reads back with xlrd as
// the original reads (sheet names, every cell, merged cells, the other streams
// byte for byte), also after rows are copied or deleted where the file allows
// it; LibreOffice opens every saved file and sees what it sees in the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "gc_util.h"
#include "gridcore/gridcore.h"

namespace {

namespace fs = std::filesystem;
using gctest::TempDir;

// What the handle refuses, by file and operation ("open", "copy", "delete").
// Everything else must succeed.
const std::map<std::pair<std::string, std::string>, std::string> kRefused = {
    // Its SST claims 1761 strings and holds none; xlrd refuses it too.
    {{"57456.xls", "open"}, "Error reading Excel records. File invalid"},
    // Rows 3 and 4 cut through an array formula.
    {{"43623.xls", "copy"}, "Formula at Row 1, column 3 is not supported. Token Id: 0x 1"},
    {{"43623.xls", "delete"}, "Formula at Row 1, column 3 is not supported. Token Id: 0x 1"},
    {{"57798.xls", "delete"}, "Formula at Row 1, column 2 is not supported. Token Id: 0x 1"},
    {{"BooleanFunctionsTestCaseData.xls", "copy"}, "Formula at Row 5, column 2 is not supported. Token Id: 0x 1"},
    {{"MatrixFormulaEvalTestData.xls", "copy"}, "Formula at Row 2, column 8 is not supported. Token Id: 0x 1"},
    {{"RowFunctionTestCaseData.xls", "copy"}, "Formula at Row 4, column 2 is not supported. Token Id: 0x 1"},
    {{"RowFunctionTestCaseData.xls", "delete"}, "Formula at Row 4, column 2 is not supported. Token Id: 0x 1"},
    {{"Trend.xls", "copy"}, "Formula at Row 4, column 10 is not supported. Token Id: 0x 1"},
    {{"Trend.xls", "delete"}, "Formula at Row 4, column 10 is not supported. Token Id: 0x 1"},
    {{"TwoOperandNumericFunctionTestCaseData.xls", "copy"},
     "Formula at Row 4, column 2 is not supported. Token Id: 0x 1"},
    {{"TwoOperandNumericFunctionTestCaseData.xls", "delete"},
     "Formula at Row 4, column 2 is not supported. Token Id: 0x 1"},
    {{"testArraysAndTables.xls", "copy"}, "Formula at Row 4, column 2 is not supported. Token Id: 0x 1"},
    {{"testArraysAndTables.xls", "delete"}, "Formula at Row 4, column 2 is not supported. Token Id: 0x 1"},
    // Names and formulas with tokens that the walk does not know (PtgMemFunc, PtgMemErr).
    {{"56450.xls", "copy"}, "Error in Worksheet name: \"_a1O\". Token Id: 0x29"},
    {{"56450.xls", "delete"}, "Error in Worksheet name: \"_a1O\". Token Id: 0x29"},
    {{"ContinueRecordProblem.xls", "copy"},
     "Error in Worksheet name: \"Z_EEA80AB8_BEE7_418E_8270_A0F5C993667E_.wvu.Cols\". Token Id: 0x29"},
    {{"ContinueRecordProblem.xls", "delete"},
     "Error in Worksheet name: \"Z_EEA80AB8_BEE7_418E_8270_A0F5C993667E_.wvu.Cols\". Token Id: 0x29"},
    {{"FormulaEvalTestData.xls", "copy"}, "Formula at Row 47, column 4 is not supported. Token Id: 0x46"},
    {{"FormulaEvalTestData.xls", "delete"}, "Formula at Row 47, column 4 is not supported. Token Id: 0x46"},
};

// Files whose first sheet LibreOffice shows differently once it recalculates:
// the saved formulas carry no cached results.
const std::set<std::string> kRecalculatedDiffer = {
    // FREQUENCY over bins equal to the data: Excel's cached 1, LibreOffice's 0.
    "testRVA.xls",
};

struct Op {
  const char* name;
  const char* manifest;  // the operation as the checker models it (0-based rows)
};
const Op kOps[] = {{"same", "same"}, {"copy", "copy:2:3:6:2"}, {"delete", "delete:1:3"}};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::string Text(const std::string& path) {
  auto b = gctest::Slurp(path);
  return std::string(b.begin(), b.end());
}

TEST(Corpus, RoundTripsReadBackEqual) {
  ASSERT_TRUE(gctest::HaveReaders());
  ASSERT_TRUE(gctest::HaveSoffice());
  const fs::path corpus = GRIDCORE_XLS_CORPUS;
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus << " is missing";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.path().extension() == ".xls") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  TempDir tmp;
  fs::create_directories(tmp / "saved");
  std::string manifest;
  std::map<std::pair<std::string, std::string>, std::string> refused;
  for (const auto& f : files) {
    std::string name = f.filename().string(), stem = f.stem().string();
    for (const Op& op : kOps) {
      gridcore_handle h = gridcore_create();
      if (!gridcore_openfile(h, f.c_str())) {
        refused[{name, "open"}] = gridcore_getlasterror(h);
        gridcore_destroy(h);
        break;
      }
      int done = 1;
      if (std::string(op.name) == "copy") done = gridcore_insertandcopyrows(h, 3, 4, 7, 2);
      if (std::string(op.name) == "delete") done = gridcore_deleterows(h, 2, 3);
      if (!done) refused[{name, op.name}] = gridcore_getlasterror(h);
      std::string out = tmp / ("saved/" + stem + "." + op.name + ".xls");
      EXPECT_EQ(gridcore_save(h, out.c_str()), 1) << name << " " << op.name << ": " << gridcore_getlasterror(h);
      gridcore_destroy(h);
      // A refused operation leaves the workbook as it was.
      manifest += f.string() + " " + out + " " + (done ? op.manifest : "same") + "\n";
    }
  }
  EXPECT_EQ(refused, kRefused);

  // xlrd reads every saved file as it reads the original, changed by the operation.
  gctest::Spit(tmp / "manifest", std::vector<uint8_t>(manifest.begin(), manifest.end()));
  gctest::RunResult check =
      gctest::Sh(std::string(gctest::kPython) + " " + gctest::SupportDir() + "/xls_corpus_check.py " + tmp / "manifest");
  int ok = 0;
  std::set<std::string> unread;
  for (const auto& l : Lines(check.out)) {
    if (l.rfind("ok ", 0) == 0) ++ok;
    if (l.rfind("unread ", 0) == 0) unread.insert(fs::path(l.substr(7, l.find(':') - 7)).filename().string());
    if (l.rfind("FAIL ", 0) == 0) ADD_FAILURE() << l;
  }
  EXPECT_EQ(check.code, 0) << check.out;
  // xlrd refuses these originals (a broken compound file; a formula it cannot
  // decode); their saved files read, or fail just as the original does.
  EXPECT_EQ(unread, (std::set<std::string>{"corrupted_error.copy.xls", "corrupted_error.delete.xls",
                                           "corrupted_error.same.xls", "invalid_formula.copy.xls",
                                           "invalid_formula.delete.xls", "invalid_formula.same.xls"}));
  EXPECT_EQ(ok + unread.size(), Lines(manifest).size());

  // LibreOffice, in a few runs over the originals and every saved file (one
  // run stops taking files after some 250): it opens each, and shows the first
  // sheet of an unchanged save as of the original.
  fs::create_directories(tmp / "orig");
  std::vector<std::string> inputs;
  for (const auto& f : files) {
    fs::create_symlink(f, tmp / ("orig/" + f.stem().string() + ".orig.xls"));
    inputs.push_back(tmp / ("orig/" + f.stem().string() + ".orig.xls"));
  }
  for (const auto& e : fs::directory_iterator(tmp / "saved")) inputs.push_back(e.path().string());
  for (size_t i = 0; i < inputs.size(); i += 100) {
    std::string batch;
    for (size_t k = i; k < std::min(inputs.size(), i + 100); ++k) batch += " " + inputs[k];
    gctest::RunResult lo = gctest::Sh("soffice --headless -env:UserInstallation=file://" + tmp.Path() +
                                      "/lo --convert-to csv --outdir " + tmp / "csv" + batch);
    EXPECT_EQ(lo.code, 0) << lo.out;
  }
  for (const auto& e : fs::directory_iterator(tmp / "saved")) {
    std::string stem = e.path().stem().string();
    fs::path csv = tmp / ("csv/" + stem + ".csv");
    EXPECT_TRUE(fs::exists(csv)) << "LibreOffice did not open " << e.path().filename();
    std::string file = stem.substr(0, stem.rfind('.'));
    if (stem.substr(stem.rfind('.') + 1) != "same" || kRecalculatedDiffer.count(file + ".xls")) continue;
    fs::path orig = tmp / ("csv/" + file + ".orig.csv");
    if (!fs::exists(orig) || !fs::exists(csv)) continue;
    EXPECT_EQ(Text(csv), Text(orig)) << file << ".xls reads otherwise in LibreOffice";
  }
}

}  // namespace
