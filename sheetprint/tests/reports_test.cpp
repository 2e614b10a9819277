// The reports' sheets as xlrd reads them: headers, data rows, subtotals, the summary
// block, totals, formats, session rights and the layout guards.
#include <gtest/gtest.h>

#include <basekit/sqlw.h>

#include <set>
#include <vector>

#include "sheet_env.h"

namespace sheetprint_test {
namespace {

// The sums behind most expected cells: Anna 61 + 3600 + 5 = 3666 s (01:01:06) and 4.00, Müller 120
// + 30 = 150 s (00:02:30) and 3.00, Bob 59 s and 10.00. Together that is 3875 s (01:04:35) and
// 17.00 over six calls. Changing one call here means recalculating the expectations in many tests.
// Extensions 201 and 0201 differ only in the leading zero, so treating them as numbers would merge
// two users.
class ReportsTest : public ::testing::Test {
protected:
  void SetUp() override {
    env.seed();
    // Anna (201, Sales): three calls; Müller (0201, Sales): two; Bob (301, Support): one.
    env.addCall(1, "201", "1", "'Anna'", "1", "'Sales'", "5551", "1.5", 1, 10, 61);
    env.addCall(2, "201", "1", "'Anna'", "1", "'Sales'", "5552", "2.25", 2, 11, 3600);
    env.addCall(3, "201", "1", "'Anna'", "1", "'Sales'", "5553", "0.25", 3, 12, 5);
    env.addCall(4, "0201", "2", "'Müller'", "1", "'Sales'", "5554", "3", 4, 9, 120);
    // A NULL cost still counts as a call and adds its 30 seconds, but nothing to the cost total.
    // It is also the one call that UnknownDetail lists.
    env.addCall(5, "0201", "2", "'Müller'", "1", "'Sales'", "5555", "NULL", 5, 9, 30);
    env.addCall(6, "301", "3", "'Bob'", "2", "'Support'", "5556", "10", 6, 8, 59);
  }
  SheetEnv env;
};

// The numbers in column 4 of the data rows (a call's dialled number).
std::multiset<std::string> numbersOf(const Sheet& s) {
  // A multiset, so that a call printed twice shows up as a difference; a set would hide it. The
  // 555 prefix keeps out headings and other texts that share the column.
  std::multiset<std::string> out;
  for (const auto& [rc, c] : s)
    if (rc.second == 4 && c.value.rfind("555", 0) == 0) out.insert(c.value);
  return out;
}

// Rows 1 to 7 hold the title, the filter texts and the column heads. From row 8 each user has a
// header, the calls newest first and a subtotal: Müller in rows 8 to 11, Anna in 12 to 16, Bob in
// 17 to 19. Groups follow the extension as text, so 0201 comes before 201. The summary starts at
// row 21 and repeats that order, with the grand total in row 26.
TEST_F(ReportsTest, UserDetailEveryCell) {
  RunResult r = env.run("UserDetail", {}, "admin");
  ASSERT_EQ(r.result, 0);
  Sheet s = ReadSheet(r.path);
  const std::map<std::pair<int, int>, std::string> expected = {
      {{1, 1}, "Detailed Call Listing By User"},
      {{3, 2}, " All "}, {{3, 5}, " Any "}, {{3, 7}, " Any "}, {{4, 2}, " All "}, {{4, 5}, " Any "},
      {{4, 7}, " Any "}, {{5, 2}, " All "}, {{5, 5}, ""},
      {{7, 6}, "Cost($)"},
      {{8, 1}, "User:  Name - Müller   Ext - 0201"},
      {{9, 1}, "2024-03-05"}, {{9, 2}, "09:00"}, {{9, 3}, "0:0:30"}, {{9, 4}, "5555"}, {{9, 7}, "Local"},
      {{10, 4}, "5554"}, {{10, 6}, "3.00"},
      {{11, 3}, "00:02:30"}, {{11, 6}, "3.00$"},
      {{12, 1}, "User:  Name - Anna   Ext - 201"},
      {{13, 4}, "5553"}, {{14, 4}, "5552"}, {{15, 4}, "5551"}, {{15, 6}, "1.50"},
      {{16, 3}, "01:01:06"}, {{16, 6}, "4.00$"},
      {{17, 1}, "User:  Name - Bob   Ext - 301"},
      {{18, 4}, "5556"}, {{18, 6}, "10.00"},
      {{19, 3}, "00:00:59"}, {{19, 6}, "10.00$"},
      {{21, 1}, "Summary"}, {{22, 5}, "Cost Total($)"},
      {{23, 1}, "Müller/0201"}, {{23, 4}, "00:02:30"}, {{23, 5}, "3"}, {{23, 6}, "2"},
      {{24, 1}, "Anna/201"}, {{24, 4}, "01:01:06"}, {{24, 5}, "4"}, {{24, 6}, "3"},
      {{25, 1}, "Bob/301"}, {{25, 4}, "00:00:59"}, {{25, 5}, "10"}, {{25, 6}, "1"},
      {{26, 4}, "01:04:35"}, {{26, 5}, "17.00$"}, {{26, 6}, "6"},
  };
  for (const auto& [rc, text] : expected) EXPECT_EQ(Text(s, rc.first, rc.second), text) << rc.first << "," << rc.second;
  EXPECT_EQ(LastRow(s), 26);  // the five template rows are gone
  // In xlrd, type 2 is a number cell. The summary cost is stored as the number 3, reads back as
  // "3" and gets its two decimals from the format, whereas totals such as "17.00$" are text
  // because they carry the currency sign.
  EXPECT_EQ(s.at({23, 5}).type, 2);
  EXPECT_EQ(s.at({23, 5}).format, "0.00");
  EXPECT_EQ(s.at({26, 6}).type, 2);
  // Data rows, headers and subtotals carry their template rows' formats.
  Sheet tpl = ReadSheet(std::string(SHEETPRINT_TEMPLATES) + "/UserDetail.xls");
  // The style index of each output row is compared with the template row it was made from: 10 for
  // calls, 8 for group headers, 12 for subtotals. Looking cells up with at() also requires all
  // seven columns to be present, even where a cell has no text.
  for (int col = 1; col <= 7; ++col) {
    for (int row : {9, 10, 13, 14, 15, 18}) EXPECT_EQ(s.at({row, col}).xf, tpl.at({10, col}).xf) << row << "," << col;
    for (int row : {8, 12, 17}) EXPECT_EQ(s.at({row, col}).xf, tpl.at({8, col}).xf) << row << "," << col;
    for (int row : {11, 16, 19}) EXPECT_EQ(s.at({row, col}).xf, tpl.at({12, col}).xf) << row << "," << col;
  }
}

// Session rights and the form's filter are combined, so asking for user 3 under "sales" gives no
// calls at all. The run writes the rights it used back into the params as _exts, replacing what
// the form sent under that name.
TEST_F(ReportsTest, SessionRightsDecideTheCalls) {
  const std::multiset<std::string> sales = {"5551", "5552", "5553", "5554", "5555"};
  const std::multiset<std::string> all = {"5551", "5552", "5553", "5554", "5555", "5556"};
  struct Case {
    const char* session;
    std::map<std::string, std::string> form;
    std::multiset<std::string> numbers;
    const char* exts;
  } cases[] = {
      {"admin", {}, all, "-1"},
      {"sales", {}, sales, "'201','0201'"},
      // Form fields cannot lift a restriction.
      {"sales", {{"_privs", "255"}, {"_exts", "'301'"}}, sales, "'201','0201'"},
      {"nobody", {}, {}, "-1"},
      {"sales", {{"lst_ids", "3"}}, {}, "'201','0201'"},
      {"admin", {{"lst_ids", "1%2C3"}}, {"5551", "5552", "5553", "5556"}, "-1"},
  };
  // Numbers the output files, because a run refuses to write over an existing one and every case
  // needs its own.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " case " + std::to_string(i));
    RunResult r = env.run("UserDetail", c.form, c.session, "rights" + std::to_string(i++) + ".xls");
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(numbersOf(ReadSheet(r.path)), c.numbers);
    std::string exts;
    r.params.Lookup("_exts", exts);
    // An expected "-1" is compared only for "nobody"; for "admin" the value of _exts is left
    // unchecked and the listed calls are the proof.
    if (std::string(c.exts) != "-1" || std::string(c.session) == "nobody") {
      // The order of extensions in the list is not part of the contract, so both lists are cut at
      // the commas and compared as multisets: "'201','0201'" gives '201' and '0201', quotes kept.
      std::multiset<std::string> got, want;
      // When no comma is left, b becomes the size, so the next a is size + 1 and the loop ends
      // after the last piece. An empty list therefore gives one empty piece instead of none, and
      // cannot equal a real list.
      for (size_t a = 0, b; a <= exts.size(); a = b + 1) {
        b = exts.find(',', a);
        if (b == std::string::npos) b = exts.size();
        got.insert(exts.substr(a, b - a));
      }
      std::string w = c.exts;
      for (size_t a = 0, b; a <= w.size(); a = b + 1) {
        b = w.find(',', a);
        if (b == std::string::npos) b = w.size();
        want.insert(w.substr(a, b - a));
      }
      EXPECT_EQ(got, want);
    }
    EXPECT_TRUE(r.params.Find("_privs") && r.params.Find("_loginID"));
  }
}

// Users known by account code alone have no extension; posting stores all their calls
// under '', whatever their department. A restricted login sees none of them, even of a
// user of its own department; full rights see them all.
TEST_F(ReportsTest, CallsWithoutAnExtensionNeedFullRights) {
  // User 5 belongs to department 1, the one "sales" may see, and user 6 to department 2. One has
  // an empty extension and the other a single blank, so both spellings of "no extension" are
  // covered.
  env.db.exec("insert into users values(5, 1, 'Codeonly', '', '77', '7777')");
  env.db.exec("insert into users values(6, 2, 'Foreign', ' ', '88', '8888')");
  env.addCall(7, "", "5", "'Codeonly'", "1", "'Sales'", "5557", "1", 7, 9, 60);
  env.addCall(8, " ", "6", "'Foreign'", "2", "'Support'", "5558", "1", 7, 9, 60);
  for (const char* report : {"UserDetail", "ExtensionDetail", "DepartmentDetail"}) {
    SCOPED_TRACE(report);
    RunResult sales = env.run(report, {}, "sales", std::string("sales-") + report + ".xls");
    ASSERT_EQ(sales.result, 0);
    std::string exts;
    sales.params.Lookup("_exts", exts);
    // An empty literal in the list would match every call stored without an extension, including
    // those of other departments.
    EXPECT_EQ(exts.find("''"), std::string::npos) << exts;
    EXPECT_EQ(numbersOf(ReadSheet(sales.path)), (std::multiset<std::string>{"5551", "5552", "5553", "5554", "5555"}));
    RunResult admin = env.run(report, {}, "admin", std::string("admin-") + report + ".xls");
    ASSERT_EQ(admin.result, 0);
    EXPECT_EQ(numbersOf(ReadSheet(admin.path)).count("5557"), 1u);
  }
}

TEST_F(ReportsTest, FilterValuesAndHeaderTexts) {
  // Call 6 becomes the only one without an OperType. The first case expects just this call for the
  // list "1,-2": -2 stands for the missing type and decides the result even with 1 beside it.
  env.db.exec("update calls set OperType=NULL where ID=6");
  // Gives calls 1 and 2 a line of their own; the case with lino 1207 has to find them through the
  // CO value 07.
  env.db.exec("update calls set CO='07' where ID in (1, 2)");
  // Form values arrive URL-encoded: %2C is a comma, %3A a colon, + a blank. Both ends of a range
  // are included, so 10:30 to 12:00 keeps the calls at 11:00 and 12:00, and 3/2 to 3/3 keeps both
  // days. With DateType "Asian" the day comes first: 2/3/2024 is 2 March, which drops only call 1,
  // and the date column changes its order too. An unfilled time mask "__:__" counts as no limit
  // and shows as " Any ".
  struct Case {
    std::map<std::string, std::string> form;
    std::multiset<std::string> numbers;
    std::map<std::pair<int, int>, std::string> cells;
  } cases[] = {
      {{{"type", "1%2C-2"}, {"calltype", "Local%2BLong%2FIntl"}}, {"5556"}, {{{3, 2}, "Local+Long/Intl"}}},
      {{{"type", "1"}, {"calltype", "Local"}}, {"5551", "5552", "5553", "5554", "5555"}, {{{3, 2}, "Local"}}},
      {{{"time_from", "__:__"}}, {"5551", "5552", "5553", "5554", "5555", "5556"}, {{{3, 7}, " Any "}}},
      {{{"time_from", "10%3A30"}, {"time_to", "12:00"}}, {"5552", "5553"}, {{{3, 7}, " 10:30 "}, {{4, 7}, " 12:00 "}}},
      {{{"date_from_datefield", "3/2/2024"}, {"date_to_datefield", "3/3/2024"}}, {"5552", "5553"},
       {{{3, 5}, " 03/02/2024 "}, {{4, 5}, " 03/03/2024 "}}},
      {{{"date_from_datefield", "2/3/2024"}, {"DateType", "Asian"}}, {"5552", "5553", "5554", "5555", "5556"},
       {{{3, 5}, " 02/03/2024 "}, {{9, 1}, "05/03/2024"}}},
      {{{"lino", "1207"}, {"linoname", "Line+7%2F1"}}, {"5551", "5552"}, {{{5, 2}, "Line 7/1"}}},
      // A quote in the line value is data, never SQL.
      {{{"lino", "07' or '1'='1"}}, {}, {}},
      {{{"oper", "-2"}, {"opername", "No+operator"}}, {}, {{{4, 2}, "No operator"}}},
      {{{"TimeType", "Am/Pm"}, {"DisplaySeconds", "1"}}, {"5551", "5552", "5553", "5554", "5555", "5556"},
       {{{9, 2}, "09:00:00AM"}}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(i));
    RunResult r = env.run("UserDetail", c.form, "admin", "filter" + std::to_string(i++) + ".xls");
    ASSERT_EQ(r.result, 0);
    Sheet s = ReadSheet(r.path);
    EXPECT_EQ(numbersOf(s), c.numbers);
    for (const auto& [rc, text] : c.cells) EXPECT_EQ(Text(s, rc.first, rc.second), text) << rc.first << "," << rc.second;
  }
}

TEST_F(ReportsTest, UserTotalEveryCellAndCurrencyPosition) {
  // Has to be set before the run. Position 1 puts the sign in front, both in the heading,
  // "($)Cost" instead of "Cost($)", and in the total, "$17.00" instead of "17.00$".
  env.setProfile("[Localisation]\nCurrencyPosition=1\nCurrencySymbol=$\n");
  RunResult r = env.run("UserTotal", {}, "admin");
  ASSERT_EQ(r.result, 0);
  Sheet s = ReadSheet(r.path);
  // This report orders its rows by name, so Anna comes first, unlike UserDetail, which goes by
  // extension. Three users fill rows 8 to 10 and the total follows in row 11.
  const std::map<std::pair<int, int>, std::string> expected = {
      {{1, 1}, "Summary User Report"}, {{3, 1}, " All "}, {{3, 2}, " Any "}, {{7, 3}, "($)Cost"},
      {{8, 1}, "Anna/201"},   {{8, 2}, "01:01:06"}, {{8, 3}, "4"},  {{8, 4}, "3"},
      {{9, 1}, "Bob/301"},    {{9, 3}, "10"},       {{9, 4}, "1"},
      {{10, 1}, "Müller/0201"}, {{10, 3}, "3"},     {{10, 4}, "2"},
      {{11, 2}, "01:04:35"},  {{11, 3}, "$17.00"},  {{11, 4}, "6"},
  };
  for (const auto& [rc, text] : expected) EXPECT_EQ(Text(s, rc.first, rc.second), text) << rc.first << "," << rc.second;
  EXPECT_EQ(LastRow(s), 11);
  // The cost is stored as the number 10 and the count as 1; only the formats tell money from a
  // count.
  EXPECT_EQ(s.at({9, 3}).format, "0.00");
  EXPECT_EQ(s.at({9, 4}).format, "0");
}

// With no calls the total stays in row 9, where it would also be for a single user, and shows
// zeros in the usual formats instead of blank cells.
TEST_F(ReportsTest, EmptyReports) {
  RunResult total = env.run("UserTotal", {{"lst_ids", "99"}, {"date_from_datefield", "1/1/2030"}}, "admin", "t.xls");
  ASSERT_EQ(total.result, 0);
  Sheet t = ReadSheet(total.path);
  EXPECT_EQ(Text(t, 9, 2), "00:00:00");
  EXPECT_EQ(Text(t, 9, 3), "0.00$");
  EXPECT_EQ(Text(t, 9, 4), "0");
  EXPECT_EQ(LastRow(t), 9);
  RunResult detail = env.run("UserDetail", {{"date_from_datefield", "1/1/2030"}}, "admin", "d.xls");
  ASSERT_EQ(detail.result, 0);
  Sheet d = ReadSheet(detail.path);
  EXPECT_TRUE(numbersOf(d).empty());
  EXPECT_EQ(Text(d, 8, 1), "");  // no group header left
}

// Covers two-level grouping and a summary whose length follows the number of groups. One
// department takes rows 8 to 12: outer header, user header, call, inner subtotal, outer subtotal.
// Its one summary line is row 16, and the total in row 17 proves that no spare template line was
// left between them.
TEST_F(ReportsTest, OneGroupShrinksTheSummaryAndThreeGrowIt) {
  RunResult one = env.run("DepartmentDetail", {{"lst_ids", "2"}}, "admin", "one.xls");
  ASSERT_EQ(one.result, 0);
  Sheet s = ReadSheet(one.path);
  EXPECT_EQ(Text(s, 8, 1), "Department Name: Support");
  EXPECT_EQ(Text(s, 9, 1), "User: Ext - 301 Name - Bob");
  EXPECT_EQ(Text(s, 10, 4), "5556");
  EXPECT_EQ(Text(s, 11, 6), "10.00$");  // inner subtotal
  EXPECT_EQ(Text(s, 12, 6), "10.00$");  // outer subtotal
  EXPECT_EQ(Text(s, 16, 1), "Support");
  EXPECT_EQ(Text(s, 17, 5), "10.00$");  // the total row follows directly
  EXPECT_EQ(LastRow(s), 17);

  // Sales fills rows 8 to 18: its header, Müller's header, two calls and 3.00 in row 12, then
  // Anna's header, three calls and 4.00 in row 17, and the department's 7.00 in row 18. Support
  // can only start in row 19 if each group moved the rows below it by the right amount.
  RunResult two = env.run("DepartmentDetail", {}, "admin", "two.xls");
  ASSERT_EQ(two.result, 0);
  Sheet d = ReadSheet(two.path);
  // Sales: Müller (0201) then Anna (201), each with an inner subtotal, then Sales' total.
  EXPECT_EQ(Text(d, 8, 1), "Department Name: Sales");
  EXPECT_EQ(Text(d, 9, 1), "User: Ext - 0201 Name - Müller");
  EXPECT_EQ(Text(d, 12, 6), "3.00$");
  EXPECT_EQ(Text(d, 13, 1), "User: Ext - 201 Name - Anna");
  EXPECT_EQ(Text(d, 17, 6), "4.00$");
  EXPECT_EQ(Text(d, 18, 6), "7.00$");
  EXPECT_EQ(Text(d, 19, 1), "Department Name: Support");

  RunResult three = env.run("ExtensionDetail", {}, "admin", "three.xls");
  ASSERT_EQ(three.result, 0);
  Sheet e = ReadSheet(three.path);
  EXPECT_EQ(Text(e, 8, 1), "Extension: 0201");
  // Counting back from the last row keeps these checks independent of how many rows the groups
  // above take: the total is last and the three summary lines stand directly before it.
  const int last = LastRow(e);
  EXPECT_EQ(Text(e, last, 5), "17.00$");
  EXPECT_EQ(Text(e, last - 3, 1), "0201");
  EXPECT_EQ(Text(e, last - 2, 1), "201");
  EXPECT_EQ(Text(e, last - 1, 1), "301");
}

// Codes are compared as text, so 0042 and 42 stay separate accounts. A group is named after the
// holder of the code, not the caller: call 3 was made by Anna but appears under Müller, who holds
// 42. Call 5, with an empty code, and call 6, which is given none, are left out.
TEST_F(ReportsTest, AccountCodesKeepTheirTextAndMasking) {
  env.db.exec("update calls set Code='0042' where ID in (1, 2)");
  env.db.exec("update calls set Code='42' where ID=3");
  env.db.exec("update calls set Code='A1' where ID=4");
  env.db.exec("update calls set Code='' where ID=5");
  for (const char* report : {"AccountDetail", "AccountDetailWClass"}) {
    SCOPED_TRACE(report);
    RunResult boss = env.run(report, {}, "boss", std::string(report) + "boss.xls");
    ASSERT_EQ(boss.result, 0);
    Sheet s = ReadSheet(boss.path);
    // Ordered by user name: Anna (0042), Bob (A1), Müller (42); every call once.
    EXPECT_EQ(Text(s, 8, 1), "Account: 0042  User Name - Anna   Ext - 201");
    EXPECT_EQ(numbersOf(s), (std::multiset<std::string>{"5551", "5552", "5553", "5554"}));
    // Searched by value, since the row of this header depends on the groups before it.
    bool sawMuller = false;
    for (const auto& [rc, c] : s)
      if (c.value == "Account: 42  User Name - Müller   Ext - 0201") sawMuller = true;
    EXPECT_TRUE(sawMuller);
    // This login sees the code as asterisks but keeps the user's name and extension, and the group
    // stays in the same place.
    RunResult clerk = env.run(report, {}, "clerk", std::string(report) + "clerk.xls");
    ASSERT_EQ(clerk.result, 0);
    Sheet c = ReadSheet(clerk.path);
    EXPECT_EQ(Text(c, 8, 1), "Account: ****  User Name - Anna   Ext - 201");
  }
}

TEST_F(ReportsTest, APhoneInTwoContactsKeepsItsCallsOnceInTheClassReport) {
  // Older databases may list one phone in two contacts.
  env.db.exec("drop index UQ_WHITELIST_PHONE");
  // Both contacts hold the phone of call 1, so a plain join on the phone would return that call
  // twice. The multiset check below would then find a second 5551, and the subtotal would rise
  // from 17.00 to 18.50.
  env.db.exec("insert into WhiteList values(1, 1, 'Acme', NULL, '5551')");
  env.db.exec("insert into WhiteList values(2, 1, 'Acme Two', NULL, '5551')");
  // One code for all six calls gives a single group: header in row 8, calls in rows 9 to 14,
  // subtotal in row 15.
  env.db.exec("update calls set Code='0042'");
  RunResult r = env.run("AccountDetailWClass", {}, "boss");
  ASSERT_EQ(r.result, 0);
  Sheet s = ReadSheet(r.path);
  EXPECT_EQ(numbersOf(s), (std::multiset<std::string>{"5551", "5552", "5553", "5554", "5555", "5556"}));
  // Column 7 holds the class of a call. Only the call to 5551, the phone found in the contacts,
  // may be marked "B", and only once.
  int business = 0;
  for (const auto& [rc, c] : s)
    if (rc.second == 7 && c.value == "B") ++business;
  EXPECT_EQ(business, 1);
  EXPECT_EQ(Text(s, 8, 1), "Account: 0042  User Name - Anna   Ext - 201");
  EXPECT_EQ(Text(s, 15, 6), "17.00$");  // the one subtotal, right after the six calls
}

TEST_F(ReportsTest, DetailMembersTitlesHeadersAndSubtotals) {
  // A CityID of 0 has no code to show, so the header must read "unknown" even though the city has
  // a name.
  env.db.exec("update calls set CountID=1, CountName='Land', CityID=0, CityName='Nowhere'");
  // One case per report, each with what sets it apart. The ExtensionDetail list decodes to
  // '0201',301, so quoted and bare extensions may be mixed and the leading zero counts. In
  // CustomerOutsideDet the subtotal row also carries the number of calls, in column 8. A list of
  // -1 in DepartmentDetail selects nothing, yet still gives a valid sheet with its title.
  struct Case {
    const char* report;
    std::map<std::string, std::string> form;
    std::map<std::pair<int, int>, std::string> cells;
    std::multiset<std::string> numbers;
  } cases[] = {
      {"ExtensionDetail", {{"lst_ids", "%270201%27%2C301"}},
       {{{1, 1}, "Detailed Call Listing By Extension"}, {{8, 1}, "Extension: 0201"}, {{9, 8}, "Müller"}},
       {"5554", "5555", "5556"}},
      {"DestinationDetail", {},
       {{{1, 1}, "Detailed Call Listing By Destination"}, {{8, 1}, "Country: Land"},
        {{9, 1}, "City: Name - Nowhere Code - unknown"}},
       {"5551", "5552", "5553", "5554", "5555", "5556"}},
      {"CustomerOutsideDet", {{"lst_ids", "3"}},
       {{{1, 1}, "Calls Outside Registered Contacts"}, {{8, 1}, "User:  Name - Bob   Ext - 301"}, {{10, 8}, "1"},
        {{10, 6}, "10.00$"}},
       {"5556"}},
      {"DepartmentDetail", {{"lst_ids", "-1"}}, {{{1, 1}, "Detailed Call Listing By Department"}}, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    RunResult r = env.run(c.report, c.form, "admin", "member" + std::to_string(i++) + ".xls");
    ASSERT_EQ(r.result, 0);
    Sheet s = ReadSheet(r.path);
    for (const auto& [rc, text] : c.cells) EXPECT_EQ(Text(s, rc.first, rc.second), text) << rc.first << "," << rc.second;
    EXPECT_EQ(numbersOf(s), c.numbers);
  }
}

// All six calls share CityCode 44, so grouping by it would merge everything into one city.
// Grouping by CityID alone would still merge Bern and Bern2, both 11. Three headers come out only
// if id and name together make the group.
TEST_F(ReportsTest, DestinationsSharingACityCodeKeepTheirRows) {
  // Two cities with one code, and one city id with two names.
  env.db.exec("update calls set CountID=1, CountName='Land', CityID=10, CityName='Zürich', CityCode='44'"
              " where ID in (1, 3, 5)");
  env.db.exec("update calls set CountID=1, CountName='Land', CityID=11, CityName='Bern', CityCode='44'"
              " where ID in (2, 4)");
  env.db.exec("update calls set CountID=1, CountName='Land', CityID=11, CityName='Bern2', CityCode='44' where ID=6");
  RunResult r = env.run("DestinationDetail", {}, "admin");
  ASSERT_EQ(r.result, 0);
  Sheet s = ReadSheet(r.path);
  EXPECT_EQ(numbersOf(s), (std::multiset<std::string>{"5551", "5552", "5553", "5554", "5555", "5556"}));
  // A split group would raise this count, and a merged one would lower it.
  int headers = 0;
  for (const auto& [rc, c] : s) {
    if (c.value.rfind("City: Name - ", 0) == 0) {
      ++headers;
      // The calls under a city header belong to it (column 5 holds the user).
      EXPECT_EQ(rc.second, 1);
    }
  }
  EXPECT_EQ(headers, 3);
  EXPECT_EQ(Text(s, 8, 1), "Country: Land");
  // The number after "Code - " is the CityID, 11, not the CityCode 44.
  EXPECT_EQ(Text(s, 9, 1), "City: Name - Bern Code - 11");
}

TEST_F(ReportsTest, LongAndNonAsciiTextsReadBackWhole) {
  std::string longName;
  // Each ü takes two bytes in UTF-8, so the name has 300 characters in 450 bytes. A cut made by
  // bytes would end at a different place, and could split a character.
  for (int i = 0; i < 150; ++i) longName += "ü";
  for (int i = 0; i < 150; ++i) longName += "a";
  env.db.exec("update calls set UserName='" + longName + "' where ID=6");
  env.db.exec("update calls set Number='Zürich' where ID=6");
  RunResult r = env.run("UserTotal", {}, "admin");
  ASSERT_EQ(r.result, 0);
  Sheet s = ReadSheet(r.path);
  // Without this flag the test would pass when no cell matches, because the loop would then
  // compare nothing.
  bool found = false;
  for (const auto& [rc, c] : s) {
    if (c.value.rfind("üü", 0) != 0) continue;
    found = true;
    // 255 characters: 150 two-byte ones and 105 one-byte ones.
    EXPECT_EQ(c.value, longName.substr(0, 300 + 105));
  }
  EXPECT_TRUE(found);
  // The same call as a number report: it costs 10, more than any other, so it leads when no order
  // is given.
  RunResult n = env.run("TopNCalls2", {{"nrows", "10"}}, "admin", "n.xls");
  ASSERT_EQ(n.result, 0);
  Sheet t = ReadSheet(n.path);
  EXPECT_EQ(Text(t, 8, 1), "Zürich") << "sorted by cost";
  EXPECT_EQ(Text(t, 5, 4), "Grand");
}

// Number 5600 + i gets i calls of 13 - i seconds at 0.5, so its count is i, its cost i * 0.5 and
// its duration i * (13 - i). By duration 5606 and 5607 tie at 42 s, and 5605 and 5608 at 40 s; the
// expected list has the lower number first in each pair.
TEST_F(ReportsTest, TopNSortsAndCuts) {
  // Twelve numbers: number i has i calls of (13 - i) seconds costing i * 0.5 each... and
  // one expensive short call on 5601 so that the three orders differ.
  env.db.exec("delete from calls");
  int id = 1;
  for (int i = 1; i <= 12; ++i)
    for (int k = 0; k < i; ++k)
      env.addCall(id++, "201", "1", "'Anna'", "1", "'Sales'", std::to_string(5600 + i), "0.5", 1, 10, 13 - i);
  // With one call, 1000 seconds and a cost of 100, this number leads by duration and by cost but
  // is missing from the top five by count.
  env.addCall(id++, "301", "3", "'Bob'", "2", "'Support'", "5699", "100", 1, 10, 1000);
  struct Case {
    const char* order;
    const char* caption;
    std::vector<std::string> first;
  } cases[] = {
      {"3", "Number of calls", {"5612", "5611", "5610", "5609", "5608"}},
      {"2", "Duration", {"5699", "5606", "5607", "5605", "5608"}},
      {"", "Grand", {"5699", "5612", "5611", "5610", "5609"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    std::map<std::string, std::string> form = {{"nrows", "5"}};
    // An empty order leaves the field out of the form altogether, which must give the order by
    // cost.
    if (*c.order) form["order"] = c.order;
    RunResult r = env.run("TopNCalls2", form, "admin", std::string("top") + c.order + ".xls");
    ASSERT_EQ(r.result, 0);
    Sheet s = ReadSheet(r.path);
    EXPECT_EQ(Text(s, 1, 1), "Top 5 Numbers Report");
    EXPECT_EQ(Text(s, 5, 4), c.caption);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Text(s, 8 + i, 1), c.first[i]) << i;
    EXPECT_EQ(LastRow(s), 13);  // five rows and the totals row
  }
  // Anna has 1 + 2 + ... + 12 = 78 calls and Bob one. The totals row also says 78, not 79: it sums
  // the rows shown, not all calls.
  RunResult users = env.run("TopNCalls", {{"nrows", "1"}, {"order", "3"}}, "admin", "users.xls");
  ASSERT_EQ(users.result, 0);
  Sheet u = ReadSheet(users.path);
  EXPECT_EQ(Text(u, 1, 1), "Top 1 Users Report");
  EXPECT_EQ(Text(u, 8, 1), "Anna/201");
  EXPECT_EQ(Text(u, 8, 4), "78");
  EXPECT_EQ(Text(u, 9, 4), "78");
}

// Calls 4 and 6 carry the shared code, 3 + 10 = 13 in two calls. Joining the calls to both holders
// would double that to 26 in four. Calls 3 and 5 have no code and stay out, so the total counts
// four calls.
TEST_F(ReportsTest, AccountTotalCountsASharedCodeOnce) {
  // Older databases hold codes that two users share.
  env.db.exec("drop trigger TR_USERS_UPDATE");
  env.db.exec("update users set AccCode='A1' where ID=4");
  env.db.exec("update calls set Code='A1' where ID in (4, 6)");
  env.db.exec("update calls set Code='0042' where ID in (1, 2)");
  RunResult r = env.run("AccountTotal", {}, "boss");
  ASSERT_EQ(r.result, 0);
  Sheet s = ReadSheet(r.path);
  // A shared code names neither holder; its row comes first, without a name.
  EXPECT_EQ(Text(s, 8, 1), "A1");
  EXPECT_EQ(Text(s, 8, 3), "13");
  EXPECT_EQ(Text(s, 8, 4), "2");
  EXPECT_EQ(Text(s, 9, 1), "0042/Anna");
  EXPECT_EQ(Text(s, 9, 4), "2");
  EXPECT_EQ(Text(s, 10, 3), "16.75$");  // 1.5 + 2.25 + 3 + 10
  EXPECT_EQ(Text(s, 10, 4), "4");
  // Masking hides the code in both rows but keeps the name, so the shared code's row shows
  // asterisks alone.
  RunResult clerk = env.run("AccountTotal", {}, "clerk", "clerk.xls");
  ASSERT_EQ(clerk.result, 0);
  EXPECT_EQ(Text(ReadSheet(clerk.path), 8, 1), "****");
  EXPECT_EQ(Text(ReadSheet(clerk.path), 9, 1), "****/Anna");
}

// A contact has one row numbered 0 with all its phones as one text, and further rows with a single
// phone each. ContactList must print one line per contact, so five stored rows give two lines, 8
// and 9.
TEST_F(ReportsTest, ContactsAndUnknownCosts) {
  env.db.exec("insert into WhiteList values(1, 0, 'Zürich Office', '5551, 5552', NULL)");
  env.db.exec("insert into WhiteList values(1, 1, 'Zürich Office', NULL, '5551')");
  env.db.exec("insert into WhiteList values(1, 2, 'Zürich Office', NULL, '5552')");
  env.db.exec("insert into WhiteList values(2, 0, 'Acme', '5556', NULL)");
  env.db.exec("insert into WhiteList values(2, 1, 'Acme', NULL, '5556')");
  RunResult list = env.run("ContactList", {}, "admin", "list.xls");
  ASSERT_EQ(list.result, 0);
  Sheet l = ReadSheet(list.path);
  EXPECT_EQ(Text(l, 1, 1), "Contacts List Report ");
  EXPECT_EQ(Text(l, 8, 1), "Acme");
  EXPECT_EQ(Text(l, 9, 1), "Zürich Office");
  EXPECT_EQ(Text(l, 9, 2), "5551, 5552");
  EXPECT_EQ(LastRow(l), 9);

  // Row 8 is the contact's header, rows 9 and 10 its two calls, and row 11 their sum: 1.50 + 2.25
  // = 3.75.
  RunResult ordered = env.run("CustomerOrdered", {}, "admin", "ordered.xls");
  ASSERT_EQ(ordered.result, 0);
  Sheet o = ReadSheet(ordered.path);
  EXPECT_EQ(Text(o, 8, 1), "Contact Name: Zürich Office");
  EXPECT_EQ(Text(o, 11, 6), "3.75$");

  // Here a user header stands between the contact and its calls, so everything lies one row lower
  // than in the ordered report. Row 10 holds 2.25 because the newer call, 5552, comes first.
  RunResult grouped = env.run("CustomerGrouped", {}, "admin", "grouped.xls");
  ASSERT_EQ(grouped.result, 0);
  Sheet g = ReadSheet(grouped.path);
  EXPECT_EQ(Text(g, 7, 6), "Cost($)");
  EXPECT_EQ(Text(g, 9, 1), "User: Ext - 201  Name - Anna");
  EXPECT_EQ(Text(g, 10, 6), "2.25");   // a call's cost in column 6
  EXPECT_EQ(Text(g, 12, 6), "3.75$");  // and its subtotal above it

  // Only call 5, whose cost is NULL, is listed. The block below it still covers all six calls, one
  // unknown and five known, and its duration is that of all of them.
  RunResult unknown = env.run("UnknownDetail", {}, "admin", "unknown.xls");
  ASSERT_EQ(unknown.result, 0);
  Sheet u = ReadSheet(unknown.path);
  EXPECT_EQ(numbersOf(u), std::multiset<std::string>{});  // column 4 holds the user there
  EXPECT_EQ(Text(u, 8, 4), "Müller/0201");
  EXPECT_EQ(Text(u, 8, 5), "5555");
  EXPECT_EQ(Text(u, 12, 5), "1");   // unknown state
  EXPECT_EQ(Text(u, 13, 5), "5");   // known state
  EXPECT_EQ(Text(u, 14, 5), "6");   // total
  EXPECT_EQ(Text(u, 14, 4), "01:04:35");
}

// Money: a cost that is a whole number of cents shows as stored, a fraction of a cent
// rounds up, and every total is the sum of the stored costs rounded once, as the PDF
// of the same report has it. Anna has one call of each awkward value; Bob 30 calls of
// 0.10, whose sum in double lands above 3.00.
TEST(SheetMoney, WholeCentsStayFractionsRoundUpTotalsRoundTheStoredSum) {
  SheetEnv env;
  env.seed();
  // Maps the stored cost to the text expected for the call. The stored costs add up to 116.006,
  // which rounds up to 116.01; adding the shown ones would give 116.02, so this set tells the two
  // ways of totalling apart.
  const std::map<std::string, std::string> anna = {{"1.10", "1.10"},   {"2.20", "2.20"},   {"0.07", "0.07"},
                                                   {"0.29", "0.29"},   {"12.341", "12.35"}, {"100.005", "100.01"}};
  int id = 1;
  std::map<std::string, std::string> wantCall;
  for (const auto& [stored, shown] : anna) {
    const std::string number = "555" + std::to_string(id);
    // The cost goes in as a quoted literal, so the database receives exactly these digits.
    env.addCall(id, "201", "1", "'Anna'", "1", "'Sales'", number, "'" + stored + "'", id, 10, 60);
    wantCall[number] = shown;
    ++id;
  }
  // If the small excess of the double sum were taken for a fraction of a cent, rounding up would
  // show 3.01 instead of 3.00.
  for (int i = 0; i < 30; ++i) env.addCall(100 + i, "301", "3", "'Bob'", "2", "'Support'", "7770", "'0.10'", 1, 9, 60);

  RunResult r = env.run("UserDetail", {}, "admin");
  ASSERT_EQ(r.result, 0);
  Sheet s = ReadSheet(r.path);
  std::map<std::string, std::string> calls;
  std::vector<std::string> subtotals;
  int anna1 = 0;
  for (int row = 1; row <= LastRow(s); ++row) {
    const std::string number = Text(s, row, 4), cost = Text(s, row, 6);
    if (wantCall.count(number)) calls[number] = cost;
    if (number == "7770") {
      EXPECT_EQ(cost, "0.10") << row;
    }
    // A subtotal is recognised by a cost ending in the sign beside an empty first column. The
    // grand total is not picked up, since its amount stands in column 5.
    if (!cost.empty() && cost.back() == '$' && Text(s, row, 1).empty()) subtotals.push_back(cost);
    // The summary line is found by its text; Bob's line and the grand total must be the next two
    // rows.
    if (Text(s, row, 1) == "Anna/201") anna1 = row;
  }
  EXPECT_EQ(calls, wantCall);
  EXPECT_EQ(subtotals, (std::vector<std::string>{"116.01$", "3.00$"}));
  ASSERT_GT(anna1, 0);
  EXPECT_EQ(Text(s, anna1, 5), "116.01");
  EXPECT_EQ(Text(s, anna1 + 1, 1), "Bob/301");
  EXPECT_EQ(Text(s, anna1 + 1, 5), "3");
  // 116.006 + 3.00 = 119.006, rounded up once to 119.01.
  EXPECT_EQ(Text(s, anna1 + 2, 5), "119.01$");

  // The same amounts must come out of the totals report, so both reports have to round alike.
  r = env.run("UserTotal", {}, "admin", "total.xls");
  ASSERT_EQ(r.result, 0);
  s = ReadSheet(r.path);
  EXPECT_EQ(Text(s, 8, 1), "Anna/201");
  EXPECT_EQ(Text(s, 8, 3), "116.01");
  EXPECT_EQ(Text(s, 9, 1), "Bob/301");
  EXPECT_EQ(Text(s, 9, 3), "3");
  EXPECT_EQ(Text(s, 10, 3), "119.01$");
}

// A tab in a name (pasted into the users or departments page) shows as nothing or a box
// in the spreadsheet programs: every cell holds it as four blanks instead.
TEST(SheetText, TabsInNamesAreWrittenAsBlanks) {
  SheetEnv env;
  env.seed();
  // The name is changed in the users and departments tables and in the call itself, so the result
  // is the same whichever of them a report reads.
  env.db.exec("update users set Name='Ann\tLee' where ID=1");
  env.db.exec("update departments set Name='Sales\tEast' where ID=1");
  env.addCall(1, "201", "1", "'Ann\tLee'", "1", "'Sales\tEast'", "5551", "'1.00'", 1, 10, 60);
  struct Case {
    const char* report;
    std::vector<std::string> cells;  // found among the cells as xlrd reads them
  } cases[] = {
      {"UserDetail", {"Ann    Lee/201"}},
      {"UserTotal", {"Ann    Lee/201"}},
      {"DepartmentTotal", {"Sales    East"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const RunResult r = env.run(c.report, {}, "admin", std::string(c.report) + ".xls");
    ASSERT_EQ(r.result, 0);
    // Only the presence of a text matters here, not its place, so each report's cells are gathered
    // in a set and a count of 1 means found.
    std::set<std::string> texts;
    for (const auto& [at, cell] : ReadSheet(r.path)) {
      texts.insert(cell.value);
      EXPECT_EQ(cell.value.find("\\t"), std::string::npos) << at.first << "," << at.second << ": " << cell.value;
    }
    for (const std::string& want : c.cells) EXPECT_EQ(texts.count(want), 1u) << want << "\n" << ::testing::PrintToString(texts);
  }
}

TEST_F(ReportsTest, AReportTooLargeForOneSheetWritesNothing) {
  // One transaction around all the inserts; committing each of the 66000 on its own would make the
  // test very slow.
  env.db.exec("begin");
  // An .xls sheet ends at 65536 rows, so 66000 calls cannot fit. Each has its own number, which
  // gives TopNCalls2 as many rows as UserDetail, and the IDs start at 1000 to stay clear of the
  // fixture's calls.
  for (int i = 0; i < 66000; ++i)
    env.db.exec("insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, Ext, Number, DuHour, DuMin, DuSec,"
                " Grand, UserID, UserName) values(" + std::to_string(1000 + i) + ", 1, 1, 2024, 1, 0, 0, '201', '" +
                std::to_string(700000 + i) + "', 0, 0, 1, 0.1, 1, 'Anna')");
  env.db.exec("commit");
  for (const char* report : {"UserDetail", "TopNCalls2"}) {
    SCOPED_TRACE(report);
    // An nrows of 70000 is above the number of rows, so the top-N report is not cut short before
    // it reaches the sheet's limit.
    RunResult r = env.run(report, {{"nrows", "70000"}}, "admin", std::string(report) + ".xls");
    EXPECT_EQ(r.result, -1);
    EXPECT_FALSE(r.fileExists());
    // The progress key has to go on this way out as well, or the caller would go on seeing a
    // report in progress.
    EXPECT_EQ(r.progress.GetCount(), 0u);
  }
}

}  // namespace
}  // namespace sheetprint_test
