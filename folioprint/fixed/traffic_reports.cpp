// fixed/traffic_reports.cpp: DailyStat, MonthlyStat, DailyStatByDept and
// MonthlyStatByDept. One engine counts the calls of each bucket (outgoing, incoming,
// total, missed), draws the table, the summary line and the traffic chart; the
// by-department forms run it once per department, one department per page.
#include "fixed/traffic_reports.h"

#include <basekit/sqlfuncs.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "fixed/caption_format.h"
#include "fixed/catalogue.h"
#include "fixed/charts.h"
#include "fixed/filter.h"
#include "fixed/report_numbers.h"
#include "fixed/sql_text.h"
#include "fixed/summary_engine.h"
#include "fixed/summary_reports.h"
#include "fixed/table_rows.h"

namespace folioprint {

namespace {

// Counts calls per time bucket and draws them as a table, a summary line and a chart. generate
// first settles the column mask and the buckets, whose SQL expression goes into the query and
// whose labels name the rows. body then adds the filter, runs the query and walks the result with
// a BucketCursor, which relies on the rows being sorted by bucket and category. The department
// forms call body once for each department with the same buckets. Pages and columns follow the
// report's shared curY and colWidths.
constexpr short kGeometrySlot = 0;
constexpr short kDeptSlot = 4;
constexpr short kMainSlot = 2;
constexpr int kHalfHours = 48;
// A leap year's days. It bounds the rows of a monthly report, whatever number the request holds.
constexpr int64_t kMaxDays = 366;

// The select lists end with the 'time' alias, which the filter's time conditions need.
constexpr const char* kDailyQuery =
    "select        count(*)        ,%s as TimeCat       ,Cat        ,date_to_int(DDay, DMonth, DYear) as date        "
    ",time_to_int(THour, TMin, TSec, TPart) as 'time'  from (select 0 as Cat, * from calls union select 1 as Cat, * "
    "from incoming union select 2 as Cat, * from incoming where time_to_int(DuHour,DuMin,DuSec, '')<=0 and "
    "comment>0.00) ";
// The first %s takes the bucket expression and the other three the same department id, once for
// each category: 0 outgoing, 1 incoming, 2 missed.
constexpr const char* kDeptByUserQuery =
    "select count(*), %s as TimeCat, Cat, date_to_int(DDay, DMonth, DYear) as date, time_to_int(THour, TMin, TSec, "
    "TPart) as 'time' from (select 0 as Cat, * from calls where UserDeptID in (%s) union select 1 as Cat, * from "
    "incoming where UserDeptID in (%s) union select 2 as Cat, * from incoming where UserDeptID in (%s) and "
    "time_to_int(DuHour,DuMin,DuSec, '')<=0 and comment>0.00) ";
constexpr const char* kDeptByLineQuery =
    "select count(*), %s as TimeCat, Cat, date_to_int(DDay, DMonth, DYear) as date, time_to_int(THour, TMin, TSec, "
    "TPart) as 'time' from (select 0 as Cat, * from calls where co in (%s) union select 1 as Cat, * from incoming "
    "where co in (%s) union select 2 as Cat, * from incoming where co in (%s) and time_to_int(DuHour,DuMin,DuSec, "
    "'')<=0 and comment>0.00) ";
// BucketCursor only moves forward, so this order is a must: without it, rows behind the current
// bucket would be dropped and their cells show "--".
constexpr const char* kGroupTail = "group by TimeCat, Cat order by TimeCat, Cat; ";

const char* const kColumnCaptions[5] = {"Time range", "Outgoing Calls", "Incoming Calls", "Total Count",
                                        "Missed Calls"};
// Same order as the count columns, without the label column: index k here is column k + 1 there
// and bit k of the mask.
const char* const kSeriesNames[4] = {"Outgoing Calls", "Incoming Calls", "Total Calls", "Missed Calls"};

std::string countCell(int64_t n) { return n == 0 ? "--" : std::to_string(n); }

/// The result rows of the main query, walked bucket by bucket. Rows without a bucket
/// (a NULL bucket) are skipped; once the rows are exhausted, the kept row lies past
/// every bucket.
class BucketCursor {
public:
  // Loads the first row at once, so anyRow, at and below can be asked right after construction.
  explicit BucketCursor(SQLAccess* db) : db_(db) { step(); }

  void step() {
    while (db_->SQLNext2(kMainSlot)) {
      // Set before the bucket is tested, so a result made up only of NULL buckets still counts as
      // having rows and the table is drawn with "--" cells.
      anyRow_ = true;
      const char* bucket = db_->GetSQLValue2(kMainSlot, 1);
      if (!bucket) continue;
      bucket_ = readInteger(bucket);
      cat_ = readInteger(db_->GetSQLValue2(kMainSlot, 2));
      const char* count = db_->GetSQLValue2(kMainSlot, 0);
      // Copied into a string, so the text stays usable after the next step. A NULL count becomes
      // empty, which body shows as "--".
      count_ = count ? count : "";
      valid_ = true;
      return;
    }
    // From here on at and below are both false, which ends the catch-up loop in body and leaves
    // the remaining cells at "--".
    valid_ = false;
  }
  /// Whether the query gave any row at all, with or without a bucket.
  bool anyRow() const { return anyRow_; }
  bool at(int64_t b) const { return valid_ && bucket_ == b; }
  bool below(int64_t b) const { return valid_ && bucket_ < b; }
  int64_t cat() const { return cat_; }
  const std::string& count() const { return count_; }

private:
  SQLAccess* db_;
  bool valid_ = false, anyRow_ = false;
  int64_t bucket_ = 0, cat_ = 0;
  std::string count_;
};

class CTrafficReport : public CLegRep {
public:
  CTrafficReport(const char* name, bool monthly, bool byDept)
      : CLegRep(catalogueEntry(name)), monthly_(monthly), byDept_(byDept) {}

  void generate(SQLAccess* db) override {
    // The mask is set before either branch, because the header, the cells and the chart all read
    // it through shown.
    mask_ = trafficColumnMask(getParam("lst_ids"));
    if (!byDept_) {
      TrafficBuckets buckets;
      if (monthly_) {
        const int64_t days = monthDays(getParam("numberOfDays"));
        drawReportHeading(title_);
        buckets = monthlyBuckets(days, startDate(1), dateCode());
      } else {
        drawReportHeading(title_);
        buckets = readDailyBuckets(db);
      }
      // The monthly text has tabs where the daily one has runs of blanks.
      const std::string query = fillQuery(monthly_ ? blanksToTabs(kDailyQuery) : kDailyQuery, {buckets.expr});
      body(db, buckets, query, "Traffic Summary");
      return;
    }

    // Worked out once, ahead of the loop: the buckets depend on the request and the geometry
    // query, not on the department.
    const TrafficBuckets buckets =
        monthly_ ? monthlyBuckets(monthDays(getParam("numberOfDays")), startDate(0), dateCode()) : readDailyBuckets(db);
    const std::vector<TrafficDepartment> departments = departmentList(db);
    if (departments.empty()) {
      // Without departments the page has only a heading, with this text in the place of the
      // department's name, and no main query is sent.
      drawReportHeading(formatTitle(title_, title_, "'Empty department list'"));
      return;
    }
    // Any value but "CO" counts the calls of the department's users.
    const bool byLine = getParam("cbDeptFrom") == "CO";
    bool first = true;
    for (const TrafficDepartment& d : departments) {
      // Past the page foot: the department starts on a page of its own.
      if (!first) curY = pageHeight;
      first = false;
      std::string query;
      if (byLine) {
        const std::string lines = lineList(d);
        // The four arguments fill the %s in order: the bucket expression, then the line list for
        // outgoing, incoming and missed calls.
        query = fillQuery(kDeptByLineQuery, {buckets.expr, lines, lines, lines});
      } else {
        const std::string id = sqlIdToken(d.id);
        query = fillQuery(kDeptByUserQuery, {buckets.expr, id, id, id});
      }
      if (monthly_) query = tabBeforeSecondWhere(query);
      drawReportHeading(formatTitle(title_, title_, d.name));
      body(db, buckets, query, formatTitle("Traffic Summary for %s", "Traffic Summary for %s", d.name));
    }
  }

private:
  bool shown(int k) const { return (mask_ >> k) & 1; }

  // The argument is the result for a request without a date: generate passes 1 for the single
  // monthly report and 0 for the one by department.
  int32_t startDate(int32_t empty) {
    const std::string from = getParam("date_from_datefield");
    return from.empty() ? empty : DecodeDateToInt(from.c_str(), dateCode().c_str());
  }

  TrafficBuckets readDailyBuckets(SQLAccess* db) {
    // These zeros stay when the query fails or gives no row; the labels then all show the time for
    // 0, but there are still 48 buckets.
    int32_t start = 0, end = 0;
    double step = 0;
    const std::string sql =
        "select MakeTime(0,0,0,'') as f1, MakeTime(24,0,0,'') as f2, "
        "(MakeTime(24,0,0,'')-MakeTime(0,0,0,''))/" +
        std::to_string(kHalfHours);
    if (db->SQLCompile2(kGeometrySlot, sql.c_str()) && db->SQLNext2(kGeometrySlot)) {
      start = static_cast<int32_t>(readInteger(db->GetSQLValue2(kGeometrySlot, 0)));
      end = static_cast<int32_t>(readInteger(db->GetSQLValue2(kGeometrySlot, 1)));
      step = readDecimal(db->GetSQLValue2(kGeometrySlot, 2));
    }
    db->SQLDone2(kGeometrySlot);
    return dailyBuckets(start, end, step, timeCode());
  }

  /// The by-department reports mark their texts with a tab before the second "where".
  static std::string tabBeforeSecondWhere(std::string query) {
    // Only the text changes, not its meaning, as SQL reads a tab like a blank. The search for the
    // second match starts one past the first; a query with fewer than two is returned as it came.
    size_t at = query.find(" where ");
    if (at != std::string::npos) at = query.find(" where ", at + 1);
    if (at != std::string::npos) query[at] = '\t';
    return query;
  }

  std::vector<TrafficDepartment> departmentList(SQLAccess* db) {
    std::string conditions;
    // The first condition gets "where" and later ones " and ", so with no condition the string
    // stays empty and the query lists all departments.
    auto add = [&](const std::string& c) { conditions += (conditions.empty() ? "where " : " and ") + c; };
    // The list may arrive with its commas still URL-encoded: "3%2C7" becomes "3,7" before it is
    // made into an id list.
    const std::string depts = replaceAll(getParam("lst_dept"), "%2C", ",");
    if (!depts.empty()) add("(d.ID in (" + sqlIdList(depts) + ") " + " ) ");
    // A restricted login gets the departments its grant reaches, whatever their users'
    // extensions.
    if (getParam("_privs") == "1") {
      // An empty grant must match nothing. The -1 stands in for the list, since leaving the
      // condition out would show every department.
      const std::string reached = getParam("_depts");
      add(" d.ID in (" + (reached.empty() ? std::string("-1") : sqlIdList(reached)) + ") ");
    }
    // The left join keeps departments without a line, as one row with a NULL CO; a department with
    // three lines comes as three rows, which groupDepartments folds into one.
    const std::string sql = "select d.ID, d.Name, l.CO from departments d left join lines l on (d.ID=l.DeptID) " +
                            conditions + " order by d.Name";
    std::vector<DepartmentRow> rows;
    if (db->SQLCompile2(kDeptSlot, sql.c_str())) {
      while (db->SQLNext2(kDeptSlot)) {
        const char* id = db->GetSQLValue2(kDeptSlot, 0);
        const char* name = db->GetSQLValue2(kDeptSlot, 1);
        const char* co = db->GetSQLValue2(kDeptSlot, 2);
        // Id and name turn NULL into an empty string, but the line keeps the difference, because a
        // NULL line means the department has none.
        rows.push_back({id ? id : "", name ? name : "", co ? std::optional<std::string>(co) : std::nullopt});
      }
    }
    db->SQLDone2(kDeptSlot);
    return groupDepartments(rows);
  }

  /// x of the count cells: after the label, a quarter of the first count column in.
  double firstCellX() const { return leftMargin + colWidths[0] + colGap + colWidths[1] / 4; }

  void drawCells(const std::array<std::string, 4>& cells) {
    double x = firstCellX();
    for (int k = 0; k < 4; ++k) {
      // A hidden column takes no room, just as in drawHeaderRow, so the cells stay under their
      // captions.
      if (!shown(k)) continue;
      textAtLine(x, cells[k]);
      x += colWidths[k + 1] + colGap;
    }
  }

  // Draws one complete table with its summary and chart under a heading that is already drawn. The
  // text must end where a where clause can follow; the department forms call this again for each
  // page.
  void body(SQLAccess* db, const TrafficBuckets& buckets, const std::string& text, const std::string& chartTitle) {
    CLegRepFilter filter(ctx.params, ctx.bound);
    filter.buildWhere();
    // The filter's conditions go between the select and the grouping, so they narrow the calls
    // before these are counted.
    const std::string sql = text + filter.where() + kGroupTail;
    filter.printFilter(this);
    std::vector<std::string> captions(std::begin(kColumnCaptions), std::end(kColumnCaptions));
    drawHeaderRow(*this, captions, {true, shown(0), shown(1), shown(2), shown(3)});

    noteMainQuery(sql);
    // If the query does not compile, the database's message takes the place of the rows, the
    // summary and the chart.
    if (!db->SQLCompile2(kMainSlot, sql.c_str())) {
      doc_->setFont("Times-Roman", fontSize);
      textAtLine(leftMargin, db->GetLastError());
      return;
    }
    BucketCursor row(db);
    // With no row at all the table has no bucket lines, the summary shows "--" and the chart gets
    // zero points. With at least one row, every bucket is listed, including those without calls.
    const size_t count = row.anyRow() ? buckets.labels.size() : 0;
    std::array<std::vector<double>, 4> series;
    int64_t outTotal = 0, inTotal = 0, missedTotal = 0;
    for (size_t i = 0; i < count; ++i) {
      // The label's index plus the first bucket number: the first label belongs to bucket 0 in the
      // daily reports and to day 1 in the monthly ones.
      const int64_t b = buckets.first + static_cast<int64_t>(i);
      textAtLine(leftMargin, buckets.labels[i]);
      while (row.below(b)) row.step();
      std::array<std::string, 4> cells;
      int64_t out = 0, in = 0, missed = 0;
      // Each category takes the kept row when it matches, else shows "--".
      auto take = [&](int64_t cat, int64_t& value) {
        // One step is enough, because the categories are asked in rising order and each has at
        // most one row in a bucket. Say bucket 5 has 12 outgoing and 3 missed calls: the first
        // call returns 12, the second steps on to the missed row and returns "--", and the third
        // returns 3.
        if (row.at(b) && row.cat() < cat) row.step();
        if (row.at(b) && row.cat() == cat && !row.count().empty()) {
          value = readInteger(row.count().c_str());
          return row.count();
        }
        return std::string("--");
      };
      // The calls must stay in the order 0, 1, 2, since the cursor cannot go back. They run for
      // hidden columns too, as the total needs both counts.
      cells[0] = take(0, out);
      cells[1] = take(1, in);
      // Missed calls are left out of the total: category 2 is a selection of the incoming rows,
      // which category 1 has counted already.
      cells[2] = countCell(out + in);
      cells[3] = take(2, missed);
      outTotal += out;
      inTotal += in;
      missedTotal += missed;
      series[0].push_back(static_cast<double>(out));
      series[1].push_back(static_cast<double>(in));
      series[2].push_back(static_cast<double>(out + in));
      series[3].push_back(static_cast<double>(missed));
      drawCells(cells);
      curY += rowGap + fontSize;
      newPageIfNeeded();
    }

    newPageIfNeeded();
    // Takes back the gap that the last row added, so the rule sits close under the table.
    curY -= rowGap;
    drawRule();
    curY += fontSize;
    doc_->setFont("Times-Bold", fontSize);
    textAtLine(leftMargin, "Report summary:");
    doc_->setFont("Times-Roman", fontSize);
    drawCells({countCell(outTotal), countCell(inTotal), countCell(outTotal + inTotal), countCell(missedTotal)});

    std::vector<std::vector<double>> shownSeries;
    std::vector<std::string> names;
    for (int k = 0; k < 4; ++k) {
      if (!shown(k)) continue;
      // Moves the values out, so series must not be read after this loop. Names and values are
      // added together, which keeps each name beside its own curve.
      shownSeries.push_back(std::move(series[k]));
      names.push_back(kSeriesNames[k]);
    }
    // Cut to count, so the labels match the points: all of them, or none when the query gave no
    // row.
    std::vector<std::string> labels(buckets.labels.begin(), buckets.labels.begin() + count);
    drawTrafficChart(*doc_, labels, shownSeries, static_cast<int>(shownSeries.size()), static_cast<int>(count),
                     {"Time range", "Calls Count"}, names, chartTitle, "%.0lf");
    progressFinish("DailyStat");
    db->SQLDone2(kMainSlot);
  }

  bool monthly_, byDept_;
  // All four bits set: every count column is shown until generate reads the request.
  unsigned mask_ = 15;
};

class DailyStat : public CTrafficReport {
public:
  DailyStat() : CTrafficReport("DailyStat", false, false) {}
};
class MonthlyStat : public CTrafficReport {
public:
  MonthlyStat() : CTrafficReport("MonthlyStat", true, false) {}
};
class DailyStatByDept : public CTrafficReport {
public:
  DailyStatByDept() : CTrafficReport("DailyStatByDept", false, true) {}
};
class MonthlyStatByDept : public CTrafficReport {
public:
  MonthlyStatByDept() : CTrafficReport("MonthlyStatByDept", true, true) {}
};

}  // namespace

// Turns the list of column ids 1, 2, 4 and 8 into a bit mask. The comma added at the end lets the
// last id match like the others: "1,4" becomes "1,4," and gives 5, the outgoing and total columns.
// An empty value shows all four columns, while a list with none of the ids hides them all.
unsigned trafficColumnMask(std::string value) {
  if (value.empty()) return 15;
  value = replaceAll(std::move(value), "%2C", ",") + ",";
  unsigned mask = 0;
  if (value.find("1,") != std::string::npos) mask |= 1;
  if (value.find("2,") != std::string::npos) mask |= 2;
  if (value.find("4,") != std::string::npos) mask |= 4;
  if (value.find("8,") != std::string::npos) mask |= 8;
  return mask;
}

TrafficBuckets dailyBuckets(int32_t start, int32_t end, double step, const std::string& timeCode) {
  TrafficBuckets out;
  out.first = 0;
  out.expr = "get_time_cat(MakeTime(THour, TMin, TSec, TPart), " + std::to_string(start) + ", " + std::to_string(end) +
             ", " + std::to_string(kHalfHours) + ")";
  // The step comes from SQL: keep every label time a valid 32-bit value.
  auto seconds = [step](int b) {
    const double t = b * step;
    // Converting a double outside the int32 range is undefined in C++, so the value is clamped
    // first; infinity and NaN become 0.
    return static_cast<int32_t>(std::isfinite(t) ? std::clamp(t, -2147483648.0, 2147483647.0) : 0);
  };
  // Each label spans two neighbouring steps: with a step of 1800, bucket 1 gets the times for 1800
  // and 3600. The last label asks for step 48, the end of the range.
  for (int b = 0; b < kHalfHours; ++b) {
    out.labels.push_back(GetTimeFromInt(seconds(b), timeCode.c_str()) + " - " +
                         GetTimeFromInt(seconds(b + 1), timeCode.c_str()));
  }
  return out;
}

// An empty value means 31 days; others are held between 0 and 366, so "400" gives 366 and "-5"
// gives 0, a table without rows.
int64_t monthDays(const std::string& value) {
  if (value.empty()) return 31;
  return std::clamp<int64_t>(readInteger(value.c_str()), 0, kMaxDays);
}

TrafficBuckets monthlyBuckets(int64_t days, int32_t start, const std::string& dateCode) {
  TrafficBuckets out;
  out.first = 1;
  // The day column itself is the bucket, and it counts from 1, hence the first bucket above.
  out.expr = " DDay ";
  // Clamped here as well, since this function can be called with a number that did not pass
  // through monthDays.
  days = std::clamp<int64_t>(days, 0, kMaxDays);
  for (int64_t d = 1; d <= days; ++d) {
    // Day 1 is the start itself and each later day adds 86400 seconds: from start 0, day 3 falls
    // at 172800. The sum is made in 64 bits and capped, so a late start cannot overflow.
    const int64_t t = std::min<int64_t>(static_cast<int64_t>(start) + (d - 1) * 86400, INT32_MAX);
    out.labels.push_back(GetDateFromInt(static_cast<int32_t>(t), dateCode.c_str()));
  }
  return out;
}

// Merges only neighbouring rows with the same id, so all rows of a department must arrive
// together. Rows (7, "L1"), (7, "L2") and (9, none) give two departments, the first with two lines
// and the second with an empty list.
std::vector<TrafficDepartment> groupDepartments(const std::vector<DepartmentRow>& rows) {
  std::vector<TrafficDepartment> out;
  for (const DepartmentRow& r : rows) {
    if (out.empty() || out.back().id != r.id) out.push_back({r.id, r.name, {}});
    if (r.co) out.back().lines.push_back(*r.co);
  }
  return out;
}

std::string lineList(const TrafficDepartment& d) {
  // An empty "in ()" is not standard SQL, so a department without lines gets a value in its place.
  if (d.lines.empty()) return "-1";
  std::string out;
  for (const std::string& co : d.lines) {
    if (!out.empty()) out += ", ";
    // Quoted: a line is a text ("L1", "01"), never SQL.
    out += sqlQuote(co);
  }
  return out;
}

// Replaces each run of two or more blanks by one tab and keeps single blanks, so words stay apart
// and the SQL reads the same. It does not look at quotes: a run of blanks inside a literal would
// change too.
std::string blanksToTabs(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
      while (i < text.size() && text[i] == ' ') ++i;
      out += '\t';
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The two flags set by each class choose the path through generate; an unknown name gives nullptr.
std::unique_ptr<CLegRep> makeTrafficReport(std::string_view name) {
  if (name == "DailyStat") return std::make_unique<DailyStat>();
  if (name == "MonthlyStat") return std::make_unique<MonthlyStat>();
  if (name == "DailyStatByDept") return std::make_unique<DailyStatByDept>();
  if (name == "MonthlyStatByDept") return std::make_unique<MonthlyStatByDept>();
  return nullptr;
}

}  // namespace folioprint
