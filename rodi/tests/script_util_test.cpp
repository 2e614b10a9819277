// Tests of the handle table, the script-file helpers and the script heaps' arena.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "script/handle_table.h"
#include "script/heap_arena.h"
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

// A block keeps its bytes through every change of size class, from the smallest to
// the ones malloc serves and back; freed blocks are handed out again; what is still
// allocated goes with the arena (the leak check sees the large blocks).
TEST(HeapArenaTest, ReallocKeepsBytesAcrossClasses) {
  HeapArena arena;
  void* zero = arena.Alloc(0);
  EXPECT_NE(zero, nullptr);
  arena.Free(zero);
  arena.Free(nullptr);
  const size_t sizes[] = {1, 16, 17, 1000, 1024, 1025, 3000, 16384, 16385, 200000, 5000, 24, 7};
  unsigned char* block = nullptr;
  size_t filled = 0;
  for (size_t size : sizes) {
    block = static_cast<unsigned char*>(arena.Realloc(block, size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
    for (size_t i = 0; i < std::min(filled, size); ++i) ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7)) << size;
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(i * 7);
    filled = size;
  }
  EXPECT_EQ(arena.Realloc(block, 0), nullptr);
  void* a = arena.Alloc(100);
  arena.Free(a);
  EXPECT_EQ(arena.Alloc(97), a);
  void* large = arena.Alloc(100000);
  void* grown = arena.Realloc(arena.Alloc(50000), 70000);
  EXPECT_TRUE(large && grown);
  arena.Free(arena.Alloc(60000));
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
