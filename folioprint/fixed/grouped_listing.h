// fixed/grouped_listing.h: the one engine behind the call listings.
//
// A listing reports single calls under group headers, a subtotal line after each
// group, a summary table with one row per group, a report total and a chart. Each
// report of the family describes itself with a ListingSpec (its SQL, keys, texts,
// columns and failure style) and CGroupedListing runs it. The contact listings and
// the unknown-call listing reuse the pieces: row cursor with progress, row drawing,
// group lines and the summary table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixed/group_totals.h"
#include "fixed/leg_rep.h"

namespace folioprint {

/// One result row, copied out of the statement: values by position, NULL kept apart.
class ListingRow {
public:
  void read(SQLAccess* db, short slot);
  /// Null for NULL (or a position past the end).
  const std::string* raw(int pos) const;
  /// The value, "unknown" for NULL.
  std::string text(int pos) const;
  /// Empty text for NULL.
  std::string textOrEmpty(int pos) const;
  /// The value as a number, 0 for NULL or text that is none (C locale).
  double number(int pos) const;
  /// The leading decimal integer of the value, 0 when there is none.
  long long integer(int pos) const;

private:
  std::vector<std::optional<std::string>> values_;
};

/// How a key position compares between rows.
enum class KeyKind { Text, Integer };
struct KeyPart {
  int pos;
  KeyKind kind;
};
/// A group key as read from one row.
using GroupKey = std::vector<std::optional<std::string>>;
GroupKey readKey(const ListingRow& row, const std::vector<KeyPart>& parts);

/// The values that fill the "%s" placeholders of a listing's select text, in order.
enum class Fill { DateCode, TimeCode, DisplayedCost, DirectionPrefix, SummedCost };

enum class HeaderStyle {
  Single,        // one-level listings: rule above, bold text
  Outer,         // department, country
  Inner,         // user, city
  Contact,       // contact listings: rules above and below, bold text
  ContactRoman,  // the user header inside a "CustomerGrouped" contact
};

enum class ChartKind { None, Summary, Bar };

/// A text made from a row; masked says that account codes show as "****".
using RowText = std::function<std::string(const ListingRow&, bool masked)>;

/// Prefixes each followed by the value at its position ("unknown" for NULL), joined.
RowText rowText(std::vector<std::pair<const char*, int>> parts);

struct ListingLevel {
  std::vector<KeyPart> key;
  HeaderStyle style;
  RowText header;
  const char* summary;  // "%s" money, then hours, minutes, seconds
};

struct ListingSpec {
  std::vector<std::string> captions;
  /// Select list after "select ", with "%s" for fills in order.
  std::string select;
  std::vector<Fill> fills;
  /// The from-clause after "from ": "%s" stands for the row source of "CallDirection".
  std::string from;
  std::string order;
  /// Appends the report's own conditions to the filter's clause.
  std::function<void(std::string& where, const CLegRep& rep)> restrict;
  /// Outer level first; one entry for one-level listings.
  std::vector<ListingLevel> levels;
  /// The name of the outer (or only) group in the summary table.
  RowText groupName;
  /// Cost and duration of a row for the totals.
  int costPos = 14;
  std::vector<int> durationPos = {12};  // seconds, or hours, minutes, seconds
  bool spacingA = true;
  std::vector<int> fitted;
  /// Result position drawn in each column (empty: column i draws position i).
  std::vector<int> columnPos;
  bool moneyCaption = true;  // column 5 is the displayed cost
  const char* reportSummary;
  const char* summaryTitle;
  const char* firstCaption;
  bool shortenNames = true;
  ChartKind chart = ChartKind::Summary;
  const char* chartX = "";
  const char* costSeries = "Cost Total";
  bool errorText = false;  // a failing listing draws the database's error text
  bool romanAfterTotal = false;
  /// Account codes masked below "_privs" 254.
  bool maskCodes = false;
  /// The "lst_ids" clause of the contact listings comes with the filter.
  bool contactFilter = false;
};

class CLegRepFilter;

/// A report that lists its calls as spec() describes. Named by its catalogue entry;
/// its progress key is its report name.
class CGroupedListing : public CLegRep {
public:
  explicit CGroupedListing(const char* reportName);
  /// A run that ended in an exception still removes its progress entry.
  ~CGroupedListing() override;
  void generate(SQLAccess* db) override;
  /// The listing's SQL for the parameters of the context (for measuring the query).
  std::string listingSql() const;

protected:
  virtual const ListingSpec& spec() const = 0;
  /// The bar chart of "CustomerOrdered" (ChartKind::Bar).
  virtual void drawContactChart(const std::vector<std::string>& names, const std::vector<double>& costs,
                                const std::vector<int>& calls) {}

  // Layout quantities: font size, row gap, column gap, left margin.
  static constexpr int f = 10, s = 7, g = 10, L = 50;

  struct ListingQuery {
    std::unique_ptr<CLegRepFilter> filter;  // its clause built
    std::string from;                       // after "from "
    std::string listing;
  };
  ListingQuery buildQuery(const ListingSpec& sp) const;
  /// Heading, filter block and column header, then the row count and the listing
  /// compiled on slot 2 and the progress entry started. False when the listing does
  /// not compile (the error text drawn when the `ListingSpec` asks for it).
  bool openListing(SQLAccess* db, const ListingSpec& sp, long long& total);
  /// Steps to the first row and publishes its progress text ("0", or empty without a
  /// total); false without rows.
  bool firstRow(SQLAccess* db, long long total, std::string& progress);
  /// Removes the progress entry and releases the listing.
  void closeListing(SQLAccess* db);
  /// The select list with its placeholders filled for this run.
  std::string fillSelect(const ListingSpec& sp) const;
  /// The from-clause with the row source of "CallDirection".
  std::string fromClause(const ListingSpec& sp) const;
  /// The report's filter: the base clause, the contact list, then spec().restrict.
  std::unique_ptr<CLegRepFilter> makeFilter(const ListingSpec& sp) const;
  /// Column captions in bold, a rule, then spacing A (f + 2s) or B (3s/4 + f).
  void drawColumnHeader(const std::vector<std::string>& captions, bool spacingA, bool money);
  /// Rows the listing will give; 0 when the count fails.
  long long countRows(SQLAccess* db, const std::string& from, const std::string& where);
  /// One call line: cells from the left margin, fitted columns cut with "...".
  void drawRow(const ListingRow& row, const std::vector<int>& fitted, const std::vector<int>& columnPos);
  void drawHeader(HeaderStyle style, const std::string& text);
  /// A subtotal line; bold unless roman.
  void drawSummaryLine(const char* format, double cost, long long seconds, bool roman = false);
  void drawOuterSummaryLine(const char* format, double cost, long long seconds);
  /// Title and header row of the closing table.
  void drawSummaryTableHead(const char* title, const char* firstCaption);
  /// One table row; the name moved right by indent.
  void drawSummaryRow(const std::string& name, long long seconds, double cost, int calls, double indent = 0);
  /// The four cells of a table row at baseline y, the first moved right by indent.
  void drawTableCells(double y, const std::string (&cells)[4], double indent = 0);
  /// The closing table, the report total and the chart of a one-level table.
  void drawSummaryTable(const ListingSpec& sp, const std::vector<GroupRecord>& groups, double reportCost,
                        long long reportDuration);
  /// The bold report total under a rule.
  void drawTotalLine(const std::string& text);
  /// A summary format filled with the money text and hours, minutes, seconds.
  std::string fillTotals(const char* format, double cost, long long seconds);
  /// The database's error text at x = 10.
  void drawErrorText(SQLAccess* db);
  /// Publishes 100 * k / total (64-bit, no overflow on large tables); with a total
  /// of 0 the text keeps its last value.
  void publishRow(long long k, long long total, std::string& text);

  const char* name_;
  bool masked_ = false;
  bool progressOpen_ = false;
};

/// A row's call duration in seconds, read as its `ListingSpec` says.
long long rowSeconds(const ListingRow& row, const ListingSpec& sp);

/// Joins a condition to a clause: "where " starts an empty one, " and " joins.
void appendCondition(std::string& where, const std::string& condition);
/// "(<column> in (" list ") " [orNull when the list holds -1] " ) ".
std::string listCondition(const std::string& column, const std::string& list, const char* orNull);
/// Whether a comma list holds the token "-1".
bool listHasMinusOne(const std::string& list);
/// Seconds as "%02d:%02d:%02d", hours not folded into days.
std::string formatDuration(long long seconds);

}  // namespace folioprint
