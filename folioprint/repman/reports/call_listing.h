// repman/reports/call_listing.h: what the call-listing template reports share: call
// rows read by field name, the page columns built from them, SQL fragments made from
// grouping rows, group records with their totals rows, the summary table and chart,
// and the base of the listings with its layout families.
#pragma once

#include <basekit/sqlw.h>

#include <functional>
#include <string>
#include <vector>

#include "repman/folioprint_rep.h"

namespace folioprint {

class CLevelCursor;

/// The current row of a query, read by result-column name. Positions are looked up on
/// first use for each name (exactly as the database names the column, else a column
/// ending in "." and the name) and kept while the statement stays the same.
class CCallRow {
public:
  explicit CCallRow(sqlw::SQLQuery& q) : q_(q) {}
  /// Null for SQL null or a column the query does not have.
  const char* raw(const char* field);
  std::string text(const char* field);
  double number(const char* field);
  int integer(const char* field);

private:
  sqlw::SQLQuery& q_;
  std::vector<std::pair<std::string, int>> positions_;
};

/// REGION_NAME, then "(" REGION_FULLNAME with "~" as "/" ")" when the full name is
/// neither empty nor the name itself.
std::string regionText(const std::string& name, const std::string& fullName);
std::string durationText(int seconds);
std::string moneyText(double amount);
/// PABX_DATETIME (seconds) in the installation's date and time format.
std::string callDateText(const char* seconds);

/// One page column of a call listing: caption, width and its text of a call row.
struct CallColumn {
  const char* caption;
  int width;
  std::function<std::string(CCallRow&)> text;
};
namespace cols {
CallColumn callDate(int width);
CallColumn field(const char* caption, int width, const char* name);
CallColumn duration(const char* caption, int width);
CallColumn region(const char* caption, int width);
/// GRAND as "%.2f" (null as 0).
CallColumn cost(const char* caption, int width);
}  // namespace cols

/// The text of column c of a call row as the cell buffers hold it (at most 255 bytes,
/// "unknown field" past the columns).
std::string columnText(const std::vector<CallColumn>& columns, int c, CCallRow& row);

/// A row of ready texts and widths.
class CTextRow : public CRepRow {
public:
  CTextRow(std::vector<std::string> texts, std::vector<int> widths)
      : texts_(std::move(texts)), widths_(std::move(widths)) {}
  void getVal(int column, char* buf, size_t len) override;
  int columnCount() override { return static_cast<int>(widths_.size()); }
  int columnWidth(int column) override;

private:
  std::vector<std::string> texts_;
  std::vector<int> widths_;
};

// ---- SQL fragments ----

/// "where " clause, or the page's where with its condition in parentheses, " and "
/// clause.
std::string whereWith(const std::string& where, const std::string& clause);
/// Each "%s" of text replaced in turn by the next value, as plain text.
std::string fillSql(const std::string& text, const std::vector<std::string>& values);
/// An id read from a grouping row: the decimal integer when it is one, else the text
/// as a quoted literal.
std::string sqlIdValue(const std::string& id);
/// column "=" id, or column " is null" (nullForm) when the id is empty.
std::string idFilter(const std::string& column, const std::string& id, const char* nullForm = " is null");
/// "c3.USER_EXT=" and the extension as a quoted literal.
std::string extFilter(const std::string& ext);
/// "select count(*) from (" the query without its final " order by ..." ")".
std::string countOf(const std::string& query, const std::string& order);

/// A private ":memory:" database with the system's functions, in which create runs
/// with the main database attached as "calls"; then "select * from g1" (or readBack)
/// is compiled on query. With logErrors an SQL failure of the build is logged and the
/// read-back decides (it fails when g1 was not made).
void buildGroupTable(sqlw::SQLDB& db, sqlw::SQLQuery& query, const CRepContext& ctx, const std::string& create,
                     bool logErrors, const std::string& readBack = "select * from g1");
/// The same into a level cursor of the spreadsheet route.
void buildGroupLevel(CLevelCursor& level, const CRepContext& ctx, const std::string& create, bool logErrors,
                     const std::string& readBack = "select * from g1");

/// The spreadsheet route's copy of a call query: table made with the fields as
/// columns, one row per call holding the texts of page columns 0.. of that call, then
/// read back in the query's order. The level's count is then its number of calls.
void storeCallTexts(CLevelCursor& level, const char* table, const std::vector<std::string>& fields,
                    const std::vector<CallColumn>& columns, sqlw::SQLDB& main, const std::string& query);

// ---- groups and totals ----

namespace listing {
/// One group's sums as its grouping row gives them. Its own namespace: the fixed
/// reports' GroupRecord lives in the same library, and two classes of one name would
/// share one inline destructor.
struct GroupRecord {
  int duration = 0, count = 0, in = 0, out = 0;
  double cost = 0;
  std::string name;
  void add(const GroupRecord& r);
};
}  // namespace listing
using listing::GroupRecord;
/// DURATION, COUNT, ICOUNT, OCOUNT, COST of the row (missing as 0) and the name column.
GroupRecord readGroup(sqlw::SQLQuery& q, const char* nameField);

/// "Summary: ", duration, "Total O/I/All - o/i/n", cost.
CTextRow groupTotalsRow(const GroupRecord& g, const std::vector<int>& widths);

/// The base of the call listings: layout family, title and captions from a column list.
class CListingRep : public CFolioprintRep {
public:
  enum class Family { Detail, Custom, Categories, DeptAcc };
  CListingRep(CRepContext* ctx, CRepParamHolder* holder, Family family, std::vector<CallColumn> columns);

  std::string caption(int column, int line) override;
  std::string reportTitle() override { return ctx_->parameter("ReportCaption"); }
  int columnCount(int* lines) override;
  int columnWidth(int column) override;
  void layoutSetup() override;
  /// The report's own statements run on main as the PDF route runs them, rows only
  /// stepped through: the SQL share of a run, for measuring.
  virtual void runQueries(sqlw::SQLDB& main) {}

protected:
  /// The calls of one query as table rows.
  void drawCalls(sqlw::SQLQuery& q);
  /// A two-cell header: label and name.
  void drawHeader(const std::string& label, const std::string& name, int labelWidth = 66, int nameWidth = 400);
  /// Moves down, then the caption in bold 200 points right of the left margin.
  void summaryCaption(const std::string& text);
  /// Ends the current page; the next row starts a fresh one.
  void dropPage();
  /// The summary table of the groups with its "Report Summary:" row, then the chart.
  void drawSummary(const std::vector<GroupRecord>& groups, const char* firstCaption, const std::vector<int>& widths,
                   const char* chartTitle, const char* chartCategory);
  /// A two-series bar chart ("Cost Total" with the currency, "Calls Count").
  void drawGroupChart(const std::vector<std::string>& names, const std::vector<double>& costs,
                      const std::vector<int>& counts, const char* title, const char* category,
                      const char* valueCaption = "Totals", bool costFirst = true);

  std::vector<CallColumn> columns_;

private:
  Family family_;
};

/// Creates the report with create and runs its own statements alone (runQueries).
void runListingQueries(CFolioprintRep* (*create)(CRepContext*, CRepParamHolder*), CRepContext& ctx,
                       sqlw::SQLDB& main);

}  // namespace folioprint
