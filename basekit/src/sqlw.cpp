// The SQLite access layer: connection, statement cursor, schema probes, exception.
#include <basekit/sqlw.h>
#include <platform/resource.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sqlfuncs_internal.h"

namespace sqlw {
namespace {

// Copies at most max bytes of src and always terminates.
void copyText(char* dst, size_t size, const char* src, size_t max) {
  if (size == 0) return;
  size_t n = src ? std::strlen(src) : 0;
  if (n > max) n = max;
  if (n > size - 1) n = size - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Names put into probe SQL are cut as the probes always cut them.
std::string cut(const char* s, size_t max) {
  std::string out = s ? s : "";
  if (out.size() > max) out.resize(max);
  return out;
}

// Frees a statement on scope exit.
struct StmtGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() { sqlite3_finalize(stmt); }
};

}  // namespace

// ---------------------------------------------------------------- exception

_CSQLError_::_CSQLError_(int code, const char* description) : code_(code) {
  copyText(description_, sizeof description_, description, 255);
}

CSQLError::CSQLError(int code, const char* description) : _CSQLError_(code, description), type_(WRAPPER) {
  sql_[0] = 0;
  descEx_[0] = 0;
}

CSQLError::CSQLError(ISQLDB* db, int code, char* message, const char* sql)
    : _CSQLError_(code, message), type_(SQLITE_REPORTED) {
  copyText(sql_, sizeof sql_, sql, 255);
  descEx_[0] = 0;
  if (message && db) db->FreeErrMsg(message);
}

CSQLError::CSQLError(const CSQLError& other) : _CSQLError_(other.code_, other.description_), type_(other.type_) {
  std::memcpy(sql_, other.sql_, sizeof sql_);
  std::memcpy(descEx_, other.descEx_, sizeof descEx_);
}

CSQLError& CSQLError::operator=(const CSQLError& other) {
  if (this != &other) {
    code_ = other.code_;
    std::memcpy(description_, other.description_, sizeof description_);
    std::memcpy(sql_, other.sql_, sizeof sql_);
    std::memcpy(descEx_, other.descEx_, sizeof descEx_);
    type_ = other.type_;
  }
  return *this;
}

const char* CSQLError::getDescriptionEx() {
  copyText(descEx_, sizeof descEx_, description_, 127);
  if (sql_[0]) {
    std::strcat(descEx_, " in ");
    size_t len = std::strlen(descEx_);
    copyText(descEx_ + len, sizeof descEx_ - len, sql_, 124);
  }
  return descEx_;
}

// ---------------------------------------------------------------- resources

void CSQLDBDefImpl::ExecSQLRes(const char* type, const char* name, const platform::ResourceModule* module) {
  const platform::ResourceEntry* e = platform::FindResource(module, type, name);
  if (!e) throw CSQLError(0, "Unable to load resource");
  // The embedded bytes are followed by a zero, but copy anyway: the contract is a
  // terminated buffer one byte longer than the resource.
  std::string text(reinterpret_cast<const char*>(e->data), e->size);
  ExecSQLEx(text.c_str());
}

void CSQLDBDefImpl::ExecSQLRes(const char* type, int name, const platform::ResourceModule* module) {
  ExecSQLRes(type, std::to_string(name).c_str(), module);
}

// ---------------------------------------------------------------- connection

TSQLDB<RSQLite28>::TSQLDB() = default;

TSQLDB<RSQLite28>::~TSQLDB() {
  CloseAllTrans(false);
  Close();
}

TSQLDB<RSQLite28>::TSQLDB(TSQLDB&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      transCount_(std::exchange(other.transCount_, 0)),
      owns_(other.owns_),
      timeout_(other.timeout_),
      vfs_(std::move(other.vfs_)),
      noMutex_(other.noMutex_),
      extensions_(std::move(other.extensions_)) {}

TSQLDB<RSQLite28>& TSQLDB<RSQLite28>::operator=(TSQLDB&& other) noexcept {
  if (this != &other) {
    CloseAllTrans(false);
    Close();
    db_ = std::exchange(other.db_, nullptr);
    transCount_ = std::exchange(other.transCount_, 0);
    owns_ = other.owns_;
    timeout_ = other.timeout_;
    vfs_ = std::move(other.vfs_);
    noMutex_ = other.noMutex_;
    extensions_ = std::move(other.extensions_);
  }
  return *this;
}

void TSQLDB<RSQLite28>::Open(const char* path, int mode, const char* version) {
  if (!path) throw CSQLError(0, "Database file missing.");
  const bool memory = std::strcmp(path, ":memory:") == 0;
  if (mode == 1 && !memory) {
    // Probed without opening it: closing any descriptor of the file drops every POSIX
    // lock this process holds on it, those of its other open connections included, and
    // another process could then checkpoint and remove the write-ahead log under them.
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || ::access(path, R_OK) != 0)
      throw CSQLError(1, "Database file missing.");
  }
  if ((mode & 4) && !memory) {
    std::remove(path);
    // A stale journal or write-ahead log would be replayed into the fresh file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) std::remove((std::string(path) + suffix).c_str());
  }
  Close();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (noMutex_ ? SQLITE_OPEN_NOMUTEX : 0);
  int rc = sqlite3_open_v2(path, &db, flags, vfs_.empty() ? nullptr : vfs_.c_str());
  if (rc != SQLITE_OK || !db) {
    CSQLError err(0, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    throw err;
  }
  if (version) {
    sqlite3_close(db);
    throw CSQLError(0, "CSQLDB::checkVersion() is currently unsupported.");
  }
  // Joined columns keep their table prefix ("c3.CO"), which row code looks up by name.
  sqlite3_exec(db, "PRAGMA short_column_names=OFF", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, timeout_ * 1000);
  db_ = db;
  owns_ = true;
  transCount_ = 0;
}

void TSQLDB<RSQLite28>::UseWal() {
  if (!db_) throw CSQLError(0, "No database assigned.");
  // journal_mode answers with the mode it ended in; a memory database stays "memory".
  sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  ExecSQL("PRAGMA synchronous=NORMAL");
}

void TSQLDB<RSQLite28>::Close() {
  extensions_.clear();
  if (db_ && owns_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

TSQLDB<RSQLite28>::Extension* TSQLDB<RSQLite28>::GetExtension(const void* key) const {
  auto it = extensions_.find(key);
  return it == extensions_.end() ? nullptr : it->second.get();
}

TSQLDB<RSQLite28>::Extension* TSQLDB<RSQLite28>::SetExtension(const void* key, std::unique_ptr<Extension> extension) {
  auto& slot = extensions_[key];
  slot = std::move(extension);
  return slot.get();
}

void TSQLDB<RSQLite28>::ExecSQL(const char* sql) {
  if (!db_) throw CSQLError(0, "No database assigned.");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) throw CSQLError(this, rc, msg, sql);
  sqlite3_free(msg);
}

void TSQLDB<RSQLite28>::ExecSQLV(const char* format, va_list args) {
  if (!db_) throw CSQLError(0, "No database assigned.");
  char* sql = sqlite3_vmprintf(format, args);
  if (!sql) throw CSQLError(SQLITE_NOMEM, "out of memory");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  sqlite3_free(sql);
  if (rc != SQLITE_OK) throw CSQLError(this, rc, msg, format);
  sqlite3_free(msg);
}

void TSQLDB<RSQLite28>::ExecSQLF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    ExecSQLV(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

bool TSQLDB<RSQLite28>::ExecSQL_(const char* sql, int* result, char* message, int len) {
  char* msg = nullptr;
  int rc = db_ ? sqlite3_exec(db_, sql, nullptr, nullptr, &msg) : SQLITE_MISUSE;
  if (result) *result = rc;
  if (message && len > 0) copyText(message, static_cast<size_t>(len), msg ? msg : "", static_cast<size_t>(len));
  sqlite3_free(msg);
  return rc == SQLITE_OK;
}

void TSQLDB<RSQLite28>::ExecSQLEx(const char* sql) { ExecSQL(sql); }

void TSQLDB<RSQLite28>::FreeErrMsg(char* message) { sqlite3_free(message); }

int TSQLDB<RSQLite28>::BeginTrans() {
  if (transCount_ > 0) return transCount_;
  if (ExecSQL_("begin", nullptr, nullptr, 0)) transCount_ = 1;
  return transCount_;
}

int TSQLDB<RSQLite28>::CommitTrans() {
  if (transCount_ <= 0) return transCount_;
  if (ExecSQL_("commit", nullptr, nullptr, 0)) --transCount_;
  return transCount_;
}

int TSQLDB<RSQLite28>::RollbackTrans() {
  if (transCount_ <= 0) return transCount_;
  if (ExecSQL_("rollback", nullptr, nullptr, 0) || !db_ || sqlite3_get_autocommit(db_)) {
    // A trigger's RAISE(ROLLBACK) already ended the transaction: nothing is open any more.
    transCount_ = 0;
  }
  return transCount_;
}

void TSQLDB<RSQLite28>::CloseAllTrans(bool commit) {
  // One attempt each: a commit that fails is rolled back, and a rollback that fails
  // leaves nothing we could retry, so the count is dropped rather than spun on.
  if (transCount_ <= 0) return;
  if (commit && CommitTrans() <= 0) return;
  if (RollbackTrans() <= 0) return;
  transCount_ = 0;
}

void TSQLDB<RSQLite28>::CopyTables(TSQLDB& source, TSQLDB& target, const char* names, int) {
  TSQLQuery<TSQLDB> q(&source);
  q.SQLCompileF("select sql from sqlite_master where name in (%s) and sql is not null", names);
  while (q.SQLNext()) target.ExecSQL(q.SQLValue(0));
}

void TSQLDB<RSQLite28>::initEx() {
  if (!db_ || !detail::registerConnectionSet(db_)) throw CSQLError(0, "Error in CSQLDB::initEx.");
}

// ---------------------------------------------------------------- statement

namespace {

// Compiled statements of one connection kept for reuse, reset, by their text; the
// most recent last. Finalized when the connection closes.
struct KeptStatements : TSQLDB<RSQLite28>::Extension {
  static constexpr size_t kMax = 16;
  ~KeptStatements() override {
    for (auto& kept : statements) sqlite3_finalize(kept.second);
  }
  static KeptStatements& Of(TSQLDB<RSQLite28>& db) {
    static const char key = 0;
    if (auto* kept = static_cast<KeptStatements*>(db.GetExtension(&key))) return *kept;
    return *static_cast<KeptStatements*>(db.SetExtension(&key, std::make_unique<KeptStatements>()));
  }
  sqlite3_stmt* Take(const char* sql) {
    for (size_t i = statements.size(); i-- > 0;) {
      if (statements[i].first != sql) continue;
      sqlite3_stmt* stmt = statements[i].second;
      statements.erase(statements.begin() + static_cast<std::ptrdiff_t>(i));
      return stmt;
    }
    return nullptr;
  }
  void Keep(std::string sql, sqlite3_stmt* stmt) {
    if (statements.size() >= kMax) {
      sqlite3_finalize(statements.front().second);
      statements.erase(statements.begin());
    }
    statements.emplace_back(std::move(sql), stmt);
    sqlite3_reset(stmt);
  }
  std::vector<std::pair<std::string, sqlite3_stmt*>> statements;
};

}  // namespace

TSQLQuery<TSQLDB<RSQLite28>>::~TSQLQuery() { finalize(); }

void TSQLQuery<TSQLDB<RSQLite28>>::finalize() {
  bool kept = false;
  if (stmt_ && keptBy_ && keptBy_->handle() == sqlite3_db_handle(stmt_)) {
    // Runs in destructors: a statement that cannot be kept is finalized.
    try {
      KeptStatements::Of(*keptBy_).Keep(std::move(keptSql_), stmt_);
      kept = true;
    } catch (...) {
    }
  }
  if (stmt_ && !kept) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  keptBy_ = nullptr;
  keptSql_.clear();
  colCount_ = 0;
  hasRow_ = false;
  index_.clear();
  indexBuilt_ = false;
}

void TSQLQuery<TSQLDB<RSQLite28>>::Close() { finalize(); }

void TSQLQuery<TSQLDB<RSQLite28>>::compile(const char* sql, const char* errSql, char* tail, int tailLen) {
  finalize();
  if (!db_ || !db_->IsOpened()) throw CSQLError(0, "No database assigned.");
  // Only a text that is one whole statement is kept: its tail is empty.
  const bool keep = keep_ && !tail;
  if (keep) {
    if (sqlite3_stmt* kept = KeptStatements::Of(*db_).Take(sql)) {
      stmt_ = kept;
      keptBy_ = db_;
      keptSql_ = sql;
      return;
    }
  }
  const char* rest = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_->handle(), sql, -1, &stmt, &rest);
  if (rc != SQLITE_OK) {
    char* msg = sqlite3_mprintf("%s", sqlite3_errmsg(db_->handle()));
    throw CSQLError(db_, rc, msg, errSql);
  }
  if (!stmt) throw CSQLError(2, "Error creating virtual machine for query.");
  stmt_ = stmt;
  if (keep && rest && rest[std::strspn(rest, " \t\r\n;")] == 0) {
    keptBy_ = db_;
    keptSql_ = sql;
  }
  if (tail && tailLen > 0) copyText(tail, static_cast<size_t>(tailLen), rest ? rest : "", static_cast<size_t>(tailLen));
}

void TSQLQuery<TSQLDB<RSQLite28>>::SQLCompile(const char* sql, char* tail, int tailLen) {
  compile(sql ? sql : "", sql, tail, tailLen);
}

void TSQLQuery<TSQLDB<RSQLite28>>::SQLCompileF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* sql = sqlite3_vmprintf(format, args);
  va_end(args);
  if (!sql) throw CSQLError(SQLITE_NOMEM, "out of memory");
  try {
    compile(sql, format, nullptr, 0);
  } catch (...) {
    sqlite3_free(sql);
    throw;
  }
  sqlite3_free(sql);
}

bool TSQLQuery<TSQLDB<RSQLite28>>::SQLNext() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    colCount_ = sqlite3_column_count(stmt_);
    hasRow_ = true;
    return true;
  }
  if (rc != SQLITE_DONE && rc != SQLITE_BUSY && rc != SQLITE_MISUSE) {
    // The statement stays compiled until Close; the message says what went wrong.
    hasRow_ = false;
    throw CSQLError(1, sqlite3_errmsg(db_->handle()));
  }
  finalize();
  return false;
}

const char* TSQLQuery<TSQLDB<RSQLite28>>::SQLValue(int column) const {
  if (!stmt_ || !hasRow_ || column < 0 || column >= colCount_) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
}

const char* TSQLQuery<TSQLDB<RSQLite28>>::SQLName(int column) const {
  if (!stmt_ || column < 0 || column >= colCount_) return nullptr;
  return sqlite3_column_name(stmt_, column);
}

int TSQLQuery<TSQLDB<RSQLite28>>::getFieldIndex(const char* name) const {
  if (!stmt_ || !name) return -1;
  if (!indexBuilt_) {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) index_[sqlite3_column_name(stmt_, i)] = i;  // the last duplicate wins
    indexBuilt_ = true;
  }
  auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

const char* TSQLQuery<TSQLDB<RSQLite28>>::SQLValue(const char* name) const {
  int i = getFieldIndex(name);
  return i < 0 ? nullptr : SQLValue(i);
}

// ---------------------------------------------------------------- schema probes

bool TDDLQuery<TSQLDB<RSQLite28>>::yieldsRow(const char* sql) {
  query_.SQLCompile(sql);
  bool row = query_.SQLNext();
  query_.Close();
  return row;
}

bool TDDLQuery<TSQLDB<RSQLite28>>::TableExists(const char* name) {
  return objectExists("table", cut(name, 200).c_str());
}

bool TDDLQuery<TSQLDB<RSQLite28>>::objectExists(const char* type, const char* name) {
  // Quoted: a name with a quote in it stays a name.
  char* sql = sqlite3_mprintf("select name from sqlite_master where type='%q' and name like '%q'",
                              type ? type : "", name ? name : "");
  std::string text = sql ? sql : "";
  sqlite3_free(sql);
  return yieldsRow(text.c_str());
}

bool TDDLQuery<TSQLDB<RSQLite28>>::FieldEixts(const char* table, const char* column) {
  // Bracketed so that neither name can carry SQL of its own (double quotes would turn
  // a missing column into a string literal and answer true).
  std::string col = cut(column, 96), tab = cut(table, 96);
  if (col.find(']') != std::string::npos || tab.find(']') != std::string::npos) return false;
  char* sql = sqlite3_mprintf("select [%s] from [%s] limit 0", col.c_str(), tab.c_str());
  std::string text = sql ? sql : "";
  sqlite3_free(sql);
  try {
    query_.SQLCompile(text.c_str());
    query_.Close();
    return true;
  } catch (const CSQLError&) {
    query_.Close();
    return false;
  }
}

bool TDDLQuery<TSQLDB<RSQLite28>>::recordExists(const char* sql) { return yieldsRow(sql); }

bool TDDLQuery<TSQLDB<RSQLite28>>::checkVerTag(const char* tag) {
  char* sql = sqlite3_mprintf("select tag from ver3 where tag='%q'", cut(tag, 200).c_str());
  std::string text = sql ? sql : "";
  sqlite3_free(sql);
  try {
    return yieldsRow(text.c_str());
  } catch (const CSQLError&) {
    query_.Close();
    return false;
  }
}

void TDDLQuery<TSQLDB<RSQLite28>>::putVerTag(const char* tag) {
  query_.getDB()->ExecSQLF("insert into ver3(tag) values('%q')", tag ? tag : "");
}

}  // namespace sqlw
