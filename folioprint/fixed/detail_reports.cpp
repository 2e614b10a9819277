// fixed/detail_reports.cpp: the six detailed call listings as ListingSpec tables.
//
// The SQL texts are sent exactly as written here (blanks, aliases and the trailing
// "; " included); "%s" marks a value filled per run, in the order of the fills.
#include "fixed/detail_reports.h"

#include <basekit/report_bound.h>

#include "fixed/sql_text.h"
#include "fixed/url_decode.h"

namespace folioprint {

namespace {

// Every join to users matches one user at most: an account code joins its sole
// holder only (codeOwnerJoin), so a call is listed once whatever the users table holds.

// Positions 0 to 11 of the user, department and destination listings.
const char* const kDateTime =
    "date_to_str(DDay, DMonth, DYear, '%s') as '0', "
    "time_to_str(THour, TMin, TSec, TPart, '%s') as '1', "
    "DuHour||':'||DuMin||':'||DuSec as '2', "
    "Number as '3', ";
// Carries two fills of its own, the displayed cost at 5 and the direction prefix at 6. Joining
// text to a null gives null in SQL, so ifnull turns a missing prefix together with its backslash
// into an empty text and leaves the bare OperTypeName.
const char* const kUserCols0to11 =
    "get_dest(OperID, CityName)||get_city_part(OperID, CountName) as '4', "
    "%s as '5', "
    "ifnull(%s||'\\', '')||OperTypeName as '6', "
    "UserID as '7', "
    "UserName as '8', "
    "Ext as '9', "
    "UserDeptID as '10', "
    "UserDeptName as '11', ";
// Positions 12 to 18 of the two-level listings.
const char* const kTwoLevelTail =
    "DuHour as '12', "
    "DuMin as '13', "
    "DuSec as '14', "
    "time_to_int(THour, TMin, TSec, TPart) as 'time', "
    "time_to_int(DuHour,DuMin,DuSec, '') as 'dur', "
    "date_to_int(DDay, DMonth, DYear) as date, "
    "%s";

// One entry per "%s" of a select list, in order: two in kDateTime, two in kUserCols0to11
// (positions 5 and 6), and the summed cost after them. A select list with more, fewer or reordered
// marks needs its own fills. The "%s" of the from text is not counted here.
const std::vector<Fill> kDirectionFills = {Fill::DateCode, Fill::TimeCode, Fill::DisplayedCost,
                                           Fill::DirectionPrefix, Fill::SummedCost};

// The list of "lst_ids" as the Part's replacement leaves it: "%2C" becomes ",".
std::string idList(const CLegRep& rep) { return replaceAll(rep.getParam("lst_ids"), "%2C", ","); }

// The restriction of the user, department and destination listings.
auto restrictBy(const char* column, const char* orNull) {
  // The lambda outlives this call inside a static spec. It copies only the two pointers, so
  // callers must pass string literals or other texts that last as long as the program.
  return [column, orNull](std::string& where, const CLegRep& rep) {
    std::string list = idList(rep);
    // Without chosen ids the clause stays as the filter built it, and the listing covers all its
    // calls.
    if (!list.empty()) appendCondition(where, listCondition(column, list, orNull));
  };
}

// A row text made of one column alone, with no label before it; used to name a group by its
// column.
RowText position(int pos) { return rowText({{"", pos}}); }

// The cost goes in as ready text, the duration as three integers padded to two digits: 1 hour, 2
// minutes and 5 seconds print as 01:02:05.
constexpr const char* kReportSpaced = "Report summary:    Cost total=%s      Total duration=%02d:%02d:%02d";

// What the department and destination listings share: the calls of "CallDirection",
// the outer group named by position 11, cost at 18 and duration as hours, minutes and
// seconds at 12 to 14, header spacing B.
ListingSpec twoLevelSpec() {
  // Callers still have to set captions, select, order, restrict, levels and the summary texts. The
  // positions given here hold only for a select list that puts kTwoLevelTail directly after
  // positions 0 to 11.
  ListingSpec s;
  s.fills = kDirectionFills;
  s.from = "%s";
  s.groupName = position(11);
  // In kTwoLevelTail the parts of the duration take 12 to 14, then time 15, dur 16 and date 17,
  // which puts the summed cost at 18. A column inserted before it shifts this number.
  s.costPos = 18;
  s.durationPos = {12, 13, 14};
  s.spacingA = false;
  s.fitted = {3, 4};
  s.reportSummary = kReportSpaced;
  return s;
}

}  // namespace

UserDetail::UserDetail() : CGroupedListing("UserDetail") {}
const ListingSpec& UserDetail::spec() const {
  // Built once, on the first call, and shared by every later report of this class. Nothing of a
  // single run may be stored in it; values of a run come in through the fills and through the
  // CLegRep handed to restrict.
  static const ListingSpec sp = [] {
    ListingSpec s;
    s.captions = {"Call Date", "Start Time", "Duration", "Dial Number", "Destination", "Cost", "Call Type"};
    // After positions 0 to 11 come the whole duration as one number at 12, date at 13, the summed
    // cost at 14, the user's name with extension at 15 and time at 16. The date and time columns
    // are there for the sort order.
    s.select = std::string(kDateTime) + kUserCols0to11 +
               "time_to_int(DuHour,DuMin,DuSec, '') as '12', "
               "date_to_int(DDay, DMonth, DYear) as date, "
               "%s as '14', "
               "get_dest(UserID, UserName)||'/'||Ext as '15', "
               "time_to_int(THour, TMin, TSec, TPart) as 'time'";
    s.fills = kDirectionFills;
    s.from = "%s";
    // Sorts by the numeric aliases date and time of the select list, not by the formatted texts at
    // 0 and 1, which would not sort by calendar. Name and extension come first so that the calls
    // of one group stand together, the newest on top.
    s.order = " order by UserName, Ext, date desc, time desc; ";
    s.restrict = restrictBy("UserID", " or UserID is null ");
    s.levels = {{{{9, KeyKind::Text}, {15, KeyKind::Text}},
                 HeaderStyle::Single,
                 rowText({{"User:\t Ext- ", 9}, {"\t\t\t Name- ", 8}}),
                 "User summary:\t\tCost total=%s\t\t\tTotal duration=%02d:%02d:%02d"}};
    s.groupName = position(15);
    s.spacingA = true;
    s.fitted = {3, 4};
    s.reportSummary = "Report summary:\t\tCost total=%s\t\t\tTotal duration=%02d:%02d:%02d";
    s.summaryTitle = "Users Summary";
    s.firstCaption = "User Name/Extension";
    s.chartX = "Users";
    return s;
  }();
  return sp;
}

DepartmentDetail::DepartmentDetail() : CGroupedListing("DepartmentDetail") {}
const ListingSpec& DepartmentDetail::spec() const {
  static const ListingSpec sp = [] {
    // Starts from the shared two-level settings and adds what is particular to departments; the
    // fills stay kDirectionFills because the select list has the same five marks.
    ListingSpec s = twoLevelSpec();
    s.captions = {"Call Date", "Start Time", "Duration", "Dial Number", "Destination", "Cost", "Call Type"};
    s.select = std::string(kDateTime) + kUserCols0to11 + kTwoLevelTail;
    // The department has to lead the sort because it is the outer level; user and extension then
    // order the calls within it.
    s.order = " order by UserDeptID, UserID, Ext, date desc, time  desc; ";
    s.restrict = restrictBy("UserDeptID", " or UserDeptID is null ");
    // The outer level is keyed by the department id at 10 but titled with the name at 11, so two
    // departments of the same name have different keys.
    s.levels = {{{{10, KeyKind::Text}}, HeaderStyle::Outer, rowText({{"Department Name:   ", 11}}),
                 "Department summary:    Cost total=%s      Total duration=%02d:%02d:%02d"},
                {{{9, KeyKind::Text}},
                 HeaderStyle::Inner,
                 rowText({{"User:   Ext- ", 9}, {"       Name- ", 8}}),
                 "User summary:    Cost total=%s      Total duration=%02d:%02d:%02d"}};
    s.summaryTitle = "Departments Summary";
    s.firstCaption = "Department Name";
    s.chartX = "Departments";
    return s;
  }();
  return sp;
}

DestinationDetail::DestinationDetail() : CGroupedListing("DestinationDetail") {}
const ListingSpec& DestinationDetail::spec() const {
  static const ListingSpec sp = [] {
    ListingSpec s = twoLevelSpec();
    s.captions = {"Call Date", "Start Time", "Duration", "Dial Number", "User/Extension", "Cost", "Call Type"};
    // No direction prefix in this select list.
    s.select = std::string(kDateTime) +
               "get_dest(UserID, UserName)||'/'||Ext as '4', "
               "%s as '5', "
               "OperTypeName as '6', "
               "CityID as '7', "
               "CityName as '8', "
               "CityCode as '9', "
               "CountID as '10', "
               "CountName as '11', " +
               kTwoLevelTail + ", CountCode";
    // Four marks, four fills. With kDirectionFills the direction prefix would land in the place of
    // the summed cost.
    s.fills = {Fill::DateCode, Fill::TimeCode, Fill::DisplayedCost, Fill::SummedCost};
    // Names lead so that countries and cities appear alphabetically; the ids after them separate
    // different entries that share a name.
    s.order = " order by CountName, CountID, CityName, CityID, date desc, time  desc; ";
    s.restrict = restrictBy("CountID", " or CountID is null ");
    // Integer keys: a country or city code stored as "07" is the group of "7".
    s.levels = {{{{10, KeyKind::Integer}}, HeaderStyle::Outer, rowText({{"Country:   ", 11}, {"    Code- ", 19}}),
                 "Country summary:    Cost total=%s      Total duration=%02d:%02d:%02d"},
                {{{9, KeyKind::Integer}},
                 HeaderStyle::Inner,
                 rowText({{"City:  ", 8}, {"   Code- ", 9}}),
                 "City summary:    Cost total=%s      Total duration=%02d:%02d:%02d"}};
    s.summaryTitle = "Countries Summary";
    s.firstCaption = "Country";
    s.chartX = "Countries";
    return s;
  }();
  return sp;
}

ExtensionDetail::ExtensionDetail() : CGroupedListing("ExtensionDetail") {}
const ListingSpec& ExtensionDetail::spec() const {
  static const ListingSpec sp = [] {
    ListingSpec s;
    s.captions = {"Call Date", "Start Time", "Duration", "Dial Number", "Destination", "Cost", "Call Type", "User Name"};
    // Position 17 decides whose name a call shows: without an account code the call's own
    // UserName, with a code the name of the joined holder, and 'Unknown Code' if there is none.
    // Ext is written as c.Ext because the joined users table has a column of that name too.
    s.select = std::string(kDateTime) +
               "get_dest(OperID, CityName)||get_city_part(OperID,CountName) as '4', "
               "%s as '5', "
               "ifnull(%s||'\\', '')||OperTypeName as '6', "
               "UserName as '7', "
               "UserName as '8', "
               "c.Ext as '9', "
               "UserDeptID as '10', "
               "UserDeptName as '11', "
               "time_to_int(DuHour,DuMin,DuSec, '') as '12', "
               "date_to_int(DDay, DMonth, DYear) as date, "
               "%s as '14', "
               "c.Ext as '15', "
               "time_to_int(THour, TMin, TSec, TPart) as 'time', "
               "(case when c.Code is null or c.Code='' then UserName else ifnull(u.Name, 'Unknown Code') end) as '17'";
    s.fills = kDirectionFills;
    // The left join keeps calls that find no user. A code held by two users fails the count(*)=1
    // test and joins neither, so its call appears once, as 'Unknown Code', rather than twice.
    // Empty codes are excluded so that calls without a code do not match a user without one.
    s.from =
        "%s c left join users u on (u.AccCode <> '' and (not u.AccCode is null) and c.Code=u.AccCode and u.AccCode in "
        "(select AccCode from users group by AccCode having count(*)=1))";
    s.order = " order by c.Ext, UserName, date desc, time desc; ";
    // The blanks in the pattern matter: CLegRepFilter::buildWhere writes the restriction as " Ext
    // in (", and a name that merely contains Ext is left alone.
    s.restrict = [](std::string& where, const CLegRep& rep) {
      // users joins in its own Ext column.
      where = replaceAll(where, " Ext ", " c.Ext ");
      // The list holds quoted extensions, so it arrives fully form-encoded. Extensions
      // compare as text: '0102' matches only '0102' (SQLite 2.8 would also have matched
      // '102', comparing both as numbers).
      std::string list = rep.getParam("lst_ids");
      // Decodes in place, and has to run before listCondition, which needs the real quotes and
      // commas.
      urlDecode(list);
      if (!list.empty()) appendCondition(where, listCondition("c.Ext", list, " or (c.Ext is null or UserName is null) "));
    };
    // Positions 9 and 15 both hold c.Ext, so the group changes with the extension alone.
    s.levels = {{{{9, KeyKind::Text}, {15, KeyKind::Text}},
                 HeaderStyle::Single,
                 rowText({{"Extension: ", 9}}),
                 "Extension summary:\t\tCost total=%s\t\t\tTotal duration=%02d:%02d:%02d"}};
    s.groupName = position(15);
    s.spacingA = true;
    s.fitted = {3, 4, 7};
    // Maps printed columns to select positions. The eighth column, User Name, reads 17 instead of
    // 7, so a call made with a code shows the holder of the code and not the call's UserName.
    s.columnPos = {0, 1, 2, 3, 4, 5, 6, 17};
    s.reportSummary = "Report summary:\t\tCost total=%s\t\t\tTotal duration=%02d:%02d:%02d";
    s.summaryTitle = "Extensions Summary";
    s.firstCaption = "Extension";
    s.chartX = "Extensions";
    s.costSeries = "Cost Totals";
    s.errorText = true;
    return s;
  }();
  return sp;
}

namespace {

// Only the two format codes are "%s" marks here; the cost is read directly from Grand. %CLASS% is
// a placeholder of another kind, which accountSpec must replace before the text is used. Positions
// 17 and 18 come from the joined user and are null when the code has no sole holder.
const char* const kAccountSelect =
    "date_to_str(c.DDay, c.DMonth, c.DYear, '%s') as '0', "
    "time_to_str(c.THour, c.TMin, c.TSec, c.TPart, '%s') as '1', "
    "c.DuHour||':'||c.DuMin||':'||c.DuSec as '2', "
    "c.Number as '3', "
    "get_dest(c.OperID, c.CityName)||get_city_part(c.OperID, c.CountName) as '4', "
    "to_money(c.Grand) as '5', "
    "%CLASS% as '6', "
    "c.Ext as '7', "
    "c.Code as '8', "
    "c.UserName as '9', "
    "c.UserDeptID as '10', "
    "c.UserDeptName as '11', "
    "time_to_int(c.DuHour,c.DuMin,c.DuSec, '') as '12', "
    "date_to_int(c.DDay, c.DMonth, c.DYear) as date, "
    "c.grand '14', "
    "c.Code as '15', "
    "time_to_int(c.THour, c.TMin, c.TSec, c.TPart) as 'time', "
    "u.Name as '17', "
    "u.Ext as '18'";

// The mask has a fixed length, so it does not show how long the code is.
std::string accountCode(const ListingRow& row, bool masked) { return masked ? "****" : row.text(8); }

// The two account listings differ only in the column at 6, the captions and the from text. That
// text must name the calls c and the code's holder u, because the select list and the sort order
// use both aliases.
ListingSpec accountSpec(const char* classColumn, std::vector<std::string> captions, const std::string& from) {
  ListingSpec s;
  s.captions = std::move(captions);
  s.select = replaceAll(kAccountSelect, "%CLASS%", classColumn);
  s.fills = {Fill::DateCode, Fill::TimeCode};
  s.from = from;
  s.order = " order by u.Name, c.Code, date desc, time  desc; ";
  s.restrict = [](std::string& where, const CLegRep& rep) {
    // Works on the codes with their commas restored; restrict runs once per report, so it may read
    // the parameters and the connection of that run.
    std::string list = idList(rep);
    // Account codes are text: '0123' is not the code 123 (SQLite 2.8 compared the two
    // as numbers).
    // The chosen codes as the session's connection shows them.
    if (!list.empty() && rep.ctx.bound) list = sqlw::BoundAccountCodes(*rep.ctx.bound, list);
    // Both branches add a condition: a list picks its codes, an empty one keeps the calls that
    // carry a code and drops null and empty ones.
    if (!list.empty())
      appendCondition(where, listCondition("Code", list, " or Code is null or Code='' "));
    else
      appendCondition(where, " (Code is not null and Code<>'') ");
    // users joins in its own Ext column.
    where = replaceAll(where, " Ext ", " c.Ext ");
  };
  s.levels = {{{{9, KeyKind::Integer}, {15, KeyKind::Text}},
               HeaderStyle::Single,
               [](const ListingRow& row, bool masked) {
                 std::string text = "Account Code:  " + accountCode(row, masked);
                 // Position 17 is null if the left join found no holder; the header then ends
                 // after the code and leaves out both name and extension.
                 if (!row.textOrEmpty(17).empty())
                   text += "       User Name- " + row.text(17) + "       User Extension- " + row.text(18);
                 return text;
               },
               "Account summary:    Cost total=%s      Total duration=%02d:%02d:%02d"}};
  // Gives "0123/" followed by the holder's name, or just "0123" without a holder; with masking the
  // part before the slash becomes "****".
  s.groupName = [](const ListingRow& row, bool masked) {
    std::string name = accountCode(row, masked);
    if (!row.textOrEmpty(17).empty()) name.append("/").append(row.text(17));
    return name;
  };
  s.spacingA = true;
  s.fitted = {3, 4};
  s.reportSummary = kReportSpaced;
  s.summaryTitle = "Accounts Summary";
  s.firstCaption = "Account Code/User Name";
  s.chartX = "Accounts";
  s.errorText = true;
  s.maskCodes = true;
  return s;
}

}  // namespace

AccountDetail::AccountDetail() : CGroupedListing("AccountDetail") {}
const ListingSpec& AccountDetail::spec() const {
  // Reads the calls table directly, with no "%s" for a direction. The eighth caption, Extension,
  // matches position 7, which is c.Ext in this select list.
  static const ListingSpec sp =
      accountSpec("c.OperTypeName",
                  {"Call Date", "Start Time", "Duration", "Dial Number", "Destination", "Cost", "Call Type", "Extension"},
                  "calls c left join users u on " + codeOwnerJoin("c.Code", "u"));
  return sp;
}

AccountDetailWClass::AccountDetailWClass() : CGroupedListing("AccountDetailWClass") {}
const ListingSpec& AccountDetailWClass::spec() const {
  // The last column is 'B' for a call whose number equals the Phone of a whiteList entry with a
  // name, else 'P'. The second join is a left join too, because an inner one would drop the calls
  // marked 'P'. Seven captions leave position 7, the extension, unprinted.
  static const ListingSpec sp = accountSpec(
      "case when wl.Name is null then 'P' else 'B' end",
      {"Call Date", "Start Time", "Duration", "Dial Number", "Destination", "Cost", "Class"},
      "calls c left join users u on " + codeOwnerJoin("c.Code", "u") + " left join whiteList wl on (c.Number=wl.Phone)");
  return sp;
}

}  // namespace folioprint
