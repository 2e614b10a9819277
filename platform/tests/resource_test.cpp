#include <platform/resource.h>

#include <gtest/gtest.h>

#include <string>

using namespace platform;

TEST(Resource, EmbeddedFilesAreFoundByTypeAndName) {
  const ResourceModule* m = FindResourceModule("testmod");
  ASSERT_NE(m, nullptr);
  const ResourceEntry* e = FindResource(m, "dbscript", "7");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->data), e->size), "create table t(a);\n");
  // Any module when none is named.
  const ResourceEntry* h = FindResource(nullptr, "DBSCRIPT", "hello");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->data), h->size), "hello");
  EXPECT_EQ(FindResource(m, "DBSCRIPT", "8"), nullptr);
  EXPECT_EQ(FindResource(m, "OTHER", "7"), nullptr);
  EXPECT_EQ(FindResourceModule("nope"), nullptr);
}
