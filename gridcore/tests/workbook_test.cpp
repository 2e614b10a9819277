// Workbook load and save: real-writer fixtures read back by xlrd and LibreOffice,
// the independent record lister, and the workbook's own edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "biff_builder.h"
#include "gc_util.h"

using namespace gridcore;
using namespace gctest;

namespace {

const char* kFixtures[] = {"lo_book.xls", "xlwt_cells.xls", "lo_blank.xls"};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Record ids per section from the independent lister, one per line, without
// the records a save drops or rebuilds (SST, EXTSST, STRING, SHRFMLA, the
// index records) and those it reshapes by rule (COLINFO runs, page breaks: the
// xlrd dump checks their content).
std::vector<std::string> Sections(const std::string& path) {
  static const std::set<std::string> skipped = {"0200", "020b", "00d7", "00ff", "0207", "04bc", "00fc", "003c",
                                                "0059", "005a", "00ed", "01c1", "007d", "001b"};
  std::vector<std::multiset<std::string>> sets;
  for (const auto& l : Lines(Py("xls_records.py", path))) {
    std::istringstream in(l);
    std::string pos, id, size;
    in >> pos >> id >> size;
    if (id == "0809") sets.emplace_back();
    if (sets.empty() || skipped.count(id)) continue;
    // MULBLANK and MULRK are split into single cells.
    if (id == "00be" || id == "00bd") {
      size_t each = id == "00be" ? 2 : 6;
      for (size_t k = 0; k < (std::stoul(size) - 6) / each; ++k) sets.back().insert(id == "00be" ? "0201" : "027e");
      continue;
    }
    sets.back().insert(id);
  }
  std::vector<std::string> out;
  for (const auto& s : sets) {
    std::string joined;
    for (const auto& id : s) joined += id + "\n";
    out.push_back(joined);
  }
  return out;
}

// Lines only in a ("-") or only in b ("+"), at most 30.
std::string Diff(const std::string& a, const std::string& b) {
  auto la = Lines(a), lb = Lines(b);
  std::multiset<std::string> sa(la.begin(), la.end()), sb(lb.begin(), lb.end());
  std::string out;
  int n = 0;
  for (const auto& l : sa)
    if (sb.count(l) < sa.count(l) && n++ < 30) out += "- " + l + "\n";
  for (const auto& l : sb)
    if (sa.count(l) < sb.count(l) && n++ < 30) out += "+ " + l + "\n";
  if (out.empty() && la != lb) out = "same lines, another order\n";
  return out;
}

std::string Without(const std::string& dump, const std::string& prefix) {
  std::string out;
  for (const auto& l : Lines(dump))
    if (l.rfind(prefix, 0) != 0) out += l + "\n";
  return out;
}

}  // namespace

TEST(WorkbookRoundTrip, FixturesSurviveLoadAndSaveForXlrdAndTheLister) {
  ASSERT_TRUE(HaveReaders());
  TempDir tmp;
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Xls x = OpenXls(Data(name));
    std::string copy = tmp / name;
    SaveXls(x, copy);
    // Same content for xlrd (the file line names the file).
    EXPECT_EQ(Diff(Without(Py("xls_dump.py", Data(name)), "file"), Without(Py("xls_dump.py", copy), "file")), "");
    // Same records, section by section.
    auto before = Sections(Data(name)), after = Sections(copy);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(Diff(before[i], after[i]), "") << "section " << i;
    // Every BOUNDSHEET points at its sheet's BOF.
    for (const auto& l : Lines(Py("xls_records.py", "--sheets " + copy))) EXPECT_NE(l.find(" 0809 "), std::string::npos) << l;
    // Streams beside "Workbook" are byte-identical and in their order.
    std::string a = Without(Py("xls_records.py", "--streams " + Data(name)), "Workbook");
    std::string b = Without(Py("xls_records.py", "--streams " + copy), "Workbook");
    EXPECT_EQ(Diff(a, b), "");
    // No SHRFMLA, DIMENSIONS, INDEX or DBCELL is written; EXTSST is rebuilt once.
    std::string listing = Py("xls_records.py", copy);
    for (const char* gone : {" 04bc ", " 0200 ", " 020b ", " 00d7 "}) EXPECT_EQ(listing.find(gone), std::string::npos) << gone;
    EXPECT_NE(listing.find(" 00ff "), std::string::npos);
  }
}

namespace {

// The changes both readers must see in lo_book.xls.
void Change(Xls& x) {
  TWorkbook& b = *x.book;
  TWorkSheet& s = b.WorkSheet(0);
  s.SetCellValue(20, 0, Variant::Double(123.5));
  s.SetCellValue(20, 1, Variant::String("new text ґ"));
  s.SetCellValue(20, 2, Variant::Bool(true));
  s.SetCellValue(20, 3, Variant::Int(-17));
  s.SetCellValue(1, 0, Variant::Double(0.1 + 0.2));
  s.SetCellValue(0, 0, Variant::Empty());  // a plain text cell goes away
  s.SetColumnWidth(7, 5000);
  s.SetRowHeight(21, 600);
  s.AddPageBreak(15);
  b.SetSheetName(1, "Renamed");
  b.InsertSheets(2, 3, 1);
  b.SelectSheet(1);
}

}  // namespace

// Changes made through the workbook and sheets show in xlrd.
TEST(WorkbookRoundTrip, ChangesReadBackByXlrd) {
  ASSERT_TRUE(HaveReaders());
  TempDir tmp;
  Xls x = OpenXls(Data("lo_book.xls"));
  Change(x);
  std::string copy = tmp / "changed.xls";
  SaveXls(x, copy);
  std::string dump = Py("xls_dump.py", copy);
  for (const char* want : {"cell 0 20 0 2 123.5 ", "cell 0 20 1 1 'new text ґ' ", "cell 0 20 2 4 1 ",
                           "cell 0 20 3 2 -17.0 ", "cell 0 1 0 2 0.30000000000000004 ", "colw 0 7 5000",
                           "rowh 0 21 600 0", "sheet 1 Renamed", "sheet 3 Sheet"})
    EXPECT_NE(dump.find(want), std::string::npos) << want;
  EXPECT_EQ(dump.find("cell 0 0 0 "), std::string::npos);
  // The inserted copy holds what its source holds.
  EXPECT_NE(dump.find("cell 3 0 0 2 0.25 "), std::string::npos);
  // The selected tab: WINDOW1's active sheet as xlrd reports it.
  RunResult r = Sh(std::string(kPython) + " -c \"import xlrd; b = xlrd.open_workbook('" + copy +
                   "'); print([s.sheet_selected for s in b.sheets()])\"");
  EXPECT_EQ(r.out, "[0, 1, 0, 0]\n");
}

// LibreOffice reads every saved fixture (and a changed copy) with the same
// recalculated content, formula texts included.
TEST(WorkbookRoundTrip, LibreOfficeSeesTheSameContent) {
  ASSERT_TRUE(HaveSoffice());
  TempDir tmp;
  std::string files;
  for (const char* name : kFixtures) {
    Xls x = OpenXls(Data(name));
    std::filesystem::create_directories(tmp / "orig");
    std::filesystem::create_directories(tmp / "copy");
    std::filesystem::copy_file(Data(name), tmp / ("orig/" + std::string(name)));
    SaveXls(x, tmp / ("copy/" + std::string(name)));
    files += " " + tmp / ("orig/" + std::string(name)) + " " + tmp / ("copy/" + std::string(name));
  }
  auto convert = [&](const std::string& outdir, const char* formulas) {
    std::string filter = std::string("'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,") + formulas +
                         ",false,-1'";
    std::filesystem::create_directories(outdir + "/orig");
    std::filesystem::create_directories(outdir + "/copy");
    for (const char* side : {"orig", "copy"}) {
      std::string list;
      for (const char* name : kFixtures) list.append(" ").append(tmp / (std::string(side) + "/" + name));
      RunResult r = Sh("cd " + tmp.Path() + " && soffice --headless -env:UserInstallation=file://" + tmp.Path() +
                       "/lo --convert-to " + filter + " --outdir " + outdir + "/" + side + list);
      ASSERT_EQ(r.code, 0) << r.out;
    }
  };
  // A changed copy: LibreOffice recalculates the formulas that depend on a changed cell.
  std::filesystem::create_directories(tmp / "changed");
  Xls changed = OpenXls(Data("lo_book.xls"));
  Change(changed);
  changed.book->WorkSheet(0).SetCellValue(1, 0, Variant::Double(10));
  SaveXls(changed, tmp / "changed/lo_book.xls");
  RunResult r = Sh("cd " + tmp.Path() + " && soffice --headless -env:UserInstallation=file://" + tmp.Path() +
                   "/lo --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1'"
                   " --outdir " + tmp / "changed" + " " + tmp / "changed/lo_book.xls");
  ASSERT_EQ(r.code, 0) << r.out;
  auto data = Slurp(tmp / "changed/lo_book-Data.csv");
  std::string csv(data.begin(), data.end());
  EXPECT_NE(csv.find("\n10,20,10,"), std::string::npos) << csv;  // A2, =A2*2, =SUM($A$2:A2)
  EXPECT_NE(csv.find("\n123.5,new text ґ,1,-17,"), std::string::npos) << csv;  // a boolean without a boolean format shows 1
  EXPECT_TRUE(std::filesystem::exists(tmp / "changed/lo_book-Renamed.csv"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "changed/lo_book-Sheet.csv"));

  convert(tmp / "values", "false");
  convert(tmp / "texts", "true");
  for (const char* kind : {"values", "texts"}) {
    int compared = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp / (std::string(kind) + "/orig"))) {
      std::string other = tmp / (std::string(kind) + "/copy/" + e.path().filename().string());
      ASSERT_TRUE(std::filesystem::exists(other)) << other;
      auto a = Slurp(e.path()), b = Slurp(other);
      EXPECT_EQ(Diff(std::string(a.begin(), a.end()), std::string(b.begin(), b.end())), "") << e.path().filename();
      ++compared;
    }
    EXPECT_EQ(compared, 6) << kind;  // one csv per sheet
  }
}

namespace {

std::unique_ptr<TWorkbook> Load(const testb::Bytes& b) {
  auto book = std::make_unique<TWorkbook>();
  book->LoadFromBytes(b);
  return book;
}

testb::Bytes ThreeSheets(int active = 0) {
  testb::Bytes b = testb::Globals({"One", "Sheet", "Three"}, {}, static_cast<uint16_t>(active));
  testb::Bytes body = testb::Row(0, 0, 1);
  testb::Cat(body, testb::Cell(0x0201, 0, 0, 15, {}));
  for (int i = 0; i < 3; ++i) testb::Cat(b, testb::Sheet(body, i == active));
  return b;
}

bool Selected(TWorkbook& b, int i) { return b.Sheet(i).Window2()->Selected(); }

}  // namespace

TEST(Workbook, StreamShapes) {
  // Zero bytes after the last EOF end the reading.
  testb::Bytes b = ThreeSheets();
  b.resize(b.size() + 600, 0);
  EXPECT_EQ(Load(b)->SheetCount(), 3);

  // Two BOUNDSHEETs over three sections load but cannot be saved.
  testb::Bytes two = testb::Globals({"A", "B"});
  for (int i = 0; i < 3; ++i) testb::Cat(two, testb::Sheet({}));
  auto book = Load(two);
  EXPECT_EQ(book->SheetCount(), 3);
  EXPECT_EQ(ErrorOf([&] { book->SaveToBytes(); }), "Error reading Excel records. File invalid");

  struct Case {
    testb::Bytes bytes;
    const char* message;
  } cases[] = {
      {testb::Rec(0x0203, testb::Bytes(14, 0)), "Error reading Excel records. File invalid"},
      {testb::Bof(0x0040), "Error reading Excel records. File invalid"},
      {[] { auto g = testb::Bof(0x0005); testb::Cat(g, testb::Rec(0x002F, {0, 0})); return g; }(),
       "File is password protected"},
      {[] { auto g = testb::Bof(0x0005); testb::Cat(g, testb::BoundSheet("X")); return g; }(),
       "Error reading Excel records. File invalid"},
      {testb::Globals({"Same", "Same"}), "Sheet name already exist: Same"},
      {[] { auto g = testb::Globals({"S"}); testb::Cat(g, testb::Bof(0x0010)); testb::Cat(g, testb::Bof(0x0010)); return g; }(),
       "Error reading Excel records. File invalid"},
      {[] { auto g = testb::Globals({"S"}); testb::Cat(g, testb::Sheet(testb::Rec(0x0207, {0, 0, 0}))); return g; }(),
       "Error reading Excel records. File invalid"},
      {[] {
         auto g = testb::Globals({"S"});
         testb::Cat(g, testb::Sheet(testb::Rec(0x001C, testb::Bytes(12, 0))));
         return g;
       }(),
       "The file has an usupported drawing record"},
      {[] {
         // An MSODRAWING with a shape that is not the patriarch.
         testb::Bytes d = {0x0F, 0, 0x04, 0xF0, 16, 0, 0, 0, 0x02, 0, 0x0A, 0xF0, 8, 0, 0, 0};
         testb::U32(d, 0x401);
         testb::U32(d, 0x0A00);
         auto g = testb::Globals({"S"});
         testb::Cat(g, testb::Sheet(testb::Rec(0x00EC, d)));
         return g;
       }(),
       "The file has an usupported drawing record"},
      {[] {
         // A picture store entry in the drawing group.
         testb::Bytes d = {0x0F, 0, 0x00, 0xF0, 8, 0, 0, 0, 0x1F, 0, 0x01, 0xF0, 0, 0, 0, 0};
         auto g = testb::Bof(0x0005);
         testb::Cat(g, testb::BoundSheet("S"));
         testb::Cat(g, testb::Rec(0x00EB, d));
         testb::Cat(g, testb::Eof());
         return g;
       }(),
       "The file has an usupported drawing record"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { Load(c.bytes); }), c.message);
}

TEST(Workbook, ActiveAndSelectedSheets) {
  auto book = Load(ThreeSheets());
  EXPECT_EQ(book->ActiveSheet(), 0);
  book->SelectSheet(2);
  EXPECT_EQ(book->ActiveSheet(), 2);
  EXPECT_FALSE(Selected(*book, 0));
  EXPECT_FALSE(Selected(*book, 1));
  EXPECT_TRUE(Selected(*book, 2));
  EXPECT_EQ(ErrorOf([&] { book->SelectSheet(3); }), "Sheet number \"3\" invalid. Must be between 0 and 2");
  EXPECT_EQ(ErrorOf([&] { book->SelectSheet(-1); }), "Sheet number \"-1\" invalid. Must be between 0 and 2");
  // A WINDOW1 active sheet beyond the sheets reads as 0.
  EXPECT_EQ(Load(ThreeSheets(7))->ActiveSheet(), 0);
  // A sheet without WINDOW2 is selected without touching a flag.
  testb::Bytes b = testb::Globals({"A", "B"});
  testb::Cat(b, testb::Sheet({}, true));
  testb::Cat(b, testb::Bof(0x0010));
  testb::Cat(b, testb::Eof());
  auto nowin = Load(b);
  nowin->SelectSheet(1);
  EXPECT_EQ(nowin->ActiveSheet(), 1);
  EXPECT_FALSE(Selected(*nowin, 0));
}

TEST(Workbook, SheetNamesAndInsertedCopies) {
  auto book = Load(ThreeSheets());
  book->InsertSheets(0, 1, 2);
  ASSERT_EQ(book->SheetCount(), 5);
  EXPECT_EQ(book->SheetName(1), "Sheet1");
  EXPECT_EQ(book->SheetName(2), "Sheet2");
  EXPECT_EQ(book->SheetName(3), "Sheet");
  EXPECT_FALSE(Selected(*book, 1)) << "a copy is not selected";
  EXPECT_EQ(book->WorkSheet(2).GetCellValue(0, 0).xf, 15);
  EXPECT_EQ(ErrorOf([&] { book->InsertSheets(5, 0, 1); }), "Sheet number \"5\" invalid. Must be between 0 and 4");
  EXPECT_EQ(ErrorOf([&] { book->InsertSheets(0, 6, 1); }), "Sheet number \"6\" invalid. Must be between 0 and 4");
  EXPECT_EQ(ErrorOf([&] { book->SetSheetName(0, "Sheet1"); }), "Sheet name already exist: Sheet1");
  book->SetSheetName(0, "Первый");
  EXPECT_EQ(book->SheetName(0), "Первый");
  // The saved stream loads again with every sheet at its offset.
  auto again = Load(book->SaveToBytes());
  EXPECT_EQ(again->SheetCount(), 5);
  EXPECT_EQ(again->SheetName(4), "Three");
}

// A global name over a 3D area of the copied sheet gets a copy for the new sheet.
TEST(Workbook, InsertedCopiesTakeTheirNames) {
  ASSERT_TRUE(HaveReaders());
  TempDir tmp;
  Xls x = OpenXls(Data("lo_book.xls"));
  x.book->InsertSheets(0, 1, 1);
  SaveXls(x, tmp / "names.xls");
  std::string dump = Py("xls_dump.py", tmp / "names.xls");
  EXPECT_NE(dump.find("name MyRange -1 "), std::string::npos);
  // The copy is local to sheet 1 and its area points at an EXTERNSHEET entry of sheet 1.
  RunResult r = Sh(std::string(kPython) + " -c \"import xlrd; b = xlrd.open_workbook('" + tmp / "names.xls" +
                   "'); print(sorted((n.name, n.scope, n.area2d()[0].name if n.scope >= 0 else '') for n in b.name_obj_list))\"");
  EXPECT_NE(r.out.find("('MyRange', 1, 'Sheet')"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("('Heads', -1, '')"), std::string::npos) << r.out;
}

TEST(Workbook, ChartSheetsLoadAndSave) {
  testb::Bytes b = testb::Globals({"Data", "Chart"});
  testb::Bytes data = testb::Row(0, 0, 1);
  testb::Cat(data, testb::Cell(0x0203, 0, 0, 15, [] { testb::Bytes d; testb::F64(d, 2.5); return d; }()));
  testb::Cat(b, testb::Sheet(data));
  testb::Bytes chart = testb::Bof(0x0020);
  testb::Cat(chart, testb::Rec(0x1033, {}));  // BEGIN
  testb::Bytes ai = {1, 0, 0, 0, 0, 0, 7, 0};
  testb::Cat(ai, {0x3A, 0, 0, 3, 0, 0, 0});  // a 3D reference to a row of sheet 0
  testb::Cat(chart, testb::Rec(0x1051, ai));
  testb::Cat(chart, testb::Rec(0x1034, {}));  // END
  testb::Cat(chart, testb::Window2(false));
  testb::Cat(chart, testb::Eof());
  testb::Cat(b, chart);
  auto book = Load(b);
  ASSERT_EQ(book->SheetCount(), 2);
  EXPECT_FALSE(book->IsWorkSheet(1));
  auto& c = static_cast<TChart&>(book->Sheet(1));
  EXPECT_EQ(c.ChartAIs().size(), 1u);
  std::vector<uint8_t> saved = book->SaveToBytes();
  // The chart section is written back byte for byte at the end.
  ASSERT_GE(saved.size(), chart.size());
  EXPECT_EQ(std::vector<uint8_t>(saved.end() - chart.size(), saved.end()), chart);
  book->InsertSheets(1, 2, 1);
  EXPECT_FALSE(Load(book->SaveToBytes())->IsWorkSheet(2));
}

namespace {

// (id, data) of every record of a stream, CONTINUE records included.
std::vector<std::pair<uint16_t, testb::Bytes>> RecordsOf(const std::vector<uint8_t>& b) {
  std::vector<std::pair<uint16_t, testb::Bytes>> out;
  for (size_t p = 0; p + 4 <= b.size();) {
    uint16_t id = GetU16(&b[p]), n = GetU16(&b[p + 2]);
    out.emplace_back(id, testb::Bytes(b.begin() + long(p) + 4, b.begin() + long(p) + 4 + n));
    p += 4 + n;
  }
  return out;
}

}  // namespace

// The records of an external book (EXTERNNAME, and XCT with CRN for its cached
// cells) stay right behind their SUPBOOK: readers find an EXTERNNAME by the
// SUPBOOK before it, and add-in functions are such names.
TEST(Workbook, ExternalBookRecordsStayWithTheirSupBook) {
  testb::Bytes g = testb::Bof(0x0005);
  testb::Cat(g, testb::Window1(0));
  testb::Cat(g, testb::BoundSheet("S"));
  testb::Cat(g, testb::Rec(0x01AE, {1, 0, 1, 4}));        // this workbook
  testb::Cat(g, testb::Rec(0x01AE, {1, 0, 1, 0x3A}));     // add-in functions
  testb::Cat(g, testb::Rec(0x0023, {0, 0, 0, 0, 0, 0, 5, 0, 'D', 'E', 'L', 'T', 'A', 2, 0, 0x1C, 0x17}));
  testb::Cat(g, testb::Rec(0x0023, {0, 0, 0, 0, 0, 0, 3, 0, 'G', 'C', 'D', 2, 0, 0x1C, 0x17}));
  testb::Cat(g, testb::Rec(0x01AE, {1, 0, 3, 0, 0, 'x', '.', 'x', 1, 0, 0, 'A'}));  // another file
  testb::Cat(g, testb::Rec(0x0059, {1, 0, 0, 0}));        // XCT: one cached cell of sheet 0
  testb::Cat(g, testb::Rec(0x005A, {0, 0, 0, 2, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));  // CRN
  testb::Cat(g, testb::Rec(0x0017, {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
  testb::Cat(g, testb::Eof());
  testb::Bytes b = g;
  testb::Cat(b, testb::Sheet({}));
  auto saved = RecordsOf(Load(b)->SaveToBytes());
  // The save adds the shared string table.
  std::erase_if(saved, [](const auto& r) { return r.first == 0x00FC || r.first == 0x00FF; });
  auto want = RecordsOf(b);
  ASSERT_EQ(saved.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(saved[i].first, want[i].first) << "record " << i;
    if (want[i].first != 0x0085) {
      EXPECT_EQ(saved[i].second, want[i].second) << "record " << i;
    }
  }
}

// Sections of other kinds are kept as they are: a macro sheet that a
// BOUNDSHEET lists stays a sheet, a section that none lists stays behind the
// section before it.
TEST(Workbook, OtherSectionsKeptAsTheyAre) {
  testb::Bytes macro = testb::Bof(0x0040);
  testb::Cat(macro, testb::Rec(0x0203, [] { testb::Bytes d = {0, 0, 0, 0, 15, 0}; testb::F64(d, 7); return d; }()));
  testb::Cat(macro, testb::Window2(false));
  testb::Cat(macro, testb::Eof());
  testb::Bytes other = testb::Bof(0x1000);
  testb::Cat(other, testb::Rec(0x0862, {1, 2, 3}));
  testb::Cat(other, testb::Eof());
  testb::Bytes first = testb::Sheet(testb::Row(0, 0, 0));
  testb::Bytes g = testb::Bof(0x0005);
  testb::Cat(g, testb::Window1(0));
  testb::Cat(g, testb::BoundSheet("One"));
  testb::Cat(g, testb::BoundSheet("Macro", 0x0100));
  testb::Cat(g, testb::Eof());
  // The BOUNDSHEET offsets: the macro sheet's must point at it.
  testb::SetU32(g, 4 + 16 + 4 + 18 + 4, uint32_t(g.size()));
  testb::SetU32(g, 4 + 16 + 4 + 18 + 4 + 11 + 4, uint32_t(g.size() + first.size()));
  testb::Bytes b = g;
  testb::Cat(b, first);
  testb::Cat(b, macro);
  testb::Cat(b, other);
  auto book = Load(b);
  ASSERT_EQ(book->SheetCount(), 2);
  EXPECT_FALSE(book->IsWorkSheet(1));
  EXPECT_EQ(book->SheetName(1), "Macro");
  std::vector<uint8_t> saved = book->SaveToBytes();
  testb::Bytes tail = macro;
  testb::Cat(tail, other);
  ASSERT_GE(saved.size(), tail.size());
  EXPECT_EQ(std::vector<uint8_t>(saved.end() - long(tail.size()), saved.end()), tail);
  EXPECT_EQ(GetU32(&saved[4 + 16 + 4 + 18 + 4 + 11 + 4]), saved.size() - tail.size());
  // A section that nothing precedes is no workbook.
  EXPECT_EQ(ErrorOf([&] { Load(other); }), "Error reading Excel records. File invalid");
}
