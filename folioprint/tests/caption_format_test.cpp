// The checks of the captions that serve as printf formats, and the number reading of
// the reports.
#include "fixed/caption_format.h"

#include <gtest/gtest.h>

#include <clocale>

#include "fixed/report_numbers.h"
#include "fixed/traffic_reports.h"

using namespace folioprint;

TEST(CaptionFormat, TitleAndSummaryFormats) {
  // The two checks are independent, and no case passes both. In these cases a title holds exactly
  // one plain %s, with %% as the only other percent form. A summary takes one %s and then three
  // int conversions: flags, small widths and %i pass, while %ld, a precision, a width of 999 and
  // %n do not.
  struct Case {
    const char* format;
    bool title, summary;
  } cases[] = {
      {"Top %s Users Report", true, false},
      {"100%% top %s", true, false},
      {"%s", true, false},
      {"Top %d", false, false},
      {"%s %s", false, false},
      {"%%s only", false, false},
      {"%5s", false, false},
      {"trailing %", false, false},
      {"Report summary:    Cost total=%s      Total duration=%02d:%02d:%02d", false, true},
      {"%s%% %5d:%-2d:%+i", false, true},
      {"%s %d %d", false, false},
      {"%s %d %d %d %s", false, false},
      {"%d %s %d %d", false, false},
      {"%s %ld %d %d", false, false},
      {"%s %.2d %d %d", false, false},
      {"%s %999d %d %d", false, false},
      {"%s %n %d %d", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(isTitleFormat(c.format), c.title);
    EXPECT_EQ(isSummaryFormat(c.format), c.summary);
  }
  // A refused first format gives way to the second argument, so "Top %d" is never printed with a
  // string. The next line shows an accepted one being used and the fallback ignored.
  EXPECT_EQ(formatTitle("Top %d", "Top %s Users Report", "7"), "Top 7 Users Report");
  EXPECT_EQ(formatTitle("Les %s premiers", "x %s", "7"), "Les 7 premiers");
  // %02d sets a minimum width only, so 100 hours keep their three digits while 2 and 3 are padded.
  EXPECT_EQ(formatSummary("%s %s", "T=%s %02d:%02d:%02d", "1.00$", 100, 2, 3), "T=1.00$ 100:02:03");
}

TEST(ReportNumbers, CLocaleWhateverTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the string behind the returned pointer, so the name is
  // copied before the locale changes.
  const std::string saved = previous ? previous : "C";
  // A decimal comma locale, when the machine has one, must not change the reading.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(readDecimal("12.50"), 12.5);
  EXPECT_EQ(readDecimal(" 3"), 3);
  EXPECT_EQ(readDecimal("--"), 0);
  EXPECT_EQ(readDecimal(" "), 0);
  EXPECT_EQ(readDecimal(nullptr), 0);
  EXPECT_EQ(readDecimal("inf"), 0);
  EXPECT_EQ(readInteger("65.0"), 65);
  EXPECT_EQ(readInteger("-7"), -7);
  // A number too large for 64 bits stops at the largest value and does not wrap.
  EXPECT_EQ(readInteger("99999999999999999999999"), INT64_MAX);
  EXPECT_EQ(readInteger("abc"), 0);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TrafficHelpers, MasksAndDays) {
  // The mask is the sum of the listed bits: "1,8" gives 1 + 8 = 9, encoded comma or not. An empty
  // list means all four bits, 15, while an unreadable one gives 0.
  EXPECT_EQ(trafficColumnMask(""), 15u);
  EXPECT_EQ(trafficColumnMask("1%2C8"), 9u);
  EXPECT_EQ(trafficColumnMask("1,8"), 9u);
  EXPECT_EQ(trafficColumnMask("2,4"), 6u);
  EXPECT_EQ(trafficColumnMask("x"), 0u);
  EXPECT_EQ(monthDays(""), 31);
  EXPECT_EQ(monthDays("30"), 30);
  EXPECT_EQ(monthDays("-4"), 0);
  EXPECT_EQ(monthDays("1000000000"), 366);
  // Runs of two or more blanks become one tab, and single blanks stay.
  EXPECT_EQ(blanksToTabs("select  a ,   b from x"), "select\ta ,\tb from x");
}
