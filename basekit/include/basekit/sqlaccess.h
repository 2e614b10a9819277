// basekit/sqlaccess.h: the form in which an open database crosses library and script
// borders. A borrowed connection with 11 numbered statement slots (0 to 10) and a
// last-error text; nothing here throws except ExecSQL2, and failures leave their
// reason in GetLastError().
#pragma once

#include <basekit/sqlw.h>

template <class Engine>
class TSQLAccess;

/// Move-only: the slots own their statements, so two holders must not share them.
template <>
class BASEKIT_API TSQLAccess<sqlw::RSQLite28> {
public:
  using DB = sqlw::TSQLDB<sqlw::RSQLite28>;
  using Query = sqlw::TSQLQuery<DB>;
  static constexpr int kSlots = 11;

  TSQLAccess();
  ~TSQLAccess();
  TSQLAccess(const TSQLAccess&) = delete;
  TSQLAccess& operator=(const TSQLAccess&) = delete;
  TSQLAccess(TSQLAccess&& other) noexcept;
  TSQLAccess& operator=(TSQLAccess&& other) noexcept;

  /// Closes the slots, then borrows db (never opened or closed here). 1, or 0 when
  /// closing failed.
  int Open(DB* db);
  /// Finalizes and frees every slot's statement and forgets the connection.
  void Close();
  DB* GetDB() const { return db_; }
  /// The slots' statements are kept with the connection for the next holder that
  /// compiles the same text (TSQLQuery::KeepCompiled); the connection must outlive the
  /// slots.
  void KeepStatements(bool keep) { keep_ = keep; }

  int SQLCompile2(short slot, const char* sql);
  int SQLNext2(short slot);
  int GetSQLColCount2(short slot);
  /// Null for NULL or a bad column; "undefined" on failure.
  const char* GetSQLValue2(short slot, int column);
  const char* GetSQLName2(short slot, int column);
  int SQLDone2(short slot);

  /// 1 on success; 0 without a connection or when SQLite fails.
  int ExecSQL(const char* sql);
  /// Lets CSQLError pass; "No database assigned." without a connection.
  void ExecSQL2(const char* sql);

  int BeginTrans();
  int CommitTrans();
  int RollbackTrans();
  int GetTrasCount();

  const char* GetLastError() const { return lastError_; }
  void SetLastError(const char* text);

  /// Registers the report set of SQL functions on the attached open connection.
  void LoadFunctions();
  /// Registers the report set on a raw handle; 1 when every registration succeeded.
  static int AuxInit(sqlite3* db);

private:
  // Null with the last error set when the slot is out of bounds or empty.
  Query* slotFor(short slot);

  DB* db_ = nullptr;
  bool keep_ = false;
  Query* slots_[kSlots] = {};
  char lastError_[256] = {};
};
