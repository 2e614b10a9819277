// Cells, rows, columns, merged cells, conditional formats and page breaks.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "biff_builder.h"
#include "gc_util.h"

using namespace gridcore;
using namespace gctest;

namespace {

// The globals name a single sheet, so exactly one sheet substream follows them. body holds the
// records placed in that sheet, and sst the shared strings.
std::unique_ptr<TWorkbook> Book(const testb::Bytes& body = {}, const std::vector<std::string>& sst = {}) {
  testb::Bytes b = testb::Globals({"Sheet1"}, sst);
  testb::Cat(b, testb::Sheet(body, true));
  auto book = std::make_unique<TWorkbook>();
  book->LoadFromBytes(b);
  return book;
}

// Records of the saved workbook from the independent lister: id -> data.
std::multimap<uint16_t, std::vector<uint8_t>> Records(TWorkbook& book) {
  // A multimap keeps equal keys in insertion order, so equal_range gives the records of one id in
  // the order they were saved. The tests on split records rely on this.
  std::multimap<uint16_t, std::vector<uint8_t>> out;
  for (auto& r : ListRecords(book)) out.emplace(r.id, std::move(r.data));
  return out;
}

// 0 stands for "no cell here".
uint16_t IdOf(TWorkSheet& s, int r, int c) {
  TCellRecord* cell = s.Cells().Cell(r, c);
  return cell ? cell->Id() : 0;
}

}  // namespace

TEST(Cells, SetAndGetEdgeCases) {
  testb::Bytes colinfo;
  // Five 16-bit values: first column, last column, width, XF and options.
  for (uint16_t v : {2, 2, 3000, 7, 0}) testb::U16(colinfo, v);  // column 2 formatted with XF 7
  auto book = Book(testb::Rec(0x007D, colinfo));
  TWorkSheet& s = book->WorkSheet(0);

  // Rows and columns count from 0, so this is the last cell of the sheet; one row further must
  // fail.
  s.SetCellValue(65535, 255, Variant::Int(1));
  EXPECT_EQ(s.GetCellValue(65535, 255).value.AsDouble(), 1.0);
  EXPECT_EQ(ErrorOf([&] { s.SetCellValue(65536, 0, Variant::Int(1)); }), "Invalid Row (65536)");
  EXPECT_EQ(ErrorOf([&] { s.SetCellValue(0, -1, Variant::Int(1)); }), "Invalid Column (-1)");
  // Reading checks the range as writing does, instead of reporting an empty cell.
  EXPECT_EQ(ErrorOf([&] { s.GetCellValue(70000, 0); }), "Invalid Row (70000)");

  // The column's format is kept; an explicit XF wins.
  s.SetCellValue(1, 2, Variant::String("text"));
  EXPECT_EQ(s.GetCellValue(1, 2).xf, 7);
  s.SetCellValue(2, 2, Variant::String("text"), 5);
  EXPECT_EQ(s.GetCellValue(2, 2).xf, 5);
  // An empty value over a cell with a format other than the default keeps a formatted blank.
  s.SetCellValue(2, 2, Variant::Empty());
  // 0x0201 is a BLANK record, which carries only a format.
  EXPECT_EQ(IdOf(s, 2, 2), 0x0201);
  // An empty string over a plain text cell removes it; the ROW record stays.
  s.SetCellValue(3, 0, Variant::String("x"));
  s.SetCellValue(3, 0, Variant::String(""));
  EXPECT_EQ(IdOf(s, 3, 0), 0);
  EXPECT_NE(s.Cells().Row(3), nullptr);
  // With no cell and no row or column format, the XF reads as -1.
  EXPECT_EQ(s.GetCellValue(3, 0).xf, -1);

  // Each case gives the value written, the id of the record chosen and the value read back. 0x027E
  // (RK) packs a shortened double or a 30-bit integer, either one optionally divided by 100:
  // 12345.67 fits as 1234567 / 100, while 3.14159 does not and needs a full NUMBER (0x0203).
  // 123456789 has too many significant bits for the shortened double, so it comes back as an Int.
  // Currency is scaled by 10000, and dates are stored as shared strings.
  struct Case {
    Variant v;
    uint16_t id;
    Variant back;
  } cases[] = {
      {Variant::Double(0.5), 0x027E, Variant::Double(0.5)},
      {Variant::Int(12), 0x027E, Variant::Double(12)},  // the double form comes first
      {Variant::Int(-536870912), 0x027E, Variant::Double(-536870912)},
      {Variant::Int(123456789), 0x027E, Variant::Int(123456789)},
      {Variant::Double(12345.67), 0x027E, Variant::Double(12345.67)},
      {Variant::Double(3.14159), 0x0203, Variant::Double(3.14159)},
      {Variant::Double(42228.380000000005), 0x0203, Variant::Double(42228.380000000005)},
      {Variant::Currency(12345), 0x0203, Variant::Double(1.2345)},
      {Variant::Bool(true), 0x0205, Variant::Bool(true)},
      {Variant::String("ґ"), 0x00FD, Variant::String("ґ")},
      {Variant::Date(45351.5), 0x00FD, Variant::String("2024-02-29 12:00:00")},
      {Variant::Date(45351), 0x00FD, Variant::String("2024-02-29")},
  };
  // Every case writes the same cell, so each one also replaces whatever record the case before it
  // left. The last date stays there for the refusal checks below.
  for (const auto& c : cases) {
    s.SetCellValue(10, 0, c.v);
    EXPECT_EQ(IdOf(s, 10, 0), c.id) << c.v.ToText();
    EXPECT_EQ(s.GetCellValue(10, 0).value, c.back) << c.v.ToText();
  }
  // NaN and infinity are refused and leave the cell as it was.
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    EXPECT_EQ(ErrorOf([&] { s.SetCellValue(10, 0, Variant::Double(bad)); }),
              "Invalid cell value: \"" + FormatDouble(bad) + "\"");
    EXPECT_EQ(s.GetCellValue(10, 0).value, Variant::String("2024-02-29"));
  }
  // The ROW record spans the columns written.
  TRowRecord* row = s.Cells().Row(10);
  // The pointer is taken before the next write, so the checks also need that write to widen this
  // same ROW record: column 7 makes its end 8.
  ASSERT_NE(row, nullptr);
  s.SetCellValue(10, 7, Variant::Int(1));
  EXPECT_EQ(row->FirstCol(), 0);
  EXPECT_EQ(row->LastColPlus1(), 8);
}

TEST(Cells, ErrorValues) {
  auto book = Book();
  TWorkSheet& s = book->WorkSheet(0);
  // Writing a Bool first creates the BOOLERR record that holds booleans and error codes alike. The
  // unchecked cast on the next line depends on it.
  s.SetCellValue(0, 0, Variant::Bool(false));
  auto* be = static_cast<TBoolErrRecord*>(s.Cells().Cell(0, 0));
  TSST& sst = book->Globals().SST();
  be->SetValue(Variant::String("#DIV/0!"), sst);
  EXPECT_EQ(be->GetValue(), Variant::String("#DIV/0!"));
  EXPECT_EQ(ErrorOf([&] { be->SetValue(Variant::String("#OOPS"), sst); }), "Invalid cell error code: \"#OOPS\"");
  EXPECT_EQ(ErrorOf([&] { be->SetValue(Variant::Null(), sst); }), "Invalid cell value: \"\"");
  EXPECT_EQ(ErrorOf([&] { be->SetValue(Variant::Double(2), sst); }), "Invalid cell value: \"2\"");
  // A code that is not in the list falls back to "#NULL!".
  EXPECT_STREQ(TBoolErrRecord::ErrorText(99), "#NULL!");
}

TEST(Cells, RowsAndColumns) {
  auto book = Book(testb::Rec(0x0055, {12, 0}));  // DEFCOLWIDTH 12
  TWorkSheet& s = book->WorkSheet(0);
  // A column without its own information takes the default: 12 * 290 = 3480.
  EXPECT_EQ(s.ColumnWidth(9), 12 * 290);
  EXPECT_EQ(s.RowHeight(4), 255);
  EXPECT_TRUE(s.AutoRowHeight(4));
  // Giving a height also ends automatic height, as the check after it shows.
  s.SetRowHeight(4, 500);
  EXPECT_EQ(s.RowHeight(4), 500);
  EXPECT_FALSE(s.AutoRowHeight(4));
  s.SetAutoRowHeight(4, true);
  EXPECT_TRUE(s.AutoRowHeight(4));
  // Both cells exist before the row is formatted, so the checks show that SetRowFormat changes
  // cells already present. The cell written later in column 3 picks the format up from the row.
  s.SetCellValue(5, 1, Variant::Int(1));
  s.SetCellValue(5, 2, Variant::Int(2));
  s.SetRowFormat(5, 9);
  EXPECT_EQ(s.RowFormat(5), 9);
  EXPECT_EQ(s.GetCellValue(5, 2).xf, 9);
  s.SetCellValue(5, 3, Variant::String("x"));
  EXPECT_EQ(s.GetCellValue(5, 3).xf, 9);  // the row's format comes first
  // For a cell already there the latest call wins: column 1 of row 5 goes from 9 to 11, although a
  // new cell would take the row's format first.
  s.SetColumnFormat(1, 11);
  EXPECT_EQ(s.ColumnFormat(1), 11);
  EXPECT_EQ(s.GetCellValue(5, 1).xf, 11);
  // Formatting the column must leave its width at the default.
  EXPECT_EQ(s.ColumnWidth(1), 12 * 290);
  EXPECT_EQ(ErrorOf([&] { s.Cells().RowOrRaise(77); }), "Missing ROW Record for row 77");
  EXPECT_EQ(ErrorOf([&] { s.Cells().AddRow(TRowRecord::New(5)); }), "Duplicated ROW record");
}

TEST(Cells, ColInfoRunsAndBadRanges) {
  testb::Bytes run;
  for (uint16_t v : {2, 4, 3000, 0, 0, 0}) testb::U16(run, v);
  testb::Bytes wide;  // a last column of 256, as some writers write
  for (uint16_t v : {250, 256, 1000, 0, 0, 0}) testb::U16(wide, v);
  testb::Bytes reversed;  // first above last: nothing
  for (uint16_t v : {9, 8, 1000, 0, 0, 0}) testb::U16(reversed, v);
  testb::Bytes body = testb::Rec(0x007D, run);
  testb::Cat(body, testb::Rec(0x007D, wide));
  testb::Cat(body, testb::Rec(0x007D, reversed));
  auto book = Book(body);
  TWorkSheet& s = book->WorkSheet(0);
  // Counted by column, not by record: 2 to 4 gives three, 250 to 256 is cut at 255 and gives six,
  // and the reversed range adds none.
  EXPECT_EQ(s.ColInfo().Count(), 3u + 6u);
  // Saves the workbook anew on each call, so it shows the state at that moment.
  auto colinfos = [&] {
    std::vector<std::vector<uint8_t>> out;
    auto recs = Records(*book);
    for (auto [it, end] = recs.equal_range(0x007D); it != end; ++it) out.push_back(it->second);
    return out;
  };
  auto first = colinfos();
  // Neighbouring columns with equal settings are joined into one record when saved: 2 to 4 and 250
  // to 255.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(GetU16(first[0].data()), 2);
  EXPECT_EQ(GetU16(first[0].data() + 2), 4);
  EXPECT_EQ(first[0].size(), 12u);
  EXPECT_EQ(GetU16(first[1].data() + 2), 255);
  s.SetColumnWidth(3, 5000);
  // The new width cuts the run 2 to 4 into 2, 3 and 4; with 250 to 255 that makes four records.
  EXPECT_EQ(colinfos().size(), 4u);
}

TEST(Cells, MergedConditionalAndBreaksSplitIntoRecords) {
  auto book = Book();
  TWorkSheet& s = book->WorkSheet(0);
  auto merged = std::make_unique<TMergedCells>();
  // One range for each row i, covering columns 0 and 1.
  for (int i = 0; i < 2000; ++i) merged->ranges.push_back({static_cast<uint16_t>(i), static_cast<uint16_t>(i), 0, 1});
  s.Ranges().push_back(std::move(merged));
  auto cf = std::make_unique<TCondFmt>();
  for (int i = 0; i < 1100; ++i) cf->ranges.push_back({static_cast<uint16_t>(i), static_cast<uint16_t>(i), 3, 3});
  cf->cf_count = 1;
  testb::Bytes cfdata = {1, 5, 3, 0, 0, 0, 0x1E, 5, 0};
  cf->cfs.Add(std::make_unique<TCFRecord>(0x01B1, cfdata.data(), cfdata.size()));
  s.Ranges().push_back(std::move(cf));
  // Breaks on the even rows 0 to 2050 fill the limit exactly. Row 5000 is not among them, so the
  // refusal comes from the count and not from a repeated row.
  for (int r = 0; r < 1026; ++r) s.AddPageBreak(r * 2);
  EXPECT_EQ(ErrorOf([&] { s.AddPageBreak(5000); }), "Too many manual Page breaks for this sheet");
  EXPECT_EQ(s.PageBreaks().Count(), 1026u);

  auto recs = Records(*book);
  std::vector<uint16_t> counts;
  for (auto [it, end] = recs.equal_range(0x00E5); it != end; ++it) counts.push_back(GetU16(it->second.data()));
  // A record holds at most 8224 bytes of data. With a 2-byte count and 8 bytes a range, 1027
  // ranges take 8218 and one more would not fit, which leaves 973 of the 2000.
  EXPECT_EQ(counts, (std::vector<uint16_t>{1027, 973}));
  counts.clear();
  for (auto [it, end] = recs.equal_range(0x01B0); it != end; ++it) counts.push_back(GetU16(it->second.data() + 12));
  // Here 14 bytes precede the ranges, the last two being the count at offset 12, so 1026 ranges
  // take 8222 bytes and 74 remain.
  EXPECT_EQ(counts, (std::vector<uint16_t>{1026, 74}));
  EXPECT_EQ(recs.count(0x01B1), 2u) << "each CONDFMT is followed by its CF records";
  ASSERT_EQ(recs.count(0x001B), 1u);
  EXPECT_EQ(GetU16(recs.find(0x001B)->second.data()), 1026);

  // Merged bounds.
  TRange r = s.CellMergedBounds(10, 1);
  EXPECT_EQ(r.r1, 10);
  EXPECT_EQ(r.c1, 0);
  EXPECT_EQ(r.c2, 1);
  r = s.CellMergedBounds(10, 5);
  EXPECT_EQ(r.c1, 5);
  EXPECT_EQ(r.c2, 5);
  // The saved stream loads again with every range.
  TWorkbook again;
  again.LoadFromBytes(book->SaveToBytes());
  size_t total = 0;
  // Summing over all entries makes the check independent of how many pieces the ranges were split
  // into.
  for (const auto& e : again.WorkSheet(0).Ranges()) total += e->ranges.size();
  EXPECT_EQ(total, 2000u + 1100u);
}

TEST(Cells, MultipleValueRecordsSplit) {
  testb::Bytes mulrk;
  testb::U16(mulrk, 3);
  testb::U16(mulrk, 1);
  // The low two bits of an RK value are flags. 0x3FF00000 has neither set and is the upper half of
  // the double 1.0; (7 << 2) | 2 has the integer flag set and gives 7.
  for (uint32_t rk : {0x3FF00000u, (7u << 2) | 2u}) {
    testb::U16(mulrk, 15);
    testb::U32(mulrk, rk);
  }
  testb::U16(mulrk, 2);
  testb::Bytes mulblank;
  testb::U16(mulblank, 4);
  testb::U16(mulblank, 3);
  // XF 20, 21 and 22 for columns 3, 4 and 5, so column 5 must read 22.
  for (int i = 0; i < 3; ++i) testb::U16(mulblank, 20 + i);
  testb::U16(mulblank, 5);
  testb::Bytes body = testb::Row(3, 1, 3);
  testb::Cat(body, testb::Row(4, 3, 6));
  testb::Cat(body, testb::Rec(0x00BD, mulrk));
  testb::Cat(body, testb::Rec(0x00BE, mulblank));
  auto book = Book(body);
  TWorkSheet& s = book->WorkSheet(0);
  EXPECT_EQ(s.GetCellValue(3, 1).value, Variant::Double(1.0));
  EXPECT_EQ(s.GetCellValue(3, 2).value, Variant::Int(7));
  EXPECT_EQ(s.GetCellValue(4, 5).xf, 22);
  EXPECT_EQ(IdOf(s, 4, 5), 0x0201);

  // Entries that run past column 255 are refused.
  testb::Bytes past;
  testb::U16(past, 0);
  testb::U16(past, 255);
  testb::U16(past, 15);
  testb::U16(past, 15);
  // The last column, 256, agrees with the two entries starting at 255, so only the column limit
  // can make the load fail.
  testb::U16(past, 256);
  EXPECT_EQ(ErrorOf([&] { Book(testb::Rec(0x00BE, past)); }), "Record with ID 0xbe is invalid");
}

// Cells in rows without a ROW record (some writers leave them out) get a ROW
// record spanning their cells when saved, of the sheet's default height.
TEST(Cells, RowsWithoutRowRecordsGetOne) {
  auto num = [](double v) { testb::Bytes d; testb::F64(d, v); return d; };
  testb::Bytes body = testb::Row(0, 0, 1);
  // 0x012C, low byte first, is 300.
  testb::Cat(body, testb::Rec(0x0225, {0, 0, 0x2C, 0x01}));  // default row height 300
  testb::Cat(body, testb::Cell(0x0203, 0, 0, 15, num(1)));
  // Row 2 gets column 3 before column 1, so its span has to come from the lowest and highest
  // column and not from the first and last cell read: 1 to 4, the end being one past.
  testb::Cat(body, testb::Cell(0x0203, 2, 3, 15, num(2)));
  testb::Cat(body, testb::Cell(0x0203, 2, 1, 15, num(3)));
  testb::Cat(body, testb::Cell(0x0203, 5, 0, 15, num(4)));
  testb::Bytes b = testb::Globals({"S"});
  testb::Cat(b, testb::Sheet(body, true));
  TWorkbook book;
  book.LoadFromBytes(b);
  std::map<int, std::vector<int>> rows;  // row -> first column, last column + 1, height
  for (const auto& r : ListRecords(book))
    if (r.id == 0x0208) rows[GetU16(&r.data[0])] = {GetU16(&r.data[2]), GetU16(&r.data[4]), GetU16(&r.data[6])};
  // Row 0 came with its own record and keeps its 255; rows 2 and 5 get new ones with the default
  // of 300.
  EXPECT_EQ(rows, (std::map<int, std::vector<int>>{{0, {0, 1, 255}}, {2, {1, 4, 300}}, {5, {0, 1, 300}}}));
  TWorkbook again;
  again.LoadFromBytes(book.SaveToBytes());
  EXPECT_EQ(again.WorkSheet(0).GetCellValue(2, 3).value, Variant::Double(2));
  EXPECT_EQ(again.WorkSheet(0).GetCellValue(5, 0).value, Variant::Double(4));
}

// A LABEL (a text cell with its own string) is a cell: it reads as its text
// and is saved with its row, after the ROW records, not ahead of the sheet.
TEST(Cells, LabelRecordsAreCells) {
  testb::Bytes label = {0, 0, 0, 0, 15, 0, 3, 0, 0, 'a', 'b', 'c'};
  // Sets the low byte of the row number, which puts the label in row 3.
  label[0] = 3;
  // No ROW record is given, so the one looked for below has to be made while saving.
  testb::Bytes body = testb::Rec(0x007D, {0, 0, 0, 0, 0, 9, 15, 0, 0, 0, 0, 0});
  testb::Cat(body, testb::Rec(0x0204, label));
  testb::Bytes b = testb::Globals({"S"});
  testb::Cat(b, testb::Sheet(body, true));
  TWorkbook book;
  book.LoadFromBytes(b);
  EXPECT_EQ(book.WorkSheet(0).GetCellValue(3, 0).value, Variant::String("abc"));
  std::vector<uint16_t> ids;
  for (const auto& r : ListRecords(book)) ids.push_back(r.id);
  auto at = std::find(ids.begin(), ids.end(), 0x0204);
  ASSERT_NE(at, ids.end());
  // The search stops at the label, so getting that position back means no ROW record comes before
  // it.
  EXPECT_NE(std::find(ids.begin(), at, 0x0208), at) << "a ROW record before the cell";
  EXPECT_NE(std::find(ids.begin(), at, 0x007D), at) << "the column information before the cell";
}
