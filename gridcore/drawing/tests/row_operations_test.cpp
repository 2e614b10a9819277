// Row copying and deletion across a workbook, read back by xlrd and LibreOffice.
#include <gtest/gtest.h>

#include "biff_builder.h"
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

namespace {

testb::Bytes FormulaCell(uint16_t row, uint16_t col, const testb::Bytes& tokens) {
  testb::Bytes rest(8, 0);
  testb::U16(rest, 0);
  testb::U32(rest, 0);
  testb::U16(rest, uint16_t(tokens.size()));
  testb::Cat(rest, tokens);
  return testb::Cell(0x0006, row, col, 15, rest);
}

testb::Bytes PtgExp(uint16_t row, uint16_t col) {
  testb::Bytes t{0x01};
  testb::U16(t, row);
  testb::U16(t, col);
  return t;
}

// A sheet with an array formula over A5:A6 (=A1, with a text result) and a
// shared formula over B8:B9 (=A of its own row) whose second cell points its
// PtgExp at itself rather than at B8, as some writers do.
testb::Bytes ArrayAndSharedBook() {
  testb::Bytes body;
  for (uint16_t r : {0, 4, 5, 7, 8}) testb::Cat(body, testb::Row(r, 0, 2));
  testb::Cat(body, testb::Cell(0x0203, 0, 0, 15, [] { testb::Bytes d; testb::F64(d, 1); return d; }()));
  testb::Cat(body, FormulaCell(4, 0, PtgExp(4, 0)));
  testb::Bytes array;
  for (uint16_t v : {4, 5}) testb::U16(array, v);
  testb::Cat(array, {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0x24, 0, 0, 0, 0});
  testb::Cat(body, testb::Rec(0x0221, array));
  testb::Cat(body, testb::Rec(0x0207, {1, 0, 0, 'x'}));
  testb::Cat(body, FormulaCell(5, 0, PtgExp(4, 0)));
  testb::Cat(body, FormulaCell(7, 1, PtgExp(7, 1)));
  testb::Bytes shr = {7, 0, 8, 0, 1, 1, 0, 0, 5, 0, 0x2C, 0, 0, 0xFF, 0xC0};
  testb::Cat(body, testb::Rec(0x04BC, shr));
  testb::Cat(body, FormulaCell(8, 1, PtgExp(8, 1)));
  testb::Bytes b = testb::Globals({"S"});
  testb::Cat(b, testb::Sheet(body, true));
  return b;
}

TFormulaRecord& FormulaAt(TWorkbook& book, int row, int col) {
  auto* f = dynamic_cast<TFormulaRecord*>(book.WorkSheet(0).Cells().Cell(row, col));
  if (!f) throw std::runtime_error("no formula at " + std::to_string(row) + "," + std::to_string(col));
  return *f;
}

// (first row, last row) of the array of the formula at row, column 0; the PtgExp rows of the given cells.
std::pair<int, int> ArrayRows(TWorkbook& book, int row) {
  const TArrayRecord* a = FormulaAt(book, row, 0).Array();
  return a ? std::pair<int, int>{a->FirstRow(), a->LastRow()} : std::pair<int, int>{-1, -1};
}

}  // namespace

// Array formulas load with their ARRAY record, save it right behind their first
// cell, and move and copy whole; shared formulas whose PtgExp points inside
// their range rather than at its first cell load too.
TEST(RowOperations, ArrayAndSharedFormulas) {
  auto book = std::make_unique<TWorkbook>(&DrawingLayer());
  book->LoadFromBytes(ArrayAndSharedBook());
  TWorkSheet& s = book->WorkSheet(0);
  EXPECT_EQ(s.GetCellValue(4, 0).value, Variant::String("x"));
  EXPECT_TRUE(s.GetCellValue(5, 0).formula);
  EXPECT_EQ(ArrayRows(*book, 4), (std::pair<int, int>{4, 5}));
  TFormulaRecord& b9 = FormulaAt(*book, 8, 1);
  ASSERT_EQ(b9.TokenLength(), 5);
  EXPECT_EQ(b9.Tokens()[0], 0x24);
  EXPECT_EQ(GetU16(b9.Tokens() + 1), 8);
  EXPECT_EQ(GetU16(b9.Tokens() + 3) & 0xFF, 0);

  // Saved: the ARRAY right after the first cell's FORMULA, no STRING, no SHRFMLA.
  std::vector<uint8_t> saved = book->SaveToBytes();
  std::vector<uint16_t> ids;
  for (size_t p = 0; p + 4 <= saved.size(); p += 4 + GetU16(&saved[p + 2])) ids.push_back(GetU16(&saved[p]));
  auto at = std::find(ids.begin(), ids.end(), 0x0221);
  ASSERT_NE(at, ids.end());
  EXPECT_EQ(*(at - 1), 0x0006);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x0207), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x04BC), 0);
  EXPECT_EQ(ArrayRows(*[&] { auto b = std::make_unique<TWorkbook>(&DrawingLayer()); b->LoadFromBytes(saved); return b; }(), 4), (std::pair<int, int>{4, 5}));

  // Rows deleted above: the range, both PtgExps and the shared cell move up.
  book->DeleteRows(0, 2, 1);
  EXPECT_EQ(ArrayRows(*book, 3), (std::pair<int, int>{3, 4}));
  EXPECT_EQ(FormulaAt(*book, 3, 0).ExpRow(), 3);
  EXPECT_EQ(FormulaAt(*book, 4, 0).ExpRow(), 3);
  EXPECT_EQ(GetU16(FormulaAt(*book, 7, 1).Tokens() + 1), 7);
  // Copied whole: the copy has its own range and PtgExps.
  book->InsertAndCopyRows(0, 3, 4, 6, 1, false);
  EXPECT_EQ(ArrayRows(*book, 3), (std::pair<int, int>{3, 4}));
  EXPECT_EQ(ArrayRows(*book, 6), (std::pair<int, int>{6, 7}));
  EXPECT_EQ(FormulaAt(*book, 7, 0).ExpRow(), 6);

  // Cutting through an array is refused before any change.
  std::vector<uint8_t> before = book->SaveToBytes();
  for (auto op : std::vector<std::function<void()>>{
           [&] { book->DeleteRows(0, 4, 1); },                      // its second row alone
           [&] { book->InsertAndCopyRows(0, 4, 5, 9, 1, false); },  // a block holding half of it
           [&] { book->InsertAndCopyRows(0, 0, 0, 4, 1, false); },  // rows inserted inside it
       })
    EXPECT_EQ(gctest::ErrorOf(op).rfind("Formula at Row 4, column 1 is not supported.", 0), 0u);
  EXPECT_EQ(book->SaveToBytes(), before);
}

// Deleting rows that hold a formula near the top deletes the formula with its
// row; formulas below that point into the block become error references.
TEST(RowOperations, DeletedBlockHoldsAFormula) {
  testb::Bytes body;
  for (uint16_t r : {0, 2, 4}) testb::Cat(body, testb::Row(r, 0, 1));
  testb::Cat(body, testb::Cell(0x0203, 0, 0, 15, [] { testb::Bytes d; testb::F64(d, 1); return d; }()));
  testb::Cat(body, FormulaCell(2, 0, {0x24, 0, 0, 0, 0xC0}));  // =A1
  testb::Cat(body, FormulaCell(4, 0, {0x24, 2, 0, 0, 0xC0}));  // =A3
  testb::Bytes b = testb::Globals({"S"});
  testb::Cat(b, testb::Sheet(body, true));
  auto book = std::make_unique<TWorkbook>(&DrawingLayer());
  book->LoadFromBytes(b);
  book->DeleteRows(0, 0, 3);
  TWorkSheet& s = book->WorkSheet(0);
  EXPECT_FALSE(s.GetCellValue(0, 0).formula);
  TFormulaRecord& moved = FormulaAt(*book, 1, 0);
  EXPECT_EQ(moved.Tokens()[0], 0x2A);  // the reference to the deleted A3
}

// A one-input data table leaves its second input cell undefined (0xFFFF here):
// copying and moving its rows leave that field and the table's flags alone.
TEST(RowOperations, OneInputTableCopied) {
  testb::Bytes body;
  for (uint16_t r : {0, 1, 2}) testb::Cat(body, testb::Row(r, 0, 3));
  testb::Bytes f = FormulaCell(1, 1, {0x02, 1, 0, 1, 0});  // PtgTbl at B2
  testb::Bytes table;
  for (uint16_t v : {1, 2}) testb::U16(table, v);
  testb::Cat(table, {1, 2});
  for (uint16_t v : {0x0005, 0, 1, 0xFFFF, 0}) testb::U16(table, v);  // fAlwaysCalc and fRw; input A1
  testb::Cat(f, testb::Rec(0x0236, table));
  testb::Cat(body, f);
  testb::Bytes b = testb::Globals({"S"});
  testb::Cat(b, testb::Sheet(body, true));
  auto book = std::make_unique<TWorkbook>(&DrawingLayer());
  book->LoadFromBytes(b);
  book->InsertAndCopyRows(0, 1, 2, 3, 1, false);
  book->InsertAndCopyRows(0, 0, 0, 0, 1, false);
  const TTableRecord* copy = FormulaAt(*book, 4, 1).Table();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->U16(0), 4);
  EXPECT_EQ(copy->U16(2), 5);
  EXPECT_EQ(copy->U16(6), 0x0005);
  EXPECT_EQ(copy->U16(12), 0xFFFF);
  EXPECT_EQ(FormulaAt(*book, 2, 1).Table()->U16(6), 0x0005);
}
