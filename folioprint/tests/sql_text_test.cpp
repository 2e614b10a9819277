// Parameter values made into SQL text, and urlDecode.
#include <gtest/gtest.h>

#include "fixed/sql_text.h"
#include "fixed/url_decode.h"

using namespace folioprint;

TEST(SqlText, IdListsKeepWellFormedTokensAndQuoteTheRest) {
  // Each comma-separated token is judged by itself: in "'a','b" the first is a complete literal
  // and stays, the second lacks its closing quote and becomes '''b'. An empty list turns into an
  // empty literal.
  const std::pair<const char*, const char*> cases[] = {
      {"1,2,3", "1,2,3"},
      {"-1", "-1"},
      {"1, 2 ,+3", "1, 2 ,+3"},
      {"'101','10''2'", "'101','10''2'"},
      {"1) or (1=1", "'1) or (1=1'"},
      {"x' or '1'='1", "'x'' or ''1''=''1'"},
      {"1; drop table canary", "'1; drop table canary'"},
      {"1 union select ID from logins", "'1 union select ID from logins'"},
      {"'a','b", "'a','''b'"},
      {"", "''"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sqlIdList(in), out) << in;
  EXPECT_EQ(sqlQuote("it's"), "'it''s'");
}

TEST(SqlText, CountsAreDecimalIntegers) {
  EXPECT_EQ(sqlCount("5"), 5);
  EXPECT_EQ(sqlCount(" -3 "), -3);
  // The whole text must be a decimal number that fits: 99999999999 is beyond a 32-bit int, and
  // "5x" is refused rather than read as 5.
  for (const char* bad : {"", "5x", "1e3", "5 union select 1", "99999999999", "0x10"})
    EXPECT_FALSE(sqlCount(bad).has_value()) << bad;
}

TEST(UrlDecode, DecodesOnlyWellFormedEscapes) {
  // Decoding is a single pass, so "%252C" ends as "%2C" and not as a comma. "%00" stays as text.
  const std::pair<const char*, const char*> cases[] = {
      {"a+b", "a b"},       {"1%2C2", "1,2"},      {"1%2c2", "1,2"}, {"%ZZ", "%ZZ"},
      {"%00x", "%00x"},     {"%4G", "%4G"},        {"ab%4", "ab%4"}, {"ab%", "ab%"},
      {"%E2%82%AC", "\xE2\x82\xAC"}, {"%252C", "%2C"},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    urlDecode(text);
    EXPECT_EQ(text, out) << in;
  }
}
