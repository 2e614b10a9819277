// som/session_db.h: the process's session database, which the sessions
// (sess_man_obj.h) and their report files (report_files.h) share, and the bound
// statement both use on it and on the main database.
#pragma once

#include <basekit/sqlw.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class CStorage;

namespace sessdb {

// One statement with bound parameters: user names, passwords and session ids are
// data and never become SQL text. Errors throw sqlw::CSQLError.
class CBoundQuery {
public:
  CBoundQuery(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail();
  }
  /// On a statement its owner keeps: reset, not finalized, when done.
  CBoundQuery(sqlite3* db, sqlite3_stmt* kept) : db_(db), stmt_(kept), kept_(true) {}
  ~CBoundQuery() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  CBoundQuery(const CBoundQuery&) = delete;
  CBoundQuery& operator=(const CBoundQuery&) = delete;

  CBoundQuery& Bind(const std::string& text) {
    sqlite3_bind_text(stmt_, ++bound_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  CBoundQuery& Bind(int64_t value) {
    sqlite3_bind_int64(stmt_, ++bound_, value);
    return *this;
  }
  CBoundQuery& Bind(std::optional<int64_t> value) {
    if (!value) {
      sqlite3_bind_null(stmt_, ++bound_);
      return *this;
    }
    return Bind(*value);
  }
  /// True while a row is ready.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail();
    return false;
  }
  int Columns() const { return sqlite3_column_count(stmt_); }
  const char* Name(int column) const { return sqlite3_column_name(stmt_, column); }
  /// "" for NULL.
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column)) : "";
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  sqlite3_stmt* Statement() const { return stmt_; }

private:
  [[noreturn]] void Fail() { throw sqlw::CSQLError(sqlite3_errcode(db_), sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
  int bound_ = 0;
};

// The session database of the process. Every use holds the lock.
struct CSessionDB {
  ~CSessionDB() {
    for (auto& kept : statements) sqlite3_finalize(kept.second);
  }
  /// The statement of sql, compiled on first use and kept: every page checks its session.
  sqlite3_stmt* Kept(const char* sql) {
    sqlite3_stmt*& stmt = statements[sql];
    if (!stmt && sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlw::CSQLError error(sqlite3_errcode(db.handle()), sqlite3_errmsg(db.handle()));
      statements.erase(sql);
      throw error;
    }
    return stmt;
  }
  std::mutex lock;
  sqlw::SQLDB db;
  std::map<const char*, sqlite3_stmt*> statements;  // by the address of their text
};

/// The session database of the process, created on first use.
CSessionDB& SessionDB();
/// The session database, opened on first use; call with its lock held.
sqlite3* OpenSessions(CSessionDB& s, CStorage* storage);

}  // namespace sessdb
