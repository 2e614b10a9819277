// storage/call_queue.h: CCallQueue, the durable side of CStorage's queue of call lines.
//
// A line that leaves the line splitter is kept in memory only until the queue's writer
// thread has appended it to table call_queue of the main database, in small groups
// (a group is committed as soon as the previous one is, so a line waits for at most
// one commit). The HTTP engine thread takes the lines from the table in order and
// deletes each one in the same transaction that stores its raw_calls and call rows, so
// a line is stored exactly once whatever moment the process ends at. The table is in
// the main database, not in a spool file beside it: a transaction over two databases in
// write-ahead-log mode is not atomic across them.
//
// A File port also records, in the same transaction as its lines, how far it has taken
// a file (table call_queue_files), so that a restart resumes the file where it stopped.
//
// The writer's commits are what make a line durable: its connection runs with
// synchronous=FULL, so a commit (one sync per group) is on disk when it returns, also
// across a power loss. A File port renames or deletes a file only after the commit that
// marks it done has returned. The engine thread's storing transactions may stay NORMAL:
// one that a power loss takes leaves its lines in the table.
//
// Lines wait in memory only while they are few: a port that reads a stream asks HasRoom
// before it reads on, and leaves the rest with its sender (in the system's buffers and the
// PBX's) while the lines held reach kMaxHeldBytes or the database refuses them (a full
// disk). The writer then tries the held lines again, and there is room once they are in.
// A stop that finds the disk still full gives up a reserve file beside the database for
// the held lines' last commit, so that no line a port has read is lost at a stop. The
// reserve is sized for what a stop may have to keep (kStopBytes: the held lines and what
// the system holds for the stream connections); it is made whenever the volume has room
// for it, and while there is none, ports whose senders can wait read nothing, as on a
// full disk: no line is read that a stop could not keep.
//
// While the ports stop (PortsStopping), no port waits for a commit that a full disk
// refuses: a File port's lines that are not committed are read again from their file.
// Stop comes once the ports have handed over their last lines.
//
// Threads: Add and Mark from any thread; the writer thread commits; the engine thread
// reads and deletes through its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports/syslog_worker.h"
#include "ports/worker_frame.h"
#include "storage/call_def.h"
#include "storage/main_db.h"

class CCallQueue {
public:
  using Opener = std::function<CMainDBPtr()>;
  /// Called by the writer after each commit that added lines.
  using Committed = std::function<void()>;

  /// Creates the tables when missing.
  static void CreateTables(sqlw::SQLDB& db);
  /// The file's record, when one was kept for port and path.
  static bool ReadMark(sqlw::SQLDB& db, const std::string& port, const std::string& path, CFileMark& mark);

  CCallQueue() = default;
  ~CCallQueue();
  CCallQueue(const CCallQueue&) = delete;
  CCallQueue& operator=(const CCallQueue&) = delete;

  /// Counts the lines waiting from an earlier run and starts the writer.
  void Start(Opener open, Committed committed);
  /// The file kept in reserve for a last commit at a stop on a full disk (beside the
  /// database, on its volume); none without it. Before Start.
  void SetReserve(std::string path) {
    reservePath_ = std::move(path);
    reserved_.store(reservePath_.empty());
  }
  /// Whether a port may read more lines: the lines held in memory are below
  /// kMaxHeldBytes and the last commit did not fail; for a port whose sender waits
  /// (senderWaits), also the reserve is there. A datagram's sender cannot wait: its
  /// datagrams are read while the disk takes them.
  bool HasRoom(bool senderWaits = true) const {
    return room_.load(std::memory_order_relaxed) && (!senderWaits || reserved_.load(std::memory_order_relaxed));
  }
  /// At a stop: whether a stream connection's unread bytes may still be taken, into the
  /// room the reserve keeps (up to kStopBytes held), or as while running when there is
  /// no reserve to give up.
  bool HasStopRoom() const;
  /// Bytes a held line counts: its text, port name and PBX index, and kLineCost for its
  /// row in the table.
  static constexpr size_t kLineCost = 24;
  static constexpr size_t kMaxHeldBytes = 256 * 1024;
  /// What the system may hold unread for the stream connections of a port at a stop,
  /// counted as held lines (a line's port name, PBX index and row add about half).
  static constexpr size_t kStreamHeldBytes = ports::kMaxStreamConnections * ports::kStreamUnreadBytes * 3 / 2;
  /// Held lines a stop can keep, and the reserve's size for their commit: the log
  /// frames of a commit take up to about as much as the lines count, pages half full
  /// and the commits of a retry half as much again.
  static constexpr size_t kStopBytes = kMaxHeldBytes + kStreamHeldBytes;
  static constexpr uint64_t kReserveBytes = kStopBytes * 3 / 2;
  /// Whether the writer's commits are synced to disk (synchronous=FULL, the default).
  /// Off (NORMAL) only for figures set beside the synced ones. Before Start.
  void SetSyncedCommits(bool on) { synced_ = on; }
  /// While the ports stop (on), a mark whose commit the disk refuses is not waited for
  /// any longer, and no more marks are taken while it does (Mark is then false).
  void PortsStopping(bool on);
  /// Commits whatever is pending and ends the writer; later lines are committed by the
  /// thread that adds them. Lines added before Start wait in memory for it.
  void Stop();

  /// Queues a line. keep (the entry with its listener) is held until the engine takes
  /// the line; lines of an earlier run find their listener by port name.
  /// A line of a stager (a File port) waits for the stager's next mark.
  void Add(std::string data, std::string port, std::string pbxIndex, std::unique_ptr<CCallDef> keep,
           const void* stager = nullptr);
  /// Commits the mark together with the stager's lines and every line added before it;
  /// false when that failed (the stager's lines are then dropped), or when the ports
  /// stop while the disk refuses it (the mark and its lines may still be committed
  /// together).
  bool Mark(const CFileMark& mark, const void* stager = nullptr);
  /// Drops the lines that wait for a mark of the stager.
  void DropStaged(const void* stager);
  /// Waits until every line added so far is committed (or the writer has ended).
  void Sync();
  /// Drops a file's record (after it was renamed or deleted).
  void Forget(const std::string& port, const std::string& path);

  bool Started() const;
  /// The lines not yet committed, oldest first.
  std::vector<std::string> PendingLines() const;
  /// Every queued line, oldest first: readTable adds the committed ones, then come those
  /// not yet committed. No commit runs meanwhile, so no line is seen twice or missed.
  std::vector<std::string> QueuedLines(const std::function<void(std::vector<std::string>&)>& readTable) const;
  /// Whether the writer waits for the write lock or holds it: the engine thread then
  /// ends its group, and begins the next one only once the writer is done
  /// (WaitForWriter), so that a steady stream of stored lines never starves the intake.
  bool WriterWaiting() const { return writing_.load(); }
  void WaitForWriter();
  /// Lines added and not yet taken by the engine thread.
  size_t Waiting() const;
  /// The engine took one line of the table.
  void Taken();
  /// Gives back the listeners of the kept entries, except those of port keepPort.
  void DetachKept(const std::string& keepPort);
  /// Before Start: the oldest line waiting in memory, taken off the queue (null when none).
  std::unique_ptr<CCallDef> TakeUnstarted();
  /// The kept entry of a line, if it has one.
  std::unique_ptr<CCallDef> TakeKept(int64_t id);
  /// Lines the engine had taken whose transaction was rolled back: they are still in the
  /// table and are read again; their entries (with their listeners) are kept for then.
  void GiveBack(std::vector<std::pair<int64_t, std::unique_ptr<CCallDef>>> lines);
  /// Once at is reached, the writer notifies as after a commit (the engine thread then
  /// looks at the queue again); an earlier request stands.
  void NotifyAt(std::chrono::steady_clock::time_point at);
  /// Arrival to commit, in ms, of the lines committed so far: median and 99th percentile.
  bool Latency(double& median, double& p99) const;

private:
  struct Pending {
    std::string data, port, pbxIndex;
    std::unique_ptr<CCallDef> keep;
    std::chrono::steady_clock::time_point arrived;
    std::shared_ptr<const CFileMark> mark;  // a mark instead of a line
    bool forget = false;              // with mark: drop the record instead
  };
  void Run();
  /// A connection for the writer's commits, synced as synced_ says.
  CMainDBPtr OpenWriter();
  static int OnBusy(void*, int count);
  static constexpr std::chrono::milliseconds kMaxYield{2000};
  /// One transaction for the batch; false when it was rolled back (the batch is kept).
  bool Commit(sqlw::SQLDB& db, std::vector<Pending>& batch);
  /// Commits on the calling thread while no writer runs; false on failure.
  bool CommitHere(std::vector<Pending>& batch);
  /// Under lock_: room_ from the lines held and the last commit.
  void UpdateRoom() { room_.store(!refused_ && heldBytes_ < kMaxHeldBytes, std::memory_order_relaxed); }
  void Held(const Pending& entry, bool add);
  /// Under lock_: a wait for a commit ends without it (the ports stop, the disk refuses).
  bool GivenUp() const { return !running_ || (ending_ && refused_); }
  /// Makes the reserve file when it is missing and the volume has room for it.
  void KeepReserve();
  /// Removes the reserve file; false when there was none.
  bool GiveUpReserve();

  Opener open_;
  Committed committed_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<Pending> pending_;
  // The writer's group: taken from pending_ under the lock, committed outside it.
  std::vector<Pending> batch_;
  bool committing_ = false;  // batch_ is being committed: the table may or may not hold it
  uint64_t groups_ = 0;      // groups the writer has begun to commit
  std::map<const void*, std::vector<Pending>> staged_;
  uint64_t queued_ = 0, done_ = 0;  // entries handed to and committed by the writer
  bool running_ = false, stopping_ = false, stopped_ = false, failedLogged_ = false, ending_ = false;
  std::map<int64_t, std::unique_ptr<CCallDef>> kept_;
  size_t waiting_ = 0;
  std::vector<float> latencies_;
  std::atomic<bool> writing_{false};
  bool synced_ = true;
  // Bytes of the lines not yet committed (File ports' lines once marked), and whether the
  // last commit failed: together they say whether ports may read on.
  size_t heldBytes_ = 0;
  bool refused_ = false;
  std::atomic<bool> room_{true};
  std::string reservePath_;
  // Whether the reserve is there (always, without a reserve path); written by the writer.
  std::atomic<bool> reserved_{true};
  bool missingLogged_ = false;
  std::chrono::steady_clock::time_point reserveTry_{};
  std::chrono::steady_clock::time_point notifyAt_ = std::chrono::steady_clock::time_point::max();
  std::thread writer_;
};
