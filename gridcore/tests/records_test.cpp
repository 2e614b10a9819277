// Records: continuation chains, RK encoding, the record factory's checks and
// the byte helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "biff_builder.h"
#include "gc_util.h"
#include "records/records.h"

using namespace gridcore;
using namespace gctest;

namespace {

// Loads the first record in the bytes, together with whatever following records LoadRecord takes
// in. With keep, the bytes go into the caller's stream, so the test can check afterwards where
// reading stopped; without it the stream is gone on return.
std::unique_ptr<TBaseRecord> Load(const testb::Bytes& bytes, TMemStream* keep = nullptr) {
  TMemStream local(bytes);
  TMemStream& in = keep ? *keep : local;
  if (keep) *keep = TMemStream(bytes);
  uint16_t id, size;
  EXPECT_TRUE(ReadHeader(in, &id, &size));
  return LoadRecord(in, id, size);
}

// Compares the announced TotalSize with the bytes really written, so each round trip through this
// helper checks the size as well as the content.
std::vector<uint8_t> Save(const TBaseRecord& r) {
  TMemStream out;
  r.SaveTo(out);
  EXPECT_EQ(out.Size(), r.TotalSize());
  return out.Bytes();
}

}  // namespace

TEST(Records, ContinuationChainsLoadCloneAndSaveInOrder) {
  testb::Bytes b = testb::Rec(0x00E5, {1, 0});
  testb::Cat(b, testb::Rec(0x003C, {2, 2}));
  testb::Cat(b, testb::Rec(0x003C, {3, 3, 3}));
  testb::Cat(b, testb::Eof());
  TMemStream in;
  auto r = Load(b, &in);
  ASSERT_NE(r->Continuation(), nullptr);
  ASSERT_NE(r->Continuation()->Continuation(), nullptr);
  EXPECT_EQ(r->Continuation()->Continuation()->Continuation(), nullptr);
  // Data bytes only, 2 + 2 + 3. The saved chain has 19 bytes, because each of its three records
  // adds a header of 4.
  EXPECT_EQ(r->DataSizeWithCont(), 7u);
  // The last 4 bytes are the EOF record, a bare header. It ends the chain but is not part of it,
  // so it must be neither saved nor consumed.
  std::vector<uint8_t> want(b.begin(), b.end() - 4);
  EXPECT_EQ(Save(*r), want);
  EXPECT_EQ(Save(*r->Clone()), want);
  EXPECT_EQ(in.Position(), want.size()) << "the stream stands at the EOF";
}

// One stack frame per record would overflow the stack at this depth. That holds for loading,
// TotalSize, Clone and SaveTo, and also for the destructors of r and c when the test ends.
TEST(Records, AMillionContinueRecordsDoNotRecurse) {
  testb::Bytes b = testb::Rec(0x00E5, {0, 0});
  const size_t n = 1000000;
  b.reserve(b.size() + n * 4);
  for (size_t i = 0; i < n; ++i) testb::Cat(b, testb::Rec(0x003C, {}));
  auto r = Load(b);
  EXPECT_EQ(r->TotalSize(), b.size());
  auto c = r->Clone();
  EXPECT_EQ(Save(*c).size(), b.size());
}

// An RK value is either the top 30 bits of a double or a 30-bit integer, and its two low bits say
// which, and whether to divide by 100. 0.5 has an empty lower half, so its upper half serves as it
// is. 12345.67 becomes 1234567, shifted left by two with both flags set: 1234567 * 4 + 3 =
// 4938271. 42 would fit both ways and is expected in the double form.
TEST(Records, RKEncodingTakesOnlyExactForms) {
  struct Case {
    double x;
    bool rk;
    uint32_t value;
  } cases[] = {
      {0.5, true, 0x3FE00000},
      {2.5, true, 0x40040000},
      {-7.0, true, 0xC01C0000},
      {12345.67, true, 4938271},
      {1e10, false, 0},
      {3.14159, false, 0},
      // x 100 gives exactly 4222838, whose hundredth is not x.
      {42228.380000000005, false, 0},
      {42, true, 0x40450000},
      {-0.0, true, 0x80000000},
      {NAN, false, 0},
      {INFINITY, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t rk = 0;
    EXPECT_EQ(EncodeRK(c.x, &rk), c.rk) << c.x;
    if (c.rk) {
      // For -0.0 this is the comparison that counts: the decoded value would also equal 0.0, while
      // 0x80000000 shows that the sign was kept.
      EXPECT_EQ(rk, c.value) << c.x;
      EXPECT_EQ(DecodeRK(rk), c.x);
    }
  }
}

// Two kinds of damage appear here. Some records are shorter than their fixed part, such as a
// FORMULA of 21 bytes where 22 are needed. Others have a full fixed part but hold a length that
// points past the end, such as the FORMULA with 5 token bytes announced and none present. Both
// must end in the same message, before anything is read beyond the data.
TEST(Records, TruncatedRecordsOfEveryParsedClass) {
  struct Case {
    uint16_t id;
    testb::Bytes data;
  } cases[] = {
      {0x0006, testb::Bytes(21, 0)},                                   // FORMULA fixed part
      {0x0006, [] { testb::Bytes d(22, 0); d[20] = 5; return d; }()},  // token length past the data
      {0x0809, {0, 6}},                                                // BOF
      {0x003D, testb::Bytes(17, 0)},                                   // WINDOW1
      {0x023E, testb::Bytes(9, 0)},                                    // WINDOW2
      {0x0031, testb::Bytes(15, 0)},                                   // FONT
      {0x00E0, testb::Bytes(19, 0)},                                   // XF
      {0x041E, testb::Bytes(4, 0)},                                    // FORMAT
      {0x0208, testb::Bytes(15, 0)},                                   // ROW
      {0x0201, testb::Bytes(5, 0)},                                    // BLANK
      {0x0203, testb::Bytes(13, 0)},                                   // NUMBER
      {0x027E, testb::Bytes(9, 0)},                                    // RK
      {0x0205, testb::Bytes(7, 0)},                                    // BOOLERR
      {0x00FD, testb::Bytes(9, 0)},                                    // LABELSST
      {0x0085, {0, 0, 0, 0, 0, 0, 9, 0, 'a'}},                         // BOUNDSHEET name past the data
      {0x0018, [] { testb::Bytes d(15, 0); d[3] = 4; return d; }()},  // NAME text past the data
      {0x01B1, {1, 0, 9, 0, 0, 0}},                                    // CF formula past the data
      {0x1051, {0, 0, 0, 0, 0, 0, 3, 0}},                              // chart formula past the data
      {0x04BC, testb::Bytes(9, 0)},                                    // SHRFMLA
      {0x0236, testb::Bytes(15, 0)},                                   // TABLE
      {0x007D, testb::Bytes(9, 0)},                                    // COLINFO
      {0x0092, {1}},                                                   // PALETTE
      {0x00FC, testb::Bytes(7, 0)},                                    // SST
      {0x01B0, testb::Bytes(13, 0)},                                   // CONDFMT
      {0x0221, {0, 0, 0}},                                             // ARRAY
  };
  for (const auto& c : cases) {
    char want[64];
    // The id is printed without leading zeros, so 0x0006 appears as "0x6" in the message.
    std::snprintf(want, sizeof want, "Record with ID 0x%x is invalid", c.id);
    EXPECT_EQ(ErrorOf([&] { Load(testb::Rec(c.id, c.data)); }), want);
  }
}

// The third case announces 14 data bytes and holds 6. In the last two, the NUMBER itself is whole
// and the record behind it causes the refusal: a TABLE or a STRING may not follow a NUMBER. Load
// asks for one record only, so the check on the follower has to happen inside LoadRecord.
TEST(Records, ReaderRefusals) {
  struct Case {
    testb::Bytes bytes;
    const char* message;
  } cases[] = {
      {testb::Rec(0x002F, {0, 0}), "File is password protected"},
      {testb::Bof(0x0005, 0x0500), "Template file is saved with an invalid Excel version"},
      {[] { auto b = testb::Rec(0x0203, testb::Bytes(14, 0)); b.resize(10); return b; }(),
       "Error reading Excel records. File invalid"},
      {[] { auto b = testb::Rec(0x0203, testb::Bytes(14, 0)); testb::Cat(b, testb::Rec(0x0236, testb::Bytes(16, 0))); return b; }(),
       "Error reading Excel records. File invalid"},
      {[] { auto b = testb::Rec(0x0203, testb::Bytes(14, 0)); testb::Cat(b, testb::Rec(0x0207, {0, 0, 0})); return b; }(),
       "Error reading Excel records. File invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { Load(c.bytes); }), c.message);
  // A TABLE after a FORMULA belongs to it and is saved right after it.
  testb::Bytes f = testb::Rec(0x0006, testb::Bytes(22, 0));
  testb::Cat(f, testb::Rec(0x0236, testb::Bytes(16, 0)));
  auto r = Load(f);
  // 26 bytes of FORMULA and 20 of TABLE, headers included. A total of 26 would mean that the TABLE
  // had been left behind in the stream.
  EXPECT_EQ(r->TotalSize(), f.size());
}

TEST(Records, NumbersFromAFileStayNumberRecords) {
  testb::Bytes d;
  testb::U16(d, 0);
  testb::U16(d, 0);
  testb::U16(d, 15);
  testb::F64(d, 0.5);  // has an RK form, stays NUMBER
  testb::Bytes b = testb::Rec(0x0203, d);
  auto r = Load(b);
  // Comparing whole records catches a change of id as well as of value: an RK record holding 0.5
  // would have other bytes.
  EXPECT_EQ(Save(*r), b);
  EXPECT_EQ(static_cast<TCellRecord&>(*r).GetValue(), Variant::Double(0.5));
}

TEST(Records, SpanReaderAndBoundedAdds) {
  testb::Bytes b = testb::Rec(0x00E5, {1, 2});
  testb::Cat(b, testb::Rec(0x003C, {3}));
  auto r = Load(b);
  // The reader crosses from a record into its CONTINUE without the caller noticing. The first two
  // bytes give 0x0201, low byte first, the third comes from the continuation, and a fourth read
  // finds nothing left and throws.
  TSpanReader in(*r);
  EXPECT_EQ(in.U16(), 0x0201);
  EXPECT_EQ(in.U8(), 3);
  EXPECT_EQ(ErrorOf([&] { in.U8(); }), "Error reading record");

  // BoundedAdd refuses a sum outside 0 to the maximum and reports the sum itself: 65530 + 10 gives
  // 65540, 3 - 4 gives -1. ClampedAdd takes the same kind of sum and pins it to the nearer limit
  // without an error.
  EXPECT_EQ(BoundedAdd(10, 5, 65535), 15);
  EXPECT_EQ(ErrorOf([] { BoundedAdd(65530, 10, 65535); }),
            "Too many entries for this kind of record (65540 out of a maximum of 65535)");
  EXPECT_EQ(ErrorOf([] { BoundedAdd(3, -4, 65535); }),
            "Too many entries for this kind of record (-1 out of a maximum of 65535)");
  EXPECT_EQ(ClampedAdd(65530, 10, 0, 65535), 65535);
  EXPECT_EQ(ClampedAdd(5, -10, 2, 65535), 2);

  TBreakList breaks;
  breaks.Add(100, 8000);
  breaks.Add(8100, 500);
  // Cursor 1 is the second and last entry, so NextSize has no entry to look at and throws.
  breaks.SetCursor(1);
  EXPECT_EQ(breaks.Position(), 8100u);
  EXPECT_EQ(breaks.StreamPosition(), 8100u + 8000u + 4u);
  EXPECT_EQ(ErrorOf([&] { breaks.NextSize(); }), "Quillon: Logical Error");
}

TEST(Messages, TableFormatsWithArgumentsOnly) {
  // A message added or removed must be matched here.
  EXPECT_EQ(kMessageCount, 55);
  EXPECT_STREQ(MessageText(Msg::InsertAndCopyArgs), "Ivalid arguments to call InsertAndCopyRows");
  EXPECT_STREQ(MessageText(Msg::UnsupportedDrawing), "The file has an usupported drawing record");
  EXPECT_STREQ(MessageText(Msg::LogicalError), "Quillon: Logical Error");
  EXPECT_STREQ(MessageText(Msg::ErrNA), "#N/A");
  EXPECT_EQ(FormatMessage(Msg::InvalidRow, {70000LL}), "Invalid Row (70000)");
  EXPECT_EQ(FormatMessage(Msg::SheetNumberInvalid, {5LL, 0LL, 2LL}), "Sheet number \"5\" invalid. Must be between 0 and 2");
  EXPECT_EQ(FormatMessage(Msg::NameToken, {std::string("Total"), 0x18LL}), "Error in Worksheet name: \"Total\". Token Id: 0x18");
  // The token id is padded to two places with a blank, not a zero, so 0xA prints as "0x a" while
  // 0x18 fills the width.
  EXPECT_EQ(FormatMessage(Msg::CondFmtToken, {0xALL}), "Bad Conditional format. Token Id: 0x a");
  // Text from a file is never a format.
  EXPECT_EQ(FormatMessage(Msg::SheetNameExists, {std::string("%s%n%d")}), "Sheet name already exist: %s%n%d");
  ETokenException t(0x18);
  EXPECT_EQ(t.TokenId(), 0x18);
  EXPECT_STREQ(t.what(), "Error reading formula, Token Id: 0x18 is not supported");
}
