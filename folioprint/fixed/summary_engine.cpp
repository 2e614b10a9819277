// The summary engine: one table row per group, the summary line and the chart.
#include "fixed/summary_engine.h"

#include <basekit/priced_by.h>
#include <basekit/sqlfuncs.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "fixed/caption_format.h"
#include "fixed/charts.h"
#include "fixed/filter.h"
#include "fixed/report_numbers.h"
#include "fixed/sql_text.h"
#include "fixed/table_rows.h"

namespace folioprint {

namespace {

// Draws a summary from a SummaryRun: heading, filter block and header row first, then the groups.
// The count query runs to its end in its own slot, as its result scales the progress and limits
// the chart arrays. The main query's rows then pass through CTotalsAccumulator, which keeps the
// totals and the current row's values, and are drawn as they arrive. The totals end up in the
// summary line and the collected rows in the chart. The texts of the queries are also kept in a
// process-wide list behind a mutex.
constexpr short kCountSlot = 5;
constexpr short kMainSlot = 2;

std::string valueOr(const char* v, const char* missing) { return v ? v : missing; }

/// A group's cost cell: the query sums the stored costs, the row shows that sum
/// rounded as money; "--" of incoming calls stays, and no cost is a blank.
std::string moneyCell(const char* sum) {
  if (!sum) return " ";
  const char* p = sum;
  // Steps over one sign and one point to see whether a digit follows: "-.5" is formatted as money,
  // while "--" still has a dash here and is returned as it is.
  if (*p == '-' || *p == '+') ++p;
  if (*p == '.') ++p;
  return *p >= '0' && *p <= '9' ? ToMoney(readDecimal(sum)) : sum;
}

/// The WHERE clause with the report's own condition added.
std::string whereFor(const SummaryRun& run, std::string where) {
  switch (run.condition) {
    case SummaryRun::Condition::None:
      break;
    // This query joins calls c with users u, and both have an Ext column, so the filter's bare Ext
    // must name its table.
    case SummaryRun::Condition::Account:
      where = replaceAll(std::move(where), " Ext ", " c.Ext ");
      where +=
          where.empty() ? " where (c.Code is not null and c.Code<>'') " : " and (c.Code is not null and c.Code <>'') ";
      break;
    // The query's left join leaves w.ID null for a call whose number matches no contact; this
    // keeps just those calls.
    case SummaryRun::Condition::Outside:
      where += where.empty() ? " where " : " and ";
      where += "(w.ID is null) ";
      break;
  }
  return where;
}

/// The first column of the count query; 0 when it fails or gives no row.
int64_t countGroups(SQLAccess* db, const std::string& sql) {
  int64_t n = 0;
  if (db->SQLCompile2(kCountSlot, sql.c_str()) && db->SQLNext2(kCountSlot))
    n = readInteger(db->GetSQLValue2(kCountSlot, 0));
  db->SQLDone2(kCountSlot);
  return std::max<int64_t>(n, 0);
}

// Shortens a first-column text to the column's width by the run's cut rule. The ellipsis is added
// when less than the whole text fits; without column widths the width counts as 0.
std::string cutColumn0(CLegRep& rep, const SummaryRun& run, const std::string& text) {
  const double width = rep.colWidths.empty() ? 0 : rep.colWidths[0];
  size_t fit = 0;
  switch (run.cut) {
    case SummaryRun::Cut::None:
      return text;
    case SummaryRun::Cut::FitText:
      fit = rep.fitText(text, width);
      break;
    case SummaryRun::Cut::Measure:
      // Stops at word ends; one word wider than the column is cut by characters
      // rather than shrinking to "..." alone.
      fit = rep.doc().fitWords(text, width);
      break;
  }
  if (fit < TextEncoder::length(text)) return PdfDoc::cutWithEllipsis(text, fit);
  return text;
}

// Steps back up to the line already drawn and down again by the same amount, so the table below
// starts where it would without this line.
void drawOrderLine(CLegRep& rep, const SummaryRun::OrderLine& line) {
  rep.curY -= 2 * rep.rowGap + rep.fontSize;
  rep.doc().setFont("Times-Bold", rep.fontSize);
  rep.textAtLine(rep.leftMargin + line.x, line.caption);
  rep.doc().setFont("Times-Roman", rep.fontSize);
  rep.textAtLine(rep.leftMargin + line.x + 60, line.keyName);
  rep.curY += rep.fontSize + 2 * rep.rowGap;
}

// The page check comes before the rule, so that rule and text stay together. Grand leaves the bold
// font set, while Customer goes back to Times-Roman and moves on below the text.
void drawSummaryLine(CLegRep& rep, const SummaryRun& run, const std::string& text) {
  rep.newPageIfNeeded();
  PdfDoc& doc = rep.doc();
  doc.setFont("Times-Bold", rep.fontSize);
  if (run.style == SummaryRun::Style::Grand) {
    rep.curY -= rep.rowGap;
    rep.drawRule();
    rep.curY += rep.fontSize;
    rep.textAtLine(rep.leftMargin, text);
    return;
  }
  rep.drawRule();
  rep.curY += 3 * rep.rowGap / 4 + rep.fontSize;
  rep.textAtLine(rep.leftMargin, text);
  doc.setFont("Times-Roman", rep.fontSize);
  rep.curY += 3 * rep.rowGap / 4 + rep.rowGap / 2 + rep.fontSize;
}

// Guards the list below; readers get a copy made under the lock.
std::mutex g_lastQueryLock;
std::vector<std::string> g_lastQueries;

}  // namespace

std::vector<std::string> lastQueries() {
  std::lock_guard<std::mutex> guard(g_lastQueryLock);
  return g_lastQueries;
}

// Replaces the whole list, so it must come before the noteQuery calls of the same report.
void noteMainQuery(const std::string& sql) {
  std::lock_guard<std::mutex> guard(g_lastQueryLock);
  g_lastQueries = {sql};
}

void noteQuery(const std::string& sql) {
  std::lock_guard<std::mutex> guard(g_lastQueryLock);
  g_lastQueries.push_back(sql);
}

// Overwrites the row values and adds them to the totals. A cost that is no number, such as "--",
// adds 0. TotalsOnly leaves rowName untouched.
void CTotalsAccumulator::addRow(const std::string& name) {
  const char* cost = db_->GetSQLValue2(slot_, 2);
  rowCost = readDecimal(cost ? cost : "0");
  totalCost += rowCost;
  rowSeconds = readInteger(db_->GetSQLValue2(slot_, 4));
  totalSeconds += rowSeconds;
  rowCalls = readInteger(db_->GetSQLValue2(slot_, 3));
  totalCalls += rowCalls;
  switch (form_) {
    case Form::Named:
      rowName = valueOr(db_->GetSQLValue2(slot_, 0), "unknown");
      break;
    case Form::Account:
      rowName = name;
      break;
    case Form::TotalsOnly:
      break;
  }
}

std::string fillQuery(std::string text, std::initializer_list<std::string> values) {
  size_t at = 0;
  for (const std::string& v : values) {
    at = text.find("%s", at);
    if (at == std::string::npos) break;
    text.replace(at, 2, v);
    // Goes past the inserted value, so a "%s" inside it is not filled by the next one. Surplus
    // values are dropped and surplus marks stay.
    at += v.size();
  }
  return text;
}

// Hours do not roll over into days: 3725 seconds give 1, 2 and 5, and 90000 give 25, 0 and 0.
std::string summaryText(CLegRep& rep, const SummaryRun& run, double cost, int64_t seconds) {
  const int64_t hours = seconds / 3600;
  const int minutes = static_cast<int>((seconds - hours * 3600) / 60);
  const int secs = static_cast<int>(seconds % 60);
  const int h = static_cast<int>(std::clamp<int64_t>(hours, INT_MIN, INT_MAX));
  return formatSummary(run.summaryFormat, run.summaryFallback, rep.formatMoney(cost), h, minutes, secs);
}

void runSummary(CLegRep& rep, SQLAccess* db, const SummaryRun& run) {
  rep.drawReportHeading(run.title);

  CLegRepFilter filter(rep.ctx.params, rep.ctx.bound);
  filter.buildWhere();
  filter.printFilter(&rep);
  if (run.orderLine) drawOrderLine(rep, *run.orderLine);

  drawHeaderRow(rep, {run.captions.begin(), run.captions.end()});
  if (!run.runQueries) return;

  // The tail holds the grouping and ordering, so it must follow the finished WHERE clause.
  const std::string sql = run.query + whereFor(run, sqlw::CallIdFor(filter.where(), run.query)) + run.tail;
  noteMainQuery(sql);
  noteQuery(run.countQuery);
  const int64_t n = countGroups(db, run.countQuery);

  // Chart arrays: the first N + 1 rows.
  std::vector<std::string> names;
  std::vector<double> costs;
  std::vector<int> calls;

  // A failed compile leaves before progressStart, with no summary line and no chart.
  if (!db->SQLCompile2(kMainSlot, sql.c_str())) {
    if (run.errorLine) {
      rep.doc().setFont("Times-Roman", rep.fontSize);
      rep.textAtLine(10, db->GetLastError());
    }
    return;
  }
  rep.progressStart(run.progressName);
  CTotalsAccumulator acc(run.form, db, kMainSlot);
  // With no rows the loop is skipped, but the summary line is still drawn, with zero totals.
  if (db->SQLNext2(kMainSlot)) {
    rep.progressPublish(run.progressName, n != 0 ? "0" : "");
    int64_t i = 0;
    do {
      // Stays blank when the count is 0, which also avoids a division by zero; row 3 of 12
      // publishes "25".
      std::string progress;
      // Capped: the unfiltered count may count fewer groups than the rows.
      if (n != 0) progress = std::to_string(std::min<int64_t>(100 * i / n, 100));
      rep.progressPublish(run.progressName, progress);

      std::string accountName;
      if (run.form == CTotalsAccumulator::Form::Account) {
        accountName = run.privs >= 254 ? valueOr(db->GetSQLValue2(kMainSlot, 0), "") : "****";
        const char* owner = db->GetSQLValue2(kMainSlot, 7);
        if (owner && *owner) accountName += std::string("/") + owner;
      }
      acc.addRow(accountName);

      double x = rep.tableLeft;
      for (int c = 0; c < 4; ++c) {
        // The account cell uses the prepared name, as the raw column would reveal a masked code.
        std::string cell = c == 0 && run.form == CTotalsAccumulator::Form::Account
                               ? accountName
                               : valueOr(db->GetSQLValue2(kMainSlot, c), "unknown");
        if (c == 0) cell = cutColumn0(rep, run, cell);
        // Replaces the "unknown" set above, so a missing cost shows as a blank.
        if (c == 2) cell = moneyCell(db->GetSQLValue2(kMainSlot, 2));
        rep.textAtLine(x, cell);
        x += rep.colWidths[c] + rep.colGap;
      }
      rep.curY += rep.rowGap + rep.fontSize;
      rep.newPageIfNeeded();

      // Limits the arrays by the count query: a count of 3 keeps rows 0 to 3, while further rows
      // still reach the table and the totals.
      if (i < n + 1) {
        costs.push_back(MoneyUp(acc.rowCost));
        calls.push_back(static_cast<int>(std::clamp<int64_t>(acc.rowCalls, INT_MIN, INT_MAX)));
        names.push_back(acc.rowName);
      }
      ++i;
    } while (db->SQLNext2(kMainSlot));
  }

  drawSummaryLine(rep, run, summaryText(rep, run, acc.totalCost, acc.totalSeconds));
  if (run.chart) {
    drawSummaryChart(rep.doc(), names, costs, calls, static_cast<int>(names.size()), {run.xName, run.yName},
                     {run.series1, run.series2}, run.chartTitle, nullptr);
  }
  rep.progressFinish(run.progressName);
  db->SQLDone2(kMainSlot);
}

}  // namespace folioprint
