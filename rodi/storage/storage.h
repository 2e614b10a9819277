// storage/storage.h: CStorage, the call-processing engine of the main program.
//
// It owns the queue of raw call lines that the port workers fill, the PBX listeners
// built from table pabx, the main-database connections, the web log and the counter
// that numbers raw calls. The HTTP engine thread initialises it, drains the queue one
// line at a time with IdleProcessing and closes it at its end:
//
//   CStorage* storage = CStorage::GetInstance();
//   storage->Init([&](unsigned command) { engineQueue.Post(command); });
//   ... on ID_COMMAND_DATAREADED: while (storage->IdleProcessing()) { serve one waiting command; }
//   storage->Close(); CStorage::FreeInstance();
//
// Each line is parsed by its listener's driver script ("parse_call"), which rates and
// stores the call through PostRow; the line itself always goes into raw_calls.
//
// Threads: port workers and scripts append (AddCall); only the HTTP engine thread
// removes lines, runs parsers and restarts listeners. A restart asked for on another
// thread is carried out by the engine thread's next IdleProcessing, so that no parser
// is freed while it runs or away from its thread. The queue lock is never held while
// a script runs.
#pragma once

#include <platform/strmap.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "script/object.h"
#include "storage/call_def.h"
#include "storage/call_queue.h"
#include "storage/main_db.h"
#include "storage/wal_checkpointer.h"

struct sqlite3;
class CPBXListener;
class CDataSource;
class CDialServerProxy;
class CRodiApp;

/// The command posted to the HTTP engine thread when a line was queued.
inline constexpr unsigned ID_COMMAND_DATAREADED = 32778;

class CStorage {
public:
  /// Delivers a command to the HTTP engine thread's queue. Called with the queue lock
  /// held: it must not call back into CStorage.
  using CommandPoster = std::function<void(unsigned command)>;
  /// Runs patchwell's PatchMainDB for app, without a monitor. Throws when the library
  /// cannot be loaded or called.
  using PatchHook = std::function<bool(CRodiApp* app)>;

  static constexpr char kImporterPort[] = "IMPORTER";

  /// The one object, made on first call.
  static CStorage* GetInstance();
  /// Frees it; only once it is closed and no thread adds lines any more.
  static void FreeInstance();

  CStorage();
  ~CStorage();
  CStorage(const CStorage&) = delete;
  CStorage& operator=(const CStorage&) = delete;

  /// On the HTTP engine thread: web log, connection source, data folder, database
  /// patch (not in service mode), raw call counter, rating cache, listeners. False
  /// when the database cannot be used.
  bool Init(CommandPoster poster);
  /// Logs "Data processing engine has been stopped.", closes the web log and stops the
  /// listeners; the result is that of the stop. The queue keeps its lines.
  bool Close();

  /// A connection of its own, opened on the database path with the connection functions
  /// registered, in write-ahead-log mode. On the HTTP engine thread it comes from a small
  /// pool of open connections and goes back there, reset, when released. Throws
  /// sqlw::CSQLError when it cannot be opened.
  CMainDBPtr GetMainDB();
  /// The connection that PBX parsers post through: on the HTTP engine thread its own
  /// long-lived connection, whose transaction groups the queued lines; elsewhere a new one.
  CMainDBPtr GetParserDB();
  /// Commits the open group of lines, if any (HTTP engine thread only). Code on that
  /// thread that writes through a connection of its own calls it first: the group holds
  /// the write lock.
  void FlushGroup();
  /// Reads and keeps key DataPath of section Storage (default "<cwd>/calls.dat"),
  /// writes it back, and proves it with one connection. False (logged) on failure.
  bool createDBConnPool();
  /// Nothing to reset: pooled connections are reset when they come back.
  void ResetDBConnPool() {}
  std::string GetDataPath() const;

  /// Queues a line from listener (may be null) and notifies the HTTP engine thread.
  /// The PBX index is the data source's address, else the port name. 1 when queued;
  /// 0 for an empty line, which is never queued.
  int AddCall(const char* bytes, size_t count, const std::shared_ptr<CPBXListener>& listener,
              const CDataSource* source = nullptr);
  bool IsQueueEmpty() const;
  size_t GetQueueLength() const;
  /// A copy of the waiting lines, oldest first (for status pages and diagnostics).
  std::vector<std::string> GetQueuedLines() const;
  /// Whether the ports may read more lines (CCallQueue::HasRoom).
  bool HasRoom(bool senderWaits = true) const { return callQueue_.HasRoom(senderWaits); }
  /// At a stop: whether a stream connection's unread bytes may still be taken.
  bool HasStopRoom() const { return callQueue_.HasStopRoom(); }
  /// Waits until every line queued so far is committed to the durable queue.
  void WaitQueued() { callQueue_.Sync(); }
  /// Commits a File port's mark together with every line queued before it.
  /// The lines of a File port (stager) wait for its marks: they are committed with the
  /// mark that covers them, never before it.
  bool MarkFile(const CFileMark& mark, const void* stager) { return callQueue_.Mark(mark, stager); }
  void DropStaged(const void* stager) { callQueue_.DropStaged(stager); }
  std::vector<std::string> FileMarkPaths(const std::string& port);
  void ForgetFile(const std::string& port, const std::string& path) { callQueue_.Forget(port, path); }
  /// The recorded progress of a file; false when none is kept.
  bool ReadFileMark(const std::string& port, const std::string& path, CFileMark& mark);
  /// On the HTTP engine thread: processes at most one line; the number still queued.
  /// Lines are stored in groups: each in a savepoint of its own, so that a failing line
  /// rolls back alone, and the group is committed when the queue is empty, after
  /// kGroupLines lines or after kGroupTime, whichever comes first, or after kYieldSlice
  /// when the queue's writer waits for the write lock.
  int IdleProcessing(int counter = 0);
  static constexpr size_t kGroupLines = 500;
  static constexpr std::chrono::milliseconds kGroupTime{50};
  /// The least a group runs before it ends for the queue's writer waiting to commit.
  static constexpr std::chrono::milliseconds kYieldSlice{10};
  /// While the database's volume has less than kShortSpace free, the log could take the
  /// room the calls need (it may grow to CWalCheckpointer::kHardFrames pages): groups
  /// are kept to kShortGroupLines lines and the log is checkpointed and truncated after
  /// each, waiting at most kTruncateWaitMs for readers, so that freed room goes to calls.
  static constexpr uint64_t kShortSpace = 256ull << 20;
  static constexpr size_t kShortGroupLines = 100;
  static constexpr int kTruncateWaitMs = 200;

  /// Opens the SMDR log and makes one started listener per live pabx row.
  bool LoadListeners();
  /// Stops and drops every listener and closes the SMDR log; true when all stopped.
  bool StopListeners();
  /// Stop, then load again. Away from the HTTP engine thread (once it is known) the
  /// restart is only requested: the engine thread's next IdleProcessing carries it
  /// out, and the result is true.
  bool RestartListeners();
  /// The listener of a port name (the later one when two share it), or null.
  std::shared_ptr<CPBXListener> FindListener(const std::string& portName);
  std::vector<std::shared_ptr<CPBXListener>> GetListeners() const;

  /// Writes the bytes as they are to the web log, when it is open.
  void WriteWebLog(const char* text);
  bool FlushWebLog();
  /// Creates weblog.txt in the current directory anew; "Unable to create web log
  /// file." and false on failure.
  bool RecreateWebLog();

  /// Runs the database patch; a library that cannot be loaded or called logs "Failed
  /// applying database patch: possible patchwell.dll not found" and gives false.
  bool PatchDatabase();
  /// Replaces how the patch is run (the default loads libpatchwell.so on first use);
  /// an empty hook restores the default.
  static void SetPatchHook(PatchHook hook);

  /// The number the last processed line got.
  int GetRawCallCounter() const { return rawCallCounter_.load(); }
  /// True on the HTTP engine thread, or when it is not known yet.
  bool IsEngineThread() const;
  /// Hands a parser to the HTTP engine thread to be freed there (its engine belongs
  /// to that thread).
  void RetireParser(scr::CRef<CDialServerProxy> parser);

private:
  struct GroupLine {
    std::unique_ptr<CCallDef> entry;
    int64_t queueId;
    int rawId;
    bool ran;
    bool stored;  // false when the line's savepoint was rolled back
  };

  bool OpenWebLog();
  /// A new connection on the main database; engine: the engine thread's own, set up for
  /// storing lines.
  CMainDBPtr OpenMainDB(bool engine = false);
  bool OnEngineThread() const;
  static int OnBusy(void* self, int count);
  CMainDB& EngineDB();
  /// Parses and stores one line inside the open group; false when its savepoint was
  /// rolled back (or the whole group was lost, which groupLost_ then says). With kept,
  /// a line of the durable queue that the database could not take (a full disk, an I/O
  /// error) sets it: the open group has been rolled back and given back, and the caller
  /// gives the line back too.
  bool StoreLine(CCallDef& entry, int64_t queueId, int rawId, bool& ran, bool* kept = nullptr);
  /// Commits the open group; while space is short, then empties the log too.
  void EndGroup();
  /// Whether the database's volume has less than kShortSpace free.
  bool SpaceShort() const;
  /// Checkpoints the whole log into the database and truncates it (engine thread).
  void TruncateLog();
  /// Rolls back the open group and gives its lines back to the queue.
  void KeepGroup(sqlite3* handle);
  /// Lines whose taking from the durable queue was rolled back: they are read from the
  /// table again after kRetryWait, and never reported lost.
  void GiveBack(std::vector<GroupLine> lines);
  /// Reads the next lines of the durable queue into ahead_; false when none is visible.
  bool ReadAhead();
  void ReplayGroup(std::vector<GroupLine> lines);
  void CloseWebLog();
  bool ComputeRawCallCounter();
  /// False when an error ended the line (logged).
  bool ProcessLine(CCallDef& entry, std::shared_ptr<CPBXListener>& listener, int rawId, bool& parsed, bool& ran);
  void DrainRetiredParsers();
  void NotifyLocked();

  mutable std::mutex queueLock_;
  // Before every connection it is attached to: it goes after them.
  CWalCheckpointer checkpointer_;
  CCallQueue callQueue_;
  std::vector<std::shared_ptr<CPBXListener>> listeners_;
  std::map<std::string, std::weak_ptr<CPBXListener>> listenerNames_;
  bool namesBuilt_ = false;
  std::vector<scr::CRef<CDialServerProxy>> retired_;
  CommandPoster poster_;
  std::atomic<bool> restartRequested_{false};

  mutable std::mutex pathLock_;
  std::string dataPath_;

  std::mutex webLogLock_;
  int webLog_ = -1;

  // The engine thread's own.
  CMainDBPtr engineDb_;
  std::shared_ptr<CMainDBPool> pool_ = std::make_shared<CMainDBPool>(8);
  bool groupOpen_ = false;
  bool inLine_ = false;
  bool groupLost_ = false;
  bool shortSpace_ = false;
  std::string dataFolder_;
  // Lines were given back after a failure of the database; cleared by the next commit.
  bool requeued_ = false;
  std::chrono::steady_clock::time_point retryAt_{};
  static constexpr std::chrono::milliseconds kRetryWait{1000};
  std::chrono::steady_clock::time_point groupStart_;
  // Lines read from the durable queue and not yet processed, oldest first.
  struct AheadLine {
    int64_t id;
    std::string data, port, pbxIndex;
  };
  std::deque<AheadLine> ahead_;
  int64_t lastRead_ = 0;
  // Processed lines of the open group: freed (and their new-call signal shown) at commit.
  std::vector<GroupLine> group_;
  // Committed groups and their lines, for the figures logged at the stop.
  uint64_t groupsCommitted_ = 0, groupLines_ = 0;

  std::atomic<int> rawCallCounter_{1};
  std::atomic<bool> engineKnown_{false};
  std::thread::id engineThread_;
};
