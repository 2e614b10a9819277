#include <gtest/gtest.h>

#include "md5.h"
#include "sheet_fixture.h"

using namespace gridcore;
using namespace gridcore::drawing;
using namespace gridcore::drawing::test;

namespace {

const TDrawingMove kOwn{true, nullptr};

TTXO LoadedTxo(const std::string& text) {
  TTXO t;
  TBiffListSource none({});
  t.Load(std::make_unique<TBiffRecord>(Txo(text)), none);
  return t;
}

ENode SheetWithNotes() {
  return Cont(0xF002,
              {Dg(1, 3, 1026),
               Cont(0xF003, {GroupShape(1024), NoteShape(1025, 1, 2, 2, 4, "first"),
                             NoteShape(1026, 2, 3, 10, 12, "second")})},
              1);
}

}  // namespace

// Setting a text box text: counts, runs, and the CONTINUE records that carry it.
TEST(TextBox, SetText) {
  struct Case {
    std::string text;
    uint16_t count, runs;
    std::vector<size_t> continues;  // sizes
    uint8_t option;
  } cases[] = {
      {"ab", 2, 16, {3, 16}, 0},
      {"", 0, 0, {}, 0},
      {std::string(20000, 'x'), 20000, 16, {8224, 8224, 3555, 16}, 0},
      {"\xD0\xB3\xD0\xB4", 2, 16, {5, 16}, 1},  // Cyrillic: 16-bit characters
      {std::string(9000, 'y') + "\xE2\x82\xAC", 9001, 16, {8223, 8223, 1559, 16}, 1},
  };
  for (auto& c : cases) {
    TTXO t = LoadedTxo("old");
    t.SetText(c.text);
    const TBiffRecord& r = *t.Record();
    EXPECT_EQ(GetU16(&r.data[10]), c.count);
    EXPECT_EQ(GetU16(&r.data[12]), c.runs);
    std::vector<size_t> sizes;
    for (auto& k : r.continues) sizes.push_back(k.size());
    EXPECT_EQ(sizes, c.continues) << c.count;
    for (size_t i = 0; i + 1 < r.continues.size(); ++i) EXPECT_EQ(r.continues[i][0], c.option);
    if (!r.continues.empty()) { EXPECT_EQ(GetU16(&r.continues.back()[8]), c.count); }
    EXPECT_EQ(t.Text(), c.text);
  }
  TTXO t = LoadedTxo("x");
  EXPECT_THROW(t.SetText(std::string(65536, 'z')), EExcelException);
  EXPECT_EQ(t.Text(), "x");
  // A first CONTINUE whose option byte is neither 0 nor 1 is an invalid file.
  auto bad = std::make_unique<TBiffRecord>(Txo("ab"));
  bad->continues[0][0] = 2;
  TBiffListSource none({});
  TTXO u;
  EXPECT_THROW(u.Load(std::move(bad), none), EExcelException);
}

// Notes: text through the shape, unknown ids, copies with their shapes, removal.
TEST(Notes, TextCopyAndRemove) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({}));
  f.LoadSheet(SheetWithNotes(), {Note(3, 1, 1), Note(11, 1, 2), Note(20, 0, 99), Note(21, 0, 2)});
  // A second note with the same object id gets no shape.
  ASSERT_EQ(f.notes.Count(), 4u);
  EXPECT_EQ(f.notes.At(3).Shape(), nullptr);
  f.notes.DeleteRows(21, 1, kOwn);
  ASSERT_EQ(f.notes.Count(), 3u);
  EXPECT_EQ(f.notes.At(0).Text(), "first");
  EXPECT_EQ(f.notes.At(2).Text(), "");  // no shape with object id 99
  f.notes.At(1).SetText("changed");
  EXPECT_EQ(f.notes.At(1).Text(), "changed");

  // Rows 3..4 copied twice to row 5: the note at 3 gets copies at 5 and 7 with
  // their own shapes; the drawing layer's own step does not copy note shapes.
  f.drawing.CheckInsertAndCopyRows(3, 4, 2, 5);
  f.notes.CheckInsertAndCopyRows(3, 4, 5, 2);
  f.drawing.InsertAndCopyRows(3, 4, kOwn, 2, 5);
  f.notes.InsertAndCopyRows(3, 4, 5, 2, kOwn);
  std::vector<int> rows;
  for (size_t i = 0; i < f.notes.Count(); ++i) rows.push_back(f.notes.At(i).Row());
  EXPECT_EQ(rows, (std::vector<int>{3, 5, 7, 15, 24}));
  EXPECT_EQ(f.notes.At(1).Text(), "first");
  EXPECT_EQ(f.notes.At(1).ObjectId(), 3);
  EXPECT_EQ(f.notes.At(2).ObjectId(), 4);
  EXPECT_EQ(f.ShapeIds().size(), 5u);
  EXPECT_EQ(f.AnchorRows(), (std::vector<std::pair<int, int>>{{2, 4}, {14, 16}, {4, 6}, {6, 8}}));

  // Deleting rows 5..7 removes two notes with their shapes.
  f.notes.CheckDeleteRows(5, 3);
  f.drawing.DeleteRows(5, 3, kOwn);
  f.notes.DeleteRows(5, 3, kOwn);
  rows.clear();
  for (size_t i = 0; i < f.notes.Count(); ++i) rows.push_back(f.notes.At(i).Row());
  EXPECT_EQ(rows, (std::vector<int>{3, 12, 21}));
  EXPECT_EQ(f.ShapeIds().size(), 3u);
  EXPECT_EQ(f.notes.At(1).Text(), "changed");

  // A shape removed for another reason unbinds its note.
  auto* shape = TopShapeOf(f.notes.At(1).Shape());
  shape->Parent()->RemoveChild(shape);
  EXPECT_EQ(f.notes.At(1).Shape(), nullptr);
  EXPECT_EQ(f.notes.At(1).Text(), "");

  // Saved and loaded again, notes find their shapes.
  auto saved = f.SavedSheet();
  SheetFixture g;
  g.LoadGroup(DrawingGroupTree({}));
  TBiffListSource src(saved);
  g.drawing.Load(src.Next(), src);
  while (auto r = src.Next())
    if (r->id == rid::kNote) g.notes.Add(std::make_unique<TNoteRecord>(std::move(*r)));
  g.notes.Bind(g.drawing);
  EXPECT_EQ(g.notes.At(0).Text(), "first");
}

// Notes pushed past row 65535 refuse the copy before anything changes.
TEST(Notes, CopyPastLastRowRefused) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({}));
  f.LoadSheet(SheetWithNotes(), {Note(3, 1, 1), Note(65530, 1, 2)});
  try {
    f.notes.CheckInsertAndCopyRows(3, 4, 5, 4);
    FAIL();
  } catch (const EExcelException& e) {
    EXPECT_STREQ(e.what(), "Too many entries for this kind of record (65538 out of a maximum of 65535)");
  }
  EXPECT_EQ(f.notes.At(1).Row(), 65530);
}

// Replacing pictures: sharing equal data, closing store gaps, same data twice.
TEST(Pictures, ReplaceAndRead) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1), JpegBse(2, 1)}));
  f.LoadSheet(Cont(0xF002,
                   {Dg(1, 3, 1026),
                    Cont(0xF003, {GroupShape(1024), PictureShape(1025, 1, 1, 0, 1, 2, u"A"),
                                  PictureShape(1026, 2, 2, 0, 5, 6, u"B")})},
                   1));
  ASSERT_EQ(f.StoreSize(), 2u);
  std::vector<uint8_t> b;
  ASSERT_EQ(f.drawing.ReadPicture(1, b), TPictureKind::Jpeg);
  EXPECT_EQ(b, Data(40, 2));

  // Picture 0 takes picture 1's data: one shared entry with 2 users.
  f.drawing.ReplacePicture(0, Data(40, 2), TPictureKind::Jpeg);
  ASSERT_EQ(f.StoreSize(), 2u);  // the new data's digest differs from the builder's fake one
  Bytes jpeg = Data(300, 9);
  f.drawing.ReplacePicture(0, jpeg, TPictureKind::Jpeg);
  f.drawing.ReplacePicture(1, jpeg, TPictureKind::Jpeg);
  ASSERT_EQ(f.StoreSize(), 1u);
  EXPECT_EQ(f.Bse(0)->RefCount(), 2u);
  f.drawing.ReplacePicture(1, jpeg, TPictureKind::Jpeg);
  EXPECT_EQ(f.Bse(0)->RefCount(), 2u);
  ASSERT_EQ(f.drawing.ReadPicture(0, b), TPictureKind::Jpeg);
  EXPECT_EQ(b, jpeg);

  // Each entry's digest is the MD5 of its data; positions are 1 on save.
  TMd5Stream m;
  m.Write(jpeg.data(), jpeg.size());
  auto d = m.Digest();
  EXPECT_TRUE(std::equal(d.begin(), d.end(), f.Bse(0)->Body().begin() + 2));
  f.SavedSheet();
  for (auto* opt : f.drawing.State().opts.Items()) EXPECT_EQ(GetU32(&opt->Body()[opt->valueOffsets[0]]), 1u);

  // A bitmap reads back behind a 14-byte file header: "BM" and 12 zeros.
  Bytes dib = Data(64, 3);
  f.drawing.ReplacePicture(0, dib, TPictureKind::Bitmap);
  ASSERT_EQ(f.drawing.ReadPicture(0, b), TPictureKind::Bitmap);
  Bytes want{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), dib.begin(), dib.end());
  EXPECT_EQ(b, want);
  EXPECT_EQ(f.StoreSize(), 2u);
  EXPECT_EQ(f.drawing.PictureName(1), "B");
  EXPECT_EQ(f.drawing.PictureAnchor(1).row2, 6);
}

// The same JPEG replaced twice into one picture: one entry, count 1; the old
// entry left the store with its last user.
TEST(Pictures, SameDataTwiceCountsOnce) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1)}));
  f.LoadSheet(Cont(0xF002, {Dg(1, 2, 1025), Cont(0xF003, {GroupShape(1024), PictureShape(1025, 1, 1, 0, 1, 2)})}, 1));
  Bytes jpeg = Data(100, 4);
  f.drawing.ReplacePicture(0, jpeg, TPictureKind::Jpeg);
  f.drawing.ReplacePicture(0, jpeg, TPictureKind::Jpeg);
  ASSERT_EQ(f.StoreSize(), 1u);
  EXPECT_EQ(f.Bse(0)->RefCount(), 1u);
}

// A property record that refers to two pictures cannot be read or replaced.
TEST(Pictures, TwoReferencesRefused) {
  SheetFixture f;
  f.LoadGroup(DrawingGroupTree({JpegBse(1, 1), JpegBse(2, 1)}));
  ENode two = Cont(0xF004, {Sp(1025), Opt({PictureProp(1), Prop{0x4186, 2, {}}}), Anchor(0, 1, 1),
                            ClientData(Obj(8, 1))});
  f.LoadSheet(Cont(0xF002, {Dg(1, 2, 1025), Cont(0xF003, {GroupShape(1024), two})}, 1));
  std::vector<uint8_t> b;
  EXPECT_THROW(f.drawing.ReadPicture(0, b), EExcelException);
  EXPECT_THROW(f.drawing.ReplacePicture(0, Data(5, 1), TPictureKind::Png), EExcelException);
  EXPECT_EQ(f.StoreSize(), 2u);
}
