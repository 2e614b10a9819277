// basekit/sqlw.h: the SQLite access layer.
//
// A connection (TSQLDB), a compiled statement with a forward cursor (TSQLQuery),
// schema probes and version tags (TDDLQuery) and one exception type (CSQLError).
// RSQLite28 is the one engine binding. Every connection is opened with
// "PRAGMA short_column_names=OFF", so a joined column is named "c3.CO".
// Nothing here locks: a connection and its statements belong to one thread at a time.
#pragma once

#include <basekit/export.h>

#include <cstdarg>
#include <map>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {
struct ResourceModule;
}

namespace sqlw {

/// Engine binding of the templates; the only one there is.
struct RSQLite28 {
  using handle_type = sqlite3*;
};

/// The connection as the exception sees it.
class BASEKIT_API ISQLDB {
public:
  virtual ~ISQLDB() = default;
  /// Runs a text that may hold several statements; throws CSQLError.
  virtual void ExecSQLEx(const char* sql) = 0;
  /// Frees an error message that SQLite allocated.
  virtual void FreeErrMsg(char* message) = 0;
};

/// Base of the exception: a code and a description of at most 255 characters.
class BASEKIT_API _CSQLError_ {
public:
  _CSQLError_(int code, const char* description);
  virtual ~_CSQLError_() = default;
  virtual const char* getDescription() const { return description_; }
  int getCode() const { return code_; }

protected:
  int code_;
  char description_[256];
};

class BASEKIT_API CSQLError : public _CSQLError_ {
public:
  enum EType { SQLITE_REPORTED = 0, WRAPPER = 1 };

  /// Raised by the wrapper itself (kind 1), no SQL.
  CSQLError(int code, const char* description);
  /// Reported by SQLite (kind 0): copies message and SQL, then frees the message
  /// through db when both are given.
  CSQLError(ISQLDB* db, int code, char* message, const char* sql);
  CSQLError(const CSQLError& other);
  CSQLError& operator=(const CSQLError& other);

  int getType() const { return type_; }
  const char* getSQL() const { return sql_; }
  /// Description cut to 127 bytes, then " in " and the SQL cut to 124 bytes when
  /// there is SQL. Lives as long as the exception.
  const char* getDescriptionEx();

private:
  char sql_[256];
  char descEx_[256];
  EType type_;
};

/// Abstract base of the connection.
class BASEKIT_API CSQLDBDefImpl : public ISQLDB {
public:
  /// Runs the embedded resource of that type and name (a null module searches every
  /// module) through ExecSQLEx. A missing resource throws CSQLError (kind 1, code 0)
  /// "Unable to load resource".
  void ExecSQLRes(const char* type, const char* name, const platform::ResourceModule* module = nullptr);
  void ExecSQLRes(const char* type, int name, const platform::ResourceModule* module = nullptr);
};

template <class Engine>
class TSQLDB;

/// One open database. Owns its handle; not copyable (a copy would close the handle
/// twice), movable.
template <>
class BASEKIT_API TSQLDB<RSQLite28> : public CSQLDBDefImpl {
public:
  TSQLDB();
  ~TSQLDB() override;
  TSQLDB(const TSQLDB&) = delete;
  TSQLDB& operator=(const TSQLDB&) = delete;
  TSQLDB(TSQLDB&& other) noexcept;
  TSQLDB& operator=(TSQLDB&& other) noexcept;

  /// mode 1: the file must exist ("Database file missing.", code 1); bit 4: delete the
  /// file first; anything else opens or creates. version must be null.
  void Open(const char* path, int mode = 2, const char* version = nullptr);
  void Close();
  bool IsOpened() const { return db_ != nullptr; }
  operator sqlite3*() const { return db_; }
  sqlite3* handle() const { return db_; }

  void ExecSQL(const char* sql);
  /// SQLite printf escapes apply: %q doubles single quotes, %Q adds quotes or NULL.
  void ExecSQLF(const char* format, ...);
  void ExecSQLV(const char* format, va_list args);
  /// Never throws: the result code and up to len bytes of the message; true on success.
  bool ExecSQL_(const char* sql, int* result, char* message, int len);
  void ExecSQLEx(const char* sql) override;
  void FreeErrMsg(char* message) override;

  int BeginTrans();
  int CommitTrans();
  int RollbackTrans();
  /// Ends the open transaction; when the commit keeps failing it rolls back instead,
  /// and when that fails too it gives up (count back to 0) rather than loop.
  void CloseAllTrans(bool commit);
  int GetTransCount() const { return transCount_; }

  /// Write-ahead log with synchronous=NORMAL: readers go on while one writer commits,
  /// and a commit costs no sync (a power cut may lose the last commits, never the file).
  /// The journal mode stays with the file; synchronous is per connection.
  void UseWal();

  /// Busy timeout in seconds, applied at Open (900 by default).
  void SetTimeout(int seconds) { timeout_ = seconds; }
  int GetTimeout() const { return timeout_; }
  /// The file layer (SQLite VFS) by name, applied at Open; empty for SQLite's default.
  void SetVfs(const char* name) { vfs_ = name ? name : ""; }
  /// Applied at Open: the connection takes no mutex of its own in each SQLite call
  /// (SQLITE_OPEN_NOMUTEX), for a connection that only ever one thread uses.
  void SetNoMutex(bool on) { noMutex_ = on; }

  /// Copies the CREATE statements of the named objects (a quoted, comma-separated
  /// list such as "'calls', 'calls3'") from source to target; schema only.
  static void CopyTables(TSQLDB& source, TSQLDB& target, const char* names, int flags = 1);

  /// Registers the connection set of SQL functions; throws "Error in CSQLDB::initEx.".
  void initEx();

  /// What a library keeps with one connection (its prepared statements): destroyed
  /// before the connection closes, so that nothing outlives the handle it was made on.
  struct Extension {
    virtual ~Extension() = default;
  };
  /// The extension kept under key (an address of the library's own), or null.
  Extension* GetExtension(const void* key) const;
  Extension* SetExtension(const void* key, std::unique_ptr<Extension> extension);

  /// Runs a whole SQL script file, printing into outputPath. True when every statement
  /// that counts succeeded; the first error's text goes into errBuf (when given).
  bool RunScript(const char* scriptPath, const char* outputPath, char* errBuf = nullptr, int errLen = 0);

private:
  sqlite3* db_ = nullptr;
  int transCount_ = 0;
  bool owns_ = true;
  int timeout_ = 900;
  std::string vfs_;
  bool noMutex_ = false;
  std::map<const void*, std::unique_ptr<Extension>> extensions_;
};

template <class DB>
class TSQLQuery;

/// One compiled statement with a forward cursor.
template <>
class BASEKIT_API TSQLQuery<TSQLDB<RSQLite28>> {
public:
  using DB = TSQLDB<RSQLite28>;
  explicit TSQLQuery(DB* db = nullptr) : db_(db) {}
  TSQLQuery(DB& db) : db_(&db) {}
  ~TSQLQuery();
  TSQLQuery(const TSQLQuery&) = delete;
  TSQLQuery& operator=(const TSQLQuery&) = delete;

  void SQLCompile(const char* sql, char* tail = nullptr, int tailLen = 0);
  void SQLCompileF(const char* format, ...);
  /// True while a row is ready; false at the end (the statement is then finalized).
  bool SQLNext();
  void Close();

  int SQLColCount() const { return colCount_; }
  /// Value of a column of the current row; null for NULL or a bad column.
  const char* SQLValue(int column) const;
  /// Value of the named column (case-sensitive; with duplicates the last wins).
  const char* SQLValue(const char* name) const;
  const char* SQLName(int column) const;
  int getFieldIndex(const char* name) const;
  void setDB(DB* db) { db_ = db; }
  DB* getDB() const { return db_; }
  bool IsCompiled() const { return stmt_ != nullptr; }
  /// The statements of this query go back to their connection when done, and a text
  /// compiled again takes one from there: the same query of a page served again costs
  /// no parsing. The connection must outlive the query.
  void KeepCompiled(bool keep) { keep_ = keep; }

private:
  void compile(const char* sql, const char* errSql, char* tail, int tailLen);
  void finalize();

  DB* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool keep_ = false;
  DB* keptBy_ = nullptr;  // the connection the statement goes back to, when it may
  std::string keptSql_;
  int colCount_ = 0;
  bool hasRow_ = false;
  mutable std::map<std::string, int> index_;  // built on first lookup by name
  mutable bool indexBuilt_ = false;
};

template <class DB>
class TDDLQuery;

/// Schema probes and version tags.
template <>
class BASEKIT_API TDDLQuery<TSQLDB<RSQLite28>> {
public:
  using DB = TSQLDB<RSQLite28>;
  explicit TDDLQuery(DB* db) : query_(db) {}
  TDDLQuery(DB& db) : query_(&db) {}

  /// Name patterns follow LIKE, as callers expect; the name is quoted, never SQL.
  bool TableExists(const char* name);
  bool objectExists(const char* type, const char* name);
  bool FieldEixts(const char* table, const char* column);
  bool recordExists(const char* sql);
  bool checkVerTag(const char* tag);
  void putVerTag(const char* tag);

private:
  bool yieldsRow(const char* sql);
  TSQLQuery<DB> query_;
};

using SQLDB = TSQLDB<RSQLite28>;
using SQLQuery = TSQLQuery<SQLDB>;
using DDLQuery = TDDLQuery<SQLDB>;

/// The name of a file layer over SQLite's default one for a connection that stores many
/// small transactions: its temporary files (savepoint and statement journals, temporary
/// tables, sort runs) live in memory, each one buffer that grows as needed, and the
/// frames of its write-ahead log are written together at the commit rather than two
/// writes a page. For a connection with temp_store=FILE: with MEMORY, SQLite keeps its
/// own in-memory journal, in blocks of about 1 KiB each allocated apart. Registered at
/// the first call; null when it cannot be.
BASEKIT_API const char* WriterVfs();

/// SQLite 2.8's binary-to-text encoding, for blobs kept in text columns.
/// out needs room for 2 + (257 * n) / 254 bytes; returns the encoded length
/// (without the terminating zero).
BASEKIT_API int sqlite_encode_binary(const unsigned char* in, int n, unsigned char* out);
/// Decodes in place or into out (as large as in); returns the decoded length, -1 on
/// malformed input.
BASEKIT_API int sqlite_decode_binary(const unsigned char* in, unsigned char* out);

}  // namespace sqlw
