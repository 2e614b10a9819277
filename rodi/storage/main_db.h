// storage/main_db.h: connections on the main database.
//
// CStorage::GetMainDB opens a new connection for every call and hands it out in a
// CMainDBPtr; the connection is closed (open transactions rolled back) when the
// last handle on it goes. There is no pool of reused connections.
//
// A connection belongs to one thread at a time; handles may be passed on.
#pragma once

#include <basekit/sqlw.h>

#include <memory>
#include <mutex>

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

private:
  void Dispose() noexcept;

  mutable std::mutex lock_;
  long refs_ = 0;
  long rawRefs_ = 0;
  bool released_ = false;  // the count reached 0 while raw references were held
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
