// repman/reports/group_summary.cpp: the group summaries. Each report is a row of
// kReports: its queries, key columns, captions and texts. They share the group loop
// (groups are runs of adjacent source rows with one key), the row source with its
// totals row, the chart and the two spreadsheet level fills.
#include "repman/reports/group_summary.h"

#include <basekit/sqlfuncs.h>
#include <basekit/sqlw.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "fixed/charts.h"
#include "fixed/doc_drv.h"
#include "fixed/sql_text.h"
#include "repman/data_level.h"
#include "repman/folioprint_rep.h"
#include "repman/rep_error.h"

namespace folioprint {

namespace {

// Adds calls up into groups and shows duration, cost and number of calls for each, either as a
// page with a totals row and a bar chart or as two spreadsheet levels. A row of kReports steers
// the work: callQuery puts the filter into its query, walkGroups sums the sorted rows, and
// insertGroup stores the sums in a private table that is read back in the report's order. Family
// selects that order and the special handling: TopN goes by falling cost and stops at N, Account
// goes by user name and may mask its codes, Summary goes by key. The source queries must deliver
// the rows of one group next to each other.
enum class Family { TopN, Account, Summary };

// Rows are referred to by address: generate() computes the index from the position in kReports, so
// a reference must point into that table and never to a copy.
struct GroupReport {
  const char* name;
  Family family;
  const char* title;  // "%s" takes "Prop1" (Top-N); null: the parameter "ReportCaption"
  const char* captions[4];
  int widths[4];
  bool perCall;             // else each source row is an aggregate with a "COUNT" column
  const char* nameColumn;   // group name in the source query
  const char* extColumn;    // second key column, or null
  const char* carryColumn;  // taken from the row that opens a group (not compared), or null
  // The duration and cost columns must carry the names that the row's queries give them: "Dur" and
  // "Cost" for single calls, "DURATION" and "COST" for aggregates.
  const char* durColumn;
  const char* costColumn;
  // Must start with exactly " and ", because callFilter cuts off those five characters when there
  // is no other filter.
  const char* filterExtra;  // appended to "where", or null
  // Each query has one %s for the filter, placed before its grouping or ordering. pdfQuery feeds
  // the page, firstQuery the spreadsheet summary and secondQuery the spreadsheet groups.
  const char* pdfQuery;
  const char* firstQuery;
  const char* secondQuery;
  const char* keyField;     // key column of the private tables
  const char* extraField;   // the extension or user name beside it, or null
  const char* chartTitle;   // null: the report title
  const char* chartCaption;
};

// Sorting by extension brings the calls of one extension together for walkGroups. The test
// u.Ext<>'' keeps calls with an empty extension from matching users who have none; they get the
// name 'unknown' instead.
constexpr char kUserCalls[] =
    "select ifnull(u.Name, 'unknown') as 'Name', ifnull(c3.USER_EXT, 'unknown') as 'Ext', DURATION_DATETIME as "
    "'Dur', CALL_TYPE, PBX_TIME, c3.Grand as 'Cost', PABX_DATETIME from calls3 c3 left join users u on "
    "(c3.USER_EXT=u.Ext and u.Ext<>'') %s order by c3.USER_EXT";
constexpr char kNumberCalls[] =
    "select NUMBER, DURATION_DATETIME as 'Dur', CALL_TYPE, PBX_TIME, c3.Grand as 'Cost', PABX_DATETIME from calls3 c3 "
    "%s order by c3.NUMBER";
// Only compiled, to test the filter before the spreadsheet route starts; its rows are not read.
constexpr char kNumberCheck[] =
    "select NUMBER, DURATION_DATETIME as 'Dur',  OPER_ID, CALL_TYPE, PBX_TIME, PABX_DATETIME, Grand as 'Cost' from "
    "calls3 c3 %s order by c3.NUMBER,c3.GRAND, c3.PABX_DATETIME";
constexpr char kNumberFirst[] =
    "select ifnull(u.Name, 'unknown') as 'Name', ifnull(c3.USER_EXT, 'unknown') as 'Ext', NUMBER,DURATION_DATETIME "
    "as 'Dur', CALL_TYPE, PBX_TIME, c3.Grand as 'Cost', PABX_DATETIME from calls3 c3 left join users u on "
    "(c3.USER_EXT=u.Ext and u.Ext<>'') %s order by c3.NUMBER";
constexpr char kNumberSecond[] =
    "select NUMBER, DURATION_DATETIME as 'Dur',  Grand as 'Cost', CALL_TYPE, PBX_TIME, PABX_DATETIME from calls3 c3 "
    "%s order by c3.NUMBER, c3.PABX_DATETIME";
// A user is joined only if the account code belongs to exactly one user. With a code shared by two
// users the join would return each call twice and double the sums; such calls appear once, under
// 'unknown'.
constexpr char kAccountCalls[] =
    "select ifnull(u.Name, 'unknown') AS USERNAME,ACCODE, DURATION_DATETIME as 'Dur', CALL_TYPE, PBX_TIME, c3.Grand "
    "as 'Cost', PABX_DATETIME from calls3 c3 left join users u on (c3.ACCODE=u.AccCode and u.AccCode<>'' and u.AccCode in (select AccCode from users group by AccCode having count(*)=1)) %s order by c3.ACCODE";
// The database already adds up each department, so a row stands for many calls and COUNT says how
// many. The rows are grouped by ID but sorted by name: two departments with one name are adjacent,
// and walkGroups merges them.
constexpr char kDeptCalls[] =
    "select ifnull(d.Name, 'unknown') as USER,u.DeptID as DEPTID, count(*) as COUNT, xcount(CALL_TYPE='O') as "
    "OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as DURATION, sum(GRAND) as COST,CALL_TYPE, "
    "PBX_TIME,USER_EXT, u.DeptID as DEPT_ID from calls3 c3 left join users u on (c3.USER_EXT = u.EXT and u.EXT<>'') left join "
    "departments d on (u.DeptID=d.ID)  left join regions3 r3 on (c3.REGION_ID=r3.ID) %s group by u.DeptID order by "
    "USER";
// Sorted by both key columns, because name and extension together make the group: one name with
// two extensions gives two groups.
constexpr char kUsSumCalls[] =
    "select ifnull(u.Name, 'unknown') AS USERNAME, DURATION_DATETIME as 'Dur', CALL_TYPE, PBX_TIME, c3.Grand as "
    "'Cost', PABX_DATETIME, c3.USER_EXT as USER from calls3 c3 left join users u on (c3.USER_EXT=u.Ext and u.Ext<>'') %s order by "
    "USERNAME, USER";
constexpr char kUsSumFirst[] =
    "select ifnull(u.Name, 'unknown') AS USERNAME, DURATION_DATETIME as 'Dur', CALL_TYPE, PBX_TIME, c3.Grand as "
    "'Cost', PABX_DATETIME,c3.USER_EXT as USER from calls3 c3 left join users u on (c3.USER_EXT=u.Ext and u.Ext<>'') %s order by "
    "USERNAME,USER";
// Groups by COUNT_ID and joins the region on the same column, so the name shown is that of the
// COUNT_ID entry, not of the call's REGION_ID.
constexpr char kRegionCalls[] =
    "select ifnull(r3.Name, 'unknown') as USER,r3.ID as REGID, count(*) as COUNT, xcount(CALL_TYPE='O') as OCOUNT, "
    "xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as DURATION, sum(GRAND) as COST,CALL_TYPE, "
    "PBX_TIME,USER_EXT from calls3 c3 left join regions3 r3 on (c3.COUNT_ID=r3.ID) %s group by c3.COUNT_ID order by "
    "USER";
// The department of the account code's holder takes precedence over that of the extension's user.
// A call from an extension in department 3 with a code held by someone in department 7 counts for
// 7. If the code is missing or held by several users, ua finds nothing and the call counts for 3.
constexpr char kDeptAccCalls[] =
    "select ifnull(d.Name, 'unknown') as USER,u.DeptID as DEPTID, count(*) as COUNT, xcount(CALL_TYPE='O') as "
    "OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as DURATION, sum(GRAND) as "
    "COST,CALL_TYPE, PBX_TIME,USER_EXT, ifnull(ua.DeptID, u.DeptID) as DEPT_ID from calls3 c3 left join users u on "
    "(c3.USER_EXT = u.EXT and u.EXT<>'') left join users ua on (c3.ACCODE=ua.AccCode and ua.AccCode<>'' and ua.AccCode in (select AccCode from users group by AccCode having count(*)=1)) left join departments d "
    "on (ifnull(ua.DeptID, u.DeptID)=d.ID) %s group by DEPT_ID order by USER";

// The position of a row is also its index in levelSpec and kCreators, which are both derived from
// this table and follow it when rows are added or moved. The values are positional and must keep
// the order of the GroupReport members.
constexpr GroupReport kReports[] = {
    {"DetailedTopNNum", Family::TopN, "Top %s Numbers Report",
     {"Call Number", "Total Duration", "Cost($)", "Calls Count"}, {200, 95, 95, 95}, true, "NUMBER", nullptr,
     nullptr, "Dur", "Cost", nullptr, kNumberCalls, kNumberFirst, kNumberSecond, "NUMBER", nullptr, nullptr,
     "Numbers"},
    {"DetailedTopNUser", Family::TopN, "Top %s Users Report",
     {"User Name/Extension", "Total Duration", "Cost($)", "Calls Count"}, {200, 95, 95, 95}, true, "Name", "Ext",
     nullptr, "Dur", "Cost", nullptr, kUserCalls, kUserCalls, kUserCalls, "USERNAMEEXT", nullptr, nullptr,
     "Users/Extensions"},
    {"DetailedAccSum", Family::Account, "Accounts Code Summary Report",
     {"Account Code/User Name", "Total Duration", "Cost($)", "Calls Count"}, {200, 95, 95, 95}, true, "ACCODE",
     nullptr, "USERNAME", "Dur", "Cost", " and ACCODE<>'' ", kAccountCalls, kAccountCalls, kAccountCalls, "ACCODE",
     "USERNAME", "Accounts Summary", "Accounts"},
    {"DetailedDepartsum", Family::Summary, "Department Summary Report",
     {"Department", "Total Duration", "Cost($)", "Calls Count"}, {200, 95, 95, 95}, false, "USER", nullptr, nullptr,
     "DURATION", "COST", nullptr, kDeptCalls, kDeptCalls, kDeptCalls, "DEPARTMENT", nullptr, "Departments Summary",
     "Departments"},
    {"DetailedUsSum", Family::Summary, "Summary User Report",
     {"User Name/Extension", "Total Duration", "Cost($)", "Calls Count"}, {200, 95, 95, 95}, true, "USERNAME",
     "USER", nullptr, "Dur", "Cost", nullptr, kUsSumCalls, kUsSumFirst, kUsSumCalls, "NAME", "USEREXT",
     "Users Summary", "Users"},
    {"DetailedRegSum", Family::Summary, "Region Summary Report",
     {"Country", "Total Duration", "Cost($)", "Calls Count"}, {200, 95, 95, 95}, false, "USER", nullptr, nullptr,
     "DURATION", "COST", " and COUNT_ID<>'' ", kRegionCalls, kRegionCalls, kRegionCalls, "REGION", nullptr,
     "Countries Summary", "Countries"},
    {"SummaryDeptAcc", Family::Summary, nullptr, {"Department", "Total Duration", "Cost", "Calls Count"},
     {280, 85, 85, 85}, false, "USER", nullptr, nullptr, "DURATION", "COST", nullptr, kDeptAccCalls, kDeptAccCalls,
     kDeptAccCalls, "DEPARTMENT", nullptr, "Departments Summary", "Departments"},
};

constexpr char kSummaryName[] = "Report Summary: ";
// Marks that no group is open yet. An empty string would not do, because an empty key is a real
// group, such as the calls without an account code. No group may bear this name.
constexpr char kNoGroup[] = "~!@";

// Compares the exact name and returns a pointer into kReports, or null if there is no such report.
const GroupReport* findReport(const std::string& name) {
  for (const GroupReport& r : kReports)
    if (name == r.name) return &r;
  return nullptr;
}

// Null, as from a null database value, counts as 0, and so does text that does not start with a
// number.
int toInt(const char* text) { return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0; }
double toReal(const char* text) { return text ? std::strtod(text, nullptr) : 0.0; }

std::string durationText(int seconds) {
  char buf[256];
  sqlw::PrintDuration(seconds, buf, sizeof buf);
  return buf;
}

// Position of a result column, whether the database names it plainly or with its table.
int columnIndex(const sqlw::SQLQuery& q, const char* name) {
  // Optional columns are null in kReports; -1 then makes the readers in walkGroups fall back to
  // empty text or 0.
  if (!name) return -1;
  const std::string want = name, suffix = std::string(".") + name;
  for (int i = 0; i < q.SQLColCount(); ++i) {
    const std::string n = q.SQLName(i) ? q.SQLName(i) : "";
    // The suffix includes the dot: "c3.NUMBER" matches "NUMBER", but "XNUMBER" does not. The first
    // match wins, and case matters.
    if (n == want || (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0))
      return i;
  }
  return -1;
}

// The account summary keeps to the calls with a code unless the page chose the calls
// without one too ("WithoutCode" "1"); they are then one account with an empty code.
bool withoutCode(const GroupReport& r, const CRepContext& ctx) {
  return r.family == Family::Account && listsCallsWithoutCode(ctx);
}

// The report's filter: "where" with the report's own condition.
std::string callFilter(const GroupReport& r, const CRepContext& ctx) {
  std::string where = ctx.parameter("where");
  if (!r.filterExtra || withoutCode(r, ctx)) return where;
  // For " and ACCODE<>'' " an empty filter gives "where ACCODE<>'' ", while "where CO=1" becomes
  // "where CO=1 and ACCODE<>'' ".
  const std::string extra = r.filterExtra;
  // " and X " after a filter, "where X " on its own.
  return where.empty() ? "where " + extra.substr(5) : where + extra;
}

std::string callQuery(const GroupReport& r, const char* text, const CRepContext& ctx) {
  return insertClause(text, callFilter(r, ctx));
}

// N of the Top-N reports: "Prop1" as a decimal integer, a negative number or none as 0.
int topN(const CRepContext& ctx) { return std::max(toInt(ctx.parameter("Prop1").c_str()), 0); }

struct Group {
  // name and ext identify the group; carry is only along for display.
  std::string name, ext, carry;
  int duration = 0;
  int count = 0;
  double cost = 0;
  // The text stored in the key column of the private tables.
  std::string keyText(const GroupReport& r) const {
    // Top-N tables have no extra column, so both key parts go into one text: "Ann" with extension
    // "101" is stored as "Ann/101". Other reports with a second key keep it in the extra column.
    return r.family == Family::TopN && r.extColumn ? name + "/" + ext : name;
  }
  // The text beside the key (extension or user name).
  const std::string& extraText(const GroupReport& r) const { return r.family == Family::Account ? carry : ext; }
};

// Walks the source query and hands each closed group to close.
void walkGroups(sqlw::SQLDB& main, const GroupReport& r, const std::string& sql,
                const std::function<void(const Group&)>& close) {
  // Needs rows sorted by the key, since just the current group is held; a key that comes back
  // later would be reported as a second group. Durations 10 and 20 for A, then 5 for B, lead to
  // close(A: 30, 2 calls) and close(B: 5, 1 call). The query is still open during the calls from
  // the loop, so close writes to a different database.
  sqlw::SQLQuery q(&main);
  compileOne(q, sql);
  int cName = -1, cExt = -1, cCarry = -1, cDur = -1, cCost = -1, cCount = -1;
  bool first = true;
  Group g;
  g.name = g.ext = kNoGroup;
  auto text = [&](int column) {
    const char* v = column >= 0 ? q.SQLValue(column) : nullptr;
    return std::string(v ? v : "");
  };
  while (q.SQLNext()) {
    // The positions are looked up once, on the first row, and hold for the rest of the result.
    if (first) {
      cName = columnIndex(q, r.nameColumn), cExt = columnIndex(q, r.extColumn);
      cCarry = columnIndex(q, r.carryColumn), cDur = columnIndex(q, r.durColumn);
      cCost = columnIndex(q, r.costColumn), cCount = columnIndex(q, "COUNT");
      first = false;
    }
    // Without a second key column ext stays empty on both sides, so the comparison below depends
    // on the name alone.
    const std::string name = text(cName), ext = r.extColumn ? text(cExt) : std::string();
    const bool open = g.name != kNoGroup;
    if (!open || name != g.name || ext != g.ext) {
      if (open) close(g);
      // Starts with the key and the carried text of this row, and with duration, count and cost
      // back at 0; the row itself is added below.
      g = Group{name, ext, r.carryColumn ? text(cCarry) : std::string()};
    }
    // An aggregated row's calls are added like its duration and cost, also when two
    // rows of one name merge into one group.
    g.count += r.perCall ? 1 : toInt(q.SQLValue(cCount));
    g.duration += toInt(cDur >= 0 ? q.SQLValue(cDur) : nullptr);
    g.cost += toReal(cCost >= 0 ? q.SQLValue(cCost) : nullptr);
  }
  // The last group has no following row to close it. With an empty result the marker is still in
  // place and close is never called.
  if (g.name != kNoGroup) close(g);
  q.Close();
}

// "(KEY, <dur>, <cost>, <count>[, EXTRA])" of a private table.
std::string tableColumns(const GroupReport& r, bool pdf) {
  // Both the create and the insert statement use this list, so the order of the values in
  // insertGroup must match it. The page and the spreadsheet levels have different names for the
  // three sums.
  std::string cols = std::string("(") + r.keyField + (pdf ? ", TDURATION, TCOST, TCOUNT" : ", TOTDUR, COST, COUNT");
  if (r.extraField) cols += std::string(", ") + r.extraField;
  return cols + ")";
}

// The columns are declared without a type, so SQLite keeps values as inserted: a key such as
// "0049" stays text with its zeros, and costs stay numbers that sort by size.
void createTable(sqlw::SQLDB& db, const GroupReport& r, const char* table, bool pdf) {
  db.ExecSQL((std::string("create table ") + table + tableColumns(r, pdf)).c_str());
}

// Text values go in through %q: a group named "O'Brien" is data, not SQL.
void insertGroup(sqlw::SQLDB& db, const GroupReport& r, const char* table, bool pdf, const std::string& key,
                 int duration, double cost, int count, const std::string& extra) {
  const std::string sql = std::string("insert into ") + table + tableColumns(r, pdf) +
                          (r.extraField ? " values('%q', %d, %f, %d, '%q')" : " values('%q', %d, %f, %d)");
  // extra is passed even when the format has no place for it; a surplus argument is simply not
  // read. The table and column names come from the code, so they can be part of the format.
  db.ExecSQLF(sql.c_str(), key.c_str(), duration, cost, count, extra.c_str());
}

// The read-back order of the group tables.
std::string groupOrder(const GroupReport& r, bool pdf) {
  // The name of the cost column depends on the table, as in tableColumns. USERNAME for the
  // accounts is their extra column; the summaries leave the switch and are sorted by their key.
  switch (r.family) {
    case Family::TopN: return pdf ? "order by TCOST desc" : "order by COST desc";
    case Family::Account: return "order by USERNAME";
    case Family::Summary: break;
  }
  return std::string("order by ") + r.keyField;
}

// Column 0 of a group row and its chart label.
std::string groupLabel(const GroupReport& r, const std::string& key, const std::string& extra, bool mask) {
  // An account shows its code, masked if asked for, and the user name. A summary with an extra
  // column shows "Ann/101". For the Top-N users the stored key already has that form.
  if (r.family == Family::Account) return shownAccountCode(key, mask) + "/" + extra;
  if (r.family == Family::Summary && r.extraField) return key + "/" + extra;
  return key;
}

// One table row: a group, or the totals row named "Report Summary: ".
class CGroupRow : public CRepRow {
public:
  explicit CGroupRow(const GroupReport& r) : r_(r) {}
  void getVal(int column, char* buf, size_t len) override {
    // Comes before anything else because len - 1 below would wrap around for a length of 0.
    checkBuffer(len);
    std::string text;
    switch (column) {
      case 0: text = label; break;
      case 1: text = durationText(duration); break;
      case 2: text = ToMoney(cost); break;
      case 3: text = std::to_string(count); break;
      default: text = "unknown";
    }
    // Cutting to len - 1 first leaves room for the terminator and prevents snprintf from splitting
    // a UTF-8 character.
    std::snprintf(buf, len, "%s", cutUtf8(text, len - 1).c_str());
  }
  int columnCount() override { return 4; }
  int columnWidth(int column) override { return column >= 0 && column < 4 ? r_.widths[column] : 0; }

  std::string label;
  int duration = 0, count = 0;
  double cost = 0;

private:
  // A reference into kReports, which lives as long as the program.
  const GroupReport& r_;
};

class CGroupReport : public CFolioprintRep {
public:
  CGroupReport(CRepContext* ctx, CRepParamHolder* holder, const GroupReport& r) : CFolioprintRep(ctx, holder), r_(r) {}

  std::string caption(int column, int line) override {
    return line == 0 && column >= 0 && column < 4 ? r_.captions[column] : "";
  }
  std::string reportTitle() override {
    // Only the row without a fixed title gets here and takes its title from the parameter.
    if (!r_.title) return ctx_->parameter("ReportCaption");
    // Inserts the parameter's text as it was given: "10" makes "Top 10 Numbers Report".
    return insertClause(r_.title, ctx_->parameter("Prop1"));
  }
  int columnCount(int* lines) override {
    if (lines) *lines = 1;
    return 4;
  }
  int columnWidth(int column) override { return column >= 0 && column < 4 ? r_.widths[column] : 0; }
  std::string periodText() override {
    std::string text;
    // Either end of the period may be missing; its part of the text is then left out.
    const std::string from = ctx_->periodValue("132"), to = ctx_->periodValue("133");
    if (!from.empty()) text = "From " + from;
    if (!to.empty()) text += " To " + to;
    return text;
  }
  void layoutSetup() override {
    summaryLayout();
    CFolioprintRep::layoutSetup();
  }

  void generate(CDBHolder& holder) override;

private:
  // Goes through an in-memory table because the order and the Top-N limit depend on sums that are
  // known only once the groups are complete. The second pass draws the rows and collects the
  // totals and the chart data.
  void generatePdf(sqlw::SQLDB& main) {
    CGroupRow totals(r_);
    totals.label = kSummaryName;
    sqlw::SQLDB rep;
    rep.Open(":memory:", 2);
    rep.initEx();
    createTable(rep, r_, "rep", true);
    // Stores each group as it closes. The account code goes in unmasked here and is masked only
    // when the label is made.
    walkGroups(main, r_, callQuery(r_, r_.pdfQuery, *ctx_), [&](const Group& g) {
      insertGroup(rep, r_, "rep", true, g.keyText(r_), g.duration, g.cost, g.count, g.extraText(r_));
    });
    std::string sql = "select * from rep u " + groupOrder(r_, true);
    // SQLite gives no row for "limit 0", so a Top-N without "Prop1" lists no group.
    if (r_.family == Family::TopN) sql += " limit " + std::to_string(topN(*ctx_));
    const bool mask = r_.family == Family::Account && masksAccountCodes(*ctx_);
    // Series 0 is the cost and series 1 the number of calls. The loop adds one entry to both and
    // to the categories for each row, so the three lists stay aligned by index.
    CBarChart chart;
    chart.series.assign(2, {});
    sqlw::SQLQuery q(&rep);
    compileOne(q, sql);
    while (q.SQLNext()) {
      CGroupRow row(r_);
      const char* key = q.SQLValue(r_.keyField);
      const char* extra = r_.extraField ? q.SQLValue(r_.extraField) : nullptr;
      row.label = groupLabel(r_, key ? key : "", extra ? extra : "", mask);
      row.duration = toInt(q.SQLValue("TDURATION"));
      row.cost = toReal(q.SQLValue("TCOST"));
      row.count = toInt(q.SQLValue("TCOUNT"));
      drawRow(row);
      // Adds only the rows that are drawn, so the totals of a Top-N report cover its N groups and
      // not the whole source.
      totals.duration += row.duration, totals.cost += row.cost, totals.count += row.count;
      chart.series[0].push_back(MoneyUp(row.cost));
      chart.series[1].push_back(row.count);
      chart.categories.push_back(row.label);
    }
    q.Close();
    totalsOpening();
    drawRow(totals);
    totalsClosing();
    // The chart keeps just a pointer to this local object, so render() must run before the method
    // returns.
    CDocDrv driver(doc_.get());
    chart.driver = &driver;
    chart.title = r_.chartTitle ? r_.chartTitle : reportTitle();
    chart.xCaption = r_.chartCaption;
    chart.yCaption = "Totals";
    chart.seriesNames = {"# Cost ($)", "# Calls Count"};
    chart.valueFormat = "%.2f";
    chart.render();
    rep.Close();
  }

  const GroupReport& r_;
};

// ---- the spreadsheet levels ----

class CGroupLevelSpec : public CLevelSpec {
public:
  explicit CGroupLevelSpec(const GroupReport& r) : r_(r) {
    // These are the column names of the spreadsheet tables. The extra column is not listed as a
    // field of its own; valueText joins it to the key.
    fields_ = {r.keyField, "TOTDUR", "COST", "COUNT"};
  }
  const std::vector<std::string>& fields() const override { return fields_; }
  bool isDuration(const std::string& f) const override { return f == "TOTDUR"; }
  // On the second level the key is shown together with the extra column, for example "Ann/101".
  // The first level holds only the "Summary:" row, whose text is passed on unchanged.
  std::string valueText(const CLevelCursor& level, const std::string& field, bool second) const override {
    // The account's key was masked when it was stored.
    if (second && r_.extraField && field == r_.keyField)
      return groupLabel(r_, level.value(field), level.value(r_.extraField), false);
    return CLevelSpec::valueText(level, field, second);
  }

  // Leaves one "Summary:" row in g1, or none if there were no calls. Most families need only the
  // running sum. Top-N also stores its groups there for a while, so that the database can pick the
  // most expensive ones.
  void fillFirst(CLevelCursor& level, sqlw::SQLDB& main, CRepContext& ctx) const override {
    createTable(level.db, r_, "g1", false);
    Group sum;
    walkGroups(main, r_, callQuery(r_, r_.firstQuery, ctx), [&](const Group& g) {
      if (r_.family == Family::TopN)
        insertGroup(level.db, r_, "g1", false, g.keyText(r_), g.duration, g.cost, g.count, "");
      sum.duration += g.duration, sum.cost += g.cost, sum.count += g.count;
    });
    // Tested before the Top-N sum is worked out again: if N is 0 but there were calls, a summary
    // row of zeros is stored.
    if (sum.count > 0) {
      if (r_.family == Family::TopN) {
        // The totals of the N most expensive groups.
        sum = Group{};
        sqlw::SQLQuery q(&level.db);
        // With costs 5, 9 and 2 and N = 2 the summary gets 14. The sums of the full walk are
        // dropped before this.
        compileOne(q, "select * from g1 order by COST desc limit " + std::to_string(topN(ctx)));
        while (q.SQLNext()) {
          sum.duration += toInt(q.SQLValue("TOTDUR"));
          sum.cost += toReal(q.SQLValue("COST"));
          sum.count += toInt(q.SQLValue("COUNT"));
        }
        q.Close();
        // Clears out the helper rows once they are read, so that g1 is left with the summary
        // alone.
        level.db.ExecSQL("delete from g1;");
      }
      insertGroup(level.db, r_, "g1", false, "Summary:", sum.duration, sum.cost, sum.count, "");
    }
    level.readBack("select * from g1 " + groupOrder(r_, false) + ";");
  }
  int firstCount(CLevelCursor& level) const override { return level.count("g1"); }

  // Fills the detail level with one row per group. An account code is masked before it is stored,
  // so the table never holds the full code when masking is on.
  void fillSecond(CLevelCursor& level, CLevelCursor*, sqlw::SQLDB& main, CRepContext& ctx) const override {
    createTable(level.db, r_, "rep", false);
    const bool mask = r_.family == Family::Account && masksAccountCodes(ctx);
    walkGroups(main, r_, callQuery(r_, r_.secondQuery, ctx), [&](const Group& g) {
      insertGroup(level.db, r_, "rep", false, shownAccountCode(g.keyText(r_), mask), g.duration, g.cost, g.count,
                  g.extraText(r_));
    });
    // Groups are stored first and thinned out afterwards, because the ranking needs the complete
    // sums. With N = 0 the inner select is empty and every row is deleted.
    if (r_.family == Family::TopN) {
      // Only the N most expensive groups stay, so the count is at most N.
      level.db.ExecSQLF("delete from rep where rowid not in (select rowid from rep order by COST desc limit %d)",
                        topN(ctx));
    }
    level.readBack("select * from rep " + groupOrder(r_, false) + ";");
  }
  int secondCount(CLevelCursor& level) const override { return level.count("rep"); }

private:
  const GroupReport& r_;
  std::vector<std::string> fields_;
};

const CGroupLevelSpec& levelSpec(size_t index) {
  // Built on first use and never changed afterwards, so the references handed to the providers
  // stay valid. The order is that of kReports; index is not checked and must be below its size.
  static const std::vector<CGroupLevelSpec> specs(std::begin(kReports), std::end(kReports));
  return specs[index];
}

class CGroupSummaryProv : public CLevelProv {
public:
  explicit CGroupSummaryProv(size_t index) : CLevelProv(levelSpec(index)) {}
};

// A creator is a plain function pointer with no room for a report argument, so the index becomes
// part of the function itself.
template <size_t I>
HRESULT createProvAt(const GUID& iid, void** out) {
  return createObject<CGroupSummaryProv>(iid, out, I);
}

template <size_t... I>
constexpr auto creators(std::index_sequence<I...>) {
  return std::array<HRESULT (*)(const GUID&, void**), sizeof...(I)>{createProvAt<I>...};
}

constexpr auto kCreators = creators(std::make_index_sequence<std::size(kReports)>());

void CGroupReport::generate(CDBHolder& holder) {
  sqlw::SQLDB& main = *holder.database();
  if (ctx_->spreadsheetRoute()) {
    // A filter that is not valid SQL fails before any provider exists.
    const char* check = r_.family == Family::TopN && !r_.extColumn ? kNumberCheck : r_.pdfQuery;
    // The statement is compiled and closed without fetching a row, which is enough to find an
    // error in the filter.
    sqlw::SQLQuery q(&main);
    compileOne(q, callQuery(r_, check, *ctx_));
    q.Close();
    // Subtracting the start of the table from the address of the row gives the report's index.
    runSpreadsheetRoute(kCreators[&r_ - kReports], holder, *ctx_);
    return;
  }
  generatePdf(main);
}

}  // namespace

gridcore::HRESULT createGroupSummaryProv(const std::string& report, const gridcore::GUID& iid, void** out) {
  const GroupReport* r = findReport(report);
  // An unknown name is refused here, before the subtraction below, and out is left untouched.
  if (!r) return gridcore::E_INVALIDARG;
  return kCreators[r - kReports](iid, out);
}

namespace {
CFolioprintRep* create(const char* name, CRepContext* ctx, CRepParamHolder* holder) {
  // The result of findReport is used without a test, so the names passed by the functions below
  // must match names in kReports letter for letter.
  return new CGroupReport(ctx, holder, *findReport(name));
}
}  // namespace

CFolioprintRep* createDetailedTopNNum(CRepContext* c, CRepParamHolder* h) { return create("DetailedTopNNum", c, h); }
CFolioprintRep* createDetailedTopNUser(CRepContext* c, CRepParamHolder* h) { return create("DetailedTopNUser", c, h); }
CFolioprintRep* createDetailedAccSum(CRepContext* c, CRepParamHolder* h) { return create("DetailedAccSum", c, h); }
CFolioprintRep* createDetailedDepartsum(CRepContext* c, CRepParamHolder* h) {
  return create("DetailedDepartsum", c, h);
}
CFolioprintRep* createDetailedUsSum(CRepContext* c, CRepParamHolder* h) { return create("DetailedUsSum", c, h); }
CFolioprintRep* createDetailedRegSum(CRepContext* c, CRepParamHolder* h) { return create("DetailedRegSum", c, h); }
CFolioprintRep* createSummaryDeptAcc(CRepContext* c, CRepParamHolder* h) { return create("SummaryDeptAcc", c, h); }

}  // namespace folioprint
