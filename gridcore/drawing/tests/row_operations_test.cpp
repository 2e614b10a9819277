// Row copying and deletion across a workbook, read back by xlrd and LibreOffice.
#include <gtest/gtest.h>

#include "drawing_layer.h"
#include "gc_util.h"
#include "row_operations.h"

using namespace gridcore;
using namespace gridcore::drawing;
using gctest::Xls;

namespace {

std::string Fixture(const std::string& name) { return std::string(DRAWING_TEST_DATA) + "/" + name; }

Xls Open(const std::string& name) {
  Xls x;
  auto bytes = gctest::Slurp(Fixture(name));
  x.elements = ReadCompoundFile(bytes, name);
  x.book = std::make_unique<TWorkbook>(&DrawingLayer());
  x.book->LoadFromBytes(FindStream(x.elements, U16("Workbook")).stream);
  return x;
}

// Runs a python3 script (with xlrd) over a file and gives its output.
std::string Python(const gctest::TempDir& tmp, const std::string& script, const std::string& file) {
  gctest::Spit(tmp / "check.py", std::vector<uint8_t>(script.begin(), script.end()));
  auto r = gctest::Sh(std::string(gctest::kPython) + " " + tmp / "check.py" + " " + file);
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out;
}

// LibreOffice's csv of the first sheet: recalculated values, or formula texts.
std::string LibreCsv(const gctest::TempDir& tmp, const std::string& file, bool formulas) {
  std::string out = tmp / (formulas ? "texts" : "values");
  std::string filter = std::string("'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,") +
                       (formulas ? "true" : "false") + ",false'";
  auto r = gctest::Sh("soffice --headless -env:UserInstallation=file://" + tmp.Path() + "/lo --convert-to " + filter +
                      " --outdir " + out + " " + file);
  EXPECT_EQ(r.code, 0) << r.out;
  std::string stem = std::filesystem::path(file).stem().string();
  auto b = gctest::Slurp(out + "/" + stem + ".csv");
  return std::string(b.begin(), b.end());
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\n') { out.push_back(cur); cur.clear(); }
    else if (c != '\r') cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

const char* kMergesAndBreaks = R"(
import sys, xlrd
s = xlrd.open_workbook(sys.argv[1], formatting_info=True).sheet_by_index(0)
print(sorted(s.merged_cells), [b[0] for b in s.horizontal_page_breaks])
)";

}  // namespace

// Part of the copy rules as a table over the rows fixture: where the formula
// below the block ends up, and what LibreOffice computes from it.
TEST(RowOperations, CopyCases) {
  ASSERT_TRUE(gctest::HaveSoffice());
  struct Case {
    const char* what;
    int first, last, dest, count;
    bool formulasOnly;
    std::string error;
    int sumRow;           // 0-based row of the SUM after the call
    std::string sumText;  // its formula as LibreOffice exports it
  } cases[] = {
      {"rows 3-4 twice to 5", 3, 4, 5, 2, false, "", 19, "=SUM(A10:A14)"},
      {"destination inside the block", 3, 4, 4, 2, false, "Ivalid arguments to call InsertAndCopyRows", 15, ""},
      {"destination at the block", 3, 4, 3, 2, false, "", 19, "=SUM(A10:A14)"},
      {"65535 copies", 3, 3, 5, 65535, false, "Ivalid arguments to call InsertAndCopyRows", 15, ""},
      {"negative count", 3, 4, 5, -1, false, "Ivalid arguments to call InsertAndCopyRows", 15, ""},
      {"count times rows past 32 bits", 3, 4, 5, 1 << 30, false, "Ivalid arguments to call InsertAndCopyRows", 15, ""},
      {"formulas only", 3, 4, 5, 1, true, "", 17, "=SUM(A8:A12)"},
  };
  for (auto& c : cases) {
    gctest::TempDir tmp;
    Xls x = Open("lo_rows.xls");
    auto before = x.book->SaveToBytes();
    std::string err = gctest::ErrorOf([&] { x.book->InsertAndCopyRows(0, c.first, c.last, c.dest, c.count, c.formulasOnly); });
    EXPECT_EQ(err, c.error) << c.what;
    if (!err.empty()) {
      EXPECT_EQ(x.book->SaveToBytes(), before) << c.what;
      continue;
    }
    gctest::SaveXls(x, tmp / "out.xls");
    auto texts = Lines(LibreCsv(tmp, tmp / "out.xls", true));
    auto values = Lines(LibreCsv(tmp, tmp / "out.xls", false));
    ASSERT_GT(texts.size(), size_t(c.sumRow)) << c.what;
    EXPECT_NE(texts[c.sumRow].find(c.sumText), std::string::npos) << c.what << ": " << texts[c.sumRow];
    EXPECT_NE(values[c.sumRow].find(",60,"), std::string::npos) << c.what << ": " << values[c.sumRow];
    if (c.formulasOnly) {
      // The copy of row 4 holds its formula (=A6*10 at row 6) but not the number in A.
      EXPECT_EQ(texts[6].substr(0, 10), ",=A7*10,,,") << texts[6];
    } else {
      // Two copies of the block: 1, 2 and B = A * 10 in every copy.
      for (int r : {5, 7}) {
        EXPECT_EQ(values[r].substr(0, 2), "1,") << c.what << " row " << r;
        EXPECT_EQ(values[r + 1].substr(0, 5), "2,20,") << c.what << " row " << r + 1;
      }
    }
  }
}

// Deleting rows 10..14: merged ranges go or move, a reference into the block
// becomes an error, page breaks go or move.
TEST(RowOperations, DeleteRows) {
  ASSERT_TRUE(gctest::HaveReaders());
  gctest::TempDir tmp;
  Xls x = Open("lo_rows.xls");
  x.book->DeleteRows(0, 10, 5);
  gctest::SaveXls(x, tmp / "out.xls");
  EXPECT_EQ(Python(tmp, kMergesAndBreaks, tmp / "out.xls"), "[(10, 15, 0, 1)] [15]\n");
  auto texts = Lines(LibreCsv(tmp, tmp / "out.xls", true));
  EXPECT_NE(texts[0].find("#REF!"), std::string::npos) << texts[0];
  EXPECT_NE(texts[10].find("=SUM(A6:A10)"), std::string::npos) << texts[10];
}

// Argument checks of the deletion; a refused call changes nothing.
TEST(RowOperations, DeleteArguments) {
  struct Case {
    int first, count;
    std::string error;
  } cases[] = {
      {-1, 1, "Invalid Row (-1)"},
      {65536, 1, "Invalid Row (65536)"},
      {10, -3, "Invalid Row (7)"},
      {10, 0, ""},
      {65530, 70000, ""},
  };
  for (auto& c : cases) {
    Xls x = Open("lo_rows.xls");
    auto before = x.book->SaveToBytes();
    EXPECT_EQ(gctest::ErrorOf([&] { x.book->DeleteRows(0, c.first, c.count); }), c.error) << c.first;
    if (c.count <= 0 || c.first < 0) { EXPECT_EQ(x.book->SaveToBytes(), before) << c.first; }
  }
  Xls x = Open("lo_rows.xls");
  EXPECT_EQ(gctest::ErrorOf([&] { x.book->DeleteRows(3, 0, 1); }),
            "Sheet number \"3\" invalid. Must be between 0 and 0");
}

// Calls whose arguments pass but that would fail half-way are refused before
// any change: cells pushed past row 65535, a formula the walk cannot handle on
// another sheet.
TEST(RowOperations, RefusedBeforeAnyChange) {
  {
    Xls x = Open("lo_rows.xls");
    x.book->WorkSheet(0).SetCellValue(65530, 0, Variant::Double(5.0));
    auto before = x.book->SaveToBytes();
    EXPECT_EQ(gctest::ErrorOf([&] { x.book->InsertAndCopyRows(0, 3, 4, 5, 4, false); }),
              "Too many entries for this kind of record (65538 out of a maximum of 65535)");
    EXPECT_EQ(x.book->SaveToBytes(), before);
  }
  {
    Xls x = Open("lo_rows.xls");
    x.book->InsertSheets(0, 1, 1);
    // An unknown token (0x18) in the copy's SUM at G16.
    auto* f = static_cast<TFormulaRecord*>(x.book->WorkSheet(1).Cells().Cell(15, 6));
    ASSERT_NE(f, nullptr);
    f->Data()[22] = 0x18;
    auto before = x.book->SaveToBytes();
    EXPECT_EQ(gctest::ErrorOf([&] { x.book->InsertAndCopyRows(0, 3, 4, 5, 1, false); }),
              "Formula at Row 16, column 7 is not supported. Token Id: 0x18");
    EXPECT_EQ(x.book->SaveToBytes(), before);
  }
}

// The LibreOffice band (a note, a merged range, a picture, a text box and
// formulas in rows 3..4) copied three times, then the last copy deleted.
TEST(RowOperations, BandCopiedAndTrimmedReadByRealReaders) {
  ASSERT_TRUE(gctest::HaveReaders());
  ASSERT_TRUE(gctest::HaveSoffice());
  gctest::TempDir tmp;
  Xls x = Open("lo_band.xls");
  // LibreOffice 7.4 writes its pictures and text boxes as fixed (anchor mode 3),
  // which row copies leave alone; a template's pictures move with their cells.
  auto& anchors = SheetDrawingOf(x.book->WorkSheet(0))->Drawing().State().anchors;
  for (auto* a : anchors.Items())
    if (a->Mode() == 3) PutU16(a->Body().data(), 2);
  x.book->InsertAndCopyRows(0, 3, 4, 5, 3, false);
  x.book->DeleteRows(0, 9, 2);
  gctest::SaveXls(x, tmp / "band.xls");

  const char* notes = R"(
import sys, xlrd
s = xlrd.open_workbook(sys.argv[1], formatting_info=True).sheet_by_index(0)
print(sorted((k, v.text) for k, v in s.cell_note_map.items()))
print(sorted(s.merged_cells))
)";
  // Every note at its moved or copied cell; the third copy's note went with its rows.
  EXPECT_EQ(Python(tmp, notes, tmp / "band.xls"),
            "[((3, 0), 'Band note'), ((5, 0), 'Band note'), ((7, 0), 'Band note'), ((11, 1), 'Total note')]\n"
            "[(3, 4, 1, 3), (5, 6, 1, 3), (7, 8, 1, 3)]\n");
  auto values = Lines(LibreCsv(tmp, tmp / "band.xls", false));
  auto texts = Lines(LibreCsv(tmp, tmp / "band.xls", true));
  ASSERT_GE(values.size(), 12u);
  for (int r : {3, 5, 7}) {
    EXPECT_EQ(values[r], "1,merged");
    EXPECT_EQ(values[r + 1], "2,10");
    EXPECT_EQ(texts[r + 1], "2,=A" + std::to_string(r + 1) + "*10");
  }
  EXPECT_EQ(values[11], "14,total");
  EXPECT_EQ(texts[11], "=SUM(A4:A11),total");

  // One picture frame per copy, each in its copy's first row; the mode-2
  // picture of the deleted copy moved to the first deleted row.
  auto r = gctest::Sh("cd " + tmp.Path() + " && soffice --headless -env:UserInstallation=file://" + tmp.Path() +
                      "/lo --convert-to fods --outdir " + tmp.Path() + "/fods " + tmp / "band.xls");
  ASSERT_EQ(r.code, 0) << r.out;
  auto fods = gctest::Slurp(tmp / "fods/band.fods");
  std::string s(fods.begin(), fods.end());
  std::vector<std::pair<std::string, int>> frames;  // name, 0-based row of the cell that holds it
  for (size_t p = s.find("<draw:frame"); p != std::string::npos; p = s.find("<draw:frame", p + 1)) {
    int row = -1;
    for (size_t q = s.find("<table:table-row"); q != std::string::npos && q < p; q = s.find("<table:table-row", q + 1))
      ++row;
    size_t n = s.find("draw:name=\"", p) + 11;
    frames.push_back({s.substr(n, s.find('"', n) - n), row});
  }
  // The embedded chart's source rows (A7:A8) followed the rows, as did its frame.
  EXPECT_NE(s.find("chart:values-cell-range-address=\"Sheet1.A11:Sheet1.A12\""), std::string::npos);
  // The conditional format ended on the row above the copies: it grew over them.
  EXPECT_NE(s.find("calcext:target-range-address=\"Sheet1.A4:Sheet1.A9\""), std::string::npos);
  EXPECT_EQ(frames, (std::vector<std::pair<std::string, int>>{
                        {"BandPicture", 3}, {"BandPicture", 5}, {"BandPicture", 7}, {"BandPicture", 9},
                        {"LowerPicture", 12}, {"Chart 6", 13}}));
}

// NOTE records added to a sheet's list (beside a shapeless drawing, or on a
// sheet with no drawing at all) move, copy and go with their rows.
TEST(RowOperations, NotesWithoutShapes) {
  for (std::string path : {Fixture("lo_rows.xls"), gctest::Data("xlwt_cells.xls")}) {
    Xls x;
    x.elements = ReadCompoundFile(gctest::Slurp(path), path);
    x.book = std::make_unique<TWorkbook>(&DrawingLayer());
    x.book->LoadFromBytes(FindStream(x.elements, U16("Workbook")).stream);
    auto& notes = x.book->WorkSheet(0).Notes();
    for (uint16_t row : {3, 20}) {
      uint8_t d[8] = {uint8_t(row), 0, 1, 0, 0, 0, 7, 0};
      notes.Add(std::make_unique<TBaseRecord>(rid::kNote, d, sizeof d));
    }
    auto rows = [&] {
      std::vector<int> out;
      for (auto& r : notes.Items()) out.push_back(r->U16(0));
      std::sort(out.begin(), out.end());
      return out;
    };
    x.book->InsertAndCopyRows(0, 3, 4, 5, 2, false);
    EXPECT_EQ(rows(), (std::vector<int>{3, 5, 7, 24})) << path;
    x.book->DeleteRows(0, 4, 2);
    EXPECT_EQ(rows(), (std::vector<int>{3, 5, 22})) << path;
  }
}
