// Response heads, HTTP dates and content types.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <vector>

#include "http/mime_types.h"
#include "http/response.h"

namespace {

// Day and hour both have one digit, so the tests built on it also show the zero and space padding
// of the date forms.
constexpr time_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Code 999 stands for codes without a text of their own: they get the status line of 500.
TEST(HttpResponse, StatusTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},          {302, "302 Redirection"},       {304, "304 Not Modified"},
      {400, "400 Bad Request"}, {403, "403 Forbidden"},         {404, "404 Not Found"},
      {501, "501 Not Implemented"}, {503, "503 Service Unavailable"}, {999, "500 Internal Server Error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(http::StatusText(c.code), c.text) << c.code;
}

TEST(HttpResponse, HeadOrderAndUnsafeValues) {
  // Copied as it stands, the line break in the cookie would start a second header. The expected
  // head has the two characters removed and the rest joined up: "sid=1X-Evil: 1".
  http::CResponseHead head(302, "sid=1\r\nX-Evil: 1", kNov1994);
  head.Add("Location", "http://h/\r\n\r\n<html>");
  // The length is above 4294967296, so cutting it to 32 bits would show as 705032704.
  head.Add("Content-length", int64_t{5000000000});
  head.AddNoCache();
  // Comparing the whole string pins the order too: the cookie given to the constructor goes
  // between Server and Date, ahead of whatever Add appends.
  EXPECT_EQ(head.Finish(),
            "HTTP/1.0 302 Redirection\r\n"
            "Server: Dudu r2.0\r\n"
            "Set-Cookie: sid=1X-Evil: 1\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Location: http://h/<html>\r\n"
            "Content-length: 5000000000\r\n"
            "Cache-control: no-cache\r\n"
            "Pragma: no-cache\r\n"
            "Cache-control: no-store\r\n"
            "Expires: Tue, 01 Jan 1980 01:01:00 GMT\r\n"
            "\r\n");
  http::CResponseHead noCookie(404, "", 0);
  // The two arguments add up: time 0 plus 3600 seconds gives 01:00:00 on the first day of 1970.
  noCookie.AddExpires(0, 3600);
  EXPECT_EQ(noCookie.Finish(),
            "HTTP/1.0 404 Not Found\r\nServer: Dudu r2.0\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Expires: Thu, 01 Jan 1970 01:00:00 GMT\r\n\r\n");
}

TEST(HttpDates, FormatAndParseInUtc) {
  EXPECT_EQ(http::FormatHttpDate(kNov1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Whatever the time, what strftime writes in the C locale: before 1970, at the turn
  // of years and past 9999.
  std::mt19937_64 random(20261212);
  // The fixed times sit on edges: 946684799 and 946684800 are the two sides of the year 2000, and
  // 253402300799 is the last second of 9999.
  std::vector<time_t> times = {0, -1, 59, 86399, 946684799, 946684800, 253402300799, 253402300800, -62135596800};
  for (int i = 0; i < 5000; ++i)
    times.push_back(static_cast<time_t>(random() % 400000000000ULL) - 100000000000LL);
  for (time_t time : times) {
    struct tm t {};
    ASSERT_NE(gmtime_r(&time, &t), nullptr);
    char expected[64];
    strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &t);
    if (t.tm_year + 1900 < 1000) continue;  // strftime writes no leading zeros in the year
    EXPECT_EQ(http::FormatHttpDate(time), expected) << time;
  }
  struct Case {
    const char* text;
    time_t expected;
  } good[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"sun, 06 nOV 1994 08:49:37 GMT; length=120", kNov1994},
      {"Thursday, 01-Jan-49 00:00:00 GMT", 2493072000},  // below 51: 20xx
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
  };
  // The three HTTP date forms give the same time, letter case does not matter and text after GMT
  // is ignored. 1 January 2049 is a Friday, so accepting "Thursday" shows that the weekday is not
  // checked against the date.
  for (const Case& c : good) {
    time_t t = 0;
    EXPECT_TRUE(http::ParseHttpDate(c.text, t)) << c.text;
    EXPECT_EQ(t, c.expected) << c.text;
  }
  const char* bad[] = {
      "",
      "Sun",
      "Sun,",
      "Sun, 06 Nov 1994 08:49",            // fields past the end
      "Sun, 06 Xyz 1994 08:49:37 GMT",     // unknown month
      "Sun, 06 Nov 0000 08:49:37 GMT",     // year 0
      "Sun, 32 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:49:37 GMT",
      "Sun, 06 Nov 1994 08:60:37 GMT",
      "Sun, xx Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-9",
      "Sunday 06-Nov-94 08:49:37 GMT",     // no ", " and no form
      "Sun Nov  6 08:49:37",
  };
  for (const char* text : bad) {
    // The 42 is a marker: a refused date must leave the caller's variable as it was, not half
    // filled or zeroed.
    time_t t = 42;
    EXPECT_FALSE(http::ParseHttpDate(text, t)) << text;
    EXPECT_EQ(t, 42) << text;
  }
}

TEST(HttpMimeTypes, ExtensionsAndTypes) {
  struct Case {
    const char* path;
    const char* extension;
  } extensions[] = {
      {"/a/b.HTML", ".html"}, {"/a.b/c", ""}, {"/x.tar.gz", ".gz"}, {"noext", ""}, {"/dir/.profile", ".profile"},
  };
  // Only a dot in the last path segment counts, which is why "/a.b/c" has no extension, and the
  // last dot wins, so "/x.tar.gz" gives ".gz". The result is in lower case and keeps its dot.
  for (const Case& c : extensions) EXPECT_EQ(http::FileExtension(c.path), c.extension) << c.path;

  http::CMimeTypes table;
  // The extension xyz is listed under two types to show that the first line wins. The last line
  // has a type without extensions, which must not upset the parser.
  table.Parse("# comment\ntext/html html htm\n\nimage/png png # trailing\napplication/x-first xyz\n"
              "application/x-second xyz\nnoextensions/only\n");
  // The test stops here on a null result, because the lines below dereference what Find returns.
  // Lookups ignore case and work with or without the leading dot.
  ASSERT_NE(table.Find(".HTM"), nullptr);
  EXPECT_EQ(*table.Find("htm"), "text/html");
  EXPECT_EQ(*table.Find(".png"), "image/png");
  EXPECT_EQ(*table.Find(".xyz"), "application/x-first");
  EXPECT_EQ(table.Find("#"), nullptr);
  EXPECT_EQ(table.Find("trailing"), nullptr);

  EXPECT_EQ(http::ContentTypeFor(".html"), "text/html");
  EXPECT_EQ(http::ContentTypeFor(".gif"), "image/gif");
  EXPECT_EQ(http::ContentTypeFor(".asp"), "text/html");
  EXPECT_EQ(http::ContentTypeFor(".xmls"), http::ContentTypeFor(".xml"));
  // An unknown or empty extension still yields a type, so a caller can write a Content-type header
  // without a check of its own.
  EXPECT_EQ(http::ContentTypeFor(".no-such-extension"), "application/x-unk-compressed");
  EXPECT_EQ(http::ContentTypeFor(""), "application/x-unk-compressed");
}

}  // namespace
