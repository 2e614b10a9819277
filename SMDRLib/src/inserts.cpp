// The calls3 and calls/incoming inserts of a rated call.
//
// A quoted column writes "null" as SQL null and any other text as a string literal;
// a bare column takes the field's text unchanged, so it must be a number or "null".
//
// Mode "0" hands the statements on as text. Mode "1" runs them prepared, once per
// connection, with the values bound as SQLite would have read them from that text: the
// stored rows are the same to the byte.
#include "rating_internal.h"
#include "row_internal.h"
#include "textnum.h"

#include <sqlite3.h>

#include <bitset>
#include <map>
#include <string_view>
#include <vector>

namespace smdr {
namespace {

constexpr char kCalls3Head[] =
    "insert into calls3(ID, USER_EXT, OPER_ID, COUNT_ID, DAY, MONTH, YEAR, HOUR, MINUTE, NUMBER, GRAND, "
    "ACCODE, CO, SYS_DATETIME, PABX_DATETIME, DURATION_DATETIME, RING, SECOND, DRIVERNAME, COMMPORT, "
    "WDAY, PBX_TIME, ISHOLIDAY, CALL_TYPE, RAW_ID, REGION_ID, REGION_PATH, RING_DATETIME, OPER_TYPE, "
    "PARENT_CALLID, CALL_PATH, ROOT_CALLID, ROOT_CALLTYPE, PBX_DATE, PROP1, PROP2, PBXINDEX, PBXID, "
    "PROP6, COMMENTS, USER_NAME, USER_ACCCODE) values (";
// incoming spells its columns in lower case; SQL names are case-blind, so one list serves.
constexpr char kFlatColumns[] =
    "(ID, DDay, DMonth, DYear, THour, TMin, TPart, Ext, CO, DuHour, DuMin, DuSec, DuHS, Code, UserID, "
    "UserName, UserDeptID, UserDeptName, OperID, OperName, OperCode, OperType, OperTypeName, CountID, "
    "CountName, CountCode, CityID, CityName, CityCode, grand, CreationTime, RawData, PABXTime, CallDur, "
    "Comment, TSec, PBXID, PBXIndex, DriverName, CommPort, Number) values (";

bool isSqlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char kStatementsKey = 0;

// The prepared statements of one connection.
struct PostingStatements final : sqlw::SQLDB::Extension {
  sqlite3_stmt* calls3 = nullptr;
  sqlite3_stmt* flat[2] = {};   // calls, incoming
  sqlite3_stmt* real = nullptr;  // a decimal literal's value
  // Kept insert texts run with their literals bound: by head and number of values.
  std::map<std::pair<const char*, size_t>, sqlite3_stmt*> texts;
  ~PostingStatements() override {
    for (sqlite3_stmt* s : {calls3, flat[0], flat[1], real}) sqlite3_finalize(s);
    for (auto& [key, s] : texts) sqlite3_finalize(s);
  }
};

PostingStatements& statementsOf(sqlw::SQLDB& database) {
  auto* cache = static_cast<PostingStatements*>(database.GetExtension(&kStatementsKey));
  if (!cache)
    cache = static_cast<PostingStatements*>(
        database.SetExtension(&kStatementsKey, std::make_unique<PostingStatements>()));
  return *cache;
}

// A number written bare, as the SQL parser reads it: an integer literal that fits is an
// integer, anything else (a fraction, an exponent, a larger integer) a real read by
// SQLite's own conversion, and a leading minus negates either.
bool bindBare(sqlite3_stmt* stmt, int index, std::string_view v, PostingStatements& cache, sqlite3* db) {
  while (!v.empty() && isSqlBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isSqlBlank(v.back())) v.remove_suffix(1);
  if (equalsNoCase(v, "null")) return sqlite3_bind_null(stmt, index) == SQLITE_OK;
  if (!isNumber(v)) return false;
  bool minus = false;
  if (v.front() == '+' || v.front() == '-') {
    minus = v.front() == '-';
    v.remove_prefix(1);
  }
  bool whole = true;
  for (char c : v) whole = whole && isDigit(c);
  if (whole) {
    std::string_view digits = v;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() <= 19) {
      unsigned long long value = 0;
      for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
      constexpr unsigned long long kMax = 9223372036854775807ULL;
      if (value <= kMax) {
        long long n = static_cast<long long>(value);
        return sqlite3_bind_int64(stmt, index, minus ? -n : n) == SQLITE_OK;
      }
      if (minus && value == kMax + 1) return sqlite3_bind_int64(stmt, index, -static_cast<long long>(kMax) - 1) == SQLITE_OK;
    }
  }
  if (!cache.real && sqlite3_prepare_v2(db, "select cast(?1 as real)", -1, &cache.real, nullptr) != SQLITE_OK) {
    sqlite3_finalize(cache.real);
    cache.real = nullptr;
    return false;
  }
  sqlite3_bind_text(cache.real, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  const bool read = sqlite3_step(cache.real) == SQLITE_ROW;
  const double value = read ? sqlite3_column_double(cache.real, 0) : 0;
  sqlite3_reset(cache.real);
  return read && sqlite3_bind_double(stmt, index, minus ? -value : value) == SQLITE_OK;
}

using FieldSet = std::bitset<kRowFields>;

// Walks the values of one insert: writes them as SQL text or as "?" placeholders (the
// prepared text), binds them to the prepared statement, only checks the bare ones, or
// notes which fields the insert reads.
class ValueList {
public:
  enum class Mode { Text, Placeholders, Bind, Check, Reads };

  ValueList(const CallRow& row, Mode mode, const KeptInserts* oper = nullptr) : row_(row), mode_(mode), oper_(oper) {}
  ValueList(const CallRow& row, std::string& sql, bool placeholders, const KeptInserts* oper = nullptr)
      : row_(row), mode_(placeholders ? Mode::Placeholders : Mode::Text), oper_(oper), sql_(&sql) {}
  ValueList(const CallRow& row, sqlite3_stmt* stmt, PostingStatements& cache, sqlite3* db, const KeptInserts* oper)
      : row_(row), mode_(Mode::Bind), oper_(oper), stmt_(stmt), cache_(&cache), db_(db) {}
  ValueList(const CallRow& row, FieldSet& reads) : row_(row), mode_(Mode::Reads), reads_(&reads) {}

  void bare(int field) {
    if (mode_ == Mode::Reads) return note(field);
    const std::string& v = value(field);
    if (mode_ == Mode::Bind) {
      if (!bindBare(stmt_, ++index_, v, *cache_, db_)) ok_ = false;
      return;
    }
    // A word here would be a column name or SQL of the driver's making.
    if (!isBareValue(v)) ok_ = false;
    if (mode_ == Mode::Check) return;
    sep();
    *sql_ += mode_ == Mode::Placeholders ? std::string_view("?") : std::string_view(v);
  }
  void quoted(int field) {
    if (mode_ == Mode::Reads) return note(field);
    if (mode_ == Mode::Check) return;
    const std::string& v = value(field);
    const bool null = v == "null";
    if (mode_ == Mode::Bind) {
      const int rc = null ? sqlite3_bind_null(stmt_, ++index_)
                          : sqlite3_bind_text(stmt_, ++index_, v.c_str(), -1, SQLITE_STATIC);
      if (rc != SQLITE_OK) ok_ = false;
      return;
    }
    sep();
    if (mode_ == Mode::Placeholders) {
      *sql_ += "?";
    } else if (null) {
      *sql_ += " null ";
    } else {
      *sql_ += ' ';
      appendQuoted(*sql_, v.c_str());
      *sql_ += ' ';
    }
  }
  /// Quoted, but null when the field is empty.
  void quotedOrNull(int field) {
    if (mode_ == Mode::Reads || mode_ == Mode::Placeholders || !value(field).empty()) return quoted(field);
    if (mode_ == Mode::Bind) {
      if (sqlite3_bind_null(stmt_, ++index_) != SQLITE_OK) ok_ = false;
      return;
    }
    literal("null");
  }
  /// A constant of the statement itself.
  void literal(const char* text) {
    if (mode_ != Mode::Text && mode_ != Mode::Placeholders) return;
    sep();
    *sql_ += text;
  }
  bool ok() const { return ok_; }

private:
  const std::string& value(int field) const {
    if (oper_ && field == fld::OperID) return oper_->operId;
    if (oper_ && field == fld::OperType) return oper_->operType;
    return row_.get(field);
  }
  void note(int field) { reads_->set(static_cast<size_t>(field)); }
  void sep() {
    if (!first_) *sql_ += ", ";
    first_ = false;
  }
  const CallRow& row_;
  Mode mode_;
  const KeptInserts* oper_ = nullptr;  // where calls3 takes the operator from
  std::string* sql_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  PostingStatements* cache_ = nullptr;
  sqlite3* db_ = nullptr;
  FieldSet* reads_ = nullptr;
  int index_ = 0;
  bool first_ = true;
  bool ok_ = true;
};

void calls3Values(ValueList& v) {
  v.bare(fld::ID);
  v.quoted(fld::Ext);
  v.bare(fld::OperID);
  v.bare(fld::CountID);
  for (int f : {fld::DDay, fld::DMonth, fld::DYear, fld::THour, fld::TMin}) v.bare(f);
  v.quoted(fld::Number);
  v.bare(fld::grand);
  v.quoted(fld::Code);
  v.quoted(fld::CO);
  for (int f : {fld::CreationTime, fld::PABXTime, fld::CallDur}) v.bare(f);
  v.quoted(fld::Ring);
  v.bare(fld::TSec);
  v.quoted(fld::DriverName);
  v.quoted(fld::CommPort);
  for (int f : {fld::WDAY, fld::PBX_TIME, fld::ISHOLIDAY}) v.bare(f);
  v.quoted(fld::CALL_TYPE);
  v.bare(fld::RAW_ID);
  v.bare(fld::REGION_ID);
  v.quoted(fld::REGION_PATH);
  for (int f : {fld::RING_DATETIME, fld::OperType, fld::PARENT_CALLID}) v.bare(f);
  v.quoted(fld::CALL_PATH);
  v.bare(fld::ROOT_CALLID);
  v.quoted(fld::ROOT_CALLTYPE);
  v.bare(fld::PBX_DATE);
  for (int f : {fld::PROP1, fld::PROP2, fld::PBXIndex, fld::PBXID}) v.quoted(f);
  v.bare(fld::PROP6);
  for (int f : {fld::COMMENTS, fld::UserName, fld::USER_ACCCODE}) v.quoted(f);
}

void flatValues(ValueList& v) {
  v.bare(fld::ID);
  for (int f : {fld::DDay, fld::DMonth, fld::DYear, fld::THour, fld::TMin}) v.bare(f);
  v.quoted(fld::TPart);
  v.quoted(fld::Ext);
  v.quoted(fld::CO);
  for (int f : {fld::DuHour, fld::DuMin, fld::DuSec}) v.bare(f);
  v.literal("0");
  v.quoted(fld::Code);
  v.bare(fld::UserID);
  v.quoted(fld::UserName);
  v.bare(fld::UserDeptID);
  v.quoted(fld::UserDeptName);
  v.bare(fld::OperID);
  v.quoted(fld::OperName);
  v.quoted(fld::OperCode);
  v.bare(fld::OperType);
  v.quoted(fld::OperTypeName);
  v.bare(fld::CountID);
  v.quoted(fld::CountName);
  v.bare(fld::CountCode);
  v.bare(fld::CityID);
  v.quoted(fld::CityName);
  v.quoted(fld::CityCode);
  v.bare(fld::grand);
  v.bare(fld::CreationTime);
  v.literal("null");
  v.bare(fld::PABXTime);
  v.bare(fld::CallDur);
  v.quotedOrNull(fld::Ring);
  v.bare(fld::TSec);
  for (int f : {fld::PBXID, fld::PBXIndex, fld::DriverName, fld::CommPort, fld::Number}) v.quoted(f);
}

// The text of an insert with its values, or with placeholders for them.
template <class Values>
bool buildText(const CallRow& row, std::string head, Values values, std::string& sql, bool placeholders,
               const KeptInserts* oper = nullptr) {
  sql = std::move(head);
  ValueList v(row, sql, placeholders, oper);
  values(v);
  sql += ")";
  return v.ok();
}

// Prepares (once per connection) and runs one insert with the row's values bound.
template <class Values>
bool runPrepared(sqlw::SQLDB& database, const CallRow& row, sqlite3_stmt* PostingStatements::*slot, int which,
                 const char* head, const char* columns, Values values, const KeptInserts* oper = nullptr) {
  sqlite3* db = database.handle();
  if (!db) return false;
  PostingStatements* cache = &statementsOf(database);
  sqlite3_stmt*& stmt = slot ? cache->*slot : cache->flat[which];
  if (!stmt) {
    std::string sql;
    buildText(row, std::string(head) + columns, values, sql, true);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
      return false;
    }
  }
  // Every value is bound again for each row: no bindings need clearing.
  ValueList v(row, stmt, *cache, db, oper);
  values(v);
  const bool done = v.ok() && sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_reset(stmt);
  return done;
}

std::string flatHead(bool incoming) {
  return std::string(incoming ? "insert into incoming" : "insert into calls") + kFlatColumns;
}

// The fields an insert reads from the row. calls3 takes the operator from the kept
// copy, so changes to those two fields leave it alone.
template <class Values>
FieldSet fieldsRead(Values values, std::initializer_list<int> besides = {}) {
  static const CallRow none;
  FieldSet reads;
  ValueList v(none, reads);
  values(v);
  for (int f : besides) reads.reset(static_cast<size_t>(f));
  return reads;
}

// The literals of a kept insert's values, after its head: quoted texts (quotes undone)
// and bare words, which must be numbers or null. False for anything else, or for
// anything after the closing parenthesis.
struct Literal {
  std::string_view text;
  bool quoted;
  std::string unquoted;
};

bool splitLiterals(std::string_view sql, std::vector<Literal>& out) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < sql.size() && isSqlBlank(sql[i])) ++i;
  };
  for (;;) {
    blanks();
    if (i >= sql.size()) return false;
    Literal literal{};
    if (sql[i] == '\'') {
      literal.quoted = true;
      bool closed = false;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != '\'') {
          literal.unquoted += sql[i];
        } else if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          literal.unquoted += '\'';
          ++i;
        } else {
          ++i;
          closed = true;
          break;
        }
      }
      if (!closed) return false;
    } else {
      const size_t start = i;
      while (i < sql.size() && sql[i] != ',' && sql[i] != ')') ++i;
      literal.text = sql.substr(start, i - start);
      if (!isBareValue(literal.text)) return false;
    }
    out.push_back(std::move(literal));
    blanks();
    if (i >= sql.size()) return false;
    if (sql[i++] == ',') continue;
    if (sql[i - 1] != ')') return false;
    blanks();
    return i == sql.size();
  }
}

}  // namespace

TextRun runInsertText(sqlw::SQLDB& database, const char* sql) {
  sqlite3* db = database.handle();
  if (!db || !sql) return TextRun::NotMine;
  static const std::string heads[] = {std::string(kCalls3Head), flatHead(false), flatHead(true)};
  const std::string_view text(sql);
  const std::string* head = nullptr;
  for (const std::string& h : heads)
    if (text.substr(0, h.size()) == h) head = &h;
  if (!head) return TextRun::NotMine;
  std::vector<Literal> literals;
  if (!splitLiterals(text.substr(head->size()), literals)) return TextRun::NotMine;

  PostingStatements& cache = statementsOf(database);
  sqlite3_stmt*& stmt = cache.texts[{head->c_str(), literals.size()}];
  if (!stmt) {
    std::string prepared = *head;
    for (size_t i = 0; i < literals.size(); ++i) prepared += i ? ", ?" : "?";
    prepared += ")";
    if (sqlite3_prepare_v2(db, prepared.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      // Run as text, which fails as the text itself does (a wrong number of values).
      sqlite3_finalize(stmt);
      stmt = nullptr;
      return TextRun::NotMine;
    }
  }
  bool bound = true;
  for (size_t i = 0; i < literals.size() && bound; ++i) {
    const Literal& literal = literals[i];
    const int index = static_cast<int>(i) + 1;
    bound = literal.quoted ? sqlite3_bind_text(stmt, index, literal.unquoted.data(),
                                               static_cast<int>(literal.unquoted.size()), SQLITE_STATIC) == SQLITE_OK
                           : bindBare(stmt, index, literal.text, cache, db);
  }
  const bool done = bound && sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (!bound) return TextRun::NotMine;
  return done ? TextRun::Done : TextRun::Failed;
}

bool bindSqlValue(sqlw::SQLDB& database, sqlite3_stmt* stmt, int index, const char* text) {
  if (!text || std::string_view(text) == "null") return sqlite3_bind_null(stmt, index) == SQLITE_OK;
  if (isNumber(text)) return bindBare(stmt, index, text, statementsOf(database), database.handle());
  return sqlite3_bind_text(stmt, index, text, -1, SQLITE_STATIC) == SQLITE_OK;
}

bool keepsStatements(const CallRow& row) { return row.get(fld::PostMode)[0] == '0'; }

const char* callTypeOf(const CallRow& row) {
  if (row.isNull(fld::CountID)) return "0";
  return row.get(fld::PrependPrefix) == "TRUE" ? "5" : "1";  // a prefix put in front: SPEC
}

bool keepCalls3Insert(CallRow& row) {
  ValueList check(row, ValueList::Mode::Check);
  calls3Values(check);
  if (!check.ok()) return false;
  row.kept.operId = row.get(fld::OperID);
  row.kept.operType = callTypeOf(row);
  row.kept.calls3 = true;
  return true;
}

bool keepFlatInsert(CallRow& row, bool incoming) {
  ValueList check(row, ValueList::Mode::Check);
  flatValues(check);
  if (!check.ok()) return false;
  row.kept.incoming = incoming;
  row.kept.flat = true;
  return true;
}

bool runKeptInsert(sqlw::SQLDB& database, const CallRow& row, int field) {
  if (field == fld::Calls3SQL) return runCalls3Insert(database, row, &row.kept);
  return runFlatInsert(database, row, row.kept.incoming);
}

bool runCalls3Insert(sqlw::SQLDB& database, const CallRow& row, const KeptInserts* oper) {
  KeptInserts own;
  if (!oper) {
    own.operId = row.get(fld::OperID);
    own.operType = callTypeOf(row);
    oper = &own;
  }
  return runPrepared(database, row, &PostingStatements::calls3, 0, kCalls3Head, "", calls3Values, oper);
}

bool runFlatInsert(sqlw::SQLDB& database, const CallRow& row, bool incoming) {
  return runPrepared(database, row, nullptr, incoming ? 1 : 0, incoming ? "insert into incoming" : "insert into calls",
                     kFlatColumns, flatValues);
}

}  // namespace smdr

void CallRow::settleKept(int index) {
  using namespace smdr;
  static const FieldSet calls3Reads = fieldsRead(calls3Values, {fld::OperID, fld::OperType});
  static const FieldSet flatReads = fieldsRead(flatValues);
  const auto i = static_cast<size_t>(index);
  // The field's own insert is replaced by whatever the caller writes.
  if (index == fld::Calls3SQL) kept.calls3 = false;
  if (index == fld::CallsSQL) kept.flat = false;
  if (kept.calls3 && calls3Reads.test(i)) writeKept(fld::Calls3SQL);
  if (kept.flat && flatReads.test(i)) writeKept(fld::CallsSQL);
}

void CallRow::writeKept(int field) {
  using namespace smdr;
  std::string sql;
  // The values were checked when the insert was kept and have not changed since.
  if (field == fld::Calls3SQL)
    buildText(*this, kCalls3Head, calls3Values, sql, false, &kept);
  else
    buildText(*this, flatHead(kept.incoming), flatValues, sql, false);
  fields[field] = std::move(sql);
  (field == fld::Calls3SQL ? kept.calls3 : kept.flat) = false;
}
