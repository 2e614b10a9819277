// sheetprint/src/sheet_rep.h: CSheetRep, the base of the spreadsheet reports: the
// gridcore handle of the opened template, the report context, session rights, the
// filter and the shared texts (money, cost labels, timestamp, progress).
//
// Every gridcore call goes through cell()/copyRows()/deleteRows(), which throw
// CSheetError on failure: a sheet that lost or shifted rows is never saved.
#pragma once

#include <basekit/sqlaccess.h>
#include <basekit/sqlfuncs.h>
#include <gridcore/gridcore.h>
#include <platform/strmap.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sheetprint {

using SQLAccess = TSQLAccess<sqlw::RSQLite28>;

/// A failure that ends the report with -1 and no file; its text goes to the main log.
struct CSheetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The rows a BIFF8 sheet can hold.
constexpr int kMaxRows = 65536;
/// Cell texts are cut to this many characters.
constexpr size_t kCellChars = 255;

class CSheetRep;

/// The WHERE clause of a report from the page parameters, and the header texts.
class CSheetRepFilter {
public:
  /// bound: the report's connection once it holds the session's bound, which then keeps
  /// the calls to the session's extensions without a condition of the filter's own.
  explicit CSheetRepFilter(CMapStringToString* params, const sqlw::SQLDB* bound = nullptr)
      : params(params), bound(bound) {}
  virtual ~CSheetRepFilter() = default;

  /// The base conditions; throws CSheetError naming the key of an invalid value.
  virtual int buildWhere();
  /// The base header cells.
  virtual int fillHeader(CSheetRep* report);
  /// Header cells at the given (row, column) places: callType, dateFrom, timeFrom,
  /// operator, dateTo, timeTo, line, direction ({0,0} for none).
  struct Cells {
    int cells[8][2];
  };
  void fillCells(CSheetRep* report, const Cells& cells);

  std::string param(const std::string& key) const;
  /// Appends a condition: "where " before the first, " and " before the others.
  void addCondition(const std::string& condition);

  std::string dateCode();
  std::string timeCode();

  std::string whereClause, callTypeText, operatorText, dateFromText, dateToText, timeFromText, timeToText, lineText;
  CMapStringToString* params;
  const sqlw::SQLDB* bound;

private:
  std::string dateCode_, timeCode_;
};

class CSheetRep {
public:
  explicit CSheetRep(int columnCount) : columnCount(columnCount) {}
  virtual ~CSheetRep();
  CSheetRep(const CSheetRep&) = delete;
  CSheetRep& operator=(const CSheetRep&) = delete;

  virtual void generate(SQLAccess* db) = 0;
  virtual int closeFile();
  virtual int initLayout() = 0;
  virtual void writeCostHeader(bool summary);

  int open(const char* templatePath);
  int save(const char* outputPath);
  int release();
  /// gridcore's message for the last call that failed, "" when none.
  std::string lastError() const;

  /// Session rights; false for a session id that names no live session.
  bool applySheetSessionAcl(CMapStringToString* params, const char* sessionId, CMapStringToString* status,
                            SQLAccess* db);

  std::string getParam(const std::string& key) const;
  std::string callDirection() const { return getParam("CallDirection"); }
  std::string sourceTable() const;
  std::string costColumnText() const;
  std::string costNumber() const;
  std::string directionColumn() const;
  /// The statement with every account-code owner (the sole holder of a code) limited
  /// to the extensions of a restricted session, so no name comes from outside them.
  std::string ownersInSession(std::string sql) const;

  std::string currencySymbol();
  std::string moneyText(double amount);
  std::string costLabel(const std::string& word);
  static std::string durationText(long long seconds);
  void writeTimestamp(int row, int col);

  // Cells and rows; each throws CSheetError with gridcore's message on failure.
  void cell(int row, int col, const std::string& text);
  void cellInt(int row, int col, int value);
  void cellFloat(int row, int col, double value);
  void copyRows(int first, int last, int dest, int count);
  void deleteRows(int row, int count);

  // Progress under sessionId + key; the key is removed by ProgressScope on every path.
  void startProgress(const std::string& key);
  void setProgress(const std::string& text);
  void endProgress();
  /// "%d" of done * 100 / count, held to 0..100.
  static std::string percent(long long done, long long count);

  int columnCount;
  int currentRow = 0;
  int dataRow = 0, headerRow = 0, innerHeaderRow = 0, subtotalRow = 0, innerSubtotalRow = 0;
  /// Rows the sheet holds now, for the row limit.
  int sheetRows = 0;
  int currencyPosition = 0;
  CMapStringToString* params = nullptr;
  std::string sessionId;
  /// The connection the report reads, once it holds the session's bound.
  const sqlw::SQLDB* boundDb = nullptr;
  CMapStringToString* status = nullptr;

protected:
  void check(int ok, const char* what);

private:
  gridcore_handle handle_ = nullptr;
  std::string currencySymbol_;
  std::string progressKey_;
};

/// Removes the progress key when the report leaves generate, however it leaves.
class ProgressScope {
public:
  explicit ProgressScope(CSheetRep* rep) : rep_(rep) {}
  ~ProgressScope() { rep_->endProgress(); }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

private:
  CSheetRep* rep_;
};

/// One row of a statement slot, read as texts; nullopt for SQL NULL.
std::optional<std::string> columnText(SQLAccess* db, int slot, int column);
/// The value, or fallback for NULL.
std::string columnOr(SQLAccess* db, int slot, int column, const std::string& fallback);
double columnNumber(SQLAccess* db, int slot, int column);

/// Fills the printf-like "%s" places of a statement text in order.
std::string formatSql(const std::string& format, const std::vector<std::string>& args);
/// Every occurrence of from replaced by to.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
/// text with single quotes doubled, as SQLite's %q.
std::string sqlEscape(const std::string& text);
/// The parameter checks: an integer list ("1,2" or "1"); an id list whose items are
/// integers or (when literals) single-quoted SQL texts; a non-negative integer.
bool isIntList(const std::string& value);
bool isIdList(const std::string& value, bool literals);
bool isCount(const std::string& value);
/// Throws CSheetError naming key when ok is false.
void requireValid(bool ok, const std::string& key);

/// The report for a name, or null for an unknown name.
std::unique_ptr<CSheetRep> createReport(const char* name);

}  // namespace sheetprint
