// fixed/summary_engine.h: the one engine behind the summary and Top-N reports.
//
// A report describes itself in a SummaryRun (title, query, conditions, count query,
// how column 0 is cut, chart, summary line, what a failed query prints) and hands it
// to runSummary, which draws the table of groups, the summary line and the chart.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "fixed/leg_rep.h"

namespace folioprint {

/// Totals of one run and the values of its current row, read from result columns 2
/// (cost), 3 (calls) and 4 (seconds).
class CTotalsAccumulator {
public:
  enum class Form {
    Named,       // the row name is column 0 ("unknown" when it has no value)
    Account,     // the row name comes from the caller
    TotalsOnly,  // no row name
  };

  CTotalsAccumulator(Form form, SQLAccess* db, short slot) : form_(form), db_(db), slot_(slot) {}

  /// Adds the current row of the slot; name is the Account form's row name.
  void addRow(const std::string& name = {});

  double totalCost = 0;
  // Seconds and calls are kept in 64 bits so that no sum can overflow.
  int64_t totalSeconds = 0;
  int64_t totalCalls = 0;
  double rowCost = 0;
  int64_t rowSeconds = 0;
  int64_t rowCalls = 0;
  std::string rowName;

private:
  Form form_;
  SQLAccess* db_;
  short slot_;
};

struct SummaryRun {
  enum class Cut { FitText, Measure, None };
  enum class Condition { None, Account, Outside };
  enum class Style {
    Grand,     // rule one row gap up, text under it
    Customer,  // rule at the current line, wider spacing, back to Times-Roman
  };

  std::string progressName;
  std::string title;
  std::array<std::string, 4> captions;  // column 2 already through moneyCaption
  std::string query;                    // the formatted text before the WHERE clause
  Condition condition = Condition::None;
  std::string tail;
  std::string countQuery;
  /// False: nothing is sent to the database after the header row (an unusable "nrows").
  bool runQueries = true;
  Cut cut = Cut::None;
  CTotalsAccumulator::Form form = CTotalsAccumulator::Form::Named;
  /// The AccountTotal privilege: codes show only from 254 on.
  int privs = 0;

  bool chart = false;
  std::string chartTitle, xName, yName, series1, series2;

  Style style = Style::Grand;
  std::string summaryFormat;    // checked; the fallback replaces a bad one
  std::string summaryFallback;  // a valid summary format

  /// Whether a main query that does not compile prints the database's error text.
  bool errorLine = false;

  /// The Top-N "Order by:" line, drawn level with the filter block's last line.
  struct OrderLine {
    std::string caption, keyName;
    int x = 410;  // from the left margin
  };
  std::optional<OrderLine> orderLine;
};

/// Every "%s" of a query text replaced by the next value, in order; the values are
/// SQL fragments built by the reports, never used as formats.
std::string fillQuery(std::string text, std::initializer_list<std::string> values);

/// Draws the whole report.
void runSummary(CLegRep& rep, SQLAccess* db, const SummaryRun& run);

/// The queries of the last summary, Top-N or traffic table drawn in this process, main
/// query first, for the benchmark that times the same SQL with nothing drawn.
std::vector<std::string> lastQueries();
/// Starts the list with a main query; noteQuery adds the others.
void noteMainQuery(const std::string& sql);
void noteQuery(const std::string& sql);

/// "Report summary:" line texts: money, then hours, minutes and seconds of seconds.
std::string summaryText(CLegRep& rep, const SummaryRun& run, double cost, int64_t seconds);

}  // namespace folioprint
