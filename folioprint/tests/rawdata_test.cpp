// The raw-data listing, read back by pdftotext and pdfops.py.
#include <gtest/gtest.h>

#include <regex>

#include "report_env.h"

using namespace folioprint_test;

namespace {

// The ID column of the listing's rows, in order (header and band lines excluded).
std::vector<int> listedIds(const std::string& pdfPath) {
  std::vector<int> ids;
  // Column x = 50 also holds headings and the band label; only an all-digit text in Times-Roman 10
  // counts as an ID.
  for (const std::string& l : opsStarting(pdfops(pdfPath), "text 50 ")) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex("Times-Roman 10 \"(\\d+)\"$"))) ids.push_back(std::stoi(m[1]));
  }
  return ids;
}

// Both ends are included, and from greater than to gives an empty list.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(RawData, BandsChooseTheRows) {
  ReportEnv env;
  for (int i = 1; i <= 12; ++i) env.addRawCall(i, "line " + std::to_string(i), std::to_string(100 + i));
  // Row choice and band text are expected separately. A missing "to" or a non-numeric "last" lists
  // all twelve rows while the band line still shows the text as given, whereas the reversed range
  // 9 to 4 lists none.
  struct Case {
    std::map<std::string, std::string> params;
    std::vector<int> ids;
    const char* bandLine;  // null: none
  } cases[] = {
      {{}, range(1, 12), nullptr},
      {{{"rb", "1"}, {"first", "5"}}, range(1, 5), "first 5 rows"},
      {{{"rb", "2"}, {"from", "3"}, {"to", "7"}}, range(3, 7), "from row 3 to row 7"},
      {{{"rb", "2"}, {"from", "3"}}, range(1, 12), "from row 3 to row "},
      {{{"rb", "2"}, {"from", "9"}, {"to", "4"}}, {}, "from row 9 to row 4"},
      {{{"rb", "3"}, {"last", "5"}}, range(8, 12), "last 5 rows"},
      {{{"rb", "3"}, {"last", "5 union select 1,2,3"}}, range(1, 12), "last 5 union select 1,2,3 rows"},
      {{{"rb", "1"}, {"first", "2; drop table raw_calls"}}, range(1, 12), nullptr},
      {{{"rb", "x"}}, range(1, 12), "Any"},
  };
  for (const Case& c : cases) {
    // Names only the rb value in a failure, and several cases share one; the count test keeps at()
    // from throwing when rb is absent.
    SCOPED_TRACE(c.params.count("rb") ? c.params.at("rb") : "no band");
    RunResult r = env.RunReport("RawData", c.params);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(listedIds(r.path), c.ids);
    const auto ops = pdfops(r.path);
    const auto dataLabel = opsStarting(ops, "text 50 747 Times-Bold 10 \"Data : \"");
    // The expected text ends with its closing quote, so the prefix match is exact: "from row 3 to
    // row " would not match a line ending in 7. A null bandLine requires the label to be absent
    // only when rb is missing too; with rb set, the label is left unchecked.
    if (c.bandLine) {
      EXPECT_EQ(dataLabel.size(), 1u);
      EXPECT_EQ(opsStarting(ops, std::string("text 80 747 Times-Roman 10 \"") + c.bandLine + "\"").size(), 1u);
    } else if (c.params.count("rb") == 0) {
      EXPECT_TRUE(dataLabel.empty());
    }
  }
  // All twelve rows must still be there after the case whose "first" value carries a drop table
  // statement.
  EXPECT_EQ(env.db.count("raw_calls"), 12);
}

TEST(RawData, HeaderNullsBytesAndPages) {
  ReportEnv env;
  env.addRawCall(1, "plain", "NULL");
  // The spaces after the escapes matter, since a hex escape takes in every hex digit that follows,
  // including the "e" of "end".
  env.addRawCall(2, "caf\xC3\xA9 \xFF\xFE end");  // valid UTF-8, then two stray bytes
  for (int i = 3; i <= 90; ++i) env.addRawCall(i, "row " + std::to_string(i), "7");
  RunResult r = env.RunReport("RawData");
  ASSERT_EQ(r.result, 0);
  const std::string text = pdftotext(r.path);
  EXPECT_TRUE(std::regex_search(text, std::regex("ID +Data +CallID"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("1 +plain +NULL")));
  // The two-byte é survives, and each stray byte becomes one question mark.
  EXPECT_NE(text.find("caf\xC3\xA9 ?? end"), std::string::npos);
  EXPECT_NE(text.find("Raw SMDR data report"), std::string::npos);
  const std::string info = pdfinfo(r.path);
  // The newline in the pattern keeps a count such as 30 from passing as 3.
  EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +3\n"))) << info;
  const auto ops = pdfops(r.path);
  // Every page: its frame rule and its number.
  EXPECT_EQ(opsStarting(ops, "line 59 40 536 40 op=S fill=0,0,0 stroke=0,0,0 lw=0.3").size(), 3u);
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(opsStarting(ops, "text 288 30 Times-Roman 10 \"" + std::to_string(p) + "\"").size(), 1u);
  EXPECT_TRUE(qpdfCheck(r.path));
}
