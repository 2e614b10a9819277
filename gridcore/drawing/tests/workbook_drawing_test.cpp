// The drawing layer behind a real workbook: LibreOffice's files load and save
// with their drawings, notes and pictures, read back by xlrd and LibreOffice.
#include <gtest/gtest.h>

#include "drawing_layer.h"
#include "gc_util.h"

using namespace gridcore;
using namespace gridcore::drawing;
using gctest::Xls;

namespace {

std::string Fixture(const std::string& name) { return std::string(DRAWING_TEST_DATA) + "/" + name; }

Xls OpenWithDrawings(const std::vector<uint8_t>& bytes) {
  Xls x;
  x.elements = ReadCompoundFile(bytes, "mem.xls");
  x.book = std::make_unique<TWorkbook>(&DrawingLayer());
  x.book->LoadFromBytes(FindStream(x.elements, U16("Workbook")).stream);
  return x;
}

// The records of a Workbook stream that belong to drawings and notes.
std::vector<TBiffRecord> DrawingRecords(const std::vector<uint8_t>& workbook) {
  std::vector<TBiffRecord> out;
  for (auto& r : ParseBiffRecords(workbook))
    if (r.id == rid::kMsoDrawingGroup || r.id == rid::kMsoDrawing || r.id == rid::kObj || r.id == rid::kTXO ||
        r.id == rid::kNote || r.id == rid::kChartAI)
      out.push_back(r);
  return out;
}

std::vector<uint8_t> WorkbookOf(const std::vector<uint8_t>& file) {
  auto el = ReadCompoundFile(file, "mem.xls");
  return FindStream(el, U16("Workbook")).stream;
}

}  // namespace

TEST(WorkbookDrawings, LibreOfficeBandLoadsAndSavesUnchanged) {
  auto file = gctest::Slurp(Fixture("lo_band.xls"));
  Xls x = OpenWithDrawings(file);
  auto saved = gctest::SaveXlsBytes(x);
  auto before = DrawingRecords(WorkbookOf(file));
  auto after = DrawingRecords(WorkbookOf(saved));
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].id, after[i].id) << i;
    EXPECT_EQ(before[i].data, after[i].data) << i;
    EXPECT_EQ(before[i].continues, after[i].continues) << i;
  }
  TSheetDrawing* d = SheetDrawingOf(x.book->WorkSheet(0));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Notes().Count(), 2u);
  EXPECT_EQ(d->Notes().At(0).Text(), "Band note");
  EXPECT_EQ(d->Drawing().PictureCount(), 2u);
  std::vector<uint8_t> pic;
  EXPECT_EQ(d->Drawing().ReadPicture(0, pic), TPictureKind::Png);
  EXPECT_EQ(pic, gctest::Slurp(Fixture("band.png")));
  EXPECT_EQ(d->Drawing().ReadPicture(1, pic), TPictureKind::Jpeg);
  EXPECT_EQ(pic, gctest::Slurp(Fixture("band.jpg")));
  // LibreOffice writes a picture's name into the shape's name property.
  EXPECT_EQ(d->Drawing().PictureName(0), "BandPicture");
  EXPECT_EQ(d->Drawing().PictureName(1), "LowerPicture");
}

// A copied sheet carries its drawing: notes and pictures in both sheets.
TEST(WorkbookDrawings, SheetCopyCarriesDrawings) {
  ASSERT_TRUE(gctest::HaveReaders());
  gctest::TempDir tmp;
  Xls x = OpenWithDrawings(gctest::Slurp(Fixture("lo_band.xls")));
  x.book->InsertSheets(0, 1, 1);
  auto* copy = SheetDrawingOf(x.book->WorkSheet(1));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Drawing().PictureCount(), 2u);
  EXPECT_EQ(copy->Notes().At(1).Text(), "Total note");
  // The pictures have a user in each sheet.
  EXPECT_EQ(copy->Drawing().State().group->bstore->At(1)->RefCount(), 2u);
  gctest::SaveXls(x, tmp / "copy.xls");
  auto r = gctest::Sh(std::string(gctest::kPython) + " -c \"import xlrd; b = xlrd.open_workbook('" + tmp / "copy.xls" +
                      "', formatting_info=True); print([sorted((k, v.text) for k, v in s.cell_note_map.items()) for s in b.sheets()])\"");
  EXPECT_EQ(r.out, "[[((3, 0), 'Band note'), ((7, 1), 'Total note')], [((3, 0), 'Band note'), ((7, 1), 'Total note')]]\n");
}
