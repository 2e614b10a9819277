// repman/reports/grouped_listings.cpp: the listings grouped in a private database:
// by user and by extension (two levels), by department and by contact (three levels),
// by contact alone and by category. One frame walks every one of them; each report
// is a table of its SQL, filters, captions and widths.
#include <basekit/sqlw.h>

#include <cstdlib>

#include "fixed/sql_text.h"
#include "repman/data_level.h"
#include "repman/rep_error.h"
#include "repman/reports/call_listing.h"
#include "repman/reports/listing_reports.h"

namespace folioprint {

namespace {

using RowGet = std::function<std::string(const char*)>;

/// A width that grows by a number of column gaps.
struct GapWidth {
  // On the page a width is gaps * gap + points, so one totals cell can span several call columns
  // and the gaps between them: {1, 130} with a gap of 4 is 134, the room of a 95 column, the gap
  // and a 35 column.
  int gaps, points;
};

/// One grouping level: its table (from the clause so far), the filter its rows give
/// the levels below, header and totals.
struct GroupLevel {
  // Builds the SQL that creates this level's g1. The where it gets already holds the filters of
  // the levels above, so a nested table sums just the calls of the group it is nested in.
  std::function<std::string(const CRepContext&, const std::string& where)> table;
  // Must select the very calls the row was summed from, since the totals under a group come from
  // its row and not from the calls listed. It may use only aliases that the deeper queries of the
  // spec also join, such as u or ua.
  std::function<std::string(const RowGet&)> filter;
  const char* label;
  const char* nameField;
  int labelWidth, nameWidth;
  std::vector<GapWidth> totals;
};

// One report as data. CGroupedListing walks the levels from first to last and runs detail under
// the innermost; the spreadsheet route uses levels[0] and detail and skips a level between them.
struct GroupedSpec {
  CListingRep::Family family;
  // A function, so that the report and the spreadsheet route each build their own column list from
  // it.
  std::vector<CallColumn> (*columns)();
  std::vector<GroupLevel> levels;
  /// The detail query of the innermost group: where (with every filter) and order.
  std::function<std::string(const CRepContext&, const std::string& where, const RowGet& group)> detail;
  // This and the next three shape the closing summary, which has one record per first-level group.
  const char* firstCaption;
  std::vector<int> summaryWidths;
  const char* chartTitle;
  const char* chartCategory;
  // With false, generate throws E_NOTIMPL before it touches createProv_, which is what lets such a
  // report be built with a null provider function.
  bool spreadsheet;
  /// First-level fields of the spreadsheet route and the read-back that gives them.
  std::vector<std::string> firstFields;
  // Has to return more than firstFields: the filter and the detail query read group columns such
  // as USER_EXT from the same rows.
  const char* firstReadBack;
  /// Second-level fields: the page columns 0.. of the same call; none for an empty level.
  std::vector<std::string> secondFields;
  // When true, fillSecond hands storeCallTexts an empty query, so neither filter nor detail is
  // used on the spreadsheet route.
  bool emptySecond;
};

// Takes where, then order. The test u.EXT<>'' keeps calls with an empty extension from matching
// users who have none; the left join still keeps those calls, with the name 'unknown'. The region
// join adds no column, but the caller's where clause goes into this query as well as the detail,
// so the names it uses must resolve in both.
constexpr char kUserTable[] =
    "create table g1 as select ifnull(u.Name, 'unknown')||'/'||USER_EXT as USER, count(*) as COUNT, "
    "xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as DURATION, "
    "sum(GRAND) as COST, USER_EXT from calls3 c3 left join users u on (c3.USER_EXT = u.EXT and u.EXT<>'') left join regions3 r3 on "
    "(c3.REGION_ID=r3.ID) %s group by USER_EXT %s";
// The names after "as" are the ones the page columns read, so renaming one here means changing the
// column's field too.
constexpr char kUserDetail[] =
    "select ifnull(u.Name, 'unknown') as 'USER_NAME', ifnull(c3.USER_EXT, 'unknown') as 'USER_EXT', "
    "DURATION_DATETIME,  PABX_DATETIME, r3.Name as REGION_NAME, NUMBER, GRAND, r3.DispPath as REGION_FULLNAME, "
    "c3.COUNT_ID, r3.FullCode as REGION_CODE, c3.REGION_ID, c3.CO, c3.CALL_TYPE from calls3 c3 left join users u on "
    "(c3.USER_EXT=u.Ext and u.Ext<>'') left join regions3 r3 on (c3.REGION_ID=r3.ID) %s %s";
// The inner join to WhiteList drops calls to numbers no contact has, so 'unknown' here means a
// contact without a name, not an unlisted number. CONTACT_NAME carries the raw name for
// contactFilter; USER is the one printed.
constexpr char kContactTable[] =
    "create table g1 as select ifnull(wl.Name, 'unknown') as USER, count(*) as COUNT, xcount(CALL_TYPE='O') as OCOUNT, "
    "xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as DURATION, sum(GRAND) as COST, wl.NAME as "
    "CONTACT_NAME, wl.PhoneList as PHONE_LIST from calls3 c3 join WhiteList wl on (c3.NUMBER=wl.Phone) left join users "
    "u on (c3.USER_EXT = u.EXT and u.EXT<>'') left join regions3 r3 on (c3.REGION_ID=r3.ID) %s group by wl.Name %s";

// One parameter serves both the group table and the detail query of the specs that use withOrder
// and detailWithOrder, so its column names have to resolve in both.
std::string order(const CRepContext& ctx) { return ctx.parameter("order"); }

std::string userFilter(const RowGet& g) { return extFilter(g("USER_EXT")); }
// The calls to the phones of the group's contacts, the calls its totals count: a
// number in a contact's free-text phone list may be another contact's phone or
// nobody's, and a call is listed under one contact at most.
std::string contactFilter(const RowGet& g) {
  // As a subquery it needs no WhiteList join in the query it filters, and a call matches once even
  // when its number is in the table twice. The ifnull lets a name stored as NULL compare as ''.
  return "c3.NUMBER in (select Phone from WhiteList where ifnull(Name, '')=" + sqlQuote(g("CONTACT_NAME")) + ")";
}

auto withOrder(const char* sql) {
  // Captures the pointer, not the text, so sql must have static storage, as the literals and
  // constexpr arrays passed here have. The statement needs two placeholders, where before order.
  return [sql](const CRepContext& ctx, const std::string& where) { return fillSql(sql, {where, order(ctx)}); };
}
auto withoutOrder(const char* sql) {
  // For tables with one placeholder: the caller's order is ignored, and the sort, if there is one,
  // is written in the statement itself.
  return [sql](const CRepContext&, const std::string& where) { return fillSql(sql, {where}); };
}
auto detailWithOrder(const char* sql) {
  // The group row goes unused, because these detail queries depend on the group only through the
  // filter already added to where.
  return [sql](const CRepContext& ctx, const std::string& where, const RowGet&) {
    return fillSql(sql, {where, order(ctx)});
  };
}

CallColumn typeColumn(int width) { return cols::field("Type", width, "c3.CALL_TYPE"); }

std::vector<CallColumn> userColumns() {
  return {cols::callDate(95),         cols::field("CO", 35, "c3.CO"), cols::duration("Duration", 45),
          cols::region("Region Name", 160), cols::field("Dial Number", 100, "NUMBER"), cols::cost("Cost", 30),
          typeColumn(20)};
}

// These shared lists are copied into the specs while the constants are initialised, which happens
// in the order they are written, so they must stay above the first spec.
const std::vector<std::string> kGroupFields = {"USER", "DURATION", "OCOUNT", "ICOUNT", "COUNT", "COST"};
// Paired by position with userColumns: CALLTIME is column 0, COLINE column 1, and so on to CALLDIR
// for the type. A column inserted in one list alone would shift the texts of the sheet.
const std::vector<std::string> kCallFields = {"CALLTIME",     "COLINE",   "CALLDURATION", "CALLREGION",
                                              "NUMBERDIALED", "CALLCOST", "CALLDIR"};
// Measured over userColumns: 130 = 95 + 35 for date and CO, 45 for the duration, 260 = 160 + 100
// for region and number, 50 = 30 + 20 for cost and type, with one gap inside each pair.
const std::vector<GapWidth> kTotals = {{1, 130}, {0, 45}, {1, 260}, {1, 50}};
const std::vector<int> kSummaryWidths = {160, 70, 70, 70, 70, 70};

GroupLevel userLevel(const char* label, std::function<std::string(const CRepContext&, const std::string&)> table) {
  // The table passed in has to give both USER, the printed name, and USER_EXT, which userFilter
  // reads.
  return {std::move(table), userFilter, label, "USER", 66, 400, kTotals};
}

const GroupedSpec kUsers = {
    CListingRep::Family::Detail, userColumns,
    {userLevel("User Name/Ext: ", withOrder(kUserTable))},
    detailWithOrder(kUserDetail),
    "User Name/Ext", kSummaryWidths, "Users Summary", "Users",
    true, kGroupFields, "select * from g1", kCallFields, false};

// The extension itself is the printed USER. The totals widths follow this report's columns, 170 =
// 120 + 50 for region and number, and leave the last one, User Name, uncovered. The read-back adds
// USERNAME for the field list, while its * keeps USER_NAME for the detail query and USER_EXT for
// the filter.
const GroupedSpec kExtentions = {
    CListingRep::Family::Detail,
    [] {
      return std::vector<CallColumn>{cols::callDate(95),
                                     cols::field("CO", 35, "c3.CO"),
                                     cols::duration("Duration", 45),
                                     cols::region("Region Name", 120),
                                     cols::field("Dial Number", 50, "NUMBER"),
                                     cols::cost("Cost", 30),
                                     typeColumn(20),
                                     cols::field("User Name", 90, "USER_NAME")};
    },
    {{withOrder("create table g1 as select ifnull(u.Name, 'unknown') AS USER_NAME, USER_EXT as USER, count(*) as COUNT, "
                "xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as DURATION, "
                "sum(GRAND) as COST, USER_EXT,c3.ACCODE as ACCODE from calls3 c3 left join users u on (c3.USER_EXT = "
                "u.EXT and u.EXT<>'') left join regions3 r3 on (c3.REGION_ID=r3.ID) %s group by USER_EXT %s"),
      userFilter, "Extension: ", "USER", 45, 420, {{1, 130}, {0, 45}, {1, 170}, {1, 50}}}},
    // The extension's user name is the default for calls whose account code names no
    // user; it goes in as a quoted literal.
    [](const CRepContext& ctx, const std::string& where, const RowGet& g) {
      // Here u is the user of the call's account code, not of the extension as in the group table.
      // The subquery admits codes held by one user, since a shared code would list the call once
      // per holder. In the group of an extension named Desk, a call with a code that Sales alone
      // holds shows Sales; one with a code two users share shows Desk.
      return "select ifnull(u.Name, " + sqlQuote(g("USER_NAME")) +
             ") as 'USER_NAME', ifnull(c3.USER_EXT, 'unknown') as 'USER_EXT', DURATION_DATETIME,  PABX_DATETIME, "
             "r3.Name as REGION_NAME, NUMBER, GRAND, r3.DispPath as REGION_FULLNAME, c3.COUNT_ID, r3.FullCode as "
             "REGION_CODE, c3.REGION_ID, c3.CO, c3.CALL_TYPE from calls3 c3 left join users u on (c3.ACCODE=u.AccCode and u.AccCode<>'' and u.AccCode in (select AccCode from users group by AccCode having count(*)=1)) "
             "left join regions3 r3 on (c3.REGION_ID=r3.ID) " +
             where + " " + order(ctx);
    },
    "Extension", {85, 85, 85, 85, 85, 85}, "Users Summary", "Users",
    true, {"USER", "DURATION", "OCOUNT", "ICOUNT", "COUNT", "COST", "USERNAME"},
    "select *, USER_NAME as USERNAME from g1",
    {"CALLTIME", "COLINE", "CALLDURATION", "CALLREGION", "NUMBERDIALED", "CALLCOST", "CALLDIR", "USERNAME"}, false};

// Departments, the users in each, then their calls. Grouping goes by DeptID, so two departments of
// the same name stay apart, and calls whose extension has no user fall into the group with a NULL
// id, printed as 'unknown'.
const GroupedSpec kDepts = {
    CListingRep::Family::Detail, userColumns,
    {{withoutOrder("create table g1 as select ifnull(d.Name, 'unknown') as USER, count(*) as COUNT, "
                   "xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as "
                   "DURATION, sum(GRAND) as COST, USER_EXT, u.DeptID as DEPT_ID from calls3 c3 left join users u on "
                   "(c3.USER_EXT = u.EXT and u.EXT<>'') left join departments d on (u.DeptID=d.ID)  left join regions3 r3 on "
                   "(c3.REGION_ID=r3.ID) %s group by u.DeptID"),
      [](const RowGet& g) { return idFilter("u.DeptID", g("DEPT_ID")); }, "Department: ", "USER", 66, 400, kTotals},
     userLevel("User Name/Ext: ",
               withoutOrder("create table g1 as select ifnull(u.Name, 'unknown')||'/'||USER_EXT as USER, count(*) as "
                            "COUNT, xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, "
                            "sum(DURATION_DATETIME) as DURATION, sum(GRAND) as COST, USER_EXT from calls3 c3 left join "
                            "users u on (c3.USER_EXT = u.EXT and u.EXT<>'') left join regions3 r3 on (c3.REGION_ID=r3.ID) %s group "
                            "by USER_EXT order by 1"))},
    detailWithOrder(kUserDetail),
    "Department", kSummaryWidths, "Departments Summary", "Departments",
    true, kGroupFields, "select * from g1", kCallFields, true};

/// "c3.ACCODE" / "ua.AccCode" from "_privs_" 254 up, "'****'" below.
std::string accountCode(const CRepContext& ctx, const char* shown) {
  // Returns SQL text to be placed in a statement, hence the quotes inside the mask. strtol gives 0
  // for an empty or non-numeric parameter, so the code is then masked.
  return std::strtol(ctx.parameter("_privs_").c_str(), nullptr, 10) >= 254 ? shown : "'****'";
}

// A call belongs first to the user of its account code (ua), then to the user of its extension
// (u). With u in department 3 and ua in 7 it counts under 7; without a matching code it counts
// under 3. The table, its join and the filter repeat the same ifnull expression and must change
// together.
const GroupedSpec kDeptAcc = {
    CListingRep::Family::DeptAcc,
    [] {
      return std::vector<CallColumn>{cols::callDate(95),
                                     cols::field("CO", 35, "c3.CO"),
                                     cols::duration("Duration", 45),
                                     cols::region("Region Name", 145),
                                     cols::field("Dial Number", 90, "NUMBER"),
                                     cols::field("Cost", 30, "GRAND"),
                                     typeColumn(20),
                                     cols::field("Ext/Code", 75, "EXT_CODE")};
    },
    {{withoutOrder("create table g1 as select ifnull(d.Name, 'unknown') as USER, count(*) as COUNT, "
                   "xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as "
                   "DURATION, sum(GRAND) as COST, USER_EXT, ifnull(ua.DeptID, u.DeptID) as DEPT_ID "
                   "from calls3 c3 left join users u on (c3.USER_EXT = u.EXT and u.EXT<>'') left join users ua on "
                   "(c3.ACCODE=ua.AccCode and ua.AccCode<>'' and ua.AccCode in (select AccCode from users group by AccCode having count(*)=1)) left join departments d on (ifnull(ua.DeptID, "
                   "u.DeptID)=d.ID) %s group by DEPT_ID order by 1"),
      [](const RowGet& g) { return idFilter("ifnull(ua.DeptID, u.DeptID)", g("DEPT_ID")); }, "Department: ", "USER",
      66, 400, {{1, 130}, {0, 45}, {1, 235}, {1, 50}}},
     {[](const CRepContext& ctx, const std::string& where) {
        // The account code fills the first placeholder, where the second. As '****' is not NULL, a
        // masked label ends in the mask and does not fall back to u.AccCode, which would print a
        // code after all.
        return fillSql("create table g1 as select  ifnull(ifnull(ua.Name, u.Name), 'Unknown')||'/'||ifnull(ifnull(ua.Ext, "
                       "u.Ext), 'Unknown')||'/'||ifnull(%s, ifnull(u.AccCode, 'null')) as USER, count(*) as COUNT, "
                       "xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as "
                       "DURATION, sum(GRAND) as COST, ifnull(ua.ID, u.ID) as USERID from calls3 c3 "
                       "left join users u on (c3.USER_EXT = u.EXT and u.EXT<>'') left join users ua on (c3.ACCODE=ua.AccCode and "
                       "ua.AccCode<>'' and ua.AccCode in (select AccCode from users group by AccCode having count(*)=1)) "
                       "%s group by USERID order by USER",
                       {accountCode(ctx, "ua.AccCode"), where});
      },
      [](const RowGet& g) { return idFilter("ifnull(ua.ID, u.ID)", g("USERID"), " is null "); }, "User/Ext/Code: ",
      "USER", 66, 400, {{1, 130}, {0, 45}, {1, 235}, {1, 50}}}},
    [](const CRepContext& ctx, const std::string& where, const RowGet&) {
      // GRAND comes out of to_money already converted, so the Cost column of this report reads it
      // as a plain field and not through cols::cost.
      return fillSql("select ifnull(c3.USER_EXT, 'unknown') as 'USER_EXT', DURATION_DATETIME,  PABX_DATETIME, r3.Name as "
                     "REGION_NAME, NUMBER, to_money(GRAND) as GRAND, r3.DispPath as REGION_FULLNAME, c3.COUNT_ID, "
                     "r3.FullCode as REGION_CODE, c3.REGION_ID, c3.CO, c3.CALL_TYPE, ifempty(c3.USER_EXT, "
                     "'Unk')||'/'||ifempty(%s, 'null') as EXT_CODE from calls3 c3 left join users u on (c3.USER_EXT = "
                     "u.EXT and u.EXT<>'') left join users ua on (c3.ACCODE=ua.AccCode and ua.AccCode<>'' and "
                     "ua.AccCode in (select AccCode from users group by AccCode having count(*)=1)) left join regions3 r3 "
                     "on (c3.REGION_ID=r3.ID) %s %s",
                     {accountCode(ctx, "c3.ACCODE"), where, order(ctx)});
    },
    "Department", kSummaryWidths, "Departments Summary", "Departments",
    true, kGroupFields, "select * from g1", {"CALLTIME", "COLINE", "CALLDURATION", "CALLREGION", "NUMBERDIALED",
    "CALLCOST", "CALLDIR"}, true};

// The detail query gives user name and extension the alias NUMBER, and the User/Ext column reads
// that alias. contactFilter names c3.NUMBER with its table, so it still tests the number of the
// call.
const GroupedSpec kContacts1 = {
    CListingRep::Family::Detail,
    [] {
      return std::vector<CallColumn>{cols::callDate(95),           cols::field("CO", 35, "c3.CO"),
                                     cols::duration("Duration", 45), cols::region("Region Name", 160),
                                     cols::field("User/Ext", 100, "NUMBER"), cols::cost("Cost", 30),
                                     typeColumn(20)};
    },
    {{withOrder(kContactTable), contactFilter, "Contact: ", "USER", 66, 400, kTotals}},
    detailWithOrder(
        "select ifnull(u.Name, 'unknown') as 'USER_NAME', ifnull(c3.USER_EXT, 'unknown') as 'USER_EXT', "
        "DURATION_DATETIME,  PABX_DATETIME, r3.Name as REGION_NAME, ifnull(u.Name, 'unknown')||'/'||c3.USER_EXT as  "
        "NUMBER, GRAND, r3.DispPath as REGION_FULLNAME, c3.COUNT_ID, r3.FullCode as REGION_CODE, c3.REGION_ID, c3.CO, "
        "c3.CALL_TYPE from calls3 c3 left join users u on (c3.USER_EXT=u.Ext and u.Ext<>'') left join regions3 r3 on "
        "(c3.REGION_ID=r3.ID) %s %s"),
    "Contact", kSummaryWidths, "Contacts Summary", "Contacts",
    true, kGroupFields, "select * from g1", kCallFields, false};

// The query packs the call type into NUMBER and the extension into USER_NAME, so seven columns are
// enough. Their order is also the order of the second field list below.
const GroupedSpec kCats = {
    CListingRep::Family::Categories,
    [] {
      return std::vector<CallColumn>{cols::callDate(85),
                                     cols::duration("Duration", 35),
                                     cols::region("Region Name", 110),
                                     cols::field("Dial Number/Type", 80, "NUMBER"),
                                     cols::field("User/Ext", 80, "USER_NAME"),
                                     cols::cost("Cost", 20),
                                     cols::field("Remarks", 150, "COMMENTS")};
    },
    {{[](const CRepContext&, const std::string& where) {
        // Categories are sorted by name whatever the caller asks for; the caller's order reaches
        // the detail query alone. Calls whose PROP6 has no callcats row get the CATID -1.
        return fillSql("create table g1 as select ifnull(ca.Name, 'unknown') as CATEGORY, count(*) as COUNT, "
                       "xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as "
                       "DURATION, sum(GRAND) as COST, ifnull(ca.ID, -1) as CATID  from calls3 c3 left join callcats ca "
                       "on (c3.PROP6=ca.ID) %s group by ca.Name %s",
                       {where, " order by ca.Name"});
      },
      [](const RowGet& g) {
        const std::string id = g("CATID");
        // Both tests are needed: a PROP6 of 9 with no such category passes the first, but NULL not
        // in (...) is NULL and needs the second. The explicit std::string gives both returns one
        // type, as the lambda's deduced return type requires.
        if (id == "-1") return std::string("(c3.PROP6 not in (select ID from callcats) or c3.PROP6 is null)");
        return idFilter("c3.PROP6", id);
      },
      "Category: ", "CATEGORY", 50, 400, {{0, 85}, {0, 35}, {2, 195}, {1, 170}}}},
    detailWithOrder(
        "select ifnull(u.Name, 'unknown')||'/'||ifnull(c3.USER_EXT, 'unknown') as 'USER_NAME', DURATION_DATETIME,  "
        "PABX_DATETIME, r3.Name as REGION_NAME, ifnull(NUMBER, 'unknown')||'/'||ifnull(CALL_TYPE, 'unknown') as NUMBER, "
        "GRAND, r3.DispPath as REGION_FULLNAME, c3.CO as CO, COMMENTS from calls3 c3 left join users u on "
        "(c3.USER_EXT=u.Ext and u.Ext<>'') left join regions3 r3 on (c3.REGION_ID=r3.ID) %s %s"),
    "Category", kSummaryWidths, "Categories Summary", "Categories",
    true, {"CATEGORY", "DURATION", "OCOUNT", "ICOUNT", "COUNT", "COST"}, "select * from g1",
    {"CALLTIME", "CALLDURATION", "CALLREGION", "NUMBERDIALED", "USERNAME", "CALLCOST", "COMMENTS"}, false};

// Contacts, the users under each, then the calls. The two inner queries do not join WhiteList,
// which works because contactFilter is a subquery. The detail query can give 'unknown' for the
// user, as no column here shows it.
const GroupedSpec kContacts = {
    CListingRep::Family::Detail,
    [] {
      return std::vector<CallColumn>{cols::callDate(95),           cols::field("CO", 45, "c3.CO"),
                                     cols::duration("Duration", 55), cols::region("Region Name", 210),
                                     cols::cost("Cost", 35),         typeColumn(25)};
    },
    {{withOrder(kContactTable), contactFilter, "Contact: ", "USER", 66, 400, {{1, 140}, {0, 55}, {1, 245}, {1, 25}}},
     {withOrder(kUserTable), userFilter, "User Name/Ext: ", "USER", 66, 400, {{1, 140}, {0, 55}, {1, 245}, {1, 25}}}},
    detailWithOrder(
        "select 'unknown' as 'USER_NAME', 'unknown' as 'USER_EXT', DURATION_DATETIME,  PABX_DATETIME, r3.Name as "
        "REGION_NAME, NUMBER, GRAND, r3.DispPath as REGION_FULLNAME, c3.COUNT_ID, r3.FullCode as REGION_CODE, "
        "c3.REGION_ID, c3.CO, c3.CALL_TYPE from calls3 c3 left join users u on (c3.USER_EXT = u.EXT and u.EXT<>'') left join regions3 "
        "r3 on (c3.REGION_ID=r3.ID) %s %s"),
    "Contact", kSummaryWidths, "Contacts Summary", "Contacts",
    false, {}, "", {}, false};

std::vector<int> gapWidths(const std::vector<GapWidth>& w, int gap) {
  std::vector<int> out;
  for (const GapWidth& x : w) out.push_back(x.gaps * gap + x.points);
  return out;
}

RowGet rowOf(CCallRow& row) {
  // Holds the row by reference and reads whichever record the query stands on when called, so the
  // getter must not outlive the row, and its values change with SQLNext.
  return [&row](const char* f) { return row.text(f); };
}

// Both the drawn report and the dry run of runQueries go through drawLevel, so a change to the
// statements there reaches both.
class CGroupedListing : public CListingRep {
public:
  // Keeps a reference to spec, which must therefore outlive the report; the specs at namespace
  // level do.
  CGroupedListing(CRepContext* ctx, CRepParamHolder* holder, const GroupedSpec& spec,
                  gridcore::HRESULT (*createProv)(const gridcore::GUID&, void**))
      : CListingRep(ctx, holder, spec.family, spec.columns()), spec_(spec), createProv_(createProv) {}

  void generate(CDBHolder& holder) override {
    if (ctx_->spreadsheetRoute()) {
      if (!spec_.spreadsheet) throw rl::CRepError(gridcore::E_NOTIMPL, "GRIDCORE generator is not implemented");
      runSpreadsheetRoute(createProv_, holder, *ctx_);
      return;
    }
    std::vector<GroupRecord> groups;
    // Has to come before drawSummary: the walk fills groups with one record per first-level group,
    // in the order drawn.
    drawLevel(*holder.database(), 0, ctx_->parameter("where"), groups);
    dropPage();
    drawSummary(groups, spec_.firstCaption, spec_.summaryWidths, spec_.chartTitle, spec_.chartCategory);
  }

  void runQueries(sqlw::SQLDB& main) override {
    std::vector<GroupRecord> groups;
    // Holds for the rest of the object's life, so drawing needs a new report object.
    draw_ = false;
    drawLevel(main, 0, ctx_->parameter("where"), groups);
  }

private:
  // Without draw_ the same statements run and the rows are only stepped through.
  void drawLevel(sqlw::SQLDB& main, size_t depth, const std::string& where, std::vector<GroupRecord>& groups) {
    // Runs one level and calls itself for the next. Each depth has its own db and query, so the
    // nested tables can share the name g1 and the outer cursor keeps its row while the inner
    // levels run. main is there for the innermost calls query.
    const GroupLevel& level = spec_.levels[depth];
    const bool top = depth == 0;
    sqlw::SQLDB db;
    sqlw::SQLQuery q;
    buildGroupTable(db, q, *ctx_, level.table(*ctx_, where), top);
    CCallRow group(q);
    const RowGet get = rowOf(group);
    while (q.SQLNext()) {
      if (draw_) {
        newPageBold(top);
        drawHeader(level.label, group.text(level.nameField), level.labelWidth, level.nameWidth);
        ruleRegular();
      }
      // Filters add up on the way down. In kDepts the first table has the caller's where, the
      // second adds the department, and the calls query adds the extension as well.
      const std::string inner = whereWith(where, level.filter(get));
      if (depth + 1 < spec_.levels.size()) {
        drawLevel(main, depth + 1, inner, groups);
      } else {
        sqlw::SQLQuery calls(&main);
        compileOne(calls, spec_.detail(*ctx_, inner, get));
        if (draw_)
          drawCalls(calls);
        else
          while (calls.SQLNext()) {
          }
        calls.Close();
      }
      // q still stands on this group's row, as the inner levels and the calls used cursors of
      // their own. The figures are those summed in g1, not a count of the rows drawn.
      const GroupRecord record = readGroup(q, level.nameField);
      // Inner groups stay out: their calls are already in the first-level record, and the summary
      // would count them twice.
      if (top) groups.push_back(record);
      if (!draw_) continue;
      ruleBold(top);
      CTextRow totals = groupTotalsRow(record, gapWidths(level.totals, colGap));
      drawRow(totals);
      ruleRegular();
    }
    q.Close();
  }

  bool draw_ = true;

  const GroupedSpec& spec_;
  gridcore::HRESULT (*createProv_)(const gridcore::GUID&, void**);
};

// ---- the spreadsheet route: groups, and under each its calls as page-column texts ----

class CGroupedLevels : public CLevelSpec {
public:
  explicit CGroupedLevels(const GroupedSpec& spec) : spec_(spec), columns_(spec.columns()) {}
  const std::vector<std::string>& fields() const override { return spec_.firstFields; }
  const std::vector<std::string>& secondFields() const override { return spec_.secondFields; }
  // CALLDURATION is not one, because the call rows already hold the text of the page column.
  bool isDuration(const std::string& f) const override { return f == "DURATION"; }
  void fillFirst(CLevelCursor& level, sqlw::SQLDB&, CRepContext& ctx) const override {
    // Uses the first level alone, with the caller's where, so the user levels of kDepts and
    // kDeptAcc do not reach the sheet.
    buildGroupLevel(level, ctx, spec_.levels[0].table(ctx, ctx.parameter("where")), true, spec_.firstReadBack);
  }
  int firstCount(CLevelCursor& level) const override { return level.count("g1"); }
  void fillSecond(CLevelCursor& level, CLevelCursor* parent, sqlw::SQLDB& main, CRepContext& ctx) const override {
    std::string query;
    if (!spec_.emptySecond) {
      const RowGet get = [parent](const char* f) { return parent->value(f); };
      // With no group row there is nothing to build a filter from; "0" is false in SQL, so the
      // query stays valid and yields no calls.
      const std::string filter = parent->hasRow() ? spec_.levels[0].filter(get) : "0";
      query = spec_.detail(ctx, whereWith(ctx.parameter("where"), filter), get);
    }
    storeCallTexts(level, "rep", spec_.secondFields, columns_, main, query);
  }
  int secondCount(CLevelCursor& level) const override { return level.count("rep"); }

private:
  const GroupedSpec& spec_;
  std::vector<CallColumn> columns_;
};

// The spec is a template argument because the creation function takes just iid and out and has no
// room for it. Each spec so gets its own provider class and function.
template <const GroupedSpec& S>
class CGroupedProv : public CLevelProv {
public:
  CGroupedProv() : CLevelProv(levels()) {}
  // Static because it runs in the base's initialiser, before the object exists. The object inside
  // is built on the first call and shared by the providers of this spec, so it must hold no state
  // of a single report.
  static const CGroupedLevels& levels() {
    static const CGroupedLevels kLevels(S);
    return kLevels;
  }
};

template <const GroupedSpec& S>
gridcore::HRESULT createGroupedProv(const gridcore::GUID& iid, void** out) {
  return createObject<CGroupedProv<S>>(iid, out);
}

}  // namespace

// The spec is named twice, as an argument for the page and as a template argument for the sheet;
// the two must match, here and in the functions below.
CFolioprintRep* createDetailedUsers(CRepContext* ctx, CRepParamHolder* holder) {
  return new CGroupedListing(ctx, holder, kUsers, createGroupedProv<kUsers>);
}
CFolioprintRep* createDetailedExtentions(CRepContext* ctx, CRepParamHolder* holder) {
  return new CGroupedListing(ctx, holder, kExtentions, createGroupedProv<kExtentions>);
}
CFolioprintRep* createDetailedDepts(CRepContext* ctx, CRepParamHolder* holder) {
  return new CGroupedListing(ctx, holder, kDepts, createGroupedProv<kDepts>);
}
CFolioprintRep* createDetailedDeptAcc(CRepContext* ctx, CRepParamHolder* holder) {
  return new CGroupedListing(ctx, holder, kDeptAcc, createGroupedProv<kDeptAcc>);
}
CFolioprintRep* createDetailedContacts1(CRepContext* ctx, CRepParamHolder* holder) {
  return new CGroupedListing(ctx, holder, kContacts1, createGroupedProv<kContacts1>);
}
CFolioprintRep* createDetailedCats(CRepContext* ctx, CRepParamHolder* holder) {
  return new CGroupedListing(ctx, holder, kCats, createGroupedProv<kCats>);
}
// kContacts has spreadsheet set to false, so the sheet route ends in E_NOTIMPL before the null
// pointer could be called.
CFolioprintRep* createDetailedContacts(CRepContext* ctx, CRepParamHolder* holder) {
  return new CGroupedListing(ctx, holder, kContacts, nullptr);
}

}  // namespace folioprint
