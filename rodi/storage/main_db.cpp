// storage/main_db.cpp: counted main-database connections.
#include "storage/main_db.h"

#include "app/rodi_app.h"

long CMainDB::AddRef() {
  std::lock_guard<std::mutex> guard(lock_);
  return ++refs_;
}

void CMainDB::Release() noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (refs_ > 0) --refs_;
    if (refs_ > 0) return;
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
  delete this;
}

CMainDBPtr::Holder::Holder(CMainDB* d) : db(d) { db->AddRef(); }
CMainDBPtr::Holder::~Holder() { db->Release(); }

CMainDBPtr::CMainDBPtr(CMainDB* db) {
  if (db) holder_ = std::make_shared<Holder>(db);
}
