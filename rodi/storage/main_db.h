// storage/main_db.h: connections on the main database.
//
// CStorage::GetMainDB hands out a connection of its own in a CMainDBPtr; when the last
// handle on it goes, its open transactions are rolled back and it is closed, or, when it
// came from a pool (the HTTP engine thread keeps one), reset and kept for the next use.
//
// A connection belongs to one thread at a time; handles may be passed on.
#pragma once

#include <basekit/sqlw.h>

#include <memory>
#include <mutex>
#include <vector>

class CMainDBPool;

/// The program's process-wide SQLite settings, set before its first connection opens
/// (later calls change nothing): SQLite's allocations go uncounted, so they take no
/// process-wide lock.
void ConfigureSqlite();

/// One connection with a reference count and a count of raw references: code that
/// keeps the bare sqlw::SQLDB* beyond a handle's life takes a raw reference, and
/// the connection is not closed while one is held.
class CMainDB : public sqlw::SQLDB {
public:
  static constexpr char kMsgRawActive[] =
      "CMainDB::Release(): Attempt to release connection with 1 or more raw references active.";

  CMainDB() = default;
  ~CMainDB() override = default;

  long AddRef();
  /// Lowers the count. At 0 the connection is closed and deleted, unless raw
  /// references are still held: then the attempt is logged and the connection lives
  /// on until the last raw reference goes. Never throws (it runs in destructors).
  void Release() noexcept;
  long AddRawRef();
  void ReleaseRawRef() noexcept;
  long GetRefCount() const;
  long GetRawRefCount() const;
  /// At its last release the connection goes back to this pool instead of closing.
  void SetPool(std::shared_ptr<CMainDBPool> pool) { pool_ = std::move(pool); }

private:
  friend class CMainDBPool;
  void Dispose() noexcept;
  std::shared_ptr<CMainDBPool> pool_;

  mutable std::mutex lock_;
  long refs_ = 0;
  long rawRefs_ = 0;
  bool released_ = false;  // the count reached 0 while raw references were held
};

/// Open connections kept for reuse: opening one and registering its functions costs
/// more than many a page does with it.
class CMainDBPool {
public:
  explicit CMainDBPool(size_t keep) : keep_(keep) {}
  ~CMainDBPool();
  CMainDBPool(const CMainDBPool&) = delete;
  CMainDBPool& operator=(const CMainDBPool&) = delete;

  /// An idle connection, or null when none is kept.
  CMainDB* Take();
  /// Rolls back what the user left open and keeps the connection; false when it cannot
  /// be reused as new (attached or temporary objects, the pool full or closed).
  bool Give(CMainDB* db);
  /// Closes the idle connections; connections given back later are closed too.
  void Clear();

private:
  std::mutex lock_;
  std::vector<CMainDB*> idle_;
  size_t keep_;
  bool closed_ = false;
};

/// The counted handle on one connection. Copies share the connection; the last
/// one to go releases it. Empty after a failed open or by default.
class CMainDBPtr {
public:
  CMainDBPtr() = default;
  /// Takes over a new connection (adding its one reference); null gives an empty handle.
  explicit CMainDBPtr(CMainDB* db);

  CMainDB* operator->() const { return holder_ ? holder_->db : nullptr; }
  CMainDB* get() const { return holder_ ? holder_->db : nullptr; }
  explicit operator bool() const { return holder_ != nullptr; }
  void reset() { holder_.reset(); }
  /// Handles on this connection, this one included.
  long use_count() const { return holder_.use_count(); }

private:
  struct Holder {
    explicit Holder(CMainDB* d);
    ~Holder();
    CMainDB* db;
  };
  std::shared_ptr<Holder> holder_;
};

/// A raw reference for as long as it lives: the bare connection for a library call.
class CMainDBRawRef {
public:
  explicit CMainDBRawRef(const CMainDBPtr& ptr) : db_(ptr.get()) {
    if (db_) db_->AddRawRef();
  }
  ~CMainDBRawRef() {
    if (db_) db_->ReleaseRawRef();
  }
  CMainDBRawRef(const CMainDBRawRef&) = delete;
  CMainDBRawRef& operator=(const CMainDBRawRef&) = delete;
  sqlw::SQLDB* get() const { return db_; }

private:
  CMainDB* db_;
};
