// The report base: catalogue, settings, fonts and languages, captions, layout services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "fixed/catalogue.h"
#include "report_env.h"
#include "test_report.h"

using namespace folioprint;
using namespace folioprint_test;
namespace fs = std::filesystem;

namespace {

// Binary mode writes the bytes as given, with no line-end translation. The temporary stream closes
// at the end of the statement, so the file is complete on disk when the call returns. A failed
// open is not reported.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Opens a TestReport on a file in the environment's output folder.
struct OpenReport {
  // The result of open is kept instead of asserted, because ASSERT macros can't end a test from
  // inside a constructor; each test checks ok itself. ctx.params points at this object's own
  // params member, so a copy would still refer to the map of the object it was copied from.
  OpenReport(ReportEnv& env, int columns = 3) : rep(columns) {
    path = env.outDir + "/t.pdf";
    ok = rep.open(path);
    params.SetAt("MainDBPath", env.db.path);
    rep.ctx.params = &params;
  }
  TestReport rep;
  CMapStringToString params;
  std::string path;
  // Tests expect 1 for a report that opened.
  int ok = 0;
};

}  // namespace

TEST(Catalogue, NamesTitlesAndWidths) {
  struct Row {
    const char* name;
    const char* title;
    std::vector<int> widths;
  };
  // Rows are compared by index, so their order is part of the expectation: a report added to the
  // catalogue needs its row at the same position here.
  const Row expected[] = {
      {"DepartmentDetail", "Detailed Call Listing By Department", {50, 50, 40, 80, 120, 60, 50}},
      {"DepartmentTotal", "Summary Department Report", {220, 100, 100, 100}},
      {"UserDetail", "Detailed Call Listing By User", {50, 50, 40, 80, 120, 60, 50}},
      {"UserTotal", "Summary User Report", {220, 100, 100, 100}},
      {"DestinationDetail", "Detailed Call Listing By Destination", {50, 50, 40, 80, 120, 60, 50}},
      {"DestinationTotal", "Summary Destination Report", {220, 100, 100, 100}},
      {"RawData", "Raw SMDR data report", {30, 370, 40}},
      {"TopNCalls", "Top %s Users Report", {220, 100, 100, 100}},
      {"TopNCalls2", "Top %s Numbers Report", {220, 100, 100, 100}},
      {"AccountDetail", "Accounts Code Detailed Call Listing", {40, 43, 40, 80, 120, 50, 40, 40}},
      {"AccountDetailWClass", "Accounts Code Detailed Call Listing", {40, 50, 40, 100, 150, 50, 40}},
      {"AccountTotal", "Accounts Code Summary Report", {220, 100, 100, 100}},
      {"UnknownDetail", "Detailed Unknown Call Listing", {38, 43, 35, 110, 80, 115, 50}},
      {"ExtensionDetail", " Detailed Call Listing By Extension", {40, 40, 40, 70, 105, 40, 40, 95}},
      {"ExtensionTotal", "Summary Extension Report", {120, 100, 100, 100}},
      {"DailyStat", "Daily Traffic Statistics", {120, 80, 80, 80, 80}},
      {"DailyStatByDept", "Daily Traffic Statistics for %s", {120, 80, 80, 80, 80}},
      {"MonthlyStat", "Monthly Traffic Statistics", {120, 80, 80, 80, 80}},
      {"MonthlyStatByDept", "Monthly Traffic Statistics for %s", {120, 80, 80, 80, 80}},
      {"CustomerGrouped", "Grouped Call Listing For Contacts", {45, 45, 40, 0, 190, 60, 50}},
      {"CustomerOrdered", "Ordered Call Listing For Contacts", {45, 45, 40, 90, 120, 60, 50}},
      {"CustomerOutsideDet", "Calls Outside Registered Contacts", {50, 50, 40, 80, 120, 60, 50}},
      {"CustomerTotal", "Contacts Summary Report", {210, 90, 90, 90}},
      {"OutsideCustomerTotal", "Calls Outside Contacts Summary Report", {210, 90, 90, 90}},
      {"TopContactCalls", "Top %s Contact Calls Report", {220, 100, 100, 100}},
      {"ContactList", "Contacts List", {190, 280}},
  };
  // This has to be an ASSERT: the loop below indexes the catalogue up to the length of the
  // expected table and would read past the end of a shorter one.
  ASSERT_EQ(reportCatalogue().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const CatalogueEntry& e = reportCatalogue()[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(e.name, expected[i].name);
    EXPECT_STREQ(e.title, expected[i].title);
    EXPECT_EQ(e.widths, expected[i].widths);
    // A built class carries its catalogue row.
    if (auto rep = createReport(e)) {
      // A null result from createReport is no failure; such an entry has only its catalogue row
      // checked. For a built class the column count must follow from the widths, so the seven
      // widths of DepartmentDetail mean seven columns.
      EXPECT_EQ(rep->title(), expected[i].title);
      EXPECT_EQ(rep->getColCount(), static_cast<int>(expected[i].widths.size()));
      EXPECT_EQ(rep->getColWidths(), expected[i].widths);
    }
  }
  // Lookup is exact: neither a difference in case nor a trailing blank is forgiven, and a miss
  // gives null.
  EXPECT_EQ(findReport("rawdata"), nullptr);
  EXPECT_EQ(findReport("RawData "), nullptr);
  // Without widths every column gets an equal share of 594 - 50 - 20.
  TestReport even(4);
  // 594 - 50 - 20 leaves 524, and 524 / 4 is exactly 131, so this case says nothing about how a
  // remainder is shared out.
  EXPECT_EQ(even.getColWidths(), std::vector<int>(4, 131));
}

TEST(ReportBase, LanguagesAndFonts) {
  ReportEnv env;
  env.addRawCall(1, "x");
  for (const char* lng : {"", "EN", "en"}) {
    SCOPED_TRACE(lng);
    env.setProfile(std::string("[Locale]\nLng=") + lng + "\n");
    RunResult r = env.RunReport("RawData");
    ASSERT_EQ(r.result, 0);
    const std::string fonts = pdffonts(r.path);
    // The blank after the name keeps a longer font name from matching. A " yes " in a pdffonts row
    // would mark a font as embedded, subset or mapped to Unicode, and none of these may appear
    // when the standard fonts are used.
    EXPECT_NE(fonts.find("Times-Roman "), std::string::npos) << fonts;
    EXPECT_EQ(fonts.find(" yes "), std::string::npos) << fonts;
    EXPECT_EQ(fonts.find("Nimbus"), std::string::npos);
  }
  // No folder has been made for XX, so the run must end with -1 and leave no PDF behind.
  env.setProfile("[Locale]\nLng=XX\n");
  RunResult missing = env.RunReport("RawData");
  EXPECT_EQ(missing.result, -1);
  EXPECT_FALSE(missing.fileExists());
  env.setProfile("[Locale]\nLng=../RU\n");
  EXPECT_EQ(env.RunReport("RawData").result, -1);

  // The caption bytes are UTF-8, although Encoding names CP1251. The quotes around the value of
  // All preserve its outer blanks, which an unquoted value could lose.
  const std::string folder = env.makeLanguageFolder(
      "RU", "[Locale]\nEncoding=CP1251\n[Filter]\nCallType=\xD0\xA2\xD0\xB8\xD0\xBF: \nAll=\" \xD0\x92\xD1\x81\xD0\xB5 \"\n");
  env.setProfile("[Locale]\nLng=RU\n");
  OpenReport o(env);
  ASSERT_EQ(o.ok, 1) << o.rep.lastError();
  // Three different fonts each draw a text, so that all of them turn up in the pdffonts listing.
  // The code asks for the standard names throughout; the checks below expect the language's own
  // fonts in their place.
  o.rep.body = [](TestReport& r, SQLAccess*) {
    r.newPageIfNeeded();
    r.doc().setFont("Times-Roman", 10);
    r.textAtLine(50, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2");
    r.curY += 20;
    r.doc().setFont("Helvetica-Bold", 10);
    r.textAtLine(50, r.translate("Filter", " All "));
    r.curY += 20;
    r.doc().setFont("Times-Bold", 10);
    r.textAtLine(50, r.lookupCaption("Filter", "CallType", "Call Type: "));
  };
  // The body uses no database, so a null SQLAccess is enough. It has to be assigned before
  // generate, and save comes last.
  o.rep.generate(nullptr);
  ASSERT_EQ(o.rep.save(), 1);
  const std::string fonts = pdffonts(o.path);
  EXPECT_NE(fonts.find("NimbusRoman-Regular"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("NimbusSans-Bold"), std::string::npos) << fonts;
  // The pattern reads a row as font type, encoding and then the embedded column, so a match means
  // a Type 1 font that is not embedded.
  EXPECT_FALSE(std::regex_search(fonts, std::regex("Type 1 +\\S+ +no "))) << "every font embedded:\n" << fonts;
  for (const char* base14 : {"Times-Roman ", "Helvetica-Bold ", "Times-Bold "})
    EXPECT_EQ(fonts.find(base14), std::string::npos) << fonts;
  // Finding the UTF-8 strings again shows that the code page bytes in the PDF map back to the
  // right characters, which correct glyphs alone would not prove.
  const std::string text = pdftotext(o.path);
  EXPECT_NE(text.find("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\xD0\x92\xD1\x81\xD0\xB5"), std::string::npos);
  EXPECT_NE(text.find("\xD0\xA2\xD0\xB8\xD0\xBF:"), std::string::npos);
  EXPECT_TRUE(qpdfCheck(o.path));

  // Any one of the eight files missing fails the report.
  fs::remove(folder + "timesbd.pfb");
  // The profile still selects RU, so this run uses the same folder with one font file less.
  RunResult broken = env.RunReport("RawData");
  EXPECT_EQ(broken.result, -1);
  EXPECT_FALSE(broken.fileExists());
}

TEST(ReportBase, TextEncodingAtTheBorder) {
  ReportEnv env;
  env.makeLanguageFolder("PL", "[Locale]\nEncoding=CP1250\n");
  // EN runs without a language folder, PL with one that names CP1250, so each pass converts
  // through a different code page.
  for (const char* lng : {"EN", "PL"}) {
    SCOPED_TRACE(lng);
    env.setProfile(std::string("[Locale]\nLng=") + lng + "\n");
    OpenReport o(env);
    ASSERT_EQ(o.ok, 1) << o.rep.lastError();
    // Both samples leave ASCII: the EN one has an accented letter and the euro sign, the PL one
    // has letters that CP1250 holds.
    const std::string sample = std::string(lng) == "EN" ? "Caf\xC3\xA9 12.50\xE2\x82\xAC" : "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87";
    // The second string below is written in pieces because a hex escape takes in every hex digit
    // that follows, and b and c are hex digits.
    o.rep.body = [&](TestReport& r, SQLAccess*) {
      r.newPageIfNeeded();
      r.doc().setFont("Helvetica", 10);
      r.textAtLine(50, sample);
      r.curY += 20;
      // A character the code page lacks, and a byte that is no UTF-8.
      r.textAtLine(50, "a\xE4\xB8\x80" "b\x80" "c");
    };
    o.rep.generate(nullptr);
    ASSERT_EQ(o.rep.save(), 1);
    const std::string text = pdftotext(o.path);
    EXPECT_NE(text.find(sample), std::string::npos) << text;
    // The three-byte character becomes one question mark, not three, and the stray byte becomes
    // one of its own. The letters around them survive.
    EXPECT_NE(text.find("a?b?c"), std::string::npos) << text;
  }
}

TEST(ReportBase, CompressionSetting) {
  ReportEnv env;
  env.addRawCall(1, "x");
  // Only the first element spells out std::pair; the braced ones after it take over its type. The
  // value 1 alone switches compression on, so TRUE leaves the streams unfiltered.
  for (auto [value, filter] : {std::pair{"1", "filter=/FlateDecode"}, {"TRUE", "filter=none"}, {"0", "filter=none"},
                               {"", "filter=none"}}) {
    SCOPED_TRACE(value);
    env.setProfile(std::string("[Report]\nCompress=") + value + "\n");
    RunResult r = env.RunReport("RawData");
    ASSERT_EQ(r.result, 0);
    EXPECT_NE(pdfops(r.path)[0].find(filter), std::string::npos) << pdfops(r.path)[0];
  }
}

TEST(ReportBase, MoneyAndCodes) {
  ReportEnv env;
  // Position 0 puts the symbol after the amount and in brackets after the caption, position 1 puts
  // it before both. The amount is formatted with two decimals, so 12.5 becomes 12.50.
  struct Money {
    const char* position;
    const char* symbol;
    const char* amount;
    const char* caption;
  } money[] = {
      {"0", "$", "12.50$", "Cost($)"},
      {"1", "$", "$12.50", "($)Cost"},
      {"1", "\xE2\x82\xAC", "\xE2\x82\xAC" "12.50", "(\xE2\x82\xAC)Cost"},
      {"0", "\xE2\x82\xAC", "12.50\xE2\x82\xAC", "Cost(\xE2\x82\xAC)"},
  };
  for (const Money& m : money) {
    env.setProfile(std::string("[Localisation]\nCurrencyPosition=") + m.position + "\nCurrencySymbol=" + m.symbol +
                   "\n");
    OpenReport o(env);
    ASSERT_EQ(o.ok, 1);
    EXPECT_EQ(o.rep.formatMoney(12.5), m.amount);
    EXPECT_EQ(o.rep.moneyCaption("Cost"), m.caption);
    // The euro sign is also drawn and extracted again, since a correct string from formatMoney
    // does not show that the symbol survives the conversion to the font's code page.
    if (std::string(m.symbol) != "$") {
      o.rep.body = [&](TestReport& r, SQLAccess*) {
        r.newPageIfNeeded();
        r.textAtLine(50, r.formatMoney(12.5));
      };
      o.rep.generate(nullptr);
      ASSERT_EQ(o.rep.save(), 1);
      EXPECT_NE(pdftotext(o.path).find(m.amount), std::string::npos);
    }
  }

  env.setProfile("[Settings]\nDateType=American\nTimeType=Am/Pm\nDisplaySeconds=1\n");
  // Report parameters win over the profile key by key, and a key that is absent falls back to it.
  // In the last row TimeType 24hour gives "2" while DisplaySeconds still comes from the profile as
  // 1 and adds "s", hence "2s". Am/Pm is accepted with either slash.
  struct Codes {
    std::map<std::string, std::string> params;
    const char* date;
    const char* time;
  } codes[] = {
      {{}, "y-", "1s"},
      {{{"DateType", "Asian"}}, "d/", "1s"},
      {{{"DateType", ""}, {"TimeType", ""}}, "y-", "1s"},
      {{{"TimeType", "Am\\Pm"}, {"DisplaySeconds", "0"}}, "y-", "1"},
      {{{"TimeType", "24hour"}, {"DisplaySeconds", "0"}}, "y-", "2"},
      {{{"TimeType", "24hour"}}, "y-", "2s"},
  };
  for (const Codes& c : codes) {
    CMapStringToString params;
    for (const auto& [k, v] : c.params) params.SetAt(k, v);
    EXPECT_EQ(dateCodeOf(&params), c.date);
    EXPECT_EQ(timeCodeOf(&params), c.time);
  }
  // The settings above have to go first, or they would still yield "1s". With neither parameters
  // nor profile the time code is "2", the 24-hour form without seconds.
  env.setProfile("");
  EXPECT_EQ(dateCodeOf(nullptr), "y-");
  EXPECT_EQ(timeCodeOf(nullptr), "2");
}

TEST(ReportBase, PagesTitleAndFrame) {
  ReportEnv env;
  OpenReport o(env);
  ASSERT_EQ(o.ok, 1);
  std::vector<int> breaks;
  // The first call returns 1 because no page exists yet. At curY 790 the page still has room and
  // the call returns 0; at 791 it starts a second page and sets curY back to 40, which is the last
  // value recorded.
  o.rep.body = [&](TestReport& r, SQLAccess*) {
    breaks.push_back(r.newPageIfNeeded());
    r.drawReportHeading("Title Of Test");
    r.curY = 790;
    breaks.push_back(r.newPageIfNeeded());
    r.curY = 791;
    breaks.push_back(r.newPageIfNeeded());
    breaks.push_back(r.curY);
    // curY counts down from the top while PDF coordinates count up from the bottom, so on an A4
    // page 842 high this rule at curY 40 is expected at 802.
    r.drawRule();
  };
  o.rep.generate(nullptr);
  ASSERT_EQ(o.rep.save(), 1);
  EXPECT_EQ(breaks, (std::vector<int>{1, 0, 1, 40}));
  const auto ops = pdfops(o.path);
  EXPECT_EQ(opsStarting(ops, "page ").size(), 2u);
  EXPECT_EQ(opsStarting(ops, "line 59 40 536 40 op=S fill=0,0,0 stroke=0,0,0 lw=0.3").size(), 2u);
  EXPECT_EQ(opsStarting(ops, "text 288 30 Times-Roman 10 \"1\"").size(), 1u);
  EXPECT_EQ(opsStarting(ops, "text 288 30 Times-Roman 10 \"2\"").size(), 1u);
  // Centred between the margins: (596 - w - 50 - 20) / 2 + 50, underlined 4 below.
  std::smatch m;
  std::string titleLine;
  for (const auto& l : ops)
    if (l.find("\"Title Of Test\"") != std::string::npos) titleLine = l;
  ASSERT_TRUE(std::regex_search(titleLine, m, std::regex("^text ([0-9.]+) 802 Helvetica-Bold 15 ")));
  // The start is copied out because m is reused for the underline, whose start must agree with it.
  const double x = std::stod(m[1]);
  std::string underline;
  for (const auto& l : ops)
    if (l.rfind("line ", 0) == 0 && l.find(" 798 ") != std::string::npos) underline = l;
  ASSERT_TRUE(std::regex_search(underline, m, std::regex("^line ([0-9.]+) 798 ([0-9.]+) 798 op=S .* lw=0.5")));
  EXPECT_NEAR(std::stod(m[1]), x, 0.01);
  const double width = std::stod(m[2]) - x;
  // The title's width is taken from the length of its underline. A width of 120, for instance,
  // would give (596 - 120 - 70) / 2 + 50 = 253.
  EXPECT_NEAR(x, (596 - width - 70) / 2 + 50, 0.01);
  EXPECT_EQ(opsStarting(ops, "line 50 802 576 802 op=S fill=0,0,0 stroke=0,0,0 lw=0.5").size(), 1u);
}

TEST(ReportBase, CaptionsFile) {
  ReportEnv env;
  OpenReport o(env);
  ASSERT_EQ(o.ok, 1);
  const std::string file = env.db.dir + "/legreps.ini";
  // The key in the file is All without blanks, yet translate is asked for " All " with them: it
  // looks up the bare word, and the quoted value supplies the blanks of the result.
  writeFile(file, "[Filter]\nAll=\" Alle \"\nOperator=Betreiber:\n");
  o.rep.setCaptionsFile(file);
  EXPECT_EQ(o.rep.translate("Filter", " All "), " Alle ");
  EXPECT_EQ(o.rep.lookupCaption("Filter", "Operator", "Operator:"), "Betreiber:");
  // A text the file doesn't list comes back unchanged.
  EXPECT_EQ(o.rep.translate("Filter", " Any "), " Any ");
  // Setting another file drops the captions of the one before, so a missing file brings back the
  // built-in texts.
  o.rep.setCaptionsFile(env.db.dir + "/missing.ini");
  EXPECT_EQ(o.rep.translate("Filter", " All "), " All ");
  // On Linux a directory can be opened for reading and fails only when read, so this takes another
  // path than a missing file. The default caption must still come back.
  fs::create_directory(env.db.dir + "/dir.ini");
  o.rep.setCaptionsFile(env.db.dir + "/dir.ini");
  EXPECT_EQ(o.rep.lookupCaption("Filter", "Operator", "Operator:"), "Operator:");
}

TEST(ReportBase, DateLineInALocaleOfTheCaptionsFile) {
  ReportEnv env;
  const std::string locales = env.db.dir + "/locales";
  fs::create_directories(locales);
  int code = -1;
  runCommand("localedef -i ru_RU -f UTF-8 " + shellQuote(locales + "/ru_RU.UTF-8") + " >/dev/null 2>&1", &code);
  // localedef exits with 1 when it wrote the locale but had warnings, so only a higher code counts
  // as failure. The existence check then decides whether there is a locale to test with.
  if (code > 1 || !fs::exists(locales + "/ru_RU.UTF-8")) GTEST_SKIP() << "localedef could not build ru_RU.UTF-8";
  const char* old = std::getenv("LOCPATH");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // old only tells whether the variable was set at all.
  const std::string oldValue = old ? old : "";
  // glibc searches LOCPATH when it loads a locale, so it must be set before the report asks for
  // ru_RU.UTF-8.
  setenv("LOCPATH", locales.c_str(), 1);
  env.makeLanguageFolder("RU", "[Locale]\nEncoding=CP1251\nTime=ru_RU.UTF-8\n");
  env.setProfile("[Locale]\nLng=RU\n");
  CLegRep::setClockForTests(1700000000);  // a Tuesday in November
  OpenReport o(env);
  ASSERT_EQ(o.ok, 1) << o.rep.lastError();
  o.rep.body = [](TestReport& r, SQLAccess*) {
    r.newPageIfNeeded();
    r.drawDateLine();
  };
  {
#if defined(__SANITIZE_ADDRESS__)
    // glibc keeps the LOCPATH list of its first locale load for good.
    __lsan::ScopedDisabler keptByGlibc;
#endif
    o.rep.generate(nullptr);
  }
  ASSERT_EQ(o.rep.save(), 1);
  // The clock and LOCPATH belong to the whole process and would carry over into later tests, so
  // both are put back here. A LOCPATH that was not set is removed, not left empty.
  CLegRep::setClockForTests(0);
  if (old)
    setenv("LOCPATH", oldValue.c_str(), 1);
  else
    unsetenv("LOCPATH");
  const std::string text = pdftotext(o.path);
  // "Вт ноя 14 2023 22:13:20"
  EXPECT_NE(text.find("\xD0\x92\xD1\x82"), std::string::npos) << text;
  // The expected time is the fixed clock value read as UTC. The month name between the weekday and
  // the day is not checked.
  EXPECT_NE(text.find("14 2023 22:13:20"), std::string::npos) << text;
}

TEST(ReportBase, FittingAndCutting) {
  ReportEnv env;
  OpenReport o(env);
  ASSERT_EQ(o.ok, 1);
  // libharu measures text on a page and in that page's current font, so both must be there before
  // any width below is computed.
  o.rep.newPageIfNeeded();
  PdfDoc& doc = o.rep.doc();
  doc.setFont("Times-Roman", 10);
  // A hair over the width: libharu sums its widths in single precision.
  const double w = doc.textWidth("abcdef") + 0.01;
  // When a text is too long, the last character that fits gives way to the dots: six letters fit
  // into w, five stay, and the cell is "abcde...". The accented row shows that characters are
  // counted, not bytes: three fit, two stay, though each takes two bytes.
  struct Case {
    const char* text;
    double width;
    const char* cell;
  } cases[] = {
      {"abcdef", w, "abcdef"},
      {"abcdefghijklmnop", w, "abcde..."},
      {"", 10, ""},
      {"Wide", 1, "..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", doc.textWidth("\xC3\xA9\xC3\xA9\xC3\xA9") + 0.01,
       "\xC3\xA9\xC3\xA9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(o.rep.fitCell(c.text, c.width), c.cell) << c.text;
  // Blanks count as underscores, so a fit does not stop at a word end.
  EXPECT_EQ(o.rep.fitText("ab cd ef", doc.textWidth("ab_cd") + 0.01), 5u);
  EXPECT_EQ(o.rep.fitText("", 100), 0u);
  // libharu's word measure gives 0 for a single word wider than the width.
  EXPECT_EQ(doc.measureText("Unbreakable", 5, true), 0u);
  // Where no whole word fits, fitWords breaks inside the word and returns the three letters that
  // fit, so a caller wrapping by this count still moves forward.
  EXPECT_EQ(doc.fitWords("Unbreakable", doc.textWidth("Unb") + 0.01), 3u);
  // Five characters would fit, but the break goes back to the last blank. The count of 3 covers a,
  // b and that blank, and "cdefgh" is left for the next line.
  EXPECT_EQ(doc.fitWords("ab cdefgh", doc.textWidth("ab cd") + 0.01), 3u);
  // The fonts have no tab: it is drawn and measured as four blanks, and a fit counts it
  // as the one character it is, never one whose blanks pass the width.
  EXPECT_DOUBLE_EQ(doc.textWidth("a\tb"), doc.textWidth("a    b"));
  // There is room for a and two blanks, but the tab needs four, so only the a counts.
  EXPECT_EQ(doc.measureText("a\tb", doc.textWidth("a  ") + 0.01, false), 1u);
  EXPECT_EQ(doc.measureText("a\tb", doc.textWidth("a    b") + 0.01, false), 3u);
  // fitText measures the tab as four underscores: a, the tab and b fill the width, and c no longer
  // fits.
  EXPECT_EQ(o.rep.fitText("a\tbc", doc.textWidth("a____b") + 0.01), 3u);
  // The count is the number of characters that fit, and one fewer is kept: 3 leaves "ab". Counts
  // of 0 and 1 both leave only the dots, so 0 must not wrap around to a huge length.
  EXPECT_EQ(PdfDoc::cutWithEllipsis("abc", 0), "...");
  EXPECT_EQ(PdfDoc::cutWithEllipsis("abc", 1), "...");
  EXPECT_EQ(PdfDoc::cutWithEllipsis("abc", 3), "ab...");
}
