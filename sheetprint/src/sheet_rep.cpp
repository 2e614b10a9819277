// sheetprint/src/sheet_rep.cpp: the report base, the filter and session rights.
#include "sheet_rep.h"

#include <basekit/priced_by.h>
#include <basekit/session_grant.h>
#include <basekit/sqlfuncs.h>
#include <basekit/utf8cut.h>
#include <platform/profile.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <locale.h>

namespace sheetprint {

// ---- Text helpers ----

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty search text is found at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The position moves past the inserted text, so a replacement that contains the search text is
  // not replaced again: O'Neil becomes O''Neil and the loop stops.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

std::string sqlEscape(const std::string& text) { return replaceAll(text, "'", "''"); }

// Inserted arguments are not scanned again, and a place without an argument becomes empty. A
// percent sign not followed by s is copied, so like '%' in a statement survives.
std::string formatSql(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += next < args.size() ? args[next] : std::string();
      ++next;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

namespace {

bool isInteger(std::string_view item, bool allowSign) {
  while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
  while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
  if (allowSign && !item.empty() && (item.front() == '-' || item.front() == '+')) item.remove_prefix(1);
  // This also rejects a lone sign. Nine digits at most keep the value, up to 999999999, within a
  // 32-bit int.
  if (item.empty() || item.size() > 9) return false;
  for (char c : item)
    if (c < '0' || c > '9') return false;
  return true;
}

// A whole single-quoted SQL text: quotes inside only as ''.
bool isLiteral(std::string_view item) {
  while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
  while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
  if (item.size() < 2 || item.front() != '\'' || item.back() != '\'') return false;
  item = item.substr(1, item.size() - 2);
  for (size_t i = 0; i < item.size(); ++i) {
    if (item[i] != '\'') continue;
    // A quote inside must be the first of a pair, which is then skipped whole: 'O''Neil' passes,
    // 'a'b' fails.
    if (i + 1 >= item.size() || item[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

// Hands the items to ok one by one and stops at the first refusal. An empty list still gives one
// empty item, and "1," ends in one, so the integer check rejects both.
template <class F>
bool everyItem(const std::string& list, F ok) {
  // Split at commas outside quotes.
  std::string item;
  bool quoted = false;
  for (char c : list) {
    // A doubled quote flips the state twice and leaves it as it was, so the comma in 'a'',b' does
    // not split the item.
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) {
      if (!ok(item)) return false;
      item.clear();
    } else {
      item += c;
    }
  }
  return ok(item);
}

}  // namespace

bool isIntList(const std::string& value) {
  return everyItem(value, [](const std::string& item) { return isInteger(item, true); });
}

bool isIdList(const std::string& value, bool literals) {
  return everyItem(value,
                   [&](const std::string& item) { return isInteger(item, true) || (literals && isLiteral(item)); });
}

bool isCount(const std::string& value) { return isInteger(value, false); }

void requireValid(bool ok, const std::string& key) {
  if (!ok) throw CSheetError("invalid value of parameter \"" + key + "\"");
}

std::optional<std::string> columnText(SQLAccess* db, int slot, int column) {
  const char* v = db->GetSQLValue2(static_cast<short>(slot), column);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string columnOr(SQLAccess* db, int slot, int column, const std::string& fallback) {
  auto v = columnText(db, slot, column);
  return v ? *v : fallback;
}

double columnNumber(SQLAccess* db, int slot, int column) {
  auto v = columnText(db, slot, column);
  return v ? std::strtod(v->c_str(), nullptr) : 0.0;
}

// ---- Filter ----

std::string CSheetRepFilter::param(const std::string& key) const {
  std::string value;
  if (params) params->Lookup(key, value);
  return value;
}

// A condition with an or needs brackets of its own, because and binds tighter and would otherwise
// attach to one side of it.
void CSheetRepFilter::addCondition(const std::string& condition) {
  whereClause += whereClause.empty() ? "where " : " and ";
  whereClause += condition;
}

namespace {

std::string paramOrProfile(const CSheetRepFilter& f, const std::string& key, const char* def) {
  std::string value = f.param(key);
  return value.empty() ? platform::GetProfileString("Settings", key, def) : value;
}

}  // namespace

std::string CSheetRepFilter::dateCode() {
  if (dateCode_.empty()) dateCode_ = paramOrProfile(*this, "DateType", "American") == "Asian" ? "d/" : "y-";
  return dateCode_;
}

std::string CSheetRepFilter::timeCode() {
  if (timeCode_.empty()) {
    const std::string type = paramOrProfile(*this, "TimeType", "24hour");
    const bool seconds = paramOrProfile(*this, "DisplaySeconds", "0") == "1";
    // The digit gives the clock and an s adds the seconds: 24hour with DisplaySeconds 1 gives
    // "2s", Am/Pm without seconds gives "1".
    timeCode_ = std::string(type == "Am\\Pm" || type == "Am/Pm" ? "1" : "2") + (seconds ? "s" : "");
  }
  return timeCode_;
}

// The values end up in SQL text, so dates and times enter as decoded integers, type and oper after
// an integer check, and lino with its quotes doubled. Bad lists throw, so the result is 1 whenever
// it returns.
int CSheetRepFilter::buildWhere() {
  whereClause.clear();
  callTypeText = operatorText = lineText = " All ";
  dateFromText = dateToText = timeFromText = timeToText = " Any ";
  // The first condition carries its own "where ", as the clause texts always had it.
  if (const std::string v = param("date_from_datefield"); !v.empty()) {
    const int32_t d = DecodeDateToInt(v.c_str(), dateCode().c_str());
    whereClause = "where (date >= " + std::to_string(d) + ") ";
    dateFromText = " " + GetDateFromInt(d, dateCode().c_str()) + " ";
  }
  if (const std::string v = param("date_to_datefield"); !v.empty()) {
    const int32_t d = DecodeDateToInt(v.c_str(), dateCode().c_str());
    addCondition(" (date <= " + std::to_string(d) + ") ");
    dateToText = " " + GetDateFromInt(d, dateCode().c_str()) + " ";
  }
  for (const char* key : {"time_from", "time_to"}) {
    std::string v = param(key);
    if (v.empty() || v.find('_') != std::string::npos) continue;
    // Decoding comes first because both the integer and the header text are made from v:
    // 09%3A30+PM becomes 09:30 PM.
    v = replaceAll(replaceAll(v, "%3A", ":"), "+", " ");
    const int32_t t = DecodeTimeToInt(v.c_str(), timeCode().c_str());
    const bool from = std::string(key) == "time_from";
    addCondition(std::string(from ? " (time >= " : " (time <= ") + std::to_string(t) + ") ");
    (from ? timeFromText : timeToText) = " " + v + " ";
  }
  if (std::string v = param("type"); !v.empty() && v != "-1") {
    v = replaceAll(v, "%2C", ",");
    requireValid(isIntList(v), "type");
    if (v.find("-2") != std::string::npos)
      addCondition(" (OperType is null) ");
    else
      addCondition(" OperType in (" + v + ") ");
    callTypeText = replaceAll(replaceAll(param("calltype"), "%2B", "+"), "%2F", "/");
  }
  if (std::string v = param("oper"); !v.empty() && v != "-1") {
    requireValid(isIntList(v), "oper");
    if (v.find("-2") != std::string::npos)
      addCondition(sqlw::PricedByCondition("is null"));
    else
      addCondition(sqlw::PricedByCondition("= " + v));
    operatorText = replaceAll(param("opername"), "+", " ");
  }
  if (std::string v = param("lino"); !v.empty() && v != "-1") {
    // The comparison runs backwards: the given line must end with the stored Co, so 01234 matches
    // a Co of 234. With the parameter on the left of like, a percent sign in it is an ordinary
    // character.
    addCondition(" '" + sqlEscape(v) + "' like '%'||Co ");
    lineText = replaceAll(replaceAll(param("linoname"), "+", " "), "%2F", "/");
  }
  // A malformed _exts ends the report even under the bound. The account summary searches the
  // clause for " Ext in (" with this exact spacing, so change both together.
  if (param("_privs") == "1") {
    const std::string exts = param("_exts");
    // Written by the session rights as quoted texts, or -1.
    requireValid(isIdList(exts, true), "_exts");
    // Under the bound the condition would test each call a second time.
    if (!bound) addCondition(" Ext in (" + exts + ") ");
  }
  return 1;
}

// The texts must stand in the order of the places in Cells. The direction has no default text, so
// when it is empty the cell keeps what the template holds.
void CSheetRepFilter::fillCells(CSheetRep* report, const Cells& c) {
  const std::string* texts[7] = {&callTypeText, &dateFromText, &timeFromText, &operatorText,
                                 &dateToText,   &timeToText,   &lineText};
  for (int i = 0; i < 7; ++i)
    if (c.cells[i][0]) report->cell(c.cells[i][0], c.cells[i][1], *texts[i]);
  if (c.cells[7][0]) {
    const std::string dir = report->callDirection();
    if (!dir.empty()) report->cell(c.cells[7][0], c.cells[7][1], dir);
  }
}

int CSheetRepFilter::fillHeader(CSheetRep* report) {
  fillCells(report, {{{3, 1}, {3, 2}, {3, 4}, {4, 1}, {4, 2}, {4, 4}, {5, 1}, {5, 2}}});
  return 1;
}

// ---- Report base ----

CSheetRep::~CSheetRep() {
  // gridcore is called directly because a virtual closeFile would not reach an override from a
  // destructor. After release the handle is null and nothing is freed twice.
  if (handle_) {
    gridcore_closefile(handle_);
    gridcore_destroy(handle_);
  }
}

int CSheetRep::closeFile() { return gridcore_closefile(handle_); }

int CSheetRep::open(const char* templatePath) {
  // The handle is kept when the file fails to open, so lastError can still ask it for the message.
  // Another open must wait for release, as it overwrites handle_.
  handle_ = gridcore_create();
  if (!handle_) return 0;
  const int opened = gridcore_openfile(handle_, templatePath);
  currencyPosition = std::atoi(platform::GetProfileString("Localisation", "CurrencyPosition", "0").c_str());
  return opened ? initLayout() : 0;
}

int CSheetRep::save(const char* outputPath) { return gridcore_save(handle_, outputPath); }

std::string CSheetRep::lastError() const {
  const char* message = handle_ ? gridcore_getlasterror(handle_) : nullptr;
  return message ? message : "";
}

// A failed close gives 0, but the handle is destroyed all the same. Without a handle there is
// nothing to do and the result is 1.
int CSheetRep::release() {
  int result = 1;
  if (handle_) {
    if (!closeFile()) result = 0;
    gridcore_destroy(handle_);
    handle_ = nullptr;
  }
  return result;
}

// Both maps are kept as pointers and must outlive their use by the report. p must not be null,
// while a null st just turns progress off. Run this before generate, which reads params.
bool CSheetRep::applySheetSessionAcl(CMapStringToString* p, const char* sid, CMapStringToString* st,
                                     SQLAccess* db) {
  params = p;
  sessionId = sid ? sid : "";
  status = st;
  // A stale or forged id must not see every call.
  return sqlw::ApplySessionGrant(*db, 0, sessionId, *params);
}

// Depends on the statements spelling "having count(*)=1)" exactly, closing bracket included; other
// text passes through unchanged. With an _exts of '7101' the clause becomes having count(*)=1 and
// min(Ext) in ('7101')).
std::string CSheetRep::ownersInSession(std::string sql) const {
  if (getParam("_privs") != "1") return sql;
  const std::string exts = getParam("_exts");
  requireValid(isIdList(exts, true), "_exts");
  // One holder: min(Ext) is that holder's extension.
  return replaceAll(std::move(sql), "having count(*)=1)", "having count(*)=1 and min(Ext) in (" + exts + "))");
}

std::string CSheetRep::getParam(const std::string& key) const {
  std::string value;
  if (params) params->Lookup(key, value);
  return value;
}

// Any direction other than All and Incoming, an empty one included, reads calls. As union drops
// equal rows, the constant Dir keeps an outgoing row apart from an incoming one with the same
// values.
std::string CSheetRep::sourceTable() const {
  const std::string d = callDirection();
  if (d == "All") return "(select *, 'O' as Dir from calls union select *, 'I' as Dir from incoming)";
  return d == "Incoming" ? "incoming" : "calls";
}

// Incoming calls show "--" where they cost nothing; a tariff that prices them shows their
// cost, so that the incoming and outgoing reports add up to the report of all calls.
std::string CSheetRep::costColumnText() const {
  return callDirection() == "Incoming" ? "case when ifnull(Grand, '') = '' then '--' else to_money(Grand) end"
                                       : "to_money(Grand)";
}
std::string CSheetRep::costNumber() const { return "grand"; }
// Dir exists only in the union that sourceTable builds; for a single table null fills the column,
// so the statement keeps its column count.
std::string CSheetRep::directionColumn() const { return callDirection() == "All" ? "Dir" : "null"; }

std::string CSheetRep::currencySymbol() {
  if (currencySymbol_.empty()) currencySymbol_ = platform::GetProfileString("Localisation", "CurrencySymbol", "$");
  return currencySymbol_;
}

std::string CSheetRep::moneyText(double amount) {
  const std::string number = ToMoney(amount);
  return currencyPosition == 1 ? currencySymbol() + number : number + currencySymbol();
}

std::string CSheetRep::costLabel(const std::string& word) {
  return currencyPosition == 1 ? std::string("(").append(currencySymbol()) + ")" + word
                               : word + "(" + currencySymbol() + ")";
}

// Hours grow past two digits instead of rolling over into days: 3725 gives 01:02:05 and 360000
// gives 100:00:00.
std::string CSheetRep::durationText(long long seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return buf;
}

void CSheetRep::writeCostHeader(bool summary) {
  if (summary) {
    cell(7, 3, costLabel("Cost"));
  } else {
    cell(7, 6, costLabel("Cost"));
    cell(15, 5, costLabel("Cost Total"));
  }
}

void CSheetRep::writeTimestamp(int row, int col) {
  const time_t now = std::time(nullptr);
  struct tm tmNow;
  localtime_r(&now, &tmNow);
  char text[128] = "";
  // A locale object of its own keeps day and month names in English without changing the process
  // locale. If it cannot be made, the cell gets an empty text.
  locale_t loc = newlocale(LC_TIME_MASK, "C", nullptr);
  if (loc) {
    if (strftime_l(text, sizeof text, "%a %b %d %Y %X", &tmNow, loc) == 0) text[0] = 0;
    freelocale(loc);
  }
  cell(row, col, text);
}

void CSheetRep::check(int ok, const char* what) {
  if (ok) return;
  const std::string message = lastError();
  throw CSheetError(std::string(what) + ": " + (message.empty() ? "failed" : message));
}

void CSheetRep::cell(int row, int col, const std::string& text) {
  check(gridcore_set_cellvalue(handle_, row, col, bsv::CutUtf8(text, kCellChars).c_str()), "set_cellvalue");
}

void CSheetRep::cellInt(int row, int col, int value) {
  check(gridcore_set_cellvalueint(handle_, row, col, value), "set_cellvalueint");
}

void CSheetRep::cellFloat(int row, int col, double value) {
  check(gridcore_set_cellvaluefloat(handle_, row, col, value), "set_cellvaluefloat");
}

void CSheetRep::copyRows(int first, int last, int dest, int count) {
  // Rows 8 to 10 copied twice add 3 * 2 = 6. The product is taken in long long, so a large count
  // cannot overflow and slip under the limit.
  const long long added = static_cast<long long>(last - first + 1) * count;
  // Rows pushed past the last row of a sheet would be lost with everything under them.
  if (sheetRows + added > kMaxRows) throw CSheetError("the report needs more rows than a sheet holds");
  check(gridcore_insertandcopyrows(handle_, first, last, dest, count), "insertandcopyrows");
  sheetRows += static_cast<int>(added);
}

void CSheetRep::deleteRows(int row, int count) {
  check(gridcore_deleterows(handle_, row, count), "deleterows");
  sheetRows -= count;
}

void CSheetRep::startProgress(const std::string& key) {
  progressKey_ = sessionId + key;
  if (status) status->SetAt(progressKey_, "0");
}

void CSheetRep::setProgress(const std::string& text) {
  if (status && !progressKey_.empty()) status->SetAt(progressKey_, text);
}

void CSheetRep::endProgress() {
  if (status && !progressKey_.empty()) status->RemoveKey(progressKey_);
  // With the key cleared, a second call or a late setProgress does nothing.
  progressKey_.clear();
}

std::string CSheetRep::percent(long long done, long long count) {
  // The division truncates, so 3 of 8 gives 37. done can pass a count taken by a separate query,
  // hence the upper bound.
  long long p = count > 0 ? done * 100 / count : 0;
  if (p < 0) p = 0;
  if (p > 100) p = 100;
  return std::to_string(p);
}

}  // namespace sheetprint
