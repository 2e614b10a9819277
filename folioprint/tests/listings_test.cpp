// listings_test.cpp: the detailed call listings, the contact listings and
// "UnknownDetail", run through libfolioprint.so as rodi runs them and read back with
// pdftotext and pdfops. Every expected text is worked out by hand from the world in
// listing_world.h.
#include <gtest/gtest.h>

#include <som/report_libs.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "fixed/leg_rep.h"
#include "listing_world.h"

namespace fs = std::filesystem;
using namespace folioprint_test;

namespace {

using Params = std::map<std::string, std::string>;

struct ListingCase {
  const char* report;
  Params params;
  const char* session;
  std::vector<std::string> expected;  // blank-normalised lines, in this order
  std::vector<std::string> absent;
};

class Listings : public ::testing::Test {
protected:
  void SetUp() override { buildListingWorld(env); }
  ReportEnv env;
};

// The first two cells of every call line: "2024-03-DD HH:MM".
std::set<std::string> callStarts(const std::vector<std::string>& lines) {
  std::set<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("2024-03-", 0) == 0) out.insert(l.substr(0, 16));
  return out;
}

// The frame rule of a report page (x from 596 / 10 to 9 * 596 / 10, 40 from the foot).
const char* const kFrameRule = "line 59 40 536 40";

}  // namespace

// Group headers, call lines, subtotals, the summary table and the report total of
// every listing over the whole world.
TEST_F(Listings, EachReportShowsItsGroupsAndTotals) {
  const std::vector<ListingCase> cases = {
      {"UserDetail",
       {},
       "",
       {"Detailed Call Listing By User", "Call Date Start Time Duration Dial Number Destination Cost($) Call Type",
        "User: Ext- 101 Name- Alice Smith",
        // The long destination is cut to its column with "...", a short one drawn whole.
        "2024-03-07 11:00 0:0:30 5550001 Saint Petersburg Metropoli... 0.75 Local",
        "2024-03-06 10:00 25:0:0 0074951234567 Moscow/Russia 2.25 International",
        "2024-03-05 09:00 0:1:0 0044201234 London/United Kingdom 1.50 International",
        "User summary: Cost total=4.50$ Total duration=25:01:30", "User: Ext- 102 Name- Bob Jones",
        // NULL cost is summed as 0; an empty Grand too.
        "User summary: Cost total=0.00$ Total duration=00:02:45", "User: Ext- 201 Name- Carol",
        "User summary: Cost total=4.00$ Total duration=00:06:15", "User: Ext- 301 Name- Dave NoDept",
        "User summary: Cost total=0.50$ Total duration=00:00:20", "User: Ext- 0102 Name- Jörg Müller",
        // to_money rounds 0.333 up on the line; the sums keep the raw value.
        "2024-03-07 08:15 0:10:0 0071234 Moscow/Russia 0.34 International",
        "User summary: Cost total=0.34$ Total duration=00:10:00", "Users Summary",
        "User Name/Extension Total Duration Cost Total($) Calls Count", "Alice Smith/101 25:01:30 4.50 3",
        "Bob Jones/102 00:02:45 0.00 2", "Carol/201 00:06:15 4.00 2", "Dave NoDept/301 00:00:20 0.50 1",
        "Jörg Müller/0102 00:10:00 0.34 1", "Report summary: Cost total=9.34$ Total duration=25:20:50"},
       {}},
      {"DepartmentDetail",
       {},
       "",
       {"Detailed Call Listing By Department", "Department Name: unknown", "User: Ext- 301 Name- Dave NoDept",
        "User summary: Cost total=0.50$ Total duration=00:00:20",
        "Department summary: Cost total=0.50$ Total duration=00:00:20", "Department Name: Sales",
        "User: Ext- 101 Name- Alice Smith", "User summary: Cost total=4.50$ Total duration=25:01:30",
        "User: Ext- 102 Name- Bob Jones", "User summary: Cost total=0.00$ Total duration=00:02:45",
        "Department summary: Cost total=4.50$ Total duration=25:04:15", "Department Name: Support",
        "Department Name: Admin", "Departments Summary", "Department Name Total Duration Cost Total($) Calls Count",
        "unknown 00:00:20 0.50 1", "Sales 25:04:15 4.50 5", "Support 00:10:00 0.34 1", "Admin 00:06:15 4.00 2",
        "Report summary: Cost total=9.34$ Total duration=25:20:50"},
       {}},
      {"DestinationDetail",
       {},
       "",
       {"Detailed Call Listing By Destination",
        "Call Date Start Time Duration Dial Number User/Extension Cost($) Call Type", "Country: unknown Code- unknown",
        "City: unknown Code- unknown", "Country: Local Code- 1",
        std::string("City: ") + kLongCity + " Code- 812", "City: Springfield Code- 555",
        "City summary: Cost total=4.50$ Total duration=00:07:20",
        "Country summary: Cost total=5.25$ Total duration=00:07:50",
        // Country "07" and "7", city "0495" and "495": one group each.
        "Country: Russia Code- 07", "City: Moscow Code- 0495",
        "2024-03-07 08:15 0:10:0 0071234 Jörg Müller/0102 0.34 International",
        "2024-03-06 10:00 25:0:0 0074951234567 Alice Smith/101 2.25 International",
        "City summary: Cost total=2.59$ Total duration=25:10:00", "Country: United Kingdom Code- 44",
        "Countries Summary", "unknown 00:02:00 0.00 1", "Local 00:07:50 5.25 5", "Russia 25:10:00 2.59 2",
        "United Kingdom 00:01:00 1.50 1", "Report summary: Cost total=9.34$ Total duration=25:20:50"},
       {"City: Moscow Code- 495"}},
      {"ExtensionDetail",
       {},
       "",
       {"Detailed Call Listing By Extension",
        "Call Date Start Time Duration Dial Number Destination Cost($) Call Type User Name", "Extension: 0102",
        // A code shared by two users has no single owner.
        "2024-03-07 08:15 0:10:0 0071234 Moscow/Russia 0.34 InternationalUnknown Code",
        "Extension summary: Cost total=0.34$ Total duration=00:10:00", "Extension: 101",
        // Code 444 belongs to Carol alone: her name, not the caller's.
        "5550001 Saint Petersburg Metro... 0.75 Local Carol",
        // No code: the extension's user.
        "2024-03-06 10:00 25:0:0 0074951234567 Moscow/Russia 2.25 InternationalAlice Smith",
        "Extension: 102", "2024-03-06 12:30 0:0:45 5551234 Springfield/Local 0.00 Local Bob Jones",
        "2024-03-05 12:00 0:2:0 0099999 unknown/unknown unknown Unknown Code", "Extension: 201",
        "2024-03-09 09:00 0:1:15 5550001 Springfield/Local 1.00 Local Unknown Code", "Extension: 301",
        "Extensions Summary", "Extension Total Duration Cost Total($) Calls Count", "0102 00:10:00 0.34 1",
        "101 25:01:30 4.50 3", "102 00:02:45 0.00 2", "201 00:06:15 4.00 2", "301 00:00:20 0.50 1",
        "Report summary: Cost total=9.34$ Total duration=25:20:50"},
       {}},
      // "_privs" 254 shows the codes. Code 222 joins both of its users, so its calls
      // show under each of them.
      {"AccountDetail",
       {},
       "admin",
       // Code 222, which Bob and Jörg share, names neither: its calls are listed once.
       {"Accounts Code Detailed Call Listing",
        "Call Date Start Time Duration Dial Number Destination Cost($) Call Type Extension", "Account Code: 222",
        "Account summary: Cost total=0.34$ Total duration=00:12:00", "Account Code: 999",
        "Account summary: Cost total=1.00$ Total duration=00:01:15",
        "Account Code: 111 User Name- Alice Smith User Extension- 101",
        "Account Code: 444 User Name- Carol User Extension- 201", "Accounts Summary",
        "Account Code/User Name Total Duration Cost Total($) Calls Count", "222 00:12:00 0.34 2",
        "999 00:01:15 1.00 1", "111/Alice Smith 00:01:00 1.50 1", "444/Carol 00:00:30 0.75 1",
        "Report summary: Cost total=3.59$ Total duration=00:14:45"},
       {"****", "Bob Jones", "Jörg"}},
      {"AccountDetail",
       {},
       "viewer",
       {"Account Code: ****", "Account Code: **** User Name- Alice Smith User Extension- 101", "Accounts Summary",
        "**** 00:12:00 0.34 2", "**** 00:01:15 1.00 1", "****/Alice Smith 00:01:00 1.50 1"},
       {"Account Code: 111", "111/Alice Smith", "Account Code: 999", "Jörg"}},
      {"AccountDetailWClass",
       {},
       "admin",
       {"Call Date Start Time Duration Dial Number Destination Cost($) Class", "Account Code: 999",
        // B: the number is a registered contact's Phone; P: it is not.
        "2024-03-09 09:00 0:1:15 5550001 Springfield/Local 1.00 B",
        "2024-03-05 09:00 0:1:0 0044201234 London/United Kingdom 1.50 P",
        "2024-03-07 11:00 0:0:30 5550001 Saint Petersburg Metropolitan Are... 0.75 B", "Accounts Summary",
        "Report summary: Cost total=3.59$ Total duration=00:14:45"},
       {}},
      // One day: Alice's only call of 90,000 seconds, never folded into days.
      {"UserDetail",
       {{"date_from_datefield", "03/06/2024"}, {"date_to_datefield", "03/06/2024"}},
       "",
       {"User summary: Cost total=2.25$ Total duration=25:00:00", "Alice Smith/101 25:00:00 2.25 1",
        "Bob Jones/102 00:00:45 0.00 1", "Report summary: Cost total=2.25$ Total duration=25:00:45"},
       {"Carol"}},
      // Incoming calls: "--" for the cost, sums of 0.
      {"UserDetail",
       {{"CallDirection", "Incoming"}},
       "",
       {"Call Direction: Incoming", "User: Ext- 101 Name- Alice Smith",
        "2024-03-05 13:00 0:2:0 5557777 Springfield/Local -- Local",
        "User summary: Cost total=0.00$ Total duration=00:02:00", "User: Ext- 102 Name- Bob Jones",
        "2024-03-06 14:00 0:0:0 5558888 Springfield/Local -- Local",
        "User summary: Cost total=0.00$ Total duration=00:00:00", "Alice Smith/101 00:02:00 0.00 1",
        "Bob Jones/102 00:00:00 0.00 1", "Report summary: Cost total=0.00$ Total duration=00:02:00"},
       {"Carol"}},
      // Both directions: the call type carries "O\" or "I\".
      {"UserDetail",
       {{"CallDirection", "All"}},
       "",
       {"User: Ext- 101 Name- Alice Smith", "2024-03-07 11:00 0:0:30 5550001 Saint Petersburg Metropoli... 0.75 O\\Local",
        "2024-03-05 13:00 0:2:0 5557777 Springfield/Local I\\Local",
        "User summary: Cost total=4.50$ Total duration=25:03:30", "Alice Smith/101 25:03:30 4.50 4"},
       {}},
      {"ContactList",
       {},
       "",
       {"Contacts List", "Contact Name Phone Numbers List", "Acme Corporation International Holdings L... 5550001,",
        "Beta 5550002", "Gamma Never Called 5550003, 5559999"},
       {"Call Type:"}},
      // Two numbers: either one selects.
      {"ContactList",
       {{"flCode", "5550011%2C5550002"}},
       "",
       {"Acme Corporation International Holdings L...", "Beta 5550002"},
       {"Gamma"}},
      // A trailing comma: only the numbers before it count.
      {"ContactList", {{"flCode", "5559999,"}}, "", {"Gamma Never Called"}, {"Acme", "Beta"}},
      {"CustomerOrdered",
       {},
       "",
       {"Ordered Call Listing For Contacts", "Call Date Start Time Duration User/Ext Destination Cost($) Call Type",
        "Contact: Name- Acme Corporation International Holdings Limited",
        "2024-03-07 11:00 0:0:30 Alice Smith/101 Saint Petersburg Metropoli... 0.75 Local",
        "2024-03-08 09:00 0:5:0 Carol/201 Springfield/Local 3.00 Local",
        "2024-03-09 09:00 0:1:15 Carol/201 Springfield/Local 1.00 Local",
        "Contact summary: Cost total=4.75$ Total duration=00:06:45", "Contact: Name- Beta",
        "Contact summary: Cost total=0.50$ Total duration=00:00:20", "Contacts Summary",
        "Contact Name Total Duration Cost Total($) Calls Count",
        // Contact names are not shortened in the table.
        "Acme Corporation International Holdings Limited 00:06:45 4.75 3", "Beta 00:00:20 0.50 1",
        "Report summary: Cost total=5.25$ Total duration=00:07:05"},
       {"Gamma"}},
      {"CustomerOrdered", {{"lst_ids", "2"}}, "", {"Contact: Name- Beta", "Beta 00:00:20 0.50 1"}, {"Acme"}},
      // A contact called by two users: two user summaries in the group, two indented
      // rows and a total in the table.
      {"CustomerGrouped",
       {},
       "",
       {"Grouped Call Listing For Contacts", "Call Date Start Time Duration Destination Cost($) Call Type",
        "Contact: Name- Acme Corporation International Holdings Limited", "User: Name- Alice Smith Extension- 101",
        "2024-03-07 11:00 0:0:30 Saint Petersburg Metropolitan Area Extend... 0.75 Local",
        "User summary: Cost total=0.75$ Total duration=00:00:30", "User: Name- Carol Extension- 201",
        "2024-03-09 09:00 0:1:15 Springfield/Local 1.00 Local", "2024-03-08 09:00 0:5:0 Springfield/Local 3.00 Local",
        "User summary: Cost total=4.00$ Total duration=00:06:15",
        "Contact summary: Cost total=4.75$ Total duration=00:06:45", "Contact: Name- Beta",
        "User: Name- Dave NoDept Extension- 301", "Contacts Summary",
        "Contact Name Total Duration Cost Total($) Calls Count", "Acme Corporation International Holdings Limited",
        "Alice Smith 00:00:30 0.75 1", "Carol 00:06:15 4.00 2", "Totals: 00:06:45 4.75$ 3", "Beta",
        "Dave NoDept 00:00:20 0.50 1", "Totals: 00:00:20 0.50$ 1",
        "Report summary: Total grand=5.25$ Total duration=00:07:05"},
       {"Gamma"}},
      // Calls to a registered Phone never show, whatever the chosen users.
      {"CustomerOutsideDet",
       {},
       "",
       {"Calls Outside Registered Contacts", "User: Ext- 101 Name- Alice Smith",
        "2024-03-05 09:00 0:1:0 0044201234 London/United Kingdom 1.50 International",
        "2024-03-06 10:00 25:0:0 0074951234567 Moscow/Russia 2.25 International",
        "User summary: Cost total=3.75$ Total duration=25:01:00", "User: Ext- 102 Name- Bob Jones",
        "User: Ext- 0102 Name- Jörg Müller", "Users Summary", "Alice Smith/101 25:01:00 3.75 2",
        "Bob Jones/102 00:02:45 0.00 2", "Jörg Müller/0102 00:10:00 0.34 1",
        "Report summary: Cost total=4.09$ Total duration=25:13:45"},
       {"5550001", "5550002", "Carol", "Dave"}},
      {"CustomerOutsideDet",
       {{"lst_ids", "4%2C5"}},
       "",
       {"Users Summary", "Report summary: Cost total=0.00$ Total duration=00:00:00"},
       {"5550001", "User: Ext-"}},
      {"UnknownDetail",
       {},
       "",
       {"Detailed Unknown Call Listing",
        "Call Date Start Time Duration User/Extension Dial Number Destination Call Type",
        "2024-03-06 12:30 0:0:45 Bob Jones/102 5551234 Springfield/Local Local",
        "2024-03-05 12:00 0:2:0 Bob Jones/102 0099999 unknown/unknown unknown",
        "Report summary: Calls count=2 Total duration=00:02:45"},
       {"Cost(", "Alice"}},
      // Chosen ids: users 1 and 4; departments; quoted extensions (form-encoded).
      {"UserDetail",
       {{"lst_ids", "1%2C4"}},
       "",
       {"User: Ext- 101 Name- Alice Smith", "User: Ext- 201 Name- Carol", "Alice Smith/101 25:01:30 4.50 3",
        "Carol/201 00:06:15 4.00 2", "Report summary: Cost total=8.50$ Total duration=25:07:45"},
       {"Bob", "Dave", "Jörg"}},
      {"DepartmentDetail",
       {{"lst_ids", "-1"}},
       "",
       {"Department Name: unknown", "unknown 00:00:20 0.50 1"},
       {"Sales", "Alice"}},
      {"ExtensionDetail",
       {{"lst_ids", "%270102%27"}},
       "",
       {"Extension: 0102", "0102 00:10:00 0.34 1", "Report summary: Cost total=0.34$ Total duration=00:10:00"},
       {"Extension: 102", "Extension: 101"}},
      {"AccountDetail",
       {{"lst_ids", "111"}},
       "admin",
       {"Account Code: 111 User Name- Alice Smith User Extension- 101", "111/Alice Smith 00:01:00 1.50 1"},
       {"Account Code: 222", "Account Code: 999"}},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(std::string(c.report) + " " + (c.params.empty() ? "" : c.params.begin()->second) + " " + c.session);
    const RunResult r = env.RunReport(c.report, c.params, c.session);
    ASSERT_EQ(r.result, 0);
    const std::vector<std::string> lines = layoutLines(r.path);
    std::string why;
    EXPECT_TRUE(linesInOrder(lines, c.expected, &why)) << why;
    for (const std::string& text : c.absent) EXPECT_EQ(countLines(lines, text), 0) << text;
    EXPECT_TRUE(r.progress.IsEmpty());
    EXPECT_TRUE(qpdfCheck(r.path));
  }
}

// The exact texts of the tab formats, the x of every column (width + 10 apart) and
// the two header spacings, through pdfops.
TEST_F(Listings, ColumnsSpacingAndTabsAreExact) {
  struct Columns {
    const char* report;
    std::vector<double> x;
  } columns[] = {
      {"UserDetail", {50, 110, 170, 220, 310, 440, 510}},
      {"ExtensionDetail", {50, 100, 150, 200, 280, 395, 445, 495}},
      {"AccountDetail", {50, 100, 153, 203, 293, 423, 483, 533}},
      // The empty caption of the zero-width column draws nothing.
      {"CustomerGrouped", {50, 105, 160, 220, 420, 490}},
  };
  for (const Columns& c : columns) {
    SCOPED_TRACE(c.report);
    const RunResult r = env.RunReport(c.report, {}, "admin");
    ASSERT_EQ(r.result, 0);
    const std::vector<TextOp> ops = textOps(r.path);
    // The column header: the Times-Bold texts on the line of "Call Date".
    auto head = std::find_if(ops.begin(), ops.end(), [](const TextOp& t) { return t.text == "Call Date"; });
    ASSERT_NE(head, ops.end());
    std::vector<double> xs;
    for (const TextOp& t : ops)
      if (t.page == 1 && t.y == head->y && t.font == "Times-Bold") xs.push_back(t.x);
    EXPECT_EQ(xs, c.x);
  }

  // The fonts draw no tab: each is written as four blanks, in the group header, the
  // user summary and the report summary of both reports that hold tabs.
  const std::string tab(4, ' ');
  struct Tabbed {
    const char* report;
    std::vector<std::string> texts;
  } tabbed[] = {
      {"UserDetail",
       {"User summary:" + tab + tab + "Cost total=4.50$" + tab + tab + tab + "Total duration=25:01:30",
        "User:" + tab + " Ext- 101" + tab + tab + tab + " Name- Alice Smith",
        "Report summary:" + tab + tab + "Cost total=9.34$" + tab + tab + tab + "Total duration=25:20:50"}},
      {"ExtensionDetail",
       {"Extension summary:" + tab + tab + "Cost total=4.50$" + tab + tab + tab + "Total duration=25:01:30",
        "Report summary:" + tab + tab + "Cost total=9.34$" + tab + tab + tab + "Total duration=25:20:50"}},
  };
  for (const Tabbed& t : tabbed) {
    SCOPED_TRACE(t.report);
    const std::vector<TextOp> ops = textOps(env.RunReport(t.report).path);
    auto find = [&](const std::string& text) {
      return std::find_if(ops.begin(), ops.end(), [&](const TextOp& o) { return o.text == text; });
    };
    for (const std::string& text : t.texts) EXPECT_NE(find(text), ops.end()) << text;
    auto summary = find(t.texts.front());
    ASSERT_NE(summary, ops.end());
    EXPECT_EQ(summary->x, 50);
    EXPECT_EQ(summary->font, "Times-Bold");
    for (const TextOp& o : ops) EXPECT_EQ(o.text.find('\t'), std::string::npos) << o.text;
  }

  // Spacing A (UnknownDetail): the first call line 3 + 24 below the header baseline;
  // spacing B (ContactList): 3 + 15.
  struct Spacing {
    const char* report;
    const char* head;
    const char* first;
    double gap;
  } spacings[] = {{"UnknownDetail", "Call Date", "2024-03-06", 27}, {"ContactList", "Contact Name", "Beta", 18}};
  for (const Spacing& sp : spacings) {
    SCOPED_TRACE(sp.report);
    const std::vector<TextOp> o = textOps(env.RunReport(sp.report).path);
    auto h = std::find_if(o.begin(), o.end(), [&](const TextOp& t) { return t.text == sp.head; });
    ASSERT_NE(h, o.end());
    // ContactList's first row is Acme; Beta is the second, one row (17) further.
    auto row = std::find_if(o.begin(), o.end(), [&](const TextOp& t) { return t.text == sp.first; });
    ASSERT_NE(row, o.end());
    const double extraRows = std::string(sp.first) == "Beta" ? 17 : 0;
    EXPECT_EQ(h->y - row->y, sp.gap + extraRows);
  }
}

// "CustomerGrouped"'s table: user rows 20 points in, the contact total 3 points below
// its row.
TEST_F(Listings, CustomerGroupedTableIndentsUsers) {
  const std::vector<TextOp> ops = textOps(env.RunReport("CustomerGrouped").path);
  auto find = [&](const std::string& text, size_t from = 0) {
    return std::find_if(ops.begin() + static_cast<long>(from), ops.end(), [&](const TextOp& t) { return t.text == text; });
  };
  auto title = find("Contacts Summary");
  ASSERT_NE(title, ops.end());
  const size_t at = static_cast<size_t>(title - ops.begin());
  auto contact = find("Acme Corporation International Holdings Limited", at);
  auto alice = find("Alice Smith", at);
  auto carol = find("Carol", at);
  auto totals = find("Totals: ", at);
  ASSERT_NE(contact, ops.end());
  ASSERT_NE(alice, ops.end());
  ASSERT_NE(carol, ops.end());
  ASSERT_NE(totals, ops.end());
  EXPECT_EQ(contact->x, 50);
  EXPECT_EQ(contact->font, "Times-Bold");
  EXPECT_EQ(alice->x, 70);
  EXPECT_EQ(carol->x, 70);
  EXPECT_EQ(alice->y - carol->y, 17);
  // The contact's line, the user rows at f below it, the total 2s + 3 under the last.
  EXPECT_EQ(contact->y - alice->y, 3 + 10);
  EXPECT_EQ(carol->y - totals->y, 17 + 3);
  EXPECT_EQ(totals->x, 50);
  auto cells = std::count_if(ops.begin(), ops.end(), [&](const TextOp& t) { return t.y == totals->y; });
  EXPECT_EQ(cells, 4);
}

// No matching call: headers, an empty table, a zero total.
TEST_F(Listings, NoMatchingCall) {
  const Params none = {{"date_from_datefield", "01/01/2030"}};
  const char* reports[] = {"UserDetail",          "DepartmentDetail", "DestinationDetail", "ExtensionDetail",
                           "AccountDetail",       "AccountDetailWClass", "CustomerOrdered", "CustomerGrouped",
                           "CustomerOutsideDet"};
  for (const char* report : reports) {
    SCOPED_TRACE(report);
    const RunResult r = env.RunReport(report, none, "admin");
    ASSERT_EQ(r.result, 0);
    const std::vector<std::string> lines = layoutLines(r.path);
    EXPECT_EQ(callStarts(lines).size(), 0u);
    // The table's header, no group, and only the report total, at zero.
    EXPECT_EQ(countLines(lines, "Total Duration"), 1);
    EXPECT_EQ(countLines(lines, "Total duration="), 1);
    EXPECT_EQ(countLines(lines, "=0.00$"), 1);
    EXPECT_EQ(countLines(lines, "Total duration=00:00:00"), 1);
    // The chart, called with no groups, draws no page.
    EXPECT_EQ(pageCount(r.path), 1);
  }
  const RunResult unknown = env.RunReport("UnknownDetail", none);
  const std::vector<std::string> lines = layoutLines(unknown.path);
  std::string why;
  EXPECT_TRUE(linesInOrder(lines, {"Report summary: Calls count=0 Total duration=00:00:00"}, &why)) << why;
}

// Several pages: every page has its frame and number, no text lies in the page foot,
// and a call line that opens a page stands at the top margin.
TEST_F(Listings, LongListingBreaksPages) {
  for (int i = 0; i < 120; ++i) {
    ListingCall c{.id = 1000 + i, .day = 10 + i % 10, .hour = i % 24, .minute = i % 60};
    addListingCall(env, c);
  }
  const RunResult r = env.RunReport("UserDetail");
  ASSERT_EQ(r.result, 0);
  const std::vector<TextOp> ops = textOps(r.path);
  // Report pages carry the frame rule; the chart page comes after them.
  const int pages = static_cast<int>(opsStarting(pdfops(r.path), kFrameRule).size());
  EXPECT_GE(pages, 3);
  for (int p = 1; p <= pages; ++p) {
    SCOPED_TRACE(p);
    std::vector<TextOp> page;
    for (const TextOp& t : ops)
      if (t.page == p) page.push_back(t);
    ASSERT_GE(page.size(), 2u);
    // The page number comes first, at x = 596 / 2 - 10, 30 from the foot.
    EXPECT_EQ(page.front().text, std::to_string(p));
    EXPECT_EQ(page.front().x, 288);
    EXPECT_EQ(page.front().y, 30);
    for (size_t i = 1; i < page.size(); ++i) EXPECT_GE(page[i].y, 842 - 791) << page[i].text;
    if (p > 1 && page[1].text.rfind("2024-", 0) == 0) {
      EXPECT_EQ(page[1].y, 842 - 40);
    }
  }
  EXPECT_EQ(textOps(r.path).back().page, pages + 1);  // the chart
}

// A listing that does not compile: each report's failure style.
TEST_F(Listings, BrokenSchemaFailureStyles) {
  env.db.exec("alter table calls drop column DuSec");
  struct Case {
    const char* report;
    bool errorText;
  } cases[] = {{"UserDetail", false},         {"DepartmentDetail", false},    {"DestinationDetail", false},
               {"ExtensionDetail", true},     {"AccountDetail", true},        {"AccountDetailWClass", true},
               {"CustomerOrdered", true},     {"CustomerGrouped", true},      {"CustomerOutsideDet", true},
               {"UnknownDetail", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const RunResult r = env.RunReport(c.report, {}, "admin");
    ASSERT_EQ(r.result, 0);
    EXPECT_TRUE(r.progress.IsEmpty());
    const std::vector<TextOp> ops = textOps(r.path);
    auto error = std::find_if(ops.begin(), ops.end(),
                              [](const TextOp& t) { return t.text.find("no such column") != std::string::npos; });
    if (c.errorText) {
      ASSERT_NE(error, ops.end());
      EXPECT_EQ(error->x, 10);
    } else {
      EXPECT_EQ(error, ops.end());
    }
    const std::vector<std::string> lines = layoutLines(r.path);
    EXPECT_EQ(countLines(lines, "Call Date"), 1);
    EXPECT_EQ(countLines(lines, "Summary"), 0);
    EXPECT_EQ(countLines(lines, "Report summary"), 0);
    EXPECT_EQ(pageCount(r.path), 1);
  }
  env.db.exec("alter table WhiteList drop column PhoneList");
  const std::vector<std::string> lines = layoutLines(env.RunReport("ContactList").path);
  EXPECT_EQ(countLines(lines, "Contact Name Phone Numbers List"), 1);
  EXPECT_EQ(countLines(lines, "Beta"), 0);
}

// A restricted login sees only its extensions ('0102' of its department, '201' of its
// user grant) in every listing, and hostile ids change nothing of that.
TEST_F(Listings, RestrictedLoginAndHostileValues) {
  env.db.exec("create table canary(x)");
  const std::set<std::string> c5 = {"2024-03-07 08:15"}, c6c7 = {"2024-03-08 09:00", "2024-03-09 09:00"};
  std::set<std::string> clerkAll = c5;
  clerkAll.insert(c6c7.begin(), c6c7.end());
  struct Case {
    const char* report;
    std::set<std::string> visible;
  } cases[] = {
      {"UserDetail", clerkAll},
      {"DepartmentDetail", clerkAll},
      {"DestinationDetail", clerkAll},
      // Bob's '102' is not the granted '0102'.
      {"ExtensionDetail", clerkAll},
      {"AccountDetail", {"2024-03-07 08:15", "2024-03-09 09:00"}},
      {"AccountDetailWClass", {"2024-03-07 08:15", "2024-03-09 09:00"}},
      {"CustomerOrdered", c6c7},
      {"CustomerGrouped", c6c7},
      {"CustomerOutsideDet", c5},
      {"UnknownDetail", {}},
  };
  const char* hostile[] = {"", "1) or (1=1", "x' or '1'='1", "1; drop table canary", "1 union select 1",
                           "-1) or 1=1 or (Ext in (1"};
  for (const Case& c : cases)
    for (const char* ids : hostile) {
      SCOPED_TRACE(std::string(c.report) + " [" + ids + "]");
      Params params;
      if (*ids) params["lst_ids"] = ids;
      const RunResult r = env.RunReport(c.report, params, "clerk");
      ASSERT_EQ(r.result, 0);
      const std::set<std::string> seen = callStarts(layoutLines(r.path));
      if (*ids)
        EXPECT_TRUE(std::includes(c.visible.begin(), c.visible.end(), seen.begin(), seen.end()));
      else
        EXPECT_EQ(seen, c.visible);
    }
  for (const char* code : {"x%' or '1'='1", "1'; drop table canary; --", "%2C%2C"}) {
    SCOPED_TRACE(code);
    const RunResult r = env.RunReport("ContactList", {{"flCode", code}});
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(countLines(layoutLines(r.path), "Beta"), 0);
  }
  EXPECT_EQ(env.db.value("select count(*) from sqlite_master where name='canary'"), "1");
}

// The progress entry: "0", then 100 k / total for every row, never above 100, and gone
// at the end. Run in-process so that the hook recorder sees the library's calls.
TEST_F(Listings, ProgressRunsFromZeroToHundred) {
  std::vector<std::pair<std::string, std::string>> seen;
  folioprint::CLegRep::setHookRecorderForTests(
      [&](const std::string& key, const std::string& value) { seen.emplace_back(key, value); });
  CMapStringToString params, progress;
  params.SetAt("MainDBPath", env.db.path);
  const std::string out = env.outDir + "/progress.pdf";
  struct Case {
    const char* report;
    std::vector<std::string> values;
  } cases[] = {
      {"UserDetail", {"0", "11", "22", "33", "44", "55", "66", "77", "88", "100"}},
      {"CustomerGrouped", {"0", "25", "50", "75", "100"}},
      {"UnknownDetail", {"0", "50", "100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    seen.clear();
    ASSERT_EQ(GenFolioprint(c.report, out.c_str(), &params, nullptr, "admin", &progress), 0);
    std::vector<std::string> values;
    for (const auto& [key, value] : seen) {
      EXPECT_EQ(key, std::string("admin") + c.report);
      values.push_back(value);
    }
    EXPECT_EQ(values, c.values);
    EXPECT_TRUE(progress.IsEmpty());
  }
  folioprint::CLegRep::setHookRecorderForTests(nullptr);
}

namespace {

struct Rect {
  int page;
  double x, y, w, h;
  std::string op, fill;
};

std::vector<Rect> rects(const std::string& pdf) {
  std::vector<Rect> out;
  int page = 0;
  for (const std::string& line : pdfops(pdf)) {
    if (line.rfind("page ", 0) == 0) page = std::atoi(line.c_str() + 5);
    if (line.rfind("rect ", 0) != 0) continue;
    Rect r{page, 0, 0, 0, 0, {}, {}};
    std::istringstream in(line.substr(5));
    std::string op, fill;
    in >> r.x >> r.y >> r.w >> r.h >> op >> fill;
    r.op = op.substr(3);
    r.fill = fill.substr(5);
    out.push_back(r);
  }
  return out;
}

// Bars of one series colour (filled and stroked), in drawing order; the legend's
// 10 x 10 swatches are not bars.
std::vector<double> barHeights(const std::vector<Rect>& all, const std::string& fill) {
  std::vector<double> out;
  for (const Rect& r : all)
    if (r.op == "B" && r.fill == fill && !(r.w == 10 && r.h == 10)) out.push_back(r.h);
  return out;
}

}  // namespace

// The chart gets the summary table's rows: names as labels, costs and call counts as
// bar heights of value x PH / max (whole points).
TEST_F(Listings, ChartsCarryTheSummaryRows) {
  struct Case {
    const char* report;
    Params params;
    std::vector<std::string> labels;
    std::vector<double> costs;
    std::vector<int> calls;
  } cases[] = {
      {"UserDetail",
       {},
       {"Alice Smith/101", "Bob Jones/102", "Carol/201", "Dave NoDept/301", "Jörg Müller/0102"},
       {4.5, 0, 4, 0.5, 0.333},
       {3, 2, 2, 1, 1}},
      {"DepartmentDetail", {}, {"unknown", "Sales", "Support", "Admin"}, {0.5, 4.5, 0.333, 4}, {1, 5, 1, 2}},
      {"DestinationDetail", {}, {"unknown", "Local", "Russia", "United Kingdom"}, {0, 5.25, 2.583, 1.5}, {1, 5, 2, 1}},
      {"CustomerOrdered", {}, {}, {4.75, 0.5}, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const RunResult r = env.RunReport(c.report, c.params);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(pageCount(r.path), 2);
    const std::vector<Rect> all = rects(r.path);
    // The plot area gives PH.
    auto plot = std::find_if(all.begin(), all.end(), [](const Rect& x) { return x.page == 2 && x.fill == "248,248,255" && x.op == "B"; });
    ASSERT_NE(plot, all.end());
    const double ph = plot->h;
    double max = 0;
    for (double v : c.costs) max = std::max(max, v);
    for (int v : c.calls) max = std::max(max, static_cast<double>(v));
    std::vector<double> wantA, wantB;
    for (double v : c.costs) wantA.push_back(static_cast<int>(v * ph / max));
    for (int v : c.calls) wantB.push_back(static_cast<int>(v * ph / max));
    EXPECT_EQ(barHeights(all, "0,191,255"), wantA);
    EXPECT_EQ(barHeights(all, "178,34,34"), wantB);
    if (c.labels.empty()) continue;
    std::vector<std::string> labels;
    for (const TextOp& t : textOps(r.path))
      if (t.page == 2 && t.y < plot->y && t.x > 85 && t.text != "Users" && t.text.find(' ') != 0 &&
          t.font == "Times-Roman" && t.text != "Departments" && t.text != "Countries")
        labels.push_back(t.text);
    EXPECT_EQ(labels, c.labels);
  }

  // The pie of "UnknownDetail": listed against all other stored calls.
  struct Pie {
    Params params;
    std::vector<std::string> shares;
  } pies[] = {
      {{}, {"22%", "78%"}},                                         // 2 of 9
      {{{"date_from_datefield", "03/08/2024"}}, {"0%", "100%"}},  // no unpriced call: 0 and all 9
  };
  for (const Pie& p : pies) {
    const RunResult r = env.RunReport("UnknownDetail", p.params);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(pageCount(r.path), 2);
    std::vector<std::string> shares;
    for (const TextOp& t : textOps(r.path))
      if (t.page == 2 && !t.text.empty() && t.text.back() == '%') shares.push_back(t.text);
    EXPECT_EQ(shares, p.shares);
  }
  // No stored call at all: a pie with no slices and shares of 0%.
  env.db.exec("delete from calls");
  const RunResult empty = env.RunReport("UnknownDetail");
  ASSERT_EQ(empty.result, 0);
  std::vector<std::string> shares;
  for (const TextOp& t : textOps(empty.path))
    if (t.page == 2 && !t.text.empty() && t.text.back() == '%') shares.push_back(t.text);
  EXPECT_EQ(shares, (std::vector<std::string>{"0%", "0%"}));
  for (const std::string& line : pdfops(empty.path)) EXPECT_EQ(line.rfind("path ", 0), std::string::npos) << line;
}

// A seeded world of a few thousand calls: the summary table and the report total of
// "UserDetail" and "DepartmentDetail" against the same totals computed by Python's
// sqlite3 from the calls table alone.
TEST_F(Listings, SummaryTablesMatchAnIndependentOracle) {
  unsigned seed = 12345;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  env.db.exec("begin");
  for (int i = 0; i < 3000; ++i) {
    const int user = static_cast<int>(next(40));
    const int dept = user % 6;  // 0: no department
    ListingCall c{.id = 10000 + i, .day = static_cast<int>(next(28)) + 1, .hour = static_cast<int>(next(24)),
                  .minute = static_cast<int>(next(60)), .second = static_cast<int>(next(60))};
    c.ext = std::string("'").append(std::to_string(200 + user)) + "'";
    c.userId = std::to_string(100 + user);
    c.userName = "'User " + std::to_string(user % 25) + "'";  // some names on two extensions
    c.deptId = dept ? std::to_string(10 + dept) : "NULL";
    c.deptName = dept ? "'Dept " + std::to_string(dept) + "'" : "NULL";
    c.seconds = next(4000);
    const unsigned g = next(1000);
    c.grand = i % 13 == 0 ? "NULL" : i % 17 == 0 ? "''" : std::to_string(g / 100) + "." + std::to_string(g % 100 / 10) +
                                                              std::to_string(g % 10);
    addListingCall(env, c);
  }
  env.db.exec("commit");

  const std::regex row(R"(^(.+) (\d\d+:\d\d:\d\d) (\d+\.\d\d) (\d+)$)");
  const std::regex total(R"(Report summary: ?Cost total=(\d+\.\d\d)\$ ?Total duration=(\d\d+:\d\d:\d\d))");
  for (const char* report : {"UserDetail", "DepartmentDetail"}) {
    SCOPED_TRACE(report);
    int code = -1;
    const std::string oracle = runCommand("/usr/bin/python3 " + shellQuote(FOLIOPRINT_LISTING_ORACLE) + " " +
                                              shellQuote(env.db.path) + " " + report,
                                          &code);
    ASSERT_EQ(code, 0);
    const RunResult r = env.RunReport(report);
    ASSERT_EQ(r.result, 0);
    const std::vector<std::string> lines = layoutLines(r.path);
    auto head = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find(" Total Duration Cost Total($) Calls Count") != std::string::npos; });
    ASSERT_NE(head, lines.end());
    std::string got;
    int calls = 0;
    for (auto it = head + 1; it != lines.end(); ++it) {
      std::smatch m;
      if (std::regex_search(*it, m, total)) {
        got += "TOTAL|" + m[2].str() + "|" + m[1].str() + "|" + std::to_string(calls) + "\n";
        break;
      }
      if (std::regex_match(*it, m, row)) {
        got += m[1].str() + "|" + m[2].str() + "|" + m[3].str() + "|" + m[4].str() + "\n";
        calls += std::stoi(m[4].str());
      }
    }
    EXPECT_EQ(got, oracle);
    EXPECT_GE(std::count(got.begin(), got.end(), '\n'), 7);  // the groups were read
  }
}

// A run that fails part-way (an injected libharu failure while the listing or its
// chart is drawn) answers -1, writes no file and leaves no progress entry.
TEST_F(Listings, FailedRunLeavesNoProgressEntry) {
  const Library& lib = Library::get();
  ASSERT_EQ(env.RunReport("UserDetail", {}, "admin").result, 0);
  const long calls = lib.lastCallCount();
  ASSERT_GT(calls, 100);
  for (long at : {calls / 2, calls - 5}) {
    SCOPED_TRACE(at);
    lib.failAtCall(at);
    const RunResult r = env.RunReport("UserDetail", {}, "admin");
    lib.failAtCall(0);
    EXPECT_EQ(r.result, -1);
    EXPECT_FALSE(r.fileExists());
    EXPECT_TRUE(r.progress.IsEmpty());
  }
}

// Money: a cost that is a whole number of cents prints as it is stored, a fraction of
// a cent rounds up, and every total is the sum of the stored costs rounded once. Anna
// has one call of each awkward value; Bob 30 calls of 0.10, whose sum in double lands
// above 3.00.
TEST(ListingMoney, WholeCentsStayFractionsRoundUpTotalsRoundTheStoredSum) {
  ReportEnv env;
  env.addDepartment(1, "Sales");
  env.db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values"
              "(1, 1, 'Anna', '201', '', ''), (2, 1, 'Bob', '301', '', '')");
  const std::vector<std::pair<const char*, const char*>> anna = {
      {"1.10", "1.10"}, {"2.20", "2.20"}, {"0.07", "0.07"}, {"0.29", "0.29"}, {"12.341", "12.35"}, {"100.005", "100.01"}};
  std::vector<std::string> expected;
  for (size_t i = 0; i < anna.size(); ++i) {
    ListingCall c{static_cast<int>(i + 1)};
    c.day = 10 - static_cast<int>(i);  // newest first: the listing's own order
    c.ext = "'201'", c.userId = "1", c.userName = "'Anna'", c.grand = std::string("'") + anna[i].first + "'";
    c.number = "'555000" + std::to_string(i) + "'";
    addListingCall(env, c);
    expected.push_back(std::string(c.day < 10 ? "2024-03-0" : "2024-03-") + std::to_string(c.day) + " 09:00 0:1:0 555000" + std::to_string(i) +
                       " Springfield/Local " + anna[i].second + " Local");
  }
  for (int i = 0; i < 30; ++i) {
    ListingCall c{100 + i};
    c.ext = "'301'", c.userId = "2", c.userName = "'Bob'", c.grand = "'0.10'", c.minute = i;
    addListingCall(env, c);
  }
  const std::vector<std::string> summary = {"User summary: Cost total=116.01$ Total duration=00:06:00",
                                            "User summary: Cost total=3.00$ Total duration=00:30:00",
                                            "Anna/201 00:06:00 116.01 6", "Bob/301 00:30:00 3.00 30",
                                            "Report summary: Cost total=119.01$ Total duration=00:36:00"};
  expected.insert(expected.end(), summary.begin(), summary.end());
  RunResult r = env.RunReport("UserDetail");
  ASSERT_EQ(r.result, 0);
  std::vector<std::string> lines = layoutLines(r.path);
  std::string why;
  EXPECT_TRUE(linesInOrder(lines, expected, &why)) << why;
  EXPECT_EQ(countLines(lines, " 0.10 Local"), 30);

  r = env.RunReport("UserTotal", {}, "", "total.pdf");
  ASSERT_EQ(r.result, 0);
  lines = layoutLines(r.path);
  EXPECT_TRUE(linesInOrder(lines,
                           {"Anna/201 00:06:00 116.01 6", "Bob/301 00:30:00 3.00 30",
                            "Report summary: Total grand=119.01$ Total duration=00:36:00"},
                           &why))
      << why;
}
