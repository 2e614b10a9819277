// Statement slots for callers that cannot catch exceptions.
#include <basekit/sqlaccess.h>

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "sqlfuncs_internal.h"

using sqlw::CSQLError;

namespace {
// Stands in for the text when a slot is out of range or was never compiled, so a null from
// GetSQLValue2 or GetSQLName2 comes from the query itself.
const char kUndefined[] = "undefined";
}

TSQLAccess<sqlw::RSQLite28>::TSQLAccess() = default;

TSQLAccess<sqlw::RSQLite28>::~TSQLAccess() { Close(); }

// The source keeps its flags and error text but loses its connection and queries, so its
// destructor has nothing to delete.
TSQLAccess<sqlw::RSQLite28>::TSQLAccess(TSQLAccess&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), keep_(other.keep_) {
  for (int i = 0; i < kSlots; ++i) slots_[i] = std::exchange(other.slots_[i], nullptr);
  std::memcpy(lastError_, other.lastError_, sizeof lastError_);
}

TSQLAccess<sqlw::RSQLite28>& TSQLAccess<sqlw::RSQLite28>::operator=(TSQLAccess&& other) noexcept {
  // Without this test a self-move would delete the very queries it is about to take.
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    keep_ = other.keep_;
    for (int i = 0; i < kSlots; ++i) slots_[i] = std::exchange(other.slots_[i], nullptr);
    std::memcpy(lastError_, other.lastError_, sizeof lastError_);
  }
  return *this;
}

int TSQLAccess<sqlw::RSQLite28>::Open(DB* db) {
  int ok = 1;
  try {
    Close();
  } catch (const CSQLError& e) {
    SetLastError(e.getDescription());
    ok = 0;
  }
  db_ = db;
  return ok;
}

// Can run repeatedly, since emptied slots are null and deleting null does nothing. The connection
// is only forgotten, not closed.
void TSQLAccess<sqlw::RSQLite28>::Close() {
  for (Query*& q : slots_) {
    delete q;  // finalizes
    q = nullptr;
  }
  db_ = nullptr;
}

void TSQLAccess<sqlw::RSQLite28>::SetLastError(const char* text) {
  // strncpy writes no terminator when the text fills the space it is given, so the last byte is
  // set by hand.
  std::strncpy(lastError_, text ? text : "", sizeof lastError_ - 1);
  lastError_[sizeof lastError_ - 1] = 0;
}

// A slot passes once SQLCompile2 has created its query, even if that compile failed or SQLDone2
// has closed it since.
TSQLAccess<sqlw::RSQLite28>::Query* TSQLAccess<sqlw::RSQLite28>::slotFor(short slot) {
  if (slot < 0 || slot >= kSlots) {
    SetLastError("Query index out of bounds.");
    return nullptr;
  }
  if (!slots_[slot]) {
    SetLastError("Query is not ready.");
    return nullptr;
  }
  return slots_[slot];
}

int TSQLAccess<sqlw::RSQLite28>::SQLCompile2(short slot, const char* sql) {
  if (slot < 0 || slot >= kSlots) {
    SetLastError("Dial proxy error: query index out of bounds");
    return 0;
  }
  if (!db_ || !db_->IsOpened()) {
    SetLastError("No database assigned.");
    return 0;
  }
  try {
    // The query object is created at the first compile and reused by later ones until Close
    // deletes it.
    if (!slots_[slot]) slots_[slot] = new Query(db_);
    slots_[slot]->setDB(db_);
    slots_[slot]->KeepCompiled(keep_);
    slots_[slot]->SQLCompile(sql);
    return 1;
  } catch (const CSQLError& e) {
    SetLastError(e.getDescription());
  } catch (...) {
  }
  return 0;
}

// 0 means either no more rows or a failure. A success does not clear the last error, so an old
// text there proves nothing.
int TSQLAccess<sqlw::RSQLite28>::SQLNext2(short slot) {
  Query* q = slotFor(slot);
  if (!q) return 0;
  try {
    return q->SQLNext() ? 1 : 0;
  } catch (const CSQLError& e) {
    SetLastError(e.getDescription());
  } catch (...) {
  }
  return 0;
}

int TSQLAccess<sqlw::RSQLite28>::GetSQLColCount2(short slot) {
  Query* q = slotFor(slot);
  return q ? q->SQLColCount() : 0;
}

const char* TSQLAccess<sqlw::RSQLite28>::GetSQLValue2(short slot, int column) {
  Query* q = slotFor(slot);
  return q ? q->SQLValue(column) : kUndefined;
}

const char* TSQLAccess<sqlw::RSQLite28>::GetSQLName2(short slot, int column) {
  Query* q = slotFor(slot);
  return q ? q->SQLName(column) : kUndefined;
}

int TSQLAccess<sqlw::RSQLite28>::SQLDone2(short slot) {
  Query* q = slotFor(slot);
  if (!q) return 0;
  // Closes the query but leaves the object in its slot, ready for the next SQLCompile2.
  q->Close();
  return 1;
}

int TSQLAccess<sqlw::RSQLite28>::ExecSQL(const char* sql) {
  if (!db_ || !db_->IsOpened()) return 0;
  char msg[256];
  if (db_->ExecSQL_(sql, nullptr, msg, sizeof msg)) return 1;
  SetLastError(msg);
  return 0;
}

// Unlike ExecSQL, this lets CSQLError reach the caller, also when no database is assigned.
void TSQLAccess<sqlw::RSQLite28>::ExecSQL2(const char* sql) {
  if (!db_) throw CSQLError(0, "No database assigned.");
  db_->ExecSQL(sql);
}

int TSQLAccess<sqlw::RSQLite28>::BeginTrans() {
  if (!db_) {
    SetLastError("No database assigned.");
    return 0;
  }
  return db_->BeginTrans();
}

int TSQLAccess<sqlw::RSQLite28>::CommitTrans() {
  if (!db_) {
    SetLastError("No database assigned.");
    return 0;
  }
  return db_->CommitTrans();
}

int TSQLAccess<sqlw::RSQLite28>::RollbackTrans() {
  if (!db_) {
    SetLastError("No database assigned.");
    return 0;
  }
  return db_->RollbackTrans();
}

// Without a database the count is 0, the same as with no open transaction.
int TSQLAccess<sqlw::RSQLite28>::GetTrasCount() { return db_ ? db_->GetTransCount() : 0; }

// Drops the result of AuxInit, so a caller that must know whether registration worked calls
// AuxInit itself.
void TSQLAccess<sqlw::RSQLite28>::LoadFunctions() {
  if (db_ && db_->IsOpened()) AuxInit(db_->handle());
}

// Needs only the raw handle, not this object's connection. Every registration is attempted, so
// after a 0 on a valid handle some functions may still be usable.
int TSQLAccess<sqlw::RSQLite28>::AuxInit(sqlite3* db) {
  return db && sqlw::detail::registerReportSet(db) ? 1 : 0;
}
