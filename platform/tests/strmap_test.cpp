#include <platform/strmap.h>

#include <gtest/gtest.h>

#include <map>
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

// A map read in part from a source: each key is asked once, what was set or removed
// here is never asked, and only what was read or set is held.
TEST(StringMap, SourceIsAskedOnceForKeysTheMapLacks) {
  std::map<std::string, int> asked;
  CMapStringToString m;
  m.SetSource([&](const std::string& key, std::string& value) {
    ++asked[key];
    if (key == "missing" || key == "removed") return key == "removed";
    value = "v:" + key;
    return true;
  });
  std::string v;
  EXPECT_TRUE(m.Lookup("a", v));
  EXPECT_EQ(v, "v:a");
  ASSERT_NE(m.Find("a"), nullptr);
  EXPECT_EQ(m["b"], "v:b");
  EXPECT_FALSE(m.Lookup("missing", v));
  EXPECT_EQ(m.Find("missing"), nullptr);
  m.SetAt("set", "mine");
  EXPECT_EQ(*m.Find("set"), "mine");
  EXPECT_FALSE(m.RemoveKey("removed"));
  EXPECT_EQ(m.Find("removed"), nullptr);
  EXPECT_EQ(asked, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"missing", 1}}));

  std::map<std::string, std::string> held(m.begin(), m.end());
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"a", "v:a"}, {"b", "v:b"}, {"set", "mine"}}));
  // A copy reads on from the same source; an emptied map or one without it asks nothing.
  CMapStringToString copy = m;
  EXPECT_EQ(*copy.Find("c"), "v:c");
  EXPECT_EQ(asked["c"], 1);
  m.SetSource(nullptr);
  EXPECT_EQ(m.Find("d"), nullptr);
  copy.RemoveAll();
  EXPECT_EQ(copy.Find("e"), nullptr);
  EXPECT_EQ(asked.count("d") + asked.count("e"), 0u);
}
