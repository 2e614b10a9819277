// The call row: cleared state, field bounds and the object slot.
#include <smdr/fields.h>
#include <smdr/row.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(CallRowTest, NewAndClearedRowsHoldNullAndTheCreationTime) {
  CallRow* row = CreateRow();
  ASSERT_NE(row, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < smdr::kRowFields; ++i) {
      if (i != smdr::fld::CreationTime) {
        EXPECT_STREQ(GetField(row, i), "null") << i;
      }
    }
    long long created = std::stoll(GetField(row, smdr::fld::CreationTime));
    EXPECT_NEAR(static_cast<double>(created), static_cast<double>(std::time(nullptr)), 5);
    EXPECT_EQ(GetObject(row, 0), nullptr);
    // Dirty it, then clear it for the second pass.
    SetField(row, 26, "0044");
    SetField(row, smdr::fld::CreationTime, "1");
    SetObject(row, 0, row);
    ClearRow(row);
  }
  DeleteRow(row);
  DeleteRow(nullptr);
}

TEST(CallRowTest, IndexesOutsideTheRowAreIgnored) {
  CallRow* row = CreateRow();
  struct Case {
    int index;
    const char* get;
  } cases[] = {{-1, ""}, {76, ""}, {1000, ""}, {0, "x"}, {75, "x"}};
  for (const auto& c : cases) {
    SetField(row, c.index, "x");
    EXPECT_STREQ(GetField(row, c.index), c.get) << c.index;
  }
  SetField(row, 3, nullptr);
  EXPECT_STREQ(GetField(row, 3), "");
  EXPECT_STREQ(GetField(nullptr, 3), "");

  int object = 0;
  SetObject(row, 5, &object);
  SetObject(row, -1, &object);
  EXPECT_EQ(GetObject(row, 0), nullptr);
  SetObject(row, 0, &object);
  EXPECT_EQ(GetObject(row, 0), &object);
  EXPECT_EQ(GetObject(row, 5), nullptr);
  EXPECT_EQ(GetObject(row, 76), nullptr);
  DeleteRow(row);
}

}  // namespace
