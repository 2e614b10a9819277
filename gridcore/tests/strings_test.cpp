// Strings at the BIFF8 border, the shared string table, formats and palette.
#include <gtest/gtest.h>

#include <sstream>

#include "biff_builder.h"
#include "gc_util.h"
#include "workbook/formats.h"

using namespace gridcore;
using namespace gctest;

namespace {

// A one-sheet workbook from the builder, loaded.
std::unique_ptr<TWorkbook> Book(const std::vector<std::string>& sst = {}, const testb::Bytes& sheet_body = {}) {
  // Globals writes an SST only for a non-empty list, so Book() without arguments starts from a
  // workbook that has no string table.
  testb::Bytes b = testb::Globals({"Sheet1"}, sst);
  testb::Cat(b, testb::Sheet(sheet_body, true));
  auto book = std::make_unique<TWorkbook>();
  book->LoadFromBytes(b);
  return book;
}

// The fields stay 0 when the saved workbook has no such record, so a zero count can mean an empty
// table or a missing one.
struct SstCounts {
  uint32_t total = 0, unique = 0, ext_per_bucket = 0, ext_buckets = 0;
};

// The SST and EXTSST of the saved workbook, from the independent lister.
SstCounts Counts(TWorkbook& book) {
  SstCounts c;
  // ListRecords saves the book first, so the numbers describe the written stream and not the state
  // in memory. The counts sit in the first 8 bytes of the SST, which is why the CONTINUE records
  // after it can be ignored.
  for (const auto& r : ListRecords(book)) {
    if (r.id == 0x00FC) {
      c.total = GetU32(&r.data[0]);
      c.unique = GetU32(&r.data[4]);
    }
    if (r.id == 0x00FF) {
      c.ext_per_bucket = GetU16(&r.data[0]);
      // EXTSST is a 2-byte bucket size followed by 8 bytes per bucket: 1,002 bytes of data mean
      // (1002 - 2) / 8 = 125 buckets.
      c.ext_buckets = static_cast<uint32_t>((r.data.size() - 2) / 8);
    }
  }
  return c;
}

}  // namespace

TEST(Strings, Utf8AndUtf16AtTheBorder) {
  EXPECT_EQ(Utf8ToUtf16("aé"), u"aé");
  // U+1F600 lies above U+FFFF and becomes a pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits
  // give 0xD83D and lower ten bits 0xDE00.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  // A lead byte with nothing after it gives one replacement character.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
  // The three bytes give a single replacement character, not one for each byte.
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD");  // an encoded surrogate
  EXPECT_EQ(Utf16ToUtf8(std::u16string({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(std::u16string({'a', 0xDC00, 'b'})), "a\xEF\xBF\xBD" "b");
}

TEST(Strings, EightOrSixteenBitAndLengthLimits) {
  struct Case {
    const char* text;
    bool wide;
    // The count is in UTF-16 units, not UTF-8 bytes: "é" is two bytes but counts 1, the emoji is
    // one character but counts 2. "é" is U+00E9 and still fits 8 bits; "ґ" is U+0491 and does not.
    uint16_t count;
  } cases[] = {{"plain", false, 5}, {"é", false, 1}, {"ґ", true, 1}, {"\xF0\x9F\x98\x80", true, 2}, {"", false, 0}};
  for (const auto& c : cases) {
    TExcelString s = TExcelString::FromText(c.text, 2);
    EXPECT_EQ(s.Wide(), c.wide) << c.text;
    EXPECT_EQ(s.Count(), c.count) << c.text;
    EXPECT_EQ(s.Text(), c.text);
  }
  // The second argument is the width of the length field in bytes. One byte counts up to 255 and
  // two up to 65,535, so each pair of lines tests the first length that fails and the last that
  // passes.
  EXPECT_EQ(ErrorOf([] { TExcelString::FromText(std::string(256, 'a'), 1); }), "Invalid String record");
  EXPECT_EQ(ErrorOf([] { TExcelString::FromText(std::string(255, 'a'), 1); }), "");
  EXPECT_EQ(ErrorOf([] { TExcelString::FromText(std::string(65536, 'a'), 2); }), "Invalid String record");
  EXPECT_EQ(ErrorOf([] { TExcelString::FromText(std::string(65535, 'a'), 2); }), "");
}

TEST(Strings, SharedStringTableCountsAndSaves) {
  auto book = Book();
  TWorkSheet& s = book->WorkSheet(0);
  // A thousand cells use one text, so the total counts the uses (1,000) while the unique count
  // stays at 1.
  for (int r = 0; r < 1000; ++r) s.SetCellValue(r, 0, Variant::String("same"));
  s.SetCellValue(0, 1, Variant::String("gone"));
  // If the table kept texts that no cell uses any more, the unique count below would be 2.
  s.SetCellValue(0, 1, Variant::Double(1));  // the only user of "gone" leaves
  SstCounts c = Counts(*book);
  EXPECT_EQ(c.total, 1000u);
  EXPECT_EQ(c.unique, 1u);
  // Loading the saved stream gives the same texts.
  TWorkbook again;
  again.LoadFromBytes(book->SaveToBytes());
  EXPECT_EQ(again.WorkSheet(0).GetCellValue(999, 0).value, Variant::String("same"));
}

TEST(Strings, ExtSstBuckets) {
  struct Case {
    // The bucket count is n / per rounded up: 1000 / 8 = 125. At 2,000 strings the bucket grows to
    // 16, which again gives 125. An empty table still reports a size of 8, with no buckets.
    size_t n, per, buckets;
  } cases[] = {{0, 8, 0}, {1, 8, 1}, {1000, 8, 125}, {2000, 16, 125}};
  for (const auto& c : cases) {
    size_t per, buckets;
    TSST::ExtSstShape(c.n, &per, &buckets);
    EXPECT_EQ(per, c.per) << c.n;
    EXPECT_EQ(buckets, c.buckets) << c.n;
  }
  auto book = Book();
  // The texts must differ from each other; equal ones would share one entry and give a single
  // bucket.
  for (int r = 0; r < 1000; ++r)
    book->WorkSheet(0).SetCellValue(r, 0, Variant::String(std::string("s").append(std::to_string(r))));
  SstCounts c = Counts(*book);
  EXPECT_EQ(c.ext_per_bucket, 8u);
  EXPECT_EQ(c.ext_buckets, 125u);
}

TEST(Strings, LongChainsAndTooLargeStrings) {
  // An SST of 1,000 strings over CONTINUE records, one string split with a
  // change from 8-bit to 16-bit characters in the middle.
  // Records of about 8,000 bytes cut between strings; the last string starts
  // in the last SST piece and ends in a CONTINUE.
  testb::Bytes globals = testb::Bof(0x0005);
  testb::Cat(globals, testb::Window1(0));
  testb::Cat(globals, testb::BoundSheet("Sheet1"));
  testb::Bytes piece;
  // Total and unique count: 999 strings from the loop and the split one after it.
  testb::U32(piece, 1000);
  testb::U32(piece, 1000);
  bool first = true;
  for (int i = 0; i < 999; ++i) {
    testb::Bytes one = testb::Str(std::string("text number ").append(std::to_string(i)));
    // The size is checked before the string is added, so a cut falls between two strings. The
    // first piece goes out as the SST, later ones as CONTINUE.
    if (piece.size() + one.size() > 8000) {
      testb::Cat(globals, testb::Rec(first ? 0x00FC : 0x003C, piece));
      piece.clear();
      first = false;
    }
    testb::Cat(piece, one);
  }
  testb::U16(piece, 4);  // "ab" 8-bit here, "ґx" 16-bit in the next record
  // The length 4 covers the characters of both records, but this flag byte holds only up to the
  // end of this one.
  testb::U8(piece, 0);
  testb::U8(piece, 'a');
  testb::U8(piece, 'b');
  // This can be a CONTINUE only because the loop has already written the SST; with too few strings
  // to pass 8,000 bytes there would be no SST record at all.
  testb::Cat(globals, testb::Rec(0x003C, piece));
  // A CONTINUE that resumes inside a string opens with a fresh flag byte, here 1 for 16-bit
  // characters, and does not repeat the length.
  testb::Bytes tail = {1};
  testb::U16(tail, 0x0491);
  testb::U16(tail, 'x');
  testb::Cat(globals, testb::Rec(0x003C, tail));
  testb::Cat(globals, testb::Eof());
  testb::Bytes cells;
  testb::Bytes idx;
  // Indexes count from 0, so 999 is the split string.
  testb::U32(idx, 999);
  testb::Cat(cells, testb::Row(0, 0, 2));
  testb::Cat(cells, testb::Cell(0x00FD, 0, 0, 15, idx));
  idx.clear();
  // The first piece ends with string 449 at 7,998 bytes, so 500 has to be found in the first
  // CONTINUE.
  testb::U32(idx, 500);
  testb::Cat(cells, testb::Cell(0x00FD, 0, 1, 15, idx));
  testb::Cat(globals, testb::Sheet(cells, true));
  TWorkbook book;
  book.LoadFromBytes(globals);
  EXPECT_EQ(book.WorkSheet(0).GetCellValue(0, 0).value, Variant::String("abґx"));
  EXPECT_EQ(book.WorkSheet(0).GetCellValue(0, 1).value, Variant::String("text number 500"));
  SstCounts c = Counts(book);
  // Only two of the 1,000 loaded strings are used by cells, and the save writes just those.
  EXPECT_EQ(c.unique, 2u);

  // Strings longer than a record go on in CONTINUE records: 9,000 8-bit
  // characters, 20,000 16-bit ones, and a short string after them.
  std::string wide;
  // The pattern is y, ґ, ґ and repeats. As 16-bit text it takes 40,000 bytes, so it spans at least
  // five records.
  for (int i = 0; i < 20000; ++i) wide += (i % 3) ? "\xd2\x91" : "y";  // U+0491 and 'y'
  book.WorkSheet(0).SetCellValue(1, 0, Variant::String(std::string(9000, 'z')));
  book.WorkSheet(0).SetCellValue(2, 0, Variant::String(wide));
  // This text reads back correctly only if the reader finds the exact end of the long string
  // before it.
  book.WorkSheet(0).SetCellValue(3, 0, Variant::String("after"));
  TWorkbook again;
  again.LoadFromBytes(book.SaveToBytes());
  EXPECT_EQ(again.WorkSheet(0).GetCellValue(1, 0).value, Variant::String(std::string(9000, 'z')));
  EXPECT_EQ(again.WorkSheet(0).GetCellValue(2, 0).value, Variant::String(wide));
  EXPECT_EQ(again.WorkSheet(0).GetCellValue(3, 0).value, Variant::String("after"));
  // 8,224 bytes is the largest data size of a BIFF8 record.
  for (const auto& r : ListRecords(book)) EXPECT_LE(r.data.size(), 8224u) << std::hex << r.id;
  TempDir tmp;
  gridcore::WriteFileExclusive(tmp / "long.xls", gridcore::ComposeXls({}, book.SaveToBytes()));
  RunResult xl = Sh(std::string(kPython) + " -c \"import sys, xlrd; s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0); "
                    "print([len(s.cell_value(r, 0)) for r in (1, 2, 3)], s.cell_value(2, 0)[:4] == 'y\\u0491\\u0491y')\" " +
                    tmp / "long.xls");
  EXPECT_EQ(xl.out, "[9000, 20000, 5] True\n");
  // The first string of the table starts in the SST record itself, even when cut.
  TWorkbook one;
  one.LoadFromBytes([] { auto g = testb::Globals({"S"}); testb::Cat(g, testb::Sheet({}, true)); return g; }());
  // The two counts take 8 bytes and the string header 3, so 8,224 - 11 = 8,213 characters fit in
  // the SST and the last 7 go to a CONTINUE. Moving the whole string to the CONTINUE would leave
  // the SST without its first string.
  one.WorkSheet(0).SetCellValue(0, 0, Variant::String(std::string(8220, 'q')));
  gridcore::WriteFileExclusive(tmp / "first.xls", gridcore::ComposeXls({}, one.SaveToBytes()));
  xl = Sh(std::string(kPython) + " -c \"import sys, xlrd; print(len(xlrd.open_workbook(sys.argv[1]).sheet_by_index(0).cell_value(0, 0)))\" " +
          tmp / "first.xls");
  EXPECT_EQ(xl.out, "8220\n");
  // An index beyond the table is a broken file.
  testb::Bytes bad = testb::Globals({"Sheet1"}, {"one"});
  idx.clear();
  // The table holds one string, so 0 is the only valid index. The error comes from loading, before
  // any cell is read.
  testb::U32(idx, 1);
  testb::Cat(bad, testb::Sheet(testb::Cell(0x00FD, 0, 0, 15, idx)));
  EXPECT_EQ(ErrorOf([&] { TWorkbook b; b.LoadFromBytes(bad); }), "Error reading Excel records. File invalid");
}

TEST(Formats, BuiltinFormatTexts) {
  struct Case {
    // Index 0 gives an empty text, and so do indexes without a built-in text, such as 5, 50 and
    // 164. The double quotes around 37, 45 and 48 are part of the expected text.
    int index;
    const char* text;
  } cases[] = {{0, ""},        {1, "0"},           {4, "#,##0.00"},       {5, ""},
               {14, "DD.MM.YY"}, {22, "DD.MM.YYYY hh:mm"}, {37, "\"#,##0 _$;-#,##0 _$\""},
               {45, "\"mm:ss\""}, {46, "[h]:mm:ss"}, {48, "\"##0.0E+0\""}, {49, "@"}, {50, ""}, {164, ""}};
  for (const auto& c : cases) EXPECT_EQ(BuiltinFormat(c.index), c.text) << c.index;
}

// FONT and XF fields of a LibreOffice fixture against xlrd.
TEST(Formats, FontsAndXFsMatchXlrd) {
  ASSERT_TRUE(HaveReaders());
  Xls x = OpenXls(Data("lo_book.xls"));
  TWorkbookGlobals& g = x.book->Globals();
  // The script goes to the shell inside double quotes, so it may use only single quotes itself.
  // The order of the 13 printed fields must match the order in which ours is put together below.
  std::string script =
      "import xlrd; b = xlrd.open_workbook('" + Data("lo_book.xls") +
      "', formatting_info=True)\n"
      "for i, x in enumerate(b.xf_list):\n"
      " f = b.font_list[x.font_index]\n"
      " print(i, x.font_index, x.format_key, b.format_map[x.format_key].format_str, f.height, f.weight, f.italic, "
      "f.struck_out, f.name, x.alignment.hor_align, x.alignment.text_wrapped, x.protection.cell_locked, "
      "x.background.fill_pattern)\n";
  RunResult r = Sh(std::string(kPython) + " -c \"" + script + "\"");
  ASSERT_EQ(r.code, 0) << r.out;
  std::istringstream in(r.out);
  std::string line;
  int n = 0;
  // xlrd prints the XFs in order from 0, so the line number n is also the XF index for GetXF.
  while (std::getline(in, line)) {
    std::ostringstream ours;
    TXFInfo xf = GetXF(g, n);
    TFontInfo f = GetFont(g, xf.font);
    int xlrd_font = xf.font;
    std::string fmt = GetFormatString(g, xf.format);
    // gridcore returns an empty text for format 0 where xlrd says "General". Any other empty text
    // is left alone and shows up as a difference.
    if (fmt.empty()) fmt = xf.format == 0 ? "General" : fmt;
    // Style bit 2 is compared with xlrd's italic and bit 4 with its struck_out.
    ours << n << " " << xlrd_font << " " << xf.format << " " << fmt << " " << f.height << " " << f.weight << " "
         << ((f.style & 2) ? 1 : 0) << " " << ((f.style & 4) ? 1 : 0) << " " << f.name << " " << xf.halign << " "
         << (xf.wrap ? 1 : 0) << " " << (xf.locked ? 1 : 0) << " " << xf.pattern;
    // xlrd has its own texts for some built-in formats; compare those by index only.
    if (xf.format != 0 && xf.format < 50 && GetFormatString(g, xf.format) == BuiltinFormat(xf.format)) {
      // The nested finds reach the third space and keep the XF, font and format indexes: "7 6 14
      // DD.MM.YY ..." becomes "7 6 14". A format whose text in the file differs from the built-in
      // one takes the other branch and is compared in full.
      line = line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
      std::string o = ours.str();
      EXPECT_EQ(o.substr(0, o.find(' ', o.find(' ', o.find(' ') + 1) + 1)), line);
    } else {
      EXPECT_EQ(ours.str(), line);
    }
    ++n;
  }
  EXPECT_EQ(n, XFCount(g));
  // Guards against a fixture with so few XFs that the comparison would prove little.
  EXPECT_GT(n, 20);
}

TEST(Palette, DefaultsRecordAndMessages) {
  // This book has no PALETTE record, so the first colours come from the defaults.
  auto book = Book();
  EXPECT_EQ(book->GetColor(0), 0x000000u);
  EXPECT_EQ(book->GetColor(1), 0xFFFFFFu);
  EXPECT_EQ(book->GetColor(2), 0x0000FFu);  // red in the low byte
  EXPECT_EQ(book->GetColor(55), 0x333333u);
  EXPECT_EQ(ErrorOf([&] { book->GetColor(56); }),
            "The index \"56\" of the property \"Palette index\" is not in the range 0-55");
  // From here on the book answers from a palette of its own. Entries that were not set keep their
  // default, and the range message names the property differently, as the next checks show.
  book->SetColor(3, 0x123456);
  EXPECT_EQ(book->GetColor(3), 0x123456u);
  EXPECT_EQ(book->GetColor(4), 0xFF0000u);
  EXPECT_EQ(ErrorOf([&] { book->GetColor(56); }),
            "The index \"56\" of the property \"Palette Color Index\" is not in the range 0-55");
  // The maximum in this message is the highest index, 55, not the number of colours.
  EXPECT_EQ(ErrorOf([&] { book->SetColor(60, 1); }),
            "Too many entries for this kind of record (60 out of a maximum of 55)");
  // The saved PALETTE has 56 colours and is read back.
  TWorkbook again;
  again.LoadFromBytes(book->SaveToBytes());
  EXPECT_EQ(again.GetColor(3), 0x123456u);

  // A count larger than the record holds reads only what is there.
  testb::Bytes pal;
  // The record claims 100 colours but holds ten, each equal to its own index.
  testb::U16(pal, 100);
  for (int i = 0; i < 10; ++i) testb::U32(pal, i);
  testb::Bytes b = testb::Bof(0x0005);
  testb::Cat(b, testb::Rec(0x0092, pal));
  testb::Cat(b, testb::BoundSheet("S"));
  testb::Cat(b, testb::Eof());
  testb::Cat(b, testb::Sheet({}));
  TWorkbook p;
  p.LoadFromBytes(b);
  EXPECT_EQ(p.GetColor(9), 9u);
  // The valid range follows the ten colours read; the defaults do not fill up the rest.
  EXPECT_EQ(ErrorOf([&] { p.GetColor(10); }),
            "The index \"10\" of the property \"Palette Color Index\" is not in the range 0-9");
}
