// The report manager, the run context, the report base and the two user-activity
// reports as PDF, read back by poppler's tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "repman/folioprint_rep.h"
#include "repman/rep_context.h"
#include "repman/rep_error.h"
#include "repman/rep_man.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;
namespace fs = std::filesystem;

namespace {

// Runs reports through the report manager and checks four things: the result code, the log lines,
// whether a file was written, and the text or raw bytes of the PDF. Parameters start from
// pdfParams, encoded as a web page sends them, and each test changes a few before the run. Several
// tests reuse one output path, so they remove the old file first where its absence is the point.
// newLogLines is read after each run that logs, so that one case's messages do not count against
// the next.
std::string readFile(const std::string& path) {
  // Binary, because PDFs are searched for raw markers such as FlateDecode. A file that cannot be
  // opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "+" in the caption stands for a blank, since parameter values are URL-encoded. Tests that
// add filters or periods must encode them the same way.
std::map<std::string, std::string> pdfParams(const std::string& name, const std::string& dest = "Reports/r.pdf") {
  return {{"ReportName", name}, {"ReportDestFile", dest}, {"ReportCaption", "Users+Activity"}};
}

// The same number as first and last page limits pdftotext to that page, so text from the table
// cannot satisfy a check on the chart.
std::string pageText(const std::string& path, int page) {
  return runCommand("pdftotext -layout -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                    shellQuote(path) + " -");
}

// Compares whole lines, so a page number "1" is not found inside "12" or a duration. Blanks at
// both ends and the form feed that pdftotext puts between pages are trimmed first.
bool hasLine(const std::string& text, const std::string& wanted) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(" \f"), e = line.find_last_not_of(' ');
    if (b != std::string::npos && line.substr(b, e - b + 1) == wanted) return true;
  }
  return false;
}

}  // namespace

TEST(RepMan, NamesAnswerAsTheTableSays) {
  TemplateEnv env;
  env.fillFixture();
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"DetailedUserActivity", 0},
      {"DetailedSumUserActivity", 0},
      {"%44etailedUser%41ctivity", 0},  // per-cent escapes decode before the comparison
      {"detaileduseractivity", -2},     // the comparison is case-sensitive
      {"Detailed+UserActivity", -2},    // "+" is a blank
      {"DetailedRegions", 0},
      {"", -2},
  };
  for (const Case& c : cases) {
    // Removed before each case; otherwise the PDF of an earlier success would make a refused name
    // look as if it had written one.
    fs::remove(env.webPath("Reports/r.pdf"));
    EXPECT_EQ(env.run(pdfParams(c.name)), c.result) << c.name;
    EXPECT_EQ(fs::exists(env.webPath("Reports/r.pdf")), c.result == 0) << c.name;
    EXPECT_TRUE(env.newLogLines().empty()) << c.name;
  }
}

TEST(RepMan, NullMapsReadAsEmpty) {
  // Without parameters there is no report name, so the answer is -2, the same as for an unknown
  // name. Once the name is known, the missing settings make it -1.
  EXPECT_EQ(CRepMan::getInstance().dispatchCall(nullptr, nullptr, nullptr), -2);
  CMapStringToString params;
  params.SetAt("ReportName", "DetailedUserActivity");
  EXPECT_EQ(CRepMan::getInstance().dispatchCall(nullptr, &params, nullptr), -1);  // no database, no web root
}

TEST(RepMan, FailuresAnswerMinusOneWithOneLogLine) {
  TemplateEnv env;
  env.fillFixture();
  // The second argument overrides settings for this run only; the fixture's database stays as it
  // is.
  EXPECT_EQ(env.run(pdfParams("DetailedUserActivity"), {{"MainDBPath", env.outDir + "/none.db"}}), -1);
  EXPECT_EQ(env.newLogLines(), std::vector<std::string>{"Database file missing."});
  // The format texts go in quoted; a seconds flag that is no number fails in the database.
  EXPECT_EQ(env.run(pdfParams("DetailedUserActivity"), {{"DateFormat", "Amer'ican"}}), 0);
  // The value lands in the query as bare text, so SQLite takes x for a column name and the run
  // fails there, unlike the quoted date format above.
  EXPECT_EQ(env.run(pdfParams("DetailedUserActivity"), {{"DisplaySeconds", "x"}}), -1);
  const std::vector<std::string> lines = env.newLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no such column: x"), std::string::npos) << lines[0];

  // A report that throws what no handler knows, after two pages: the pages drawn stay.
  struct Thrower : CFolioprintRep {
    using CFolioprintRep::CFolioprintRep;
    std::string caption(int, int) override { return "C"; }
    std::string reportTitle() override { return "Thrower"; }
    // The comma operator does two jobs: it stores one caption line through the pointer, then
    // returns one column.
    int columnCount(int* lines) override { return *lines = 1, 1; }
    int columnWidth(int) override { return 100; }
    void generate(CDBHolder&) override {
      // Moves the cursor down until the base class starts page 2, so the exception comes with two
      // pages open or drawn.
      while (pageNumber < 2) {
        yCursor += 100;
        newPageIfNeeded();
      }
      // An int is not a std::exception, so only a catch-all handler can stop it; that is the one
      // that logs the "First chance" line.
      throw 7;
    }
  };
  CRepMan::setTestReport("Thrower", [](CRepContext* c, CRepParamHolder* h) -> CFolioprintRep* { return new Thrower(c, h); });
  EXPECT_EQ(env.run(pdfParams("Thrower")), -1);
  // The test report is registered for the whole process, so it is taken out before the checks.
  CRepMan::setTestReport(nullptr, nullptr);
  EXPECT_EQ(env.newLogLines(), std::vector<std::string>{"First chance unhandled exception in CRepMan::dispatchCall."});
  // The file can be read and counted, so the document is closed properly even when generate()
  // throws.
  EXPECT_EQ(pdfPages(env.webPath("Reports/r.pdf")), 2);
}

TEST(RepContext, ParametersCurrencyAndPeriod) {
  CMapStringToString params, settings;
  // Decodes in two ways: "+" becomes a blank, %27 a quote and %25 a per-cent sign, so the result
  // is a usable LIKE pattern.
  params.SetAt("where", "where+c3.NUMBER+like+%27555%25%27");
  params.SetAt("132", "NaN/NaN/NaN");
  params.SetAt("133", "01/31/2024");
  params.SetAt("129", "(all+calls)");
  // "01" is not read as the number 1: the position answers 0 and the symbol goes behind the
  // amount. The second context uses "1" and gets it in front.
  settings.SetAt("CurrencyPosition", "01");
  CRepContext ctx(&params, &settings, nullptr);
  EXPECT_EQ(ctx.parameter("where"), "where c3.NUMBER like '555%'");
  EXPECT_EQ(ctx.parameter("missing"), "");
  // The "NaN/NaN/NaN" date prints nothing, which leaves the line starting with the blank before
  // "To".
  EXPECT_EQ(ctx.periodLine(), " To 01/31/2024 (all calls)");
  EXPECT_EQ(ctx.currencyPosition(), 0);
  // With no symbol set, the brackets are still printed, empty.
  EXPECT_EQ(ctx.moneyText("1.50"), "1.50()");
  settings.SetAt("CurrencySymbol", "EUR");  // an empty symbol is read again at every use
  EXPECT_EQ(ctx.moneyCaption("Cost"), "Cost (EUR)");
  settings.SetAt("CurrencySymbol", "USD");  // a non-empty one is kept
  EXPECT_EQ(ctx.moneyCaption("Cost"), "Cost (EUR)");

  CMapStringToString p2, s2;
  p2.SetAt("134", "Last+week");
  p2.SetAt("129", "NaN/NaN/NaN");
  s2.SetAt("CurrencyPosition", "1");
  s2.SetAt("CurrencySymbol", "$");
  CRepContext c2(&p2, &s2, nullptr);
  // The named period stands alone here, because a NaN value in 129 is left out just as a NaN date
  // is.
  EXPECT_EQ(c2.periodLine(), "Last week");
  EXPECT_EQ(c2.moneyText("2.00"), "($)2.00");
  EXPECT_EQ(c2.moneyCaption("Cost"), "($) Cost");

  CRepContext empty(nullptr, nullptr, nullptr);  // null maps read as empty
  EXPECT_EQ(empty.parameter("ReportName"), "");
  // The context can keep objects even when it was built without a map for them.
  empty.setObject("l1", &p2);
  EXPECT_EQ(empty.object("l1"), &p2);
}

TEST(DetailedUserActivity, RowsTotalsAndChartAgainstTheOracle) {
  TemplateEnv env;
  env.fillFixture();
  auto params = pdfParams("DetailedUserActivity");
  params["134"] = "Whole+day";
  params["129"] = "2024";
  ASSERT_EQ(env.run(params), 0);
  const std::string path = env.webPath("Reports/r.pdf");
  EXPECT_NE(pdfinfo(path).find("594 x 841 pts"), std::string::npos);
  const std::string page1 = pageText(path, 1);
  EXPECT_NE(page1.find("Daily User Activity"), std::string::npos);
  EXPECT_NE(page1.find("Whole day 2024"), std::string::npos);
  for (const char* caption : {"Longest", "Average", "# of Calls", "User Name/Extension"})
    EXPECT_NE(page1.find(caption), std::string::npos) << caption;
  using Row = std::vector<std::string>;
  EXPECT_EQ(pdfRow(page1, "Ann/101"), (Row{"Ann/101", "1", "2", "3", "00:03:00", "00:01:00", "00:01:30", "00:00:30", "12:58:30"}));
  EXPECT_EQ(pdfRow(page1, "O'Brien/102"), (Row{"O'Brien/102", "1", "0", "1", "00:00:10", "00:00:10", "00:00:10", "00:00:10", "14:59:50"}));
  EXPECT_EQ(pdfRow(page1, "Shkodër/103"), (Row{"Shkodër/103", "0", "1", "1", "00:00:45", "00:00:45", "00:00:45", "00:00:45", "14:00:00"}));
  EXPECT_EQ(pdfRow(page1, "unknown/201"), (Row{"unknown/201", "0", "1", "1", "00:00:20", "00:00:20", "00:00:20", "00:00:20", "15:00:00"}));
  // The average drops its fraction here: 255 / 6 = 42.5 gives 42, where the spreadsheet's summary
  // shows 43. The last column is not a sum but equals the longest of the users' values, 15:00:00.
  EXPECT_EQ(pdfRow(page1, "Report Summary:"), (Row{"Report Summary:", "2", "4", "6", "00:04:15", "00:00:42", "00:01:30", "00:00:10", "15:00:00"}));
  EXPECT_TRUE(hasLine(page1, "1"));  // the page number
  ASSERT_EQ(pdfPages(path), 2);
  const std::string chart = pageText(path, 2);
  for (const char* text : {"Users Activity Summary", "# Calls Incoming", "# Calls Outgouing", "Total # Calls"})
    EXPECT_NE(chart.find(text), std::string::npos) << text;
}

TEST(DetailedUserActivity, EdgeCasesOfGroupsAndIntervals) {
  struct Case {
    const char* what;
    std::vector<Call3> calls;
    // The last column is the longest idle stretch inside these intervals. With calls of 60 seconds
    // at 32400 and 30 at 50400, the morning leaves 43200 - 32460 = 10740 and the afternoon 61200 -
    // 50430 = 10770, so 02:59:30 is shown. The gap between the calls, 17940 seconds, does not
    // count whole because it spans the break. If no item has a comma, the whole day applies: 86400
    // - 3660 = 82740, or 22:59:00.
    const char* intervals;
    // Its first cell also finds the line in the PDF. A call of another type still gives the user a
    // row, with zero counts and a full idle day, while no calls at all leave just the totals row,
    // with zeros throughout.
    std::vector<std::string> row;  // the first row, or the totals row without calls
  } cases[] = {
      {"no call", {}, "", {"Report Summary:", "0", "0", "0", "00:00:00", "00:00:00", "00:00:00", "00:00:00", "00:00:00"}},
      {"only other types", {{1, "101", "T", 100, 32400}}, "",
       {"Ann/101", "0", "0", "0", "00:00:00", "00:00:00", "00:00:00", "00:00:00", "24:00:00"}},
      {"idle to the morning's end", {{1, "101", "O", 60, 32400}, {2, "101", "O", 30, 50400}}, "28800,43200|46800,61200",
       {"Ann/101", "0", "2", "2", "00:01:30", "00:00:45", "00:01:00", "00:00:30", "02:59:30"}},
      {"item without a comma", {{1, "101", "O", 60, 50000}}, "28800|46800,61200",
       {"Ann/101", "0", "1", "1", "00:01:00", "00:01:00", "00:01:00", "00:01:00", "03:05:40"}},
      {"no item with a comma", {{1, "101", "I", 60, 3600}}, "abc|def",
       {"Ann/101", "1", "0", "1", "00:01:00", "00:01:00", "00:01:00", "00:01:00", "22:59:00"}},
  };
  for (const Case& c : cases) {
    TemplateEnv env;
    env.addUser(1, 0, "Ann", "101");
    for (const Call3& call : c.calls) env.addCall3(call);
    auto params = pdfParams("DetailedUserActivity");
    params["Intervals"] = c.intervals;
    ASSERT_EQ(env.run(params), 0) << c.what;
    const std::string text = pdftotext(env.webPath("Reports/r.pdf"));
    EXPECT_EQ(pdfRow(text, c.row[0]), c.row) << c.what;
  }
}

TEST(DetailedSumUserActivity, PdfRowsAndOrder) {
  TemplateEnv env;
  env.fillFixture();
  auto params = pdfParams("DetailedSumUserActivity");
  params["order"] = "order+by+USERNAMEEXT+desc";
  ASSERT_EQ(env.run(params), 0);
  const std::string text = pageText(env.webPath("Reports/r.pdf"), 1);
  EXPECT_NE(text.find("Users Activity"), std::string::npos);
  using Row = std::vector<std::string>;
  EXPECT_EQ(pdfRow(text, "Ann/101"), (Row{"Ann/101", "1", "2", "3", "00:03:00", "00:01:00", "00:01:30", "00:00:30"}));
  EXPECT_EQ(pdfRow(text, "Report Summary:"), (Row{"Report Summary:", "2", "4", "6", "00:04:15", "00:00:42", "00:01:30", "00:00:10"}));
  // Ann would come first in ascending order, so finding unknown/201 ahead of her shows that the
  // parameter took effect.
  EXPECT_LT(text.find("unknown/201"), text.find("Ann/101"));  // "order" sorts the table
}

TEST(ReportBase, PagesFontsCompressionAndCellFit) {
  TemplateEnv env;
  const std::string longName = "Shkodër Shkodër Shkodër Shkodër Shkodër Shkodër";
  env.addUser(1, 0, longName, "100");
  // One call for each extension from 100 to 219 gives 120 rows, enough to spill over several
  // pages. Only extension 100 belongs to the user with the long name.
  for (int i = 0; i < 120; ++i) env.addCall3({i + 1, std::to_string(100 + i), "O", 10, 36000});
  ASSERT_EQ(env.run(pdfParams("DetailedSumUserActivity"), {{"LocaleLng", "en"}}), 0);
  const std::string path = env.webPath("Reports/r.pdf");
  EXPECT_GE(pdfPages(path), 4);  // three table pages and the chart
  EXPECT_TRUE(hasLine(pageText(path, 2), "2"));
  EXPECT_TRUE(hasLine(pageText(path, 3), "3"));
  const std::string page1 = pageText(path, 1);
  const size_t cut = page1.find("Shkodër Shkodër");
  ASSERT_NE(cut, std::string::npos);
  // The text kept before the dots must be shorter than the full name, which shows that the cell
  // was cut to its column and did not run into the next one.
  const std::string cell = page1.substr(cut, page1.find("...", cut) - cut);
  EXPECT_LT(cell.size(), longName.size());
  EXPECT_NE(page1.find("...", cut), std::string::npos);
  EXPECT_NE(pdffonts(path).find("Times-Roman"), std::string::npos);
  // FlateDecode is the PDF name of the compression filter. It stands in the file as plain text, so
  // finding it, or not finding it with CompressReport at "0", tells whether streams were
  // compressed.
  EXPECT_NE(readFile(path).find("FlateDecode"), std::string::npos);

  ASSERT_EQ(env.run(pdfParams("DetailedSumUserActivity"), {{"CompressReport", "0"}}), 0);
  EXPECT_EQ(readFile(path).find("FlateDecode"), std::string::npos);

  // The language folder is made before the RU run, which switches from the built-in Times-Roman to
  // an embedded Type 1 font.
  env.makeLanguageFolder("RU", "");
  ASSERT_EQ(env.run(pdfParams("DetailedSumUserActivity"), {{"LocaleLng", "RU"}}), 0);
  const std::string fonts = pdffonts(path);
  EXPECT_NE(fonts.find("Type 1"), std::string::npos);
  EXPECT_NE(fonts.find("yes"), std::string::npos);  // embedded
}

TEST(ReportBase, SpreadsheetFormatWritesNoPdf) {
  TemplateEnv env;
  env.fillFixture();
  auto params = pdfParams("DetailedUserActivity");
  params["ReportFormat"] = "GRIDCORE";
  // This report has no spreadsheet form. It must fail with its own message rather than fall back
  // to a PDF; a missing generator, by contrast, is logged as "not available".
  EXPECT_EQ(env.run(params), -1);
  EXPECT_EQ(env.newLogLines(), std::vector<std::string>{"GRIDCORE generator is not implemented"});
  EXPECT_FALSE(fs::exists(env.webPath("Reports/r.pdf")));
}

TEST(ReportFaults, OutputPathsOutsideTheWebRootWriteNothing) {
  TemplateEnv env;
  env.fillFixture();
  // The same file that the first case below aims at from inside the web root; its content is
  // compared before and after.
  const std::string ini = env.webRoot + "/../rodi.ini";
  const std::string before = readFile(ini);
  const std::string outside = env.db.dir + "/elsewhere.pdf";
  struct Case {
    std::string dest;
    std::string message;
  } cases[] = {
      {"../rodi.ini", "Report file ../rodi.ini lies outside the web root"},
      {"..\\..\\x.pdf", "Report file ..\\..\\x.pdf lies outside the web root"},
      {outside, "Report file " + outside + " lies outside the web root"},
      {"Reports/r.txt", "Report file Reports/r.txt lies outside the web root"},
      {"", "Report file  lies outside the web root"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(env.run(pdfParams("DetailedSumUserActivity", c.dest)), -1) << c.dest;
    EXPECT_EQ(env.newLogLines(), std::vector<std::string>{c.message});
  }
  EXPECT_EQ(readFile(ini), before);
  EXPECT_FALSE(fs::exists(outside));
  // Inside the web root, an upper-case extension and a "\" path are fine.
  EXPECT_EQ(env.run(pdfParams("DetailedSumUserActivity", "Reports\\Upper.PDF")), 0);
  EXPECT_TRUE(fs::exists(env.webPath("Reports/Upper.PDF")));
}

TEST(ReportFaults, StackedStatementsAndUnwritableOutput) {
  TemplateEnv env;
  env.fillFixture();
  auto params = pdfParams("DetailedUserActivity");
  // Decodes to a filter followed by a second statement. The three users still there show that
  // nothing after the semicolon ran; the order text below is held to the same rule.
  params["where"] = "where+1=1;+drop+table+users";
  EXPECT_EQ(env.run(params), -1);
  EXPECT_EQ(env.db.count("users"), 3);
  EXPECT_EQ(env.newLogLines(), std::vector<std::string>{"Only one SQL statement is allowed in a report query"});
  params["where"] = "";
  params["order"] = "; delete from rep";
  EXPECT_EQ(env.run(params), -1);
  env.newLogLines();

  // A folder that does not exist is not created: the run fails with one log line.
  EXPECT_EQ(env.run(pdfParams("DetailedUserActivity", "missing/r.pdf")), -1);
  EXPECT_EQ(env.newLogLines().size(), 1u);
  EXPECT_FALSE(fs::exists(env.webPath("missing")));
}

TEST(ReportFaults, RightsComeFromTheSession) {
  TemplateEnv env;
  env.fillFixture();
  env.addSession("S1", "5", "1");
  env.addAcl(5, 2, 1);  // login 5 sees user 1 (Ann/101) only
  auto params = pdfParams("DetailedSumUserActivity");
  params["where"] = "where+1=1";
  // Sent by the request itself, yet the report still holds Ann alone, because the session decides
  // what this login may see.
  params["_privs_"] = "0";
  ASSERT_EQ(env.run(params, {{"SessionID", "S1"}}), 0) << ::testing::PrintToString(env.newLogLines());
  std::string text = pdftotext(env.webPath("Reports/r.pdf"));
  EXPECT_FALSE(pdfRow(text, "Ann/101").empty());
  EXPECT_TRUE(pdfRow(text, "O'Brien/102").empty());
  // Cell 3 is the total number of calls: 3, Ann's own, and not the fixture's 6. The totals row is
  // therefore limited too, not just the user rows.
  EXPECT_EQ(pdfRow(text, "Report Summary:")[3], "3");

  params["where"] = "where+c3.USER_EXT='102'+or+1=1";  // cannot widen the bounded call table
  EXPECT_EQ(env.run(params, {{"SessionID", "S1"}}), 0);
  EXPECT_TRUE(pdfRow(pdftotext(env.webPath("Reports/r.pdf")), "O'Brien/102").empty());

  // The earlier runs left a PDF here; once it is gone, the check below proves that an unknown
  // session writes nothing.
  fs::remove(env.webPath("Reports/r.pdf"));
  EXPECT_EQ(env.run(params, {{"SessionID", "forged"}}), -1);
  EXPECT_FALSE(fs::exists(env.webPath("Reports/r.pdf")));

  // A scheduler script (no session) keeps the page's filter.
  params["where"] = "where+c3.USER_EXT='102'";
  ASSERT_EQ(env.run(params), 0);
  text = pdftotext(env.webPath("Reports/r.pdf"));
  EXPECT_FALSE(pdfRow(text, "O'Brien/102").empty());
  EXPECT_TRUE(pdfRow(text, "Ann/101").empty());
}
