// repman/reports/user_activity.cpp: the two user-activity reports. Both fold the call
// rows per (user name, extension) in their own code: groups are runs of adjacent rows
// of the call query, which is ordered by extension and name.
#include "repman/reports/user_activity.h"

#include <basekit/sqlfuncs.h>
#include <basekit/sqlw.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "fixed/charts.h"
#include "fixed/doc_drv.h"
#include "repman/data_level.h"
#include "repman/folioprint_rep.h"
#include "repman/rep_error.h"

namespace folioprint {

namespace {

// Reads the calls with one query, reduces them to one record for each run of equal user name and
// extension, and shows those records as a page table with a bar chart or as two spreadsheet
// levels. walkGroups is the shared core: it keeps a single open ActivityGroup and passes it to a
// callback when the key changes or the rows end. For the PDF the callback stores each record in an
// in-memory table, which is read back in the requested order, drawn, totalled and charted. For the
// spreadsheet the level specification runs the same walk twice, once for the grand total and once
// for the user rows. The daily flag adds the idle column and its intervals, and rules out the
// spreadsheet route.
constexpr char kCallQuery[] =
    "select ifnull(u.Name, 'unknown') as 'Name', ifnull(c3.USER_EXT, 'unknown') as 'Ext', DURATION_DATETIME as "
    "'Dur',  Grand as 'Cost', CALL_TYPE, PBX_TIME, PABX_DATETIME from calls3 c3 left join users u on "
    "(c3.USER_EXT=u.Ext and u.Ext<>'') %s order by c3.USER_EXT, u.Name, c3.PABX_DATETIME";
constexpr char kSummary[] = "Report Summary: ";

// A null value counts as 0, and parsing stops at the first character that is not part of a whole
// number, so "12.7" gives 12.
int toInt(const char* text) { return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0; }

std::string duration(int seconds) {
  char buf[64];
  sqlw::PrintDuration(seconds, buf, sizeof buf);
  return buf;
}

// Position of a result column, whether the database names it plainly or with its table.
int columnOf(const sqlw::SQLQuery& q, const std::string& name) {
  for (int i = 0; i < q.SQLColCount(); ++i) {
    const std::string n = q.SQLName(i) ? q.SQLName(i) : "";
    // The size test comes first so that the offset cannot wrap below zero. For "PBX_TIME" against
    // "c3.PBX_TIME" the offset is 11 - 8 - 1 = 2, where ".PBX_TIME" begins; the dot keeps a longer
    // name with the same ending from matching.
    if (n == name || (n.size() > name.size() && n.compare(n.size() - name.size() - 1, std::string::npos, "." + name) == 0))
      return i;
  }
  return -1;
}

struct ActivityGroup {
  std::string name, ext;
  int in = 0, out = 0, total = 0, longest = 0, shortest = INT_MAX, idle = 0, rows = 0;
  std::string key() const { return name + "/" + ext; }
};

// Walks the call query and hands each closed group to close. With intervals it also
// follows the longest stretch without activity inside them.
void walkGroups(sqlw::SQLDB& main, const CRepContext& ctx, const std::vector<std::pair<int, int>>* intervals,
                const std::function<void(ActivityGroup&)>& close) {
  sqlw::SQLQuery q(&main);
  compileOne(q, activityCallQuery(ctx));
  // The positions are looked up once, on the first row, and reused for the rest of the walk.
  int cName = -1, cExt = -1, cType = -1, cDur = -1, cTime = -1;
  bool open = false, first = true;
  ActivityGroup g;
  size_t cur = 0;
  int prevTime = 0, prevDur = 0;
  // Keeps the longest stretch. Since idle starts at 0, a negative stretch, as when a call starts
  // before the previous one has ended, changes nothing.
  auto idle = [&](int stretch) { g.idle = std::max(g.idle, stretch); };
  // Closes the open group: the time from the end of its last call to the end of the current
  // interval is also a stretch without activity, and a group without measured calls reports 0 as
  // its shortest instead of the INT_MAX marker.
  auto finish = [&] {
    if (intervals) idle((*intervals)[cur].second - prevTime - prevDur);
    if (g.shortest == INT_MAX) g.shortest = 0;
    close(g);
  };
  while (q.SQLNext()) {
    if (first) {
      cName = columnOf(q, "Name"), cExt = columnOf(q, "Ext"), cType = columnOf(q, "CALL_TYPE");
      cDur = columnOf(q, "Dur"), cTime = columnOf(q, "PBX_TIME");
      first = false;
    }
    const char* name = q.SQLValue(cName);
    const char* ext = q.SQLValue(cExt);
    // A change in either part of the key ends the run. This relies on the query's order: if rows
    // of one user and extension were not adjacent, that user would come out as several groups.
    if (!open || g.name != (name ? name : "") || g.ext != (ext ? ext : "")) {
      if (open) finish();
      // The fresh object resets all counters. The interval position must restart with it, so that
      // the new user's first stretch is measured from the start of the first interval.
      g = ActivityGroup{name ? name : "", ext ? ext : ""};
      open = true;
      cur = 0;
      if (intervals) prevTime = (*intervals)[0].first;
      prevDur = 0;
    }
    ++g.rows;
    const char* type = q.SQLValue(cType);
    const char kind = type ? type[0] : '\0';
    // Rows of other types count in rows alone. They leave prevTime and prevDur untouched, so they
    // do not interrupt a stretch without activity, and a run made up of them still yields a group.
    if (kind != 'I' && kind != 'O') continue;
    ++(kind == 'I' ? g.in : g.out);
    const int dur = toInt(q.SQLValue(cDur));
    g.total += dur;
    g.longest = std::max(g.longest, dur);
    g.shortest = std::min(g.shortest, dur);
    if (!intervals) continue;
    const int t = toInt(q.SQLValue(cTime));
    // The call lies past the current interval, so that interval is closed with its remaining
    // stretch before moving on. With 28800-43200 and 46800-64800, a call at 30000 lasting 600 and
    // the next at 50000, the first interval ends with 43200 - 30000 - 600 = 12600 idle seconds.
    // Measuring then restarts at 46800 and gives 3200, so the gap between the intervals is not
    // counted.
    if (t > (*intervals)[cur].second) {
      size_t next = cur;
      while (next + 1 < intervals->size() && (*intervals)[next].second < t) ++next;
      idle((*intervals)[cur].second - prevTime - prevDur);
      cur = next;
      prevTime = (*intervals)[cur].first;
      prevDur = 0;
    }
    // The stretch runs from the end of the previous call, or from the start of the interval if
    // there was none, to the start of this call. It has to be taken before prevTime and prevDur
    // are overwritten below.
    idle(t - prevTime - prevDur);
    prevDur = dur;
    prevTime = t;
  }
  if (open) finish();
  q.Close();
}

// One table row of either report; the totals row carries the summary caption.
class CActivityRow : public CRepRow {
public:
  // The row keeps a reference to the widths, not a copy, so the vector passed in must outlive it;
  // the callers here pass the constant tables.
  CActivityRow(bool daily, const std::vector<int>& widths) : daily_(daily), widths_(widths) {}

  void getVal(int column, char* buf, size_t len) override {
    checkBuffer(len);
    std::string text;
    switch (column) {
      case 0: text = name; break;
      case 1: text = std::to_string(in); break;
      case 2: text = std::to_string(out); break;
      case 3: text = std::to_string(in + out); break;
      case 4: text = duration(total); break;
      // The average is worked out from the row's own sums, with a divisor of 1 when there are no
      // calls. The totals row therefore gets an average weighted by calls.
      case 5: text = duration(total / (in + out == 0 ? 1 : in + out)); break;
      case 6: text = duration(longest); break;
      case 7: text = duration(shortest == INT_MAX ? 0 : shortest); break;
      case 8: text = daily_ ? duration(idle) : "unknown"; break;
      default: text = "unknown";
    }
    text = cutUtf8(text, 255);
    std::snprintf(buf, len, "%s", text.c_str());
  }
  int columnCount() override { return daily_ ? 9 : 8; }
  int columnWidth(int column) override {
    return column >= 0 && column < static_cast<int>(widths_.size()) ? widths_[column] : 0;
  }

  // Sums the counts and durations but keeps the extremes of the others. Adding 2 calls of 100
  // seconds in total and 8 calls of 200 gives 300 / 10 = 30 in the average cell, not the mean of
  // 50 and 25.
  void add(const CActivityRow& r) {
    in += r.in, out += r.out, total += r.total;
    longest = std::max(longest, r.longest);
    shortest = std::min(shortest, r.shortest);
    idle = std::max(idle, r.idle);
  }

  std::string name;
  int in = 0, out = 0, total = 0, longest = 0, shortest = INT_MAX, idle = 0;

private:
  bool daily_;
  const std::vector<int>& widths_;
};

// Entries follow the column numbers of CActivityRow::getVal. Both tables add up to 485, so
// widening one column means narrowing another to keep the two reports equally wide.
const std::vector<int> kDailyWidths = {140, 40, 40, 35, 50, 45, 45, 45, 45};
const std::vector<int> kSumWidths = {150, 45, 45, 45, 50, 50, 50, 50};

// Indexed by caption line, then by column in the order of CActivityRow::getVal. The ninth column
// belongs to the daily report alone, and a heading such as "Longest Duration With No Activity" is
// read downwards through the four lines.
const char* const kCaptions[4][9] = {
    {"", "", "", "", "", "", "", "", "Longest"},
    {"", "", "", "", "", "Average", "Longest", "Shortest", "Duration"},
    {"", "# of Calls", "# of Calls", "Total #", "Total", "Call", "Call", "Call", "With No"},
    {"User Name/Extension", "Incoming", "Outgoing", "Calls", "Duration", "Duration", "Duration", "Duration",
     "Activity"},
};

class CActivityReport : public CFolioprintRep {
public:
  CActivityReport(CRepContext* ctx, CRepParamHolder* holder, bool daily)
      : CFolioprintRep(ctx, holder), daily_(daily) {}

  std::string caption(int column, int line) override {
    if (line < 0 || line > 3 || column < 0 || column >= (daily_ ? 9 : 8)) return {};
    // The summary has no idle column, so its first line is empty.
    if (!daily_ && line == 0) return {};
    return kCaptions[line][column];
  }
  std::string reportTitle() override { return daily_ ? "Daily User Activity" : ctx_->parameter("ReportCaption"); }
  int columnCount(int* lines) override {
    if (lines) *lines = 4;
    return daily_ ? 9 : 8;
  }
  int columnWidth(int column) override {
    const auto& w = widths();
    return column >= 0 && column < static_cast<int>(w.size()) ? w[column] : 0;
  }
  // The summary prefers the bounds in "132" and "133" and falls back to "134" if both are empty;
  // "129" is appended in either case when it has a value.
  std::string periodText() override {
    if (daily_) return ctx_->parameter("134") + " " + ctx_->parameter("129");
    std::string text;
    const std::string from = ctx_->periodValue("132"), to = ctx_->periodValue("133");
    if (!from.empty()) text = "From " + from;
    if (!to.empty()) text += " To " + to;
    if (text.empty()) text = ctx_->periodValue("134");
    const std::string tail = ctx_->periodValue("129");
    if (!tail.empty()) text += (text.empty() ? "" : " ") + tail;
    return text;
  }
  void layoutSetup() override {
    summaryLayout();
    CFolioprintRep::layoutSetup();
  }

  void generate(CDBHolder& holder) override {
    if (ctx_->spreadsheetRoute()) {
      // Only the summary has a level provider, so the daily report stops here with an error
      // instead of falling through to the PDF.
      if (daily_) throw rl::CRepError(gridcore::E_NOTIMPL, "GRIDCORE generator is not implemented");
      runSpreadsheetRoute(createDetailedSumUserActivityProv, holder, *ctx_);
      return;
    }
    generatePdf(*holder.database());
  }

private:
  const std::vector<int>& widths() const { return daily_ ? kDailyWidths : kSumWidths; }

  void generatePdf(sqlw::SQLDB& main) {
    CActivityRow totals(daily_, widths());
    totals.name = kSummary;
    // The groups go through a table of their own because the page's order clause sorts finished
    // figures, such as the total duration, which do not exist until a group is closed.
    sqlw::SQLDB rep;
    rep.Open(":memory:", 2);
    rep.initEx();
    rep.ExecSQL(daily_ ? "create table rep(USERNAMEEXT, TCOUNT, ICOUNT, OCOUNT, TDURATION, ADURATION, MINDURATION, "
                         "MAXDURATION, MAXNOACTIVITY)"
                       : "create table rep(USERNAMEEXT, TCOUNT, ICOUNT, OCOUNT, TDURATION, ADURATION, MINDURATION, "
                         "MAXDURATION)");
    std::vector<std::pair<int, int>> intervals;
    // parseIntervals returns at least one interval, which walkGroups needs because it reads the
    // first one without checking. The summary passes null and skips the idle tracking.
    if (daily_) intervals = parseIntervals(ctx_->parameter("Intervals"));
    walkGroups(main, *ctx_, daily_ ? &intervals : nullptr, [&](ActivityGroup& g) {
      // This average is stored so that the order clause can sort by it; the drawn cell does not
      // read it back but is computed by the row.
      const int avg = g.rows ? g.total / g.rows : 0;
      if (daily_)
        rep.ExecSQLF("insert into rep(USERNAMEEXT, TCOUNT, ICOUNT, OCOUNT, TDURATION, ADURATION, MINDURATION, "
                     "MAXDURATION, MAXNOACTIVITY) values('%q', %d, %d, %d, %d, %d, %d, %d, %d)",
                     g.key().c_str(), g.in + g.out, g.in, g.out, g.total, avg, g.shortest, g.longest, g.idle);
      else
        rep.ExecSQLF("insert into rep(USERNAMEEXT, TCOUNT, ICOUNT, OCOUNT, TDURATION, ADURATION, MINDURATION, "
                     "MAXDURATION) values('%q', %d, %d, %d, %d, %d, %d, %d)",
                     g.key().c_str(), g.in + g.out, g.in, g.out, g.total, avg, g.shortest, g.longest);
    });
    CBarChart chart;
    chart.series.assign(3, {});
    sqlw::SQLQuery q(&rep);
    // The "order" parameter takes the place of %s, so it can name the columns of rep, also with
    // the prefix u. Drawing, totals and chart all follow the resulting order.
    compileOne(q, insertClause("select * from rep u %s", ctx_->parameter("order")));
    while (q.SQLNext()) {
      CActivityRow row(daily_, widths());
      const char* name = q.SQLValue("USERNAMEEXT");
      row.name = name ? name : "";
      row.in = toInt(q.SQLValue("ICOUNT")), row.out = toInt(q.SQLValue("OCOUNT"));
      row.total = toInt(q.SQLValue("TDURATION"));
      row.longest = toInt(q.SQLValue("MAXDURATION")), row.shortest = toInt(q.SQLValue("MINDURATION"));
      if (daily_) row.idle = toInt(q.SQLValue("MAXNOACTIVITY"));
      drawRow(row);
      totals.add(row);
      // Each row adds one value to all three series and one category, which keeps the bars aligned
      // with the user names.
      chart.series[0].push_back(row.in);
      chart.series[1].push_back(row.out);
      chart.series[2].push_back(row.in + row.out);
      chart.categories.push_back(row.name);
    }
    q.Close();
    totalsOpening();
    drawRow(totals);
    totalsClosing();
    CDocDrv driver(doc_.get());
    chart.driver = &driver;
    chart.title = "Users Activity Summary";
    chart.xCaption = "Users";
    chart.yCaption = "Totals";
    chart.seriesNames = {"# Calls Incoming", "# Calls Outgouing", "Total # Calls "};
    chart.valueFormat = "%.2lf";
    chart.render();
    rep.Close();
  }

  bool daily_;
};

// ---- the summary's spreadsheet levels ----

const char kLevelColumns[] = "(USERNAMEEXT, ICOUNT, OCOUNT,COUNT, DURTOT, DURAVERAGE, DURLONGEST, DURSHORTEST)";

// Feeds the spreadsheet with two levels: a single summary row in g1 and the user rows in rep. The
// object holds no data itself; the tables live in the level cursor it is given. The names in
// fields match the columns of kLevelColumns, and both inserts list their values in that order.
class CDetailedSumUserActivitySpec : public CLevelSpec {
public:
  const std::vector<std::string>& fields() const override {
    static const std::vector<std::string> kFields = {"USERNAMEEXT", "ICOUNT",     "OCOUNT",     "COUNT",
                                                     "DURTOT",      "DURAVERAGE", "DURLONGEST", "DURSHORTEST"};
    return kFields;
  }
  bool isDuration(const std::string& f) const override {
    return f == "DURSHORTEST" || f == "DURLONGEST" || f == "DURAVERAGE" || f == "DURTOT";
  }
  void fillFirst(CLevelCursor& level, sqlw::SQLDB& main, CRepContext& ctx) const override {
    level.db.ExecSQL((std::string("create table g1") + kLevelColumns + ";").c_str());
    ActivityGroup sum;
    sum.shortest = INT_MAX;
    walkGroups(main, ctx, nullptr, [&](ActivityGroup& g) {
      sum.in += g.in, sum.out += g.out, sum.total += g.total;
      sum.longest = std::max(sum.longest, g.longest);
      sum.shortest = std::min(sum.shortest, g.shortest);
    });
    const int calls = sum.in + sum.out;
    // Without calls the first level stays empty. The test also protects the division and keeps the
    // INT_MAX start value of shortest out of the table. The average is rounded up here: 100
    // seconds over 3 calls give (100 + 2) / 3 = 34, while the user rows truncate.
    if (calls > 0)
      level.db.ExecSQLF((std::string("insert into g1") + kLevelColumns + " values('%q', %d, %d, %d, %d, %d, %d, %d)").c_str(),
                        "Report Summary:", sum.in, sum.out, calls, sum.total, (sum.total + calls - 1) / calls,
                        sum.longest, sum.shortest);
    level.readBack("select * from g1 order by USERNAMEEXT;");
  }
  int firstCount(CLevelCursor& level) const override { return level.count("g1"); }
  // The parent cursor is ignored because the first level has at most one row, to which all users
  // belong. The call query is run again here, and the rows are sorted by name, not by the page's
  // order clause.
  void fillSecond(CLevelCursor& level, CLevelCursor*, sqlw::SQLDB& main, CRepContext& ctx) const override {
    level.db.ExecSQL((std::string("create table rep") + kLevelColumns + ";").c_str());
    walkGroups(main, ctx, nullptr, [&](ActivityGroup& g) {
      level.db.ExecSQLF((std::string("insert into rep") + kLevelColumns + " values('%q', %d, %d, %d, %d, %d, %d, %d)").c_str(),
                        g.key().c_str(), g.in, g.out, g.in + g.out, g.total, g.rows ? g.total / g.rows : 0,
                        g.longest, g.shortest);
    });
    level.readBack("select * from rep order by USERNAMEEXT;");
  }
  int secondCount(CLevelCursor& level) const override { return level.count("rep"); }
};

const CDetailedSumUserActivitySpec kSumSpec;

}  // namespace

/// The summary report's provider and its second-level set.
class CDetailedSumUserActivityProv : public CLevelProv {
public:
  CDetailedSumUserActivityProv() : CLevelProv(kSumSpec) {}
};
using CDetailedSumUserActivitySet = CLevelSet;

gridcore::HRESULT createDetailedSumUserActivityProv(const gridcore::GUID& iid, void** out) {
  return createObject<CDetailedSumUserActivityProv>(iid, out);
}

std::vector<std::pair<int, int>> parseIntervals(const std::string& text) {
  std::vector<std::pair<int, int>> list;
  size_t start = 0;
  // The bound includes the text's length, so an empty text or a trailing "|" gives one last empty
  // item, which is dropped for lack of a comma. In "1,2,3" the second number is parsed from "2,3"
  // and becomes 2. Order is not checked, yet walkGroups moves forward only, so the intervals
  // should be listed in ascending order.
  while (start <= text.size()) {
    size_t end = text.find('|', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t comma = item.find(',');
    if (comma != std::string::npos)
      list.emplace_back(toInt(item.substr(0, comma).c_str()), toInt(item.substr(comma + 1).c_str()));
    start = end + 1;
  }
  if (list.empty()) list.emplace_back(0, 86400);
  return list;
}

std::string activityCallQuery(const CRepContext& ctx) { return insertClause(kCallQuery, ctx.parameter("where")); }

// Both factories build the same class, and the flag alone selects the columns, captions, intervals
// and permitted output route. The object comes from a plain new, so the caller has to take
// ownership.
CFolioprintRep* createDetailedUserActivity(CRepContext* ctx, CRepParamHolder* holder) {
  return new CActivityReport(ctx, holder, true);
}

CFolioprintRep* createDetailedSumUserActivity(CRepContext* ctx, CRepParamHolder* holder) {
  return new CActivityReport(ctx, holder, false);
}

}  // namespace folioprint
