// storage/main_db.cpp: counted main-database connections.
#include "storage/main_db.h"

#include <sqlite3.h>

#include <cstring>

#include "app/rodi_app.h"

void ConfigureSqlite() {
  // Not SQLITE_CONFIG_STMTJRNL_SPILL: a savepoint journal kept in memory in blocks of
  // 128 KiB or more fails with "database or disk is full" once it grows past one block,
  // since SQLite's Unix file layer writes at most 128 KiB at once.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

long CMainDB::AddRef() {
  std::lock_guard<std::mutex> guard(lock_);
  return ++refs_;
}

void CMainDB::Release() noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (refs_ > 0) --refs_;
    if (refs_ > 0) return;
    released_ = false;
    if (rawRefs_ > 0) {
      // Closing now would leave the raw holder with a dangling connection: log and
      // let the last raw reference close it.
      released_ = true;
      LogMain("%s", kMsgRawActive);
      return;
    }
  }
  Dispose();
}

long CMainDB::AddRawRef() {
  std::lock_guard<std::mutex> guard(lock_);
  return ++rawRefs_;
}

void CMainDB::ReleaseRawRef() noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (rawRefs_ > 0) --rawRefs_;
    if (rawRefs_ > 0 || !released_ || refs_ > 0) return;
  }
  Dispose();
}

long CMainDB::GetRefCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refs_;
}

long CMainDB::GetRawRefCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return rawRefs_;
}

void CMainDB::Dispose() noexcept {
  try {
    CloseAllTrans(false);
  } catch (...) {
    LogMain("Unable to roll back the transactions of a main database connection.");
  }
  if (std::shared_ptr<CMainDBPool> pool = std::move(pool_)) {
    pool_ = pool;
    if (pool->Give(this)) return;
    pool_.reset();
  }
  delete this;
}

CMainDBPool::~CMainDBPool() { Clear(); }

CMainDB* CMainDBPool::Take() {
  CMainDB* db = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.empty()) return nullptr;
    db = idle_.back();
    idle_.pop_back();
  }
  // A page may have changed it; joined columns must keep their table prefix. Set only
  // when changed: setting it expires the statements kept with the connection.
  bool shortNames = true;
  {
    sqlw::SQLQuery q(db);
    q.KeepCompiled(true);
    try {
      q.SQLCompile("PRAGMA short_column_names");
      shortNames = q.SQLNext() && q.SQLValue(0) && std::strcmp(q.SQLValue(0), "0") != 0;
    } catch (const sqlw::CSQLError&) {
    }
  }
  if (shortNames) db->ExecSQL_("PRAGMA short_column_names=OFF", nullptr, nullptr, 0);
  return db;
}

bool CMainDBPool::Give(CMainDB* db) {
  sqlite3* handle = db->handle();
  if (!handle) return false;
  // A transaction begun by plain SQL is not counted by the wrapper.
  if (!sqlite3_get_autocommit(handle)) db->ExecSQL_("rollback", nullptr, nullptr, 0);
  if (!sqlite3_get_autocommit(handle) || sqlite3_db_name(handle, 2)) return false;
  // A statement still running is someone's; those kept for reuse are reset.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt; stmt = sqlite3_next_stmt(handle, stmt))
    if (sqlite3_stmt_busy(stmt)) return false;
  int temp = 0;
  {
    sqlw::SQLQuery q(db);
    q.KeepCompiled(true);
    try {
      q.SQLCompile("select count(*) from temp.sqlite_master");
      if (q.SQLNext() && q.SQLValue(0)) temp = std::atoi(q.SQLValue(0));
    } catch (const sqlw::CSQLError&) {
      return false;
    }
  }
  if (temp != 0) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_ || idle_.size() >= keep_) return false;
  idle_.push_back(db);
  return true;
}

void CMainDBPool::Clear() {
  std::vector<CMainDB*> idle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (CMainDB* db : idle) {
    db->pool_.reset();
    delete db;
  }
}

CMainDBPtr::Holder::Holder(CMainDB* d) : db(d) { db->AddRef(); }
CMainDBPtr::Holder::~Holder() { db->Release(); }

CMainDBPtr::CMainDBPtr(CMainDB* db) {
  if (db) holder_ = std::make_shared<Holder>(db);
}
