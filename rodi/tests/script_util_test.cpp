// Tests of the handle table and of the script-file helpers.
#include <gtest/gtest.h>

#include "script/handle_table.h"
#include "script/script_file.h"

using namespace scr;

namespace {

TEST(HandleTableTest, IdsAreCheckedAndNotReused) {
  CHandleTable<int> table;
  int a = 1, b = 2;
  EXPECT_EQ(table.Add(nullptr), 0);
  int32_t ia = table.Add(&a);
  int32_t ib = table.Add(&b);
  EXPECT_GT(ia, 0);
  EXPECT_NE(ia, ib);
  EXPECT_EQ(table.Get(ia), &a);
  EXPECT_EQ(table.Get(ib), &b);
  for (int32_t bogus : {0, -1, ib + 1000}) EXPECT_EQ(table.Get(bogus), nullptr);
  EXPECT_EQ(table.Remove(ia), &a);
  EXPECT_EQ(table.Get(ia), nullptr);  // a stale id finds nothing
  EXPECT_EQ(table.Remove(ia), nullptr);
  EXPECT_NE(table.Add(&a), ia);
  EXPECT_EQ(table.Size(), 2u);
}

TEST(ScriptFileTest, CutTextKeepsUtf8Whole) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},    // é would be split
      {"a\xE2\x82\xAC", 3, "a"},  // € would be split
      {"a\xE2\x82\xAC"
       "b",
       4, "a\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.text, c.max), c.want) << c.text;
}

}  // namespace
