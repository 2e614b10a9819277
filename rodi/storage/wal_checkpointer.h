// storage/wal_checkpointer.h: CWalCheckpointer, which copies the main database's
// write-ahead log back into the database on a thread of its own.
//
// A commit of many stored lines dirties pages all over the indexes of the call tables;
// copying them back and syncing the file cost the committing thread as much as storing
// the lines did. Connections attached here stop checkpointing on their own: once the log
// holds kStartFrames pages, their next commit wakes the thread, which checkpoints
// without waiting for readers or writers (PASSIVE), so the engine thread goes on with
// the next group meanwhile. A log the thread cannot keep up with (readers pin it, every
// checkpoint ends behind the next commit, or a pass is stalled in a sync) is checkpointed
// by the committing connection itself at kHardFrames: it waits for a pass under way to
// end, then copies the rest, so the log stays bounded however slow the thread is (both
// are pages of the log, and may be given otherwise).
//
// The log starts from its beginning again only when a write begins with every page of
// it copied, which a thread running beside a steady writer seldom sees: so after each
// pass of the thread the writer copies, before its next write, the few pages committed
// since (BeforeWrite).
//
// Durability is that of the log: checkpoints only move committed pages, synced as a
// checkpoint on the committing connection would sync them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "storage/main_db.h"

struct sqlite3;

class CWalCheckpointer {
public:
  using Opener = std::function<CMainDBPtr()>;
  static constexpr int kStartFrames = 4000;
  static constexpr int kHardFrames = 24000;

  explicit CWalCheckpointer(int startFrames = kStartFrames, int hardFrames = kHardFrames)
      : startFrames_(startFrames), hardFrames_(hardFrames) {}
  ~CWalCheckpointer();
  CWalCheckpointer(const CWalCheckpointer&) = delete;
  CWalCheckpointer& operator=(const CWalCheckpointer&) = delete;

  /// Starts the thread; its own connection is opened on first use.
  void Start(Opener open);
  /// Ends the thread (a checkpoint under way is finished first). Attached connections
  /// checkpoint on their own at kHardFrames from then on.
  void Stop();
  /// Hands the checkpoints of db's commits to the thread. db must not outlive this object.
  void Attach(sqlw::SQLDB& db);
  /// Called by an attached connection before it begins a write: after a pass of the
  /// thread, copies what was committed since, so that the write restarts the log.
  void BeforeWrite(sqlw::SQLDB& db);
  /// Committing connections that wait at the hard limit for a pass of the thread to end.
  int WritersWaiting() const { return waiting_.load(); }

private:
  static int OnCommit(void* self, sqlite3* db, const char* name, int frames);
  void Run();

  const int startFrames_, hardFrames_;
  Opener open_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool wanted_ = false, stopping_ = false, running_ = false;
  std::atomic<bool> caughtUp_{false};
  // Held by a checkpoint of the thread, and by a writer's own at the hard limit.
  std::mutex passLock_;
  std::atomic<int> waiting_{0};
  std::thread thread_;
};
