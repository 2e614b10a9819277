// The token walk over token arrays, shared formulas and the places that turn a
// token error into a message.
#include <gtest/gtest.h>

#include "biff_builder.h"
#include "gc_util.h"
#include "workbook/formula.h"

using namespace gridcore;
using namespace gctest;

namespace {

using Tokens = std::vector<uint8_t>;

Tokens Ref(uint8_t id, uint16_t row, uint16_t colw) {
  Tokens t = {id};
  testb::U16(t, row);
  testb::U16(t, colw);
  return t;
}
Tokens Area(uint8_t id, uint16_t r1, uint16_t r2, uint16_t c1, uint16_t c2) {
  Tokens t = {id};
  for (uint16_t v : {r1, r2, c1, c2}) testb::U16(t, v);
  return t;
}
Tokens Ref3d(uint8_t id, uint16_t ixti, uint16_t row, uint16_t colw) {
  Tokens t = {id};
  for (uint16_t v : {ixti, row, colw}) testb::U16(t, v);
  return t;
}
Tokens Area3d(uint8_t id, uint16_t ixti, uint16_t r1, uint16_t r2) {
  Tokens t = {id};
  for (uint16_t v : {ixti, r1, r2, uint16_t(0xC000), uint16_t(0xC000)}) testb::U16(t, v);
  return t;
}

constexpr uint16_t kRel = 0xC000;  // row and column relative

// The move of one sheet (sheet 0), walking a formula on sheet 0; EXTERNSHEET
// index i maps to sheet i, index 9 to another book.
TRowMove Move(int changed = 0) {
  TRowMove m;
  m.changed_sheet = changed;
  m.formula_sheet = 0;
  m.extern_to_sheet = [](int i) { return i == 9 ? -1 : i; };
  m.sheet_to_extern = [](int s) { return s + 100; };
  m.map_extern = true;
  m.map_sheet = true;
  return m;
}

TWalk Rows(int first, int offset) {
  TWalk w;
  w.first_row = first;
  w.offset = offset;
  w.relative_only = true;
  return w;
}

Tokens Walk(Tokens t, const TWalk& w, const TRowMove* m) {
  WalkTokens(t.data(), t.size(), w, m);
  return t;
}

}  // namespace

TEST(TokenWalk, RowMovesOnReferences) {
  TRowMove m = Move();
  struct Case {
    const char* what;
    Tokens in;
    TWalk walk;
    Tokens out;
  } cases[] = {
      {"deleted row becomes RefErr", Ref(0x24, 11, kRel), Rows(10, -3), Ref(0x2A, 11, kRel)},
      {"row after the block moves up", Ref(0x24, 20, kRel), Rows(10, -3), Ref(0x24, 17, kRel)},
      {"row before the block stays", Ref(0x24, 5, kRel), Rows(10, -3), Ref(0x24, 5, kRel)},
      {"insert near the end stops at 65535", Ref(0x44, 65531, 0), Rows(65530, 10), Ref(0x44, 65535, 0)},
      {"absolute rows move too", Ref(0x24, 30, 0), Rows(10, 5), Ref(0x24, 35, 0)},
      {"an error form stays", Ref(0x2A, 11, 0), Rows(10, -3), Ref(0x2A, 11, 0)},
      // Areas on deletion of rows 4..5 (=SUM(A5:A10) is rows 4..9).
      {"area keeps its surviving rows", Area(0x25, 4, 9, 0, 0), Rows(4, -2), Area(0x25, 4, 7, 0, 0)},
      {"area wholly deleted", Area(0x25, 4, 5, 0, 0), Rows(4, -2), Area(0x2B, 4, 5, 0, 0)},
      {"area ending in the block", Area(0x25, 1, 4, 0, 0), Rows(4, -2), Area(0x25, 1, 3, 0, 0)},
      {"area spanning the block", Area(0x25, 1, 9, 0, 0), Rows(4, -2), Area(0x25, 1, 7, 0, 0)},
      {"area below the block", Area(0x65, 6, 9, 0, 0), Rows(4, -2), Area(0x65, 4, 7, 0, 0)},
      {"area on insert", Area(0x25, 5, 9, 0, 0), Rows(5, 4), Area(0x25, 9, 13, 0, 0)},
      // 3D references follow the sheet their EXTERNSHEET entry maps to.
      {"3D ref to the changed sheet", Ref3d(0x3A, 0, 20, 0), Rows(10, -3), Ref3d(0x3A, 0, 17, 0)},
      {"3D ref to another sheet", Ref3d(0x3A, 1, 20, 0), Rows(10, -3), Ref3d(0x3A, 1, 20, 0)},
      {"3D ref to another book", Ref3d(0x5A, 9, 20, 0), Rows(10, -3), Ref3d(0x5A, 9, 20, 0)},
      {"3D ref error form", Ref3d(0x5A, 0, 11, 0), Rows(10, -3), Ref3d(0x5C, 0, 11, 0)},
      {"3D area error form", Area3d(0x3B, 0, 10, 12), Rows(10, -3), Area3d(0x3D, 0, 10, 12)},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(c.in, c.walk, &m), c.out) << c.what;
}

TEST(TokenWalk, CopiesExpansionAndSheetCopies) {
  // A copy five rows down: relative rows move, absolute ones stay.
  TWalk copy;
  copy.copy = 5;
  copy.relative_only = true;
  EXPECT_EQ(Walk(Ref(0x24, 0, 0x8000), copy, nullptr), Ref(0x24, 5, 0x8000));
  EXPECT_EQ(Walk(Ref(0x24, 0, 0), copy, nullptr), Ref(0x24, 0, 0));

  // Shared formulas: signed offsets added modulo the row and column space.
  TWalk exp;
  exp.relative_only = true;
  exp.shr_row = 4;
  exp.shr_col = 1;
  // =A4 filled down from B5: row offset -1, column offset -1.
  EXPECT_EQ(Walk(Ref(0x2C, 0xFFFF, 0xC0FF), exp, nullptr), Ref(0x24, 3, 0xC000));
  exp.shr_row = 0;
  exp.shr_col = 0;
  // At the sheet's edge the offsets wrap, never clamp, never carry into the flags.
  EXPECT_EQ(Walk(Ref(0x4C, 0xFFFF, 0xC0FF), exp, nullptr), Ref(0x44, 0xFFFF, 0xC0FF));
  exp.shr_row = 65535;
  exp.shr_col = 255;
  EXPECT_EQ(Walk(Ref(0x2C, 1, 0xC001), exp, nullptr), Ref(0x24, 0, 0xC000));
  // Absolute parts are not offsets.
  EXPECT_EQ(Walk(Ref(0x2C, 7, 0x0003), exp, nullptr), Ref(0x24, 7, 0x0003));
  exp.shr_row = 10;
  exp.shr_col = 2;
  Tokens areaN = Area(0x2D, 0xFFFE, 0, 0xC000, 0x8001);
  EXPECT_EQ(Walk(areaN, exp, nullptr), Area(0x25, 8, 10, 0xC002, 0x8001));

  // A copied sheet: 3D references to the source sheet point at the copy.
  TRowMove m = Move(-1);
  m.formula_sheet = 2;
  m.dest_sheet = 5;
  TWalk sc;
  sc.sheet_copy = true;
  EXPECT_EQ(Walk(Ref3d(0x3A, 2, 1, 1), sc, &m), Ref3d(0x3A, 105, 1, 1));
  EXPECT_EQ(Walk(Ref3d(0x3A, 3, 1, 1), sc, &m), Ref3d(0x3A, 3, 1, 1));
}

TEST(TokenWalk, SizesOfOtherTokensAndBrokenArrays) {
  TRowMove m = Move();
  // choose(2 jumps), a string, numbers and operators around one reference that moves.
  Tokens t = {0x19, 0x04, 0x02, 0x00, 1, 0, 2, 0, 3, 0};
  Tokens str = {0x17, 3, 0, 'a', 'b', 'c', 0x17, 1, 1, 0x91, 0x04};
  t.insert(t.end(), str.begin(), str.end());
  Tokens more = {0x1E, 5, 0, 0x1F, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x03, 0x1D, 1, 0x41, 4, 0, 0x22, 2, 4, 0,
                 0x23, 1, 0, 0, 0, 0x39, 0, 0, 1, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0};
  t.insert(t.end(), more.begin(), more.end());
  Tokens ref = Ref(0x44, 20, 0);
  t.insert(t.end(), ref.begin(), ref.end());
  Tokens out = Walk(t, Rows(10, 2), &m);
  EXPECT_EQ(GetU16(&out[out.size() - 4]), 22);

  struct Case {
    Tokens t;
    int id;
  } broken[] = {
      {{0x18, 0, 0}, 0x18},                              // unknown token
      {{0x01, 0, 0, 0, 0}, 0x01},                        // PtgExp outside a shared-formula cell
      {{0x19, 0x04, 0x09, 0x00, 0, 0}, 0x19},            // choose table past the end
      {{0x17, 9, 0, 'a'}, 0x17},                         // string past the end
      {{0x17, 2, 1, 'a', 0, 'b'}, 0x17},                 // 16-bit string past the end
      {{0x24, 1, 0}, 0x24},                              // reference past the end
      {{0x3B, 0, 0, 1, 0, 2}, 0x3B},                     // 3D area past the end
      {{0x1F, 0, 0}, 0x1F},                              // number past the end
  };
  for (const auto& c : broken) {
    Tokens t2 = c.t;
    try {
      WalkTokens(t2.data(), t2.size(), Rows(0, 1), &m);
      ADD_FAILURE() << "no error for token " << c.id;
    } catch (const ETokenException& e) {
      EXPECT_EQ(e.TokenId(), c.id);
    }
  }
}

TEST(Formulas, PlacesNameTheFailingToken) {
  // FORMULA cell at 0-based row 2, column 1 holding token 0x18.
  testb::Bytes d(22, 0);
  d[0] = 2;
  d[2] = 1;
  d[20] = 3;
  d.insert(d.end(), {0x18, 0, 0});
  TFormulaRecord f(0x0006, d.data(), d.size());
  TRowMove m = Move();
  EXPECT_EQ(ErrorOf([&] { f.MoveRows(0, 1, m); }), "Formula at Row 3, column 2 is not supported. Token Id: 0x18");

  testb::Bytes n(14, 0);
  n[3] = 5;  // name of 5 characters
  n[4] = 1;  // one token byte
  n.push_back(0);
  for (char c : std::string("Total")) n.push_back(static_cast<uint8_t>(c));
  n.push_back(0x18);
  TNameRecord name(0x0018, n.data(), n.size());
  EXPECT_EQ(name.Text(), "Total");
  EXPECT_EQ(ErrorOf([&] { name.Walk(Rows(0, 1), &m); }), "Error in Worksheet name: \"Total\". Token Id: 0x18");

  testb::Bytes cf = {1, 5, 1, 0, 0, 0, 0x18};
  TCFRecord cfr(0x01B1, cf.data(), cf.size());
  EXPECT_EQ(ErrorOf([&] { cfr.Walk(Rows(0, 1), &m); }), "Bad Conditional format. Token Id: 0x18");

  testb::Bytes ai = {0, 0, 0, 0, 0, 0, 1, 0, 0x18};
  TChartAIRecord air(0x1051, ai.data(), ai.size());
  EXPECT_EQ(ErrorOf([&] { air.Walk(Rows(0, 1), &m); }), "Error in Chart formula. Token Id: 0x18");
}

TEST(Formulas, SharedFormulasExpandOnLoad) {
  // LibreOffice writes formulas filled down as shared formulas.
  auto bytes = Slurp(Data("lo_book.xls"));
  auto elements = ReadCompoundFile(bytes, "lo_book.xls");
  const auto& wb = FindStream(elements, U16("Workbook")).stream;
  size_t shr = 0;
  for (size_t p = 0; p + 4 <= wb.size(); p += 4 + GetU16(&wb[p + 2]))
    if (GetU16(&wb[p]) == 0x04BC) ++shr;
  ASSERT_GT(shr, 0u) << "the fixture must hold SHRFMLA records";

  TWorkbook book;
  book.LoadFromBytes(wb);
  TWorkSheet& s = book.WorkSheet(0);
  // Column E holds =A(n-1) filled down: a row offset of -1 on every row.
  for (int row = 2; row <= 5; ++row) {
    auto* f = dynamic_cast<TFormulaRecord*>(s.Cells().Cell(row, 4));
    ASSERT_NE(f, nullptr) << row;
    EXPECT_FALSE(f->IsSharedRef());
    EXPECT_EQ(f->Data()[14] & 0x08, 0) << "no shared-formula bit without PtgExp";
    EXPECT_EQ(f->Data()[14] & 0x02, 0x02) << "calculated on open";
    ASSERT_EQ(f->TokenLength(), 5);
    EXPECT_EQ(f->Tokens()[0] & 0x1F, 0x04);
    EXPECT_EQ(GetU16(f->Tokens() + 1), row - 1) << row;
    EXPECT_EQ(GetU16(f->Tokens() + 3), 0xC000);
  }
  // Cached results stay readable.
  EXPECT_EQ(s.GetCellValue(2, 1).value, Variant::Double(4.5));
  EXPECT_TRUE(s.GetCellValue(2, 1).formula);

  // An array formula's cells point at its ARRAY, which stays behind the first one.
  Xls arr = OpenXls(Data("lo_array.xls"));
  int arrays = 0;
  for (auto& row : arr.book->WorkSheet(0).Cells().CellRows())
    for (auto& c : row.items)
      if (c->Id() == 0x0006 && static_cast<TFormulaRecord&>(*c).Array()) ++arrays;
  EXPECT_EQ(arrays, 1);
  auto again = OpenXlsBytes(SaveXlsBytes(arr));
  EXPECT_TRUE(again.book->WorkSheet(0).GetCellValue(0, 1).formula);
  EXPECT_TRUE(again.book->WorkSheet(0).GetCellValue(1, 1).formula);
}
