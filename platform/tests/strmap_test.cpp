#include <platform/strmap.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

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

// A shared map: one thread writes while others read, through the locking members; a
// copy is a plain map of its own.
TEST(StringMap, SharedMapTakesItsLock) {
  std::recursive_mutex lock;
  CMapStringToString m;
  m.Share(&lock);
  EXPECT_EQ(m.GetLock(), &lock);
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      m.SetAt(std::string("k").append(std::to_string(i % 50)), std::to_string(i));
      m.RemoveKey(std::string("k").append(std::to_string((i + 25) % 50)));
    }
  });
  size_t reads = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string v;
    if (m.Lookup(std::string("k").append(std::to_string(i % 50)), v)) {
      EXPECT_FALSE(v.empty());
    }
    reads += m.GetCount() <= 50;
  }
  writer.join();
  EXPECT_EQ(reads, 20000u);
  {
    // Held by this thread, the members still work: the lock is re-entrant.
    std::lock_guard<std::recursive_mutex> held(lock);
    m.SetAt("held", "1");
    EXPECT_NE(m.Find("held"), nullptr);
  }
  CMapStringToString copy = m;
  EXPECT_EQ(copy.GetLock(), nullptr);
  EXPECT_EQ(copy.GetCount(), m.GetCount());
  CMapStringToString assigned;
  assigned = m;
  EXPECT_EQ(assigned.GetLock(), nullptr);
  EXPECT_EQ(assigned.GetCount(), m.GetCount());
}
