#include <platform/strmap.h>

#include <gtest/gtest.h>

TEST(StringMap, LookupSetRemoveAndIterate) {
  CMapStringToString m;
  std::string v;
  EXPECT_FALSE(m.Lookup("a", v));
  m.SetAt("a", "1");
  m["b"] = "2";
  m.SetAt("A", "3");  // keys are case-sensitive
  EXPECT_TRUE(m.Lookup("a", v));
  EXPECT_EQ(v, "1");
  EXPECT_EQ(m.GetCount(), 3u);
  EXPECT_TRUE(m.RemoveKey("A"));
  EXPECT_FALSE(m.RemoveKey("A"));

  std::map<std::string, std::string> seen;
  for (POSITION pos = m.GetStartPosition(); pos;) {
    std::string k, val;
    m.GetNextAssoc(pos, k, val);
    seen[k] = val;
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));

  CMapStringToPtr p;
  int x = 0;
  p.SetAt("x", &x);
  void* out = nullptr;
  EXPECT_TRUE(p.Lookup("x", out));
  EXPECT_EQ(out, &x);
  p.RemoveAll();
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.GetStartPosition(), nullptr);
}
