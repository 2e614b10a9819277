// repman/reports/busy_lines.cpp: the busy-line reports.
#include "repman/reports/busy_lines.h"

#include <basekit/sqlfuncs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <list>
#include <memory>

#include "fixed/charts.h"
#include "fixed/url_decode.h"
#include "repman/data_level.h"
#include "repman/folioprint_rep.h"
#include "repman/prov_chart.h"
#include "repman/rep_error.h"
#include "repman/rep_man.h"
#include "repman/reports/group_summary.h"

namespace folioprint {

namespace {

// Counts how many lines are busy at once by splitting each call into a '+' event at its start and
// a '-' event at its end. CBusyEventCursor walks these events and keeps a running count with the
// list of busy lines; CBusyIntervalCursor reduces them to one maximum per interval of fixed
// length. CBusyReport draws either result on pages, the intervals separately for each source, and
// the two CLevelSpec classes store the same cursor output in tables for the spreadsheet route.
// Both cursors run forward once and depend on the order the event query sets.
constexpr char kEventQuery[] =
    "select pabx_datetime as EVENT_DATETIME, CO, DURATION_DATETIME, '+' as EVENT_TYPE, CALL_TYPE from calls3 c3 %s  "
    "union all select pabx_datetime+duration_datetime as EVENT_DATETIME, CO, DURATION_DATETIME, '-' as EVENT_TYPE, "
    "CALL_TYPE from calls3 c3 %s order by 1 asc, event_type asc";

// One row per PBXID and PBXIndex. A missing value is stored as the text 'null', which
// sourceEventQuery turns back into an "is null" test. The order by fixes the order in which rows
// enter g1, and the readers select from it without an order of their own.
constexpr char kSourceGroups[] =
    "create table g1 as select ifnull(c3.PBXID, 'null') as PBXID, ifnull(c3.PBXIndex, 'null') as PBXIndex, count(*) "
    "as COUNT, xcount(CALL_TYPE='O') as OCOUNT, xcount(CALL_TYPE='I') as ICOUNT, sum(DURATION_DATETIME) as DURATION, "
    "sum(GRAND) as COST, c3.CommPort, ifnull(p.PBXName, c3.CommPort) as XPABXName from calls3 c3 left join pabx p on "
    "c3.PBXID=p.PBXID %s group by c3.PBXID, c3.PBXIndex order by p.IsDeleted desc, XPABXName, c3.PBXIndex";

// Limits the bars of one chart; the table rows and the maximum still cover all intervals.
constexpr size_t kMaxChartIntervals = 51;

// Null counts as 0, and so does text that does not start with a number.
int toInt(const char* text) { return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0; }

std::string dateTimeText(long long t) {
  char buf[128];
  sqlw::PrintCurFmtDateTime(static_cast<int32_t>(t), buf, sizeof buf, false);
  return buf;
}

std::string durationText(int seconds) {
  char buf[64];
  sqlw::PrintDuration(seconds, buf, sizeof buf);
  return buf;
}

int column(const sqlw::SQLQuery& q, const char* name) {
  const int i = q.getFieldIndex(name);
  return i;
}

// A table row of fixed texts and widths.
class CTextRow : public CRepRow {
public:
  // widths must hold at least as many entries as texts, because columnWidth checks its index
  // against the number of texts.
  CTextRow(std::vector<std::string> texts, std::vector<int> widths) : texts_(std::move(texts)), widths_(std::move(widths)) {}
  // Cuts to len - 1 bytes on a character boundary before printing, since snprintf alone could
  // split a multi-byte character. len must be at least 1, or the subtraction wraps.
  void getVal(int c, char* buf, size_t len) override {
    checkBuffer(len);
    const std::string text = c >= 0 && c < columnCount() ? texts_[c] : "unknown";
    std::snprintf(buf, len, "%s", cutUtf8(text, len - 1).c_str());
  }
  int columnCount() override { return static_cast<int>(texts_.size()); }
  int columnWidth(int c) override { return c >= 0 && c < columnCount() ? widths_[c] : 0; }

private:
  std::vector<std::string> texts_;
  std::vector<int> widths_;
};

// Declared ahead because generateIntervals needs it before its definition.
std::string sourceEventQuery(const std::string& where, const std::string& pbxId, const std::string& pbxIndex,
                             const CRepContext& ctx);

// The sources' grouping table g1 in db. A database error while building it is logged
// and the table is left missing, so that reading it fails with its own error.
void buildSourceGroups(sqlw::SQLDB& db, CRepContext& ctx) {
  try {
    // db gets the main database attached just for this one statement. g1 is created in db itself
    // and so remains after the detach.
    attachMainReadOnly(db, ctx);
    // The page's "where" runs as one statement only.
    execOne(db, insertClause(kSourceGroups, ctx.parameter("where")));
    db.ExecSQL("detach database calls");
  } catch (sqlw::CSQLError& e) {
    CRepMan::log(e.getDescriptionEx());
  }
}

// Column 0 of an interval row: start and end within a 128-byte cell.
std::string intervalText(const CBusyIntervalCursor& cursor) {
  // The start may take 124 bytes, and the end gets what is left after the separator and the
  // terminator. With a start of 19 bytes that is 128-1-19-3 = 105; with the full 124 it is 0, so
  // the subtraction can't wrap.
  const std::string from = cutUtf8(dateTimeText(cursor.start), 128 - 4);
  return from + " - " + cutUtf8(dateTimeText(cursor.start + cursor.length), 128 - 1 - from.size() - 3);
}

// Column 0 of an event row.
std::string eventText(const CBusyEventCursor& e) {
  std::string first = e.type.substr(0, 1) + "/" + e.line;
  if (e.type.compare(0, 1, "-") != 0) first += "/" + e.callType + "/" + durationText(e.duration);
  return first;
}

// Capacity of a table cell as the base draws it.
constexpr size_t kCellCapacity = 1019;

class CBusyReport : public CFolioprintRep {
public:
  // intervals picks the report for the object's whole life: false lists events in four columns,
  // true lists intervals in two.
  CBusyReport(CRepContext* ctx, CRepParamHolder* holder, bool intervals)
      : CFolioprintRep(ctx, holder), intervals_(intervals) {}

  std::string caption(int column, int line) override {
    static const char* const kEvents[] = {"Event/Line/Type/Duration", "Event Date/Time", "# Lines Busy",
                                          "List of Busy Lines"};
    static const char* const kIntervals[] = {"Date/Time Interval", "Max # of Busy Lines"};
    // The check against columnCount also guards the arrays below, as the interval report has two
    // captions and not four.
    if (line != 0 || column < 0 || column >= columnCount(nullptr)) return {};
    return intervals_ ? kIntervals[column] : kEvents[column];
  }
  std::string reportTitle() override { return ctx_->parameter("ReportCaption"); }
  int columnCount(int* lines) override {
    if (lines) *lines = 1;
    return intervals_ ? 2 : 4;
  }
  int columnWidth(int column) override {
    const std::vector<int>& w = widths();
    return column >= 0 && column < static_cast<int>(w.size()) ? w[column] : 0;
  }

  void generate(CDBHolder& holder) override {
    if (ctx_->spreadsheetRoute()) {
      // Each mode must name the provider whose levels match it; the pages below are skipped on
      // this route.
      runSpreadsheetRoute(intervals_ ? createLoadStatistics2Prov : createLoadStatisticsProv, holder, *ctx_);
      return;
    }
    if (intervals_)
      generateIntervals(*holder.database());
    else
      generateEvents(*holder.database());
  }

private:
  const std::vector<int>& widths() const {
    // The columns add up to 512 for the events and 500 for the intervals.
    static const std::vector<int> kEvents = {128, 120, 60, 204}, kIntervals = {300, 200};
    return intervals_ ? kIntervals : kEvents;
  }

  void closingRow(std::vector<std::string> texts, std::vector<int> widths) {
    ruleBold(true);
    CTextRow row(std::move(texts), std::move(widths));
    drawRow(row);
    ruleRegular();
  }

  // Draws one row per event and picks out the busiest and the least busy moment on the way.
  void generateEvents(sqlw::SQLDB& main) {
    const std::string where = ctx_->parameter("where");
    CBusyEventCursor events(main, " " + folioprint::busyEventQuery(where));
    struct Moment {
      int count;
      long long time = 0;
      // This text marks a moment that was not set. Without any event both closing rows show "n/a"
      // in place of the starting values 0 and 65535.
      std::string list = "n/a";
    } most{0}, least{65535};
    int calls = 0;
    while (events.next()) {
      CTextRow row({eventText(events), dateTimeText(events.time), std::to_string(events.busy), events.list(kCellCapacity)},
                   widths());
      drawRow(row);
      // The strict comparison keeps the first of equal moments: for counts 1, 2, 1, 2 the maximum
      // is the first 2 and the minimum the first 1.
      if (events.busy > most.count) most = {events.busy, events.time, events.list(511)};
      // Moments with no busy line are left out, otherwise the end of the last call would usually
      // make the minimum 0.
      if (events.busy > 0 && events.busy < least.count) least = {events.busy, events.time, events.list(511)};
      // Each call yields two events, so counting the starts counts it once.
      if (events.type.compare(0, 1, "+") == 0) ++calls;
    }
    for (const auto& [label, m] : {std::pair<const char*, const Moment&>{"Maximum: ", most}, {"Minimum: ", least}}) {
      const bool none = m.list == "n/a";
      closingRow({label, none ? "n/a" : dateTimeText(m.time), none ? "n/a" : std::to_string(m.count), m.list},
                 widths());
    }
    closingRow({"Total Calls:", std::to_string(calls)}, {128, 300});
  }

  // Serves for one source and, in summaryTable, for the whole report. The zeros matter there, as
  // the sums start from them.
  struct SourceTotals {
    std::string name;
    int duration = 0, calls = 0, incoming = 0, outgoing = 0, maximum = 0;
  };

  // Draws a page section and a chart for each source, then the summary of all sources.
  void generateIntervals(sqlw::SQLDB& main) {
    const std::string where = ctx_->parameter("where");
    const int length = busyIntervalLength(ctx_->parameter("Prop1"));
    const bool skip = ctx_->parameter("Prop2") == "1";
    sqlw::SQLDB groups;
    // The grouping lives in a database in memory, apart from main, so g can stay open while each
    // source's events are read from main.
    groups.Open(":memory:", 2);
    groups.initEx();
    buildSourceGroups(groups, *ctx_);
    std::list<SourceTotals> sources;
    sqlw::SQLQuery g(&groups);
    g.SQLCompile("select * from g1");
    while (g.SQLNext()) {
      auto text = [&](const char* name) {
        const char* v = g.SQLValue(name);
        return std::string(v ? v : "");
      };
      SourceTotals s;
      std::string pbxName = text("XPABXName");
      // Decodes the name in place for display. The PBXID and PBXIndex used in the query below stay
      // as stored.
      urlDecode(pbxName);
      s.name = pbxName + "/" + text("PBXIndex");
      s.duration = toInt(g.SQLValue("DURATION")), s.calls = toInt(g.SQLValue("COUNT"));
      s.incoming = toInt(g.SQLValue("ICOUNT")), s.outgoing = toInt(g.SQLValue("OCOUNT"));

      newPageBold(true);
      CTextRow header({"PBX/Source: ", s.name}, {60, 390});
      drawRow(header);
      ruleRegular();

      // A cursor of its own per source, so no busy count carries over from one source to the next.
      CBusyIntervalCursor cursor(main, sourceEventQuery(where, text("PBXID"), text("PBXIndex"), *ctx_), length, skip);
      std::vector<double> maxima;
      std::vector<std::string> labels;
      while (cursor.next()) {
        CTextRow row({intervalText(cursor), std::to_string(cursor.maximum)}, widths());
        drawRow(row);
        // With 60 intervals the table gets 60 rows and the chart the first 51, while the maximum
        // below is taken over all 60.
        if (maxima.size() < kMaxChartIntervals) {
          maxima.push_back(cursor.maximum);
          labels.push_back(intervalLabel(cursor.start, cursor.length));
        }
        s.maximum = std::max(s.maximum, cursor.maximum);
      }
      closingRow({"Summary: ", std::to_string(s.maximum)}, {300, 200});
      sources.push_back(s);
      // Comes after the closing row because the chart ends the current page.
      drawBusyChart(s.name, maxima, labels);
    }
    g.Close();
    groups.Close();
    summaryTable(sources);
  }

  // Gives the date of the start and both clock times. An interval that crosses midnight shows the
  // end time without its own date.
  static std::string intervalLabel(long long start, int length) {
    char date[128], from[32], to[32];
    sqlw::PrintCurFmtDate(static_cast<int32_t>(start), date, 97, false);
    sqlw::PrintDateTime(static_cast<int32_t>(start), "%H:%M", from, sizeof from, false);
    sqlw::PrintDateTime(static_cast<int32_t>(start + length), "%H:%M", to, sizeof to, false);
    return std::string(date) + " " + from + "-" + to;
  }

  // The caption above a summary table, 200 points right of the margin.
  void summaryCaption(const std::string& text) {
    // Checked before the cursor moves, so that the caption starts from a valid position on the
    // page.
    newPageIfNeeded();
    yCursor += rowGap + fontSize;
    document()->setFont("Times-Bold", fontSize);
    yCursor += rowGap / 2;
    textAtCursor(leftMargin + 200, text);
    yCursor += rowGap / 2;
  }

  // Defined further down, since it needs CBusyLinesChart.
  void drawBusyChart(const std::string& name, const std::vector<double>& maxima, const std::vector<std::string>& labels);
  void summaryTable(const std::list<SourceTotals>& sources);


  bool intervals_;
};

// The bars of one source's interval maxima.
class CBusyLinesChart : public CBarChart {
public:
  // labels must match maxima entry for entry. The chart keeps the raw driver pointer, so the
  // driver has to outlive it.
  CBusyLinesChart(CDocDrv* drv, const std::string& source, const std::vector<double>& maxima,
                  const std::vector<std::string>& labels) {
    driver = drv;
    title = source + " Busy Lines Chart";
    xCaption = "Date/Time";
    yCaption = "# Lines Busy";
    seriesNames = {"Max # Busy"};
    series = {maxima};
    categories = labels;
    valueFormat = "%.2lf";
  }
};

void CBusyReport::drawBusyChart(const std::string& name, const std::vector<double>& maxima,
                                const std::vector<std::string>& labels) {
  // Declared before the chart, so it is destroyed after it.
  CBusyLinesDrv driver(doc_.get());
  CBusyLinesChart chart(&driver, name, maxima, labels);
  chart.render();
  // The chart took a page of its own; the table goes on on a fresh one.
  yCursor = pageHeight;
  newPageIfNeeded();
}

// Draws one row per source, adds up the totals and collects the bars in the same pass.
void CBusyReport::summaryTable(const std::list<SourceTotals>& sources) {
  const std::vector<int> w = {145, 70, 70, 70, 70, 70};
  summaryCaption("Summary Table");
  totalsOpening();
  CTextRow header({"PBX/Source", "# Outgoing", "# Incoming", "# Total", "Duration", "Max # Busy"}, w);
  drawRow(header);
  totalsClosing();
  SourceTotals all;
  CBarChart chart;
  // Both series must exist before the loop indexes them: the first holds the maxima, the second
  // the call counts.
  chart.series.assign(2, {});
  for (const SourceTotals& s : sources) {
    CTextRow row({s.name, std::to_string(s.outgoing), std::to_string(s.incoming), std::to_string(s.calls),
                  durationText(s.duration), std::to_string(s.maximum)},
                 w);
    drawRow(row);
    // Durations and calls are added up.
    all.duration += s.duration, all.outgoing += s.outgoing, all.incoming += s.incoming, all.calls += s.calls;
    // The report maximum is the largest of the source maxima and not their sum: sources with 3 and
    // 5 give 5. It therefore does not tell how many lines were busy across all sources at one
    // moment.
    all.maximum = std::max(all.maximum, s.maximum);
    chart.categories.push_back(s.name);
    chart.series[0].push_back(s.maximum);
    chart.series[1].push_back(s.calls);
  }
  ruleBold(true);
  CTextRow totals({"Report Summary:", std::to_string(all.outgoing), std::to_string(all.incoming),
                   std::to_string(all.calls), durationText(all.duration), std::to_string(all.maximum)},
                  w);
  drawRow(totals);
  ruleRegular();
  CBusyLinesDrv driver(doc_.get());
  chart.driver = &driver;
  chart.title = "PBX/Source Summary";
  chart.xCaption = "PBX/Source";
  chart.seriesNames = {"Max # Busy", "Calls Count"};
  chart.valueFormat = "%.2lf";
  // Rendered last, so the cursor needs no reset as in drawBusyChart.
  chart.render();
}

// The source clause takes the values as quoted literals: a stored PBXIndex holding a
// quote stays text.
std::string sourceEventQuery(const std::string& where, const std::string& pbxId, const std::string& pbxIndex,
                             const CRepContext& ctx) {
  // Doubles each quote: a'b becomes 'a''b'.
  auto literal = [](const std::string& v) {
    std::string q = "'";
    for (char c : v) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  // Matches the text that kSourceGroups stores for a missing value. A comparison with = would
  // select nothing for a null column.
  auto isNull = [](const std::string& v) { return strcasecmp(v.c_str(), "null") == 0; };
  std::string clause = isNull(pbxId) ? " c3.PBXID is null " : " c3.PBXID=" + literal(pbxId) + " ";
  clause += isNull(pbxIndex) ? " and c3.PBXIndex is null " : " and c3.PBXIndex=" + literal(pbxIndex) + " ";
  // where brings its own keyword when it is not empty; otherwise the keyword is added here.
  const std::string filter = (where.empty() ? "where " : where + " and ") + clause;
  return folioprint::busyEventQuery(filter);
}

// ---- the spreadsheet levels ----

const std::string kUnknownField = "unknown field";

// "LoadStatistics": one level of events; its rows are gathered once, in event order.
class CLoadStatisticsSpec : public CLevelSpec {
public:
  const std::vector<std::string>& fields() const override {
    static const std::vector<std::string> kFields = {"EVENT_TYPE", "EVENT_DATETIME", "BUSY_NO", "BUSY_LIST"};
    return kFields;
  }
  bool isDuration(const std::string&) const override { return false; }
  // A name outside the four fields gives a fixed text and is not looked up in the level.
  std::string valueText(const CLevelCursor& level, const std::string& field, bool) const override {
    const auto& f = fields();
    return std::find(f.begin(), f.end(), field) != f.end() ? level.value(field) : kUnknownField;
  }
  void fillFirst(CLevelCursor& level, sqlw::SQLDB& main, CRepContext& ctx) const override {
    level.db.ExecSQL("create table g1(EVENT_TYPE, EVENT_DATETIME, BUSY_NO, BUSY_LIST)");
    CBusyEventCursor events(main, " " + busyEventQuery(ctx.parameter("where")));
    // The events are stored in cursor order with the count already worked out, because a single
    // row can't tell how many lines are busy. %q doubles quotes, so a line name holding one stays
    // inside its literal.
    while (events.next())
      level.db.ExecSQLF("insert into g1 values('%q', '%q', %d, '%q')", eventText(events).c_str(),
                        dateTimeText(events.time).c_str(), events.busy, events.list(kSheetCell).c_str());
    // Sorting by rowid keeps the order of insertion. EVENT_DATETIME is formatted text here and
    // would not sort by time.
    level.readBack("select * from g1 order by rowid");
  }
  int firstCount(CLevelCursor& level) const override { return level.count("g1"); }
  // This report has no second level, so the query yields no row, in step with the count of 0
  // below.
  void fillSecond(CLevelCursor& level, CLevelCursor*, sqlw::SQLDB&, CRepContext&) const override {
    level.readBack("select 1 where 0");
  }
  int secondCount(CLevelCursor&) const override { return 0; }

  static constexpr size_t kSheetCell = 256;  // 255 characters and the end
};

// "LoadStatistics2": the sources, and under each its intervals.
class CLoadStatistics2Spec : public CLevelSpec {
public:
  const std::vector<std::string>& fields() const override {
    static const std::vector<std::string> kFields = {"USER", "DURATION", "OCOUNT", "ICOUNT", "COUNT", "COST",
                                                     "USERNAME"};
    return kFields;
  }
  const std::vector<std::string>& secondFields() const override {
    static const std::vector<std::string> kFields = {"CALLTIME",    "COLINE",   "CALLDURATION", "CALLREGION",
                                                     "NUMBERDIALED", "CALLCOST", "CALLDIR",      "USERNAME"};
    return kFields;
  }
  bool isDuration(const std::string& f) const override { return f == "DURATION"; }
  std::string valueText(const CLevelCursor& level, const std::string& field, bool second) const override {
    if (!second) return CLevelSpec::valueText(level, field, second);
    // The names follow the list of a call listing, but rep holds just these two columns; the other
    // six answer with the fixed text.
    return field == "CALLTIME" || field == "COLINE" ? level.value(field) : kUnknownField;
  }
  void fillFirst(CLevelCursor& level, sqlw::SQLDB&, CRepContext& ctx) const override {
    buildSourceGroups(level.db, ctx);
    level.readBack("select * from g1");
  }
  int firstCount(CLevelCursor& level) const override { return level.count("g1"); }
  // Takes the PBXID and PBXIndex of the current source row, so source must not be null. COLINE
  // receives the maximum of the interval, and the length and idle settings are read as in
  // generateIntervals.
  void fillSecond(CLevelCursor& level, CLevelCursor* source, sqlw::SQLDB& main, CRepContext& ctx) const override {
    level.db.ExecSQL("create table rep(CALLTIME, COLINE)");
    CBusyIntervalCursor cursor(main,
                               sourceEventQuery(ctx.parameter("where"), source->value("PBXID"),
                                                source->value("PBXIndex"), ctx),
                               busyIntervalLength(ctx.parameter("Prop1")), ctx.parameter("Prop2") == "1");
    while (cursor.next())
      level.db.ExecSQLF("insert into rep values('%q', %d)", intervalText(cursor).c_str(), cursor.maximum);
    // Keeps the intervals in time order, which their formatted text would not.
    level.readBack("select * from rep order by rowid");
  }
  // The intervals gathered, not the calls of the source.
  int secondCount(CLevelCursor& level) const override { return level.count("rep"); }
};

const CLoadStatisticsSpec kEventsSpec;
const CLoadStatistics2Spec kIntervalsSpec;

class CLoadStatisticsProv : public CLevelProv {
public:
  CLoadStatisticsProv() : CLevelProv(kEventsSpec) {}
};

class CLoadStatistics2Prov : public CLevelProv {
public:
  CLoadStatistics2Prov() : CLevelProv(kIntervalsSpec) {}
};

}  // namespace

gridcore::HRESULT createLoadStatisticsProv(const gridcore::GUID& iid, void** out) {
  return createObject<CLoadStatisticsProv>(iid, out);
}

gridcore::HRESULT createLoadStatistics2Prov(const gridcore::GUID& iid, void** out) {
  return createObject<CLoadStatistics2Prov>(iid, out);
}

// The template has two places for the filter, one in each half of the union, so it is inserted
// twice. Both halves need the same one, or starts and ends would not pair up. At equal times '+'
// sorts before '-': a call that ends at 1060 and another that starts at 1060 count as two busy
// lines for that moment.
std::string busyEventQuery(const std::string& filter) {
  std::string sql = insertClause(kEventQuery, filter);
  return insertClause(sql, filter);
}

// "600" gives 600, while "", "0", "-5" and "10m" give 300. The upper bound keeps the value within
// an int.
int busyIntervalLength(const std::string& prop1) {
  char* end = nullptr;
  const long v = std::strtol(prop1.c_str(), &end, 10);
  // 0, a negative number or a text that is not a whole number keeps 300 seconds.
  if (prop1.empty() || *end != '\0' || v <= 0 || v > 0x7fffffff) return 300;
  return static_cast<int>(v);
}

// ---- CBusyEventCursor ----

CBusyEventCursor::CBusyEventCursor(sqlw::SQLDB& db, const std::string& sql) : query_(&db) { compileOne(query_, sql); }

CBusyEventCursor::~CBusyEventCursor() { query_.Close(); }

// Steps to the next event and brings busy and lines up to date, so both describe the moment just
// after it. Returns false at the end and leaves the last values standing.
bool CBusyEventCursor::next() {
  if (!query_.SQLNext()) return false;
  // A negative cTime_ means the column positions are not known yet; they are looked up on the
  // first row and reused after that.
  if (cTime_ < 0) {
    cTime_ = column(query_, "EVENT_DATETIME"), cLine_ = column(query_, "CO");
    cDur_ = column(query_, "DURATION_DATETIME"), cType_ = column(query_, "EVENT_TYPE");
    cCallType_ = column(query_, "CALL_TYPE");
  }
  auto text = [&](int c) {
    const char* v = c >= 0 ? query_.SQLValue(c) : nullptr;
    return std::string(v ? v : "");
  };
  time = std::strtoll(text(cTime_).c_str(), nullptr, 10);
  line = text(cLine_);  // a call without a line counts under the empty name
  duration = toInt(query_.SQLValue(cDur_));
  type = text(cType_);
  callType = text(cCallType_);
  // Compares bytes, so line "10" comes before line "2". Insertion and removal must use the same
  // order for the binary searches to work.
  auto less = [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; };
  if (type.compare(0, 1, "-") != 0) {
    ++busy;
    // A line with two overlapping calls is listed twice, and each end removes one entry.
    lines.insert(std::upper_bound(lines.begin(), lines.end(), line, less), line);
  } else {
    --busy;
    // Only a line that is there leaves the list.
    const auto at = std::lower_bound(lines.begin(), lines.end(), line, less);
    if (at != lines.end() && *at == line) lines.erase(at);
  }
  return true;
}

std::string CBusyEventCursor::list(size_t capacity) const {
  std::string out;
  size_t left = capacity;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& name = lines[i];
    const size_t cost = name.size() + 1;
    if (cost >= left) break;
    if (i) out += ",";
    out += name;
    left -= cost;
  }
  return out;
}

// ---- CBusyIntervalCursor ----

CBusyIntervalCursor::CBusyIntervalCursor(sqlw::SQLDB& db, const std::string& sql, int length_, bool skipIdle)
    : length(length_ > 0 ? length_ : 300), query_(&db), skip_(skipIdle) {
  // Reads no row yet; the first call of next does, as the first event fixes where the intervals
  // begin.
  compileOne(query_, sql);
}

// Loads one event ahead of the interval being built. As in CBusyEventCursor, whatever does not
// begin with '-' counts as a start.
bool CBusyIntervalCursor::readEvent() {
  if (!query_.SQLNext()) return false;
  const char* t = query_.SQLValue("EVENT_DATETIME");
  const char* type = query_.SQLValue("EVENT_TYPE");
  eventTime_ = t ? std::strtoll(t, nullptr, 10) : 0;
  eventStart_ = !(type && type[0] == '-');
  return true;
}

// Gives one interval per call. With length 300, calls from 1000 to 1060 and from 1030 to 2000 give
// 900-1200 with maximum 2, then 1200-1500, 1500-1800 and 1800-2100 with 1 each. The two middle
// intervals hold no event and get their 1 from the call still running.
bool CBusyIntervalCursor::next() {
  if (!more_) return false;
  for (;;) {
    if (begun_) {
      start += length;
    } else {
      if (!readEvent()) {
        more_ = false;
        return false;
      }
      // Rounds down to a multiple of the length: 1000 becomes 900 for a length of 300. Intervals
      // thus line up on round times and not on the first call.
      start = eventTime_ / length * length;
      begun_ = true;
    }
    // Lines still busy from the interval before count from its start.
    maximum = running_;
    while (more_) {
      // An event exactly on the end still belongs to this interval: 1200 falls into 900-1200. A
      // later one stays loaded for the next call.
      if (start + length < eventTime_) break;
      running_ += eventStart_ ? 1 : -1;
      maximum = std::max(maximum, running_);
      // When the events run out, more_ ends this loop; the interval in hand is still returned, and
      // the next call gives false.
      more_ = readEvent();
    }
    // With skip_ set, an interval whose maximum is 0 is passed over and the loop moves on to the
    // next. The last interval is returned whatever its maximum.
    if (!more_ || !skip_ || maximum > 0) return true;
  }
}

// The caller owns the report, here and below; the flag selects events or intervals.
CFolioprintRep* createLoadStatistics(CRepContext* ctx, CRepParamHolder* holder) {
  return new CBusyReport(ctx, holder, false);
}

CFolioprintRep* createLoadStatistics2(CRepContext* ctx, CRepParamHolder* holder) {
  return new CBusyReport(ctx, holder, true);
}

}  // namespace folioprint
