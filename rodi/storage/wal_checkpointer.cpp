// storage/wal_checkpointer.cpp: checkpoints of the main database's log on a thread of their own.
#include "storage/wal_checkpointer.h"

#include <sqlite3.h>

#include "app/rodi_app.h"

CWalCheckpointer::~CWalCheckpointer() { Stop(); }

void CWalCheckpointer::Start(Opener open) {
  std::lock_guard<std::mutex> guard(lock_);
  if (running_) return;
  open_ = std::move(open);
  stopping_ = false;
  wanted_ = false;
  running_ = true;
  thread_ = std::thread(&CWalCheckpointer::Run, this);
}

void CWalCheckpointer::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
}

void CWalCheckpointer::Attach(sqlw::SQLDB& db) {
  // Replaces the connection's own automatic checkpoint, which is such a hook too.
  sqlite3_wal_hook(db.handle(), &CWalCheckpointer::OnCommit, this);
}

int CWalCheckpointer::OnCommit(void* self, sqlite3* db, const char* name, int frames) {
  auto* me = static_cast<CWalCheckpointer*>(self);
  // After a pass, the writer's own catch-up comes next (BeforeWrite): a second pass
  // meanwhile would only make it busy.
  if (frames < me->startFrames_ || (frames < me->hardFrames_ && me->caughtUp_.load())) return SQLITE_OK;
  bool handed = false;
  {
    std::lock_guard<std::mutex> guard(me->lock_);
    if (me->running_ && !me->stopping_ && frames < me->hardFrames_) {
      me->wanted_ = true;
      handed = true;
    }
  }
  if (handed) {
    me->wake_.notify_one();
    return SQLITE_OK;
  }
  // At the hard limit (or without the thread) the log may grow no further: a pass of the
  // thread under way, which may be stalled in a sync, holds the checkpoint; the writer
  // waits for it to end and then copies what is left itself.
  me->waiting_.fetch_add(1);
  std::lock_guard<std::mutex> pass(me->passLock_);
  me->waiting_.fetch_sub(1);
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void CWalCheckpointer::BeforeWrite(sqlw::SQLDB& db) {
  if (!caughtUp_.exchange(false)) return;
  // Only what was committed since the thread's pass is left to copy; then the write that
  // follows starts the log from its beginning (unless a reader still uses it).
  sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void CWalCheckpointer::Run() {
  CMainDBPtr db;
  bool failedLogged = false;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return wanted_ || stopping_; });
    if (stopping_) break;
    wanted_ = false;
    guard.unlock();
    int rc = SQLITE_OK;
    try {
      if (!db) {
        db = open_();
      }
      int log = 0, copied = 0;
      std::lock_guard<std::mutex> pass(passLock_);
      rc = sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      if (rc == SQLITE_OK && copied > 0) caughtUp_.store(true);
    } catch (sqlw::CSQLError& e) {
      if (!failedLogged) LogMain("%s", e.getDescription());
      failedLogged = true;
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && db) {
      if (!failedLogged) LogMain("%s", sqlite3_errmsg(db->handle()));
      failedLogged = true;
      db.reset();  // opened afresh next time
    } else if (rc == SQLITE_OK) {
      failedLogged = false;
    }
    guard.lock();
  }
  guard.unlock();
  db.reset();
}
