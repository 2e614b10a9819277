// fixed/contacts.cpp: the contact list and the three contact call listings.
#include "fixed/contacts.h"

#include "fixed/charts.h"
#include "fixed/doc_drv.h"
#include "fixed/sql_text.h"

namespace folioprint {

namespace {

// All three lines take their arguments in the same order: the money text first, then hours,
// minutes and seconds as integers. A new placeholder or a changed order has to match the code that
// fills them.
const char* const kContactSummary = "Contact summary:    Cost total=%s      Total duration=%02d:%02d:%02d";
const char* const kUserSummary = "User summary:    Cost total=%s      Total duration=%02d:%02d:%02d";
const char* const kReportSummary = "Report summary:    Cost total=%s      Total duration=%02d:%02d:%02d";

// Positions 0 to 2, the same in every contact call listing.
const char* const kDateTimeDuration =
    "date_to_str(DDay, DMonth, DYear, '%s') as '0', "
    "time_to_str(THour, TMin, TSec, TPart, '%s') as '1', "
    "DuHour||':'||DuMin||':'||DuSec as '2', ";
// Positions 12 to 18 of the calls to contacts.
const char* const kContactTail =
    "time_to_int(DuHour,DuMin,DuSec, '') as '12', "
    "date_to_int(DDay, DMonth, DYear) as date, "
    "grand '14', "
    "get_dest(w.ID, w.Name) as '15', "
    "time_to_int(THour, TMin, TSec, TPart) as 'time', "
    "w.Name as '17', "
    "w.PhoneList as '18'";

// Key parts are select positions counted from 0. In the listings that end with kContactTail, 9 is
// w.ID and 15 is the contact's name from get_dest, so two contacts with the same name remain
// separate groups.
const std::vector<KeyPart> kContactKey = {{9, KeyKind::Text}, {15, KeyKind::Text}};
// Fits only the select of CustomerGrouped, where 8 is Ext and 19 is UserName; in CustomerOrdered
// position 8 is UserName and there is no position 19.
const std::vector<KeyPart> kUserKey = {{8, KeyKind::Text}, {19, KeyKind::Text}};

}  // namespace

// ---------------------------------------------------------------- ContactList

ContactList::ContactList() : CGroupedListing("ContactList") {}

// The lambda fills the description once, on the first call; later calls return the same object, so
// the reference stays valid for the run. The other spec() methods work the same way.
const ListingSpec& ContactList::spec() const {
  static const ListingSpec sp = [] {
    ListingSpec s;
    s.captions = {"Contact Name", "Phone Numbers List"};
    s.spacingA = false;
    s.moneyCaption = false;
    s.fitted = {0, 1};
    return s;
  }();
  return sp;
}

// Turns the comma list, whose commas may arrive as "%2C", into one bracketed group of LIKE tests
// joined by "or". For "050%2C067" the patterns are %050% and %067%, so a contact matches if its
// PhoneList contains either. An empty list gives no clause, and all contacts are listed.
std::string ContactList::numberClause(const std::string& flCode) {
  if (flCode.empty()) return {};
  const std::string list = replaceAll(flCode, "%2C", ",");
  // Each number is quoted; its "%" and "_" stay LIKE wildcards.
  auto like = [](std::string_view piece) {
    return std::string(" PhoneList like ").append(sqlQuote(std::string("%").append(piece) + "%")) + " ";
  };
  std::string text = " and ( ";
  size_t start = 0;
  // Handles only the pieces that end at a comma; what follows the last comma is left for after the
  // loop. Empty pieces are skipped, so "050,,067" gives the same two tests as "050,067".
  for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
    std::string_view piece = std::string_view(list).substr(start, comma - start);
    if (!piece.empty()) text += like(piece) + "or ";
  }
  std::string_view last = std::string_view(list).substr(start);
  // Each piece in the loop leaves a trailing "or ", which needs an operand. With "050," the last
  // piece is empty and the false constant 0 completes the expression; a list of commas alone
  // becomes ( 0 ) and matches no contact.
  text += last.empty() ? " 0 " : like(last);
  return text + " ) ";
}

// Lists contacts in one flat pass on statement 0, without groups or totals. The select returns two
// columns in the order of the two captions.
void ContactList::generate(SQLAccess* db) {
  const ListingSpec& sp = spec();
  drawReportHeading(title());
  const std::string sql =
      "select Name, PhoneList from WhiteList where OrdID=0" + numberClause(getParam("flCode")) + " order by Name ";
  drawColumnHeader(sp.captions, sp.spacingA, sp.moneyCaption);
  // Heading and captions are already drawn here, so a query that fails to compile leaves a page
  // with no rows. SQLDone2 is reached only after a successful compile.
  if (!db->SQLCompile2(0, sql.c_str())) return;
  ListingRow row;
  while (db->SQLNext2(0)) {
    row.read(db, 0);
    drawRow(row, sp.fitted, sp.columnPos);
  }
  db->SQLDone2(0);
}

// ---------------------------------------------------------------- CustomerOrdered

CustomerOrdered::CustomerOrdered() : CGroupedListing("CustomerOrdered") {}

const ListingSpec& CustomerOrdered::spec() const {
  static const ListingSpec sp = [] {
    ListingSpec s;
    s.captions = {"Call Date", "Start Time", "Duration", "User/Ext", "Destination", "Cost", "Call Type"};
    // The order of these columns is a contract: 0 to 6 stand under the seven captions, and later
    // ones feed keys, headers and totals by number. A column inserted in the middle would shift
    // the positions used by the keys, rowText and fitted.
    s.select = std::string(kDateTimeDuration) +
               "get_dest(UserID, UserName)||'/'||Ext as '3', "
               "get_dest(OperID, CityName)||get_city_part(OperID, CountName) as '4', "
               "to_money(Grand) as '5', "
               "OperTypeName as '6', "
               "w.ID as '7', "
               "UserName as '8', "
               "w.ID as '9', "
               "UserDeptID as '10', "
               "UserDeptName as '11', " +
               kContactTail;
    // One fill for each '%s' in kDateTimeDuration, in the same order: date format first, then time
    // format.
    s.fills = {Fill::DateCode, Fill::TimeCode};
    // The inner join keeps only calls whose number is a registered Phone.
    s.from = "calls c join WhiteList w on (c.Number=w.Phone)";
    // Groups are found by comparing neighbouring rows, so the contact has to lead the sort. Here
    // date and time are the integer columns 13 and 16; sorting on the formatted text of 0 and 1
    // would follow the display format instead of the calendar.
    s.order = " order by w.Name, w.ID, date asc, time  asc; ";
    s.contactFilter = true;
    s.levels = {{kContactKey, HeaderStyle::Contact, rowText({{"Contact:   Name- ", 17}}), kContactSummary}};
    s.groupName = rowText({{"", 15}});
    s.spacingA = false;
    s.fitted = {3, 4};
    s.reportSummary = kReportSummary;
    s.summaryTitle = "Contacts Summary";
    s.firstCaption = "Contact Name";
    s.shortenNames = false;
    s.chart = ChartKind::Bar;
    s.errorText = true;
    return s;
  }();
  return sp;
}

// The three vectors run in parallel, one entry per contact. The chart keeps only a pointer to the
// driver, so the driver must live until render returns.
void CustomerOrdered::drawContactChart(const std::vector<std::string>& names, const std::vector<double>& costs,
                                       const std::vector<int>& calls) {
  CDocDrv driver(&doc());
  CBarChart chart;
  chart.driver = &driver;
  chart.categories = names;
  // The counts are copied into doubles because a chart series holds doubles. The order, cost then
  // count, must match seriesNames.
  chart.series = {costs, std::vector<double>(calls.begin(), calls.end())};
  chart.seriesNames = {moneyCaption("Cost Total"), "Calls Count"};
  chart.xCaption = "Contacts";
  chart.yCaption = "Totals";
  chart.title = "Contacts Summary";
  chart.valueFormat = "%.2lf";
  chart.render();
}

// ---------------------------------------------------------------- CustomerOutsideDet

CustomerOutsideDet::CustomerOutsideDet() : CGroupedListing("CustomerOutsideDet") {}

const ListingSpec& CustomerOutsideDet::spec() const {
  static const ListingSpec sp = [] {
    ListingSpec s;
    s.captions = {"Call Date", "Start Time", "Duration", "Dial Number", "Destination", "Cost", "Call Type"};
    s.select = std::string(kDateTimeDuration) +
               "Number as '3', "
               "get_dest(OperID, CityName)||get_city_part(OperID, CountName) as '4', "
               "to_money(Grand) as '5', "
               "OperTypeName as '6', "
               "UserID as '7', "
               "UserName as '8', "
               "Ext as '9', "
               "UserDeptID as '10', "
               "UserDeptName as '11', "
               "time_to_int(DuHour,DuMin,DuSec, '') as '12', "
               "date_to_int(DDay, DMonth, DYear) as date, "
               "grand '14', "
               "get_dest(UserID, UserName)||'/'||Ext as '15', "
               "time_to_int(THour, TMin, TSec, TPart) as 'time'";
    s.fills = {Fill::DateCode, Fill::TimeCode};
    // The left join keeps calls without a matching contact, with the w columns null. The
    // restriction below selects exactly those; an inner join would drop them.
    s.from = "calls c left join whiteList w on (c.Number=w.Phone)";
    s.order = " order by UserName, Ext, date asc, time  asc; ";
    // The condition on w.ID is added first, so where already holds text and the user list can
    // follow with a plain " and ". An empty lst_ids adds no restriction by user.
    s.restrict = [](std::string& where, const CLegRep& rep) {
      // Whatever the chosen users, a call to a registered Phone never shows here.
      appendCondition(where, "(w.ID is null) ");
      const std::string list = replaceAll(rep.getParam("lst_ids"), "%2C", ",");
      if (!list.empty()) where += " and " + listCondition("UserID", list, " or UserID is null ");
    };
    // Here 9 is Ext and 15 is the user's name with the extension, so one user with two extensions
    // forms two groups. The sort by UserName, Ext keeps each group's rows together.
    s.levels = {{{{9, KeyKind::Text}, {15, KeyKind::Text}},
                 HeaderStyle::Contact,
                 rowText({{"User:   Ext- ", 9}, {"       Name- ", 8}}),
                 kUserSummary}};
    s.groupName = rowText({{"", 15}});
    s.spacingA = false;
    s.fitted = {3, 4};
    s.reportSummary = kReportSummary;
    s.summaryTitle = "Users Summary";
    s.firstCaption = "User Name/Extension";
    s.shortenNames = false;
    s.chart = ChartKind::None;
    s.errorText = true;
    s.romanAfterTotal = true;
    return s;
  }();
  return sp;
}

// ---------------------------------------------------------------- CustomerGrouped

CustomerGrouped::CustomerGrouped() : CGroupedListing("CustomerGrouped") {}

const ListingSpec& CustomerGrouped::spec() const {
  static const ListingSpec sp = [] {
    ListingSpec s;
    // The fourth column has no caption and an empty value because the user stands in the group
    // header. Keeping it leaves destination, cost and call type at 4, 5 and 6, as in the other
    // listings.
    s.captions = {"Call Date", "Start Time", "Duration", "", "Destination", "Cost", "Call Type"};
    s.select = std::string(kDateTimeDuration) +
               "'' as '3', "
               "get_dest(OperID, CityName)||get_city_part(OperID, CountName) as '4', "
               "to_money(Grand) as '5', "
               "OperTypeName as '6', "
               "w.ID as '7', "
               "Ext as '8', "
               "w.ID as '9', "
               "UserDeptID as '10', "
               "UserDeptName as '11', " +
               kContactTail + ", UserName as '19'";
    s.fills = {Fill::DateCode, Fill::TimeCode};
    s.from = "calls c join WhiteList w on (c.Number=w.Phone)";
    // The sort nests as the levels do, contact first and then user with extension. Within a user
    // the newest calls come first, unlike the other two call listings.
    s.order = " order by w.Name, w.ID, UserName, Ext, date desc, time  desc; ";
    s.contactFilter = true;
    // The order matters: generate takes level 0 as the contact and level 1 as the user.
    s.levels = {{kContactKey, HeaderStyle::Contact, rowText({{"Contact:   Name- ", 17}}), kContactSummary},
                {kUserKey, HeaderStyle::ContactRoman, rowText({{"User:   Name- ", 19}, {"       Extension- ", 8}}),
                 kUserSummary}};
    s.spacingA = false;
    s.fitted = {4};
    s.errorText = true;
    return s;
  }();
  return sp;
}

// Runs two nested groupings over one sorted result. Every row is added to both totals; a new
// contact closes both groups, a new user only the inner one. The closed records then feed the
// summary table.
void CustomerGrouped::generate(SQLAccess* db) {
  const ListingSpec& sp = spec();
  long long total = 0;
  if (!openListing(db, sp, total)) return;
  const ListingLevel& contact = sp.levels[0];
  const ListingLevel& user = sp.levels[1];
  GroupTotals contacts, users;
  ListingRow row;
  GroupKey contactKey, userKey;

  // Reads the current row, so it must run once the new contact's first row is loaded. Names and
  // link are stored now because at closing time the row already belongs to the next contact. Both
  // totals get the contact's ID as link, which drawContactTable uses to pair them.
  auto openContact = [&] {
    contacts.groupName = row.text(15);
    users.groupName = row.text(19);
    contacts.link = users.link = row.text(9);
    drawHeader(contact.style, contact.header(row, false));
    drawHeader(user.style, user.header(row, false));
  };
  // The inner user line comes before the contact line, and both are drawn from the running group
  // totals before closeGroup ends the groups.
  auto closeContact = [&] {
    drawSummaryLine(user.summary, users.groupCost, users.groupDuration, true);
    drawSummaryLine(contact.summary, contacts.groupCost, contacts.groupDuration);
    users.closeGroup();
    contacts.closeGroup();
  };

  std::string progress;
  // The first row only sets the keys and opens the first headers; the loop reads it again and
  // counts it. With no rows the groups are skipped, but the table and closeListing still run.
  if (firstRow(db, total, progress)) {
    row.read(db, 2);
    contactKey = readKey(row, contact.key);
    userKey = readKey(row, user.key);
    openContact();
    long long k = 0;
    do {
      row.read(db, 2);
      publishRow(++k, total, progress);
      GroupKey c = readKey(row, contact.key), u = readKey(row, user.key);
      // The contact is tested first because the user key may stay equal across contacts: if Ext 12
      // made the last call to one contact and the first to the next, only this test ends the
      // user's group.
      if (c != contactKey) {
        closeContact();
        openContact();
      } else if (u != userKey) {
        drawSummaryLine(user.summary, users.groupCost, users.groupDuration, true);
        users.closeGroup();
        users.groupName = row.text(19);
        drawHeader(user.style, user.header(row, false));
      }
      // Added after the group change is handled, so a row that starts a group counts in the new
      // one.
      contacts.addRow(row.number(sp.costPos), rowSeconds(row, sp));
      users.addRow(row.number(sp.costPos), rowSeconds(row, sp));
      drawRow(row, sp.fitted, sp.columnPos);
      contactKey = std::move(c);
      userKey = std::move(u);
    } while (db->SQLNext2(2));
    // No later row exists to trigger the last change, so the final contact and user are closed
    // here.
    closeContact();
  }
  drawContactTable(contacts.closed, users.closed, contacts.reportCost, contacts.reportDuration);
  closeListing(db);
}

// Walks both lists once with a shared position. With contact links 4, 7 and user links 4, 4, 7,
// the first contact takes two user rows and the second takes one. This relies on both lists being
// in the order in which their groups were closed.
void CustomerGrouped::drawContactTable(const std::vector<GroupRecord>& contacts, const std::vector<GroupRecord>& users,
                                       double reportCost, long long reportDuration) {
  PdfDoc& d = doc();
  drawSummaryTableHead("Contacts Summary", "Contact Name");
  size_t next = 0;
  for (const GroupRecord& c : contacts) {
    newPageIfNeeded();
    // curY grows down the page, since text is placed at pageTop() - curY. Subtracting lifts the
    // rule above the name's line, and adding the same amount back restores the position.
    curY -= f;
    drawRule();
    curY += f;
    d.setFont("Times-Bold", f);
    d.textAt(L, pageTop() - curY, c.name);
    d.setFont("Times-Roman", f);
    curY += s / 2;
    drawRule();
    curY += f;
    // The user records of this contact follow each other; the last contact's run
    // ends with the records.
    for (; next < users.size() && users[next].link == c.link; ++next)
      drawSummaryRow(users[next].name, users[next].duration, users[next].cost, users[next].calls, 20);
    newPageIfNeeded();
    curY -= 2 * s;
    drawRule();
    curY += 2 * s;
    drawTableCells(pageTop() - curY - 3,
                   {"Totals: ", formatDuration(c.duration), formatMoney(c.cost), std::to_string(c.calls)});
    curY += s + f;
  }
  // A page break first, so the closing line never lands in the page foot.
  newPageIfNeeded();
  d.setFont("Times-Bold", f);
  d.textAt(L, pageTop() - curY,
           fillTotals("Report summary:    Total grand=%s      Total duration=%02d:%02d:%02d", reportCost, reportDuration));
}

}  // namespace folioprint
