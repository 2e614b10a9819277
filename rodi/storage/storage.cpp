// storage/storage.cpp: the call queue, its processing, the listeners, connections,
// the web log and the database patch.
#include "storage/storage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <platform/profile.h>
#include <smdr/fields.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "app/patchwell_lib.h"
#include "app/rodi_app.h"
#include "app/rodiapp_startup.h"
#include "ports/odbc_worker.h"
#include "ports/worker_frame.h"
#include "som/dial_server_proxy.h"
#include "storage/pbx_listener.h"
#include "storage/smdr_log.h"

namespace fld = smdr::fld;

namespace {

constexpr char kMsgPatchFailed[] = "Failed applying database patch: possible patchwell.dll not found";
constexpr char kMsgWebLog[] = "Unable to create web log file.";

std::mutex g_instanceLock;
CStorage* g_instance = nullptr;

std::mutex g_patchLock;
CStorage::PatchHook g_patchHook;

std::string CurrentDir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

// What patchwell reads of the application while it patches: the profile, the main log
// and the identity.
class StoragePatchHost final : public IPatchHost {
public:
  explicit StoragePatchHost(CRodiApp* app) : app_(app) {}
  std::string GetProfileString(const char* section, const char* key, const char* def) override {
    return platform::GetProfileString(section, key, def ? def : "");
  }
  void WriteLog(const char* text) override { app_->WriteLog(text); }
  const CAppInfo* GetAppInfo() override { return &app_->Startup().GetAppInfo(); }

private:
  CRodiApp* app_;
};

// patchwell is loaded on first use: a missing library costs only the patch, not the start.
bool LoadedPatch(CRodiApp* app) {
  const PatchwellLib& lib = PatchwellLib::Get();  // throws when it cannot be loaded
  StoragePatchHost host(app);
  return lib.patchMainDB(&host, nullptr);
}

// A call id that goes into the SQL unquoted: a whole number, or null.
bool IsCallIdText(const std::string& text) {
  if (strcasecmp(text.c_str(), "null") == 0) return true;
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (i == text.size() || text.size() > 20) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// The raw_calls records, prepared once on the engine thread's connection and kept with
// it. The call id is checked to be a number or null and read as SQL reads a number.
constexpr char kInsertParsed[] =
    "insert into raw_calls(ID, Data, CallID, CreationDate, IsIncoming, PBXID, PBXIndex, DriverName, CommPort) "
    "values(?1, ?2, cast(?3 as numeric), CurDate(), ?4, ?5, ?6, ?7, ?8)";
constexpr char kInsertFailed[] =
    "insert into raw_calls(ID, Data, CreationDate, PBXID, PBXIndex, DriverName, CommPort) "
    "values(?1, ?2, CurDate(), ?5, ?6, ?7, ?8)";

struct RawInserts final : sqlw::SQLDB::Extension {
  sqlite3_stmt* parsed = nullptr;
  sqlite3_stmt* failed = nullptr;
  ~RawInserts() override {
    sqlite3_finalize(parsed);
    sqlite3_finalize(failed);
  }
};
const char kRawInsertsKey = 0;

// Stores the raw record of one line; throws sqlw::CSQLError as the statement text would.
void InsertRaw(CMainDB& db, bool parsed, int rawId, const CCallDef& entry, const std::string* callId, bool incoming,
               const std::string& pbxId, const std::string& pbxIndex, const std::string& driver,
               const std::string& port) {
  auto* inserts = static_cast<RawInserts*>(db.GetExtension(&kRawInsertsKey));
  if (!inserts)
    inserts = static_cast<RawInserts*>(db.SetExtension(&kRawInsertsKey, std::make_unique<RawInserts>()));
  sqlite3_stmt*& stmt = parsed ? inserts->parsed : inserts->failed;
  if (!stmt && sqlite3_prepare_v2(db.handle(), parsed ? kInsertParsed : kInsertFailed, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    throw sqlw::CSQLError(sqlite3_errcode(db.handle()), sqlite3_errmsg(db.handle()));
  }
  sqlite3_bind_int(stmt, 1, rawId);
  sqlite3_bind_text(stmt, 2, entry.GetData(), -1, SQLITE_STATIC);
  if (parsed) {
    if (strcasecmp(callId->c_str(), "null") == 0)
      sqlite3_bind_null(stmt, 3);
    else
      sqlite3_bind_text(stmt, 3, callId->c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 4, incoming ? 1 : 0);
  }
  sqlite3_bind_text(stmt, 5, pbxId.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 6, pbxIndex.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 7, driver.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 8, port.c_str(), -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    const sqlw::CSQLError error(rc, sqlite3_errmsg(db.handle()));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    throw error;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

// The statements every queued line runs around its parser, prepared once on the engine
// thread's connection and kept with it.
struct LineStatements final : sqlw::SQLDB::Extension {
  sqlite3_stmt* take = nullptr;  // the line leaves the durable queue
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* release = nullptr;
  ~LineStatements() override {
    for (sqlite3_stmt* stmt : {take, begin, rollback, release}) sqlite3_finalize(stmt);
  }
};
const char kLineStatementsKey = 0;

LineStatements& LineStatementsOf(CMainDB& db) {
  auto* statements = static_cast<LineStatements*>(db.GetExtension(&kLineStatementsKey));
  if (statements) return *statements;
  auto made = std::make_unique<LineStatements>();
  const std::pair<sqlite3_stmt**, const char*> texts[] = {
      {&made->take, "delete from call_queue where ID=?1"},
      {&made->begin, "savepoint line"},
      {&made->rollback, "rollback to line"},
      {&made->release, "release line"},
  };
  for (const auto& [stmt, sql] : texts)
    if (sqlite3_prepare_v2(db.handle(), sql, -1, stmt, nullptr) != SQLITE_OK)
      throw sqlw::CSQLError(sqlite3_errcode(db.handle()), sqlite3_errmsg(db.handle()));
  return *static_cast<LineStatements*>(db.SetExtension(&kLineStatementsKey, std::move(made)));
}

// Failures of the database rather than of a line: a full disk, an I/O error, a lock held
// too long, memory. A line that meets one stays queued and is stored again.
bool IsPassingFailure(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

// Runs one of them; false (and the error in message) when it failed.
bool StepLine(CMainDB& db, sqlite3_stmt* stmt, std::string* message = nullptr) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && message) *message = sqlite3_errmsg(db.handle());
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace

CStorage* CStorage::GetInstance() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (!g_instance) g_instance = new CStorage;
  return g_instance;
}

void CStorage::FreeInstance() {
  CStorage* storage;
  {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    storage = g_instance;
    g_instance = nullptr;
  }
  delete storage;
}

CStorage::CStorage() = default;

CStorage::~CStorage() {
  CloseWebLog();
  engineDb_.reset();
  pool_->Clear();
  callQueue_.Stop();
  // Listeners go before the lock they are guarded by.
  std::vector<std::shared_ptr<CPBXListener>> listeners;
  std::vector<scr::CRef<CDialServerProxy>> retired;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    listeners.swap(listeners_);
    retired.swap(retired_);
    listenerNames_.clear();
  }
}

bool CStorage::Init(CommandPoster poster) {
  OpenWebLog();
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    poster_ = std::move(poster);
    engineThread_ = std::this_thread::get_id();
    engineKnown_.store(true);
  }
  if (!createDBConnPool()) return false;
  dataFolder_ = std::filesystem::path(GetDataPath()).parent_path().string();
  if (dataFolder_.empty()) dataFolder_ = ".";
  shortSpace_ = SpaceShort();

  std::string defFolder = CurrentDir() + "/usr";
  std::string folder = platform::GetProfileString("Storage", "DataFold", defFolder);
  if (folder.empty()) folder = defFolder;
  platform::WriteProfileString("Storage", "DataFold", folder.c_str());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);

  if (!GetApp()->IsServiceMode()) PatchDatabase();
  if (!ComputeRawCallCounter()) return false;
  try {
    checkpointer_.Start([this] { return OpenMainDB(); });
    callQueue_.SetReserve(GetDataPath() + "-reserve");
    callQueue_.Start(
        [this] {
          CMainDBPtr db = OpenMainDB();
          checkpointer_.Attach(*db.get());
          return db;
        },
        [this] {
          std::lock_guard<std::mutex> guard(queueLock_);
          NotifyLocked();
        });
  } catch (sqlw::CSQLError& e) {
    LogMain("%s", e.getDescriptionEx());
    return false;
  }
  // Lines that waited since the last run go first.
  if (const size_t waiting = callQueue_.Waiting(); waiting > 0) {
    LogMain("%zu call lines are waiting from the last run.", waiting);
    std::lock_guard<std::mutex> guard(queueLock_);
    NotifyLocked();
  }
  if (CSmdrLib* lib = GetApp()->GetSmdrLib(); lib && lib->IsLoaded()) lib->initCache(GetDataPath().c_str());
  LoadListeners();
  return true;
}

bool CStorage::Close() {
  FlushGroup();
  LogMain("Data processing engine has been stopped.");
  CloseWebLog();
  bool stopped = StopListeners();
  // A checkpoint may not take the room that the reserve frees for the last commit.
  checkpointer_.Stop();
  // The lines the ports handed over last are committed before the count is taken.
  callQueue_.Stop();
  FlushGroup();
  DrainRetiredParsers();
  if (const size_t waiting = callQueue_.Waiting(); waiting > 0)
    LogMain("%zu call lines wait in the queue for the next start.", waiting);
  if (double median, p99; callQueue_.Latency(median, p99))
    LogMain("Call queue: arrival to commit median %.1f ms, 99th percentile %.1f ms.", median, p99);
  if (groupsCommitted_ > 0)
    LogMain("Call groups: %llu committed, %.1f lines each.", static_cast<unsigned long long>(groupsCommitted_),
            static_cast<double>(groupLines_) / static_cast<double>(groupsCommitted_));
  if (OnEngineThread()) {
    engineDb_.reset();
    pool_->Clear();
  }
  checkpointer_.Stop();
  // The engine thread's queue ends with the thread: nothing may be posted to it any more.
  std::lock_guard<std::mutex> guard(queueLock_);
  poster_ = nullptr;
  return stopped;
}

bool CStorage::ComputeRawCallCounter() {
  try {
    CMainDBPtr db = GetMainDB();
    sqlw::SQLQuery q(db.get());
    q.SQLCompile(
        "select ifnull(max(ID/1),0) from (select max(ID) as ID from calls3 union select max(ID) as ID from calls "
        "union select max(ID) as ID from incoming union select max(ID) as ID from raw_calls)");
    long long top = 0;
    if (q.SQLNext() && q.SQLValue(0)) top = std::atoll(q.SQLValue(0));
    rawCallCounter_.store(static_cast<int>(top + 1));
    return true;
  } catch (sqlw::CSQLError& e) {
    LogMain("%s", e.getDescriptionEx());
    return false;
  }
}

CMainDBPtr CStorage::OpenMainDB(bool engine) {
  CMainDBPtr ptr(new CMainDB);
  if (engine) {
    // Each line's savepoint keeps the pages it changes for a rollback (about 100 KiB a
    // line): in one reused buffer of memory, not in a temporary file nor in SQLite's own
    // memory journal, which allocates and frees it in pieces of 1 KiB line after line.
    // A group's pages go to the log in a few large writes instead of two a page.
    ptr->SetVfs(sqlw::WriterVfs());
    // Only the engine thread uses it: no mutex in each of the hundred and more SQLite
    // calls of a line.
    ptr->SetNoMutex(true);
  }
  ptr->Open(GetDataPath().c_str(), 1);
  // Temporary files through the layer: with MEMORY SQLite would keep its own journal.
  if (engine) ptr->ExecSQL_("PRAGMA temp_store=FILE", nullptr, nullptr, 0);
  ptr->initEx();
  // Readers (pages, the sqlite3 shell) go on while queued lines are committed.
  ptr->UseWal();
  return ptr;
}

bool CStorage::OnEngineThread() const {
  if (!engineKnown_.load()) return false;
  std::lock_guard<std::mutex> guard(queueLock_);
  return engineThread_ == std::this_thread::get_id();
}

CMainDBPtr CStorage::GetMainDB() {
  if (!OnEngineThread()) return OpenMainDB();
  if (CMainDB* idle = pool_->Take()) return CMainDBPtr(idle);
  CMainDBPtr ptr = OpenMainDB();
  ptr->SetPool(pool_);
  sqlite3_busy_handler(ptr->handle(), &CStorage::OnBusy, this);
  return ptr;
}

// The busy handler of the engine thread's pooled connections. The write lock they wait
// for may be held by the open group of this very thread, which nothing would commit.
int CStorage::OnBusy(void* self, int count) {
  auto* storage = static_cast<CStorage*>(self);
  if (storage->OnEngineThread() && storage->groupOpen_) {
    if (storage->inLine_) return 0;
    storage->FlushGroup();
    return 1;
  }
  // Otherwise wait as the connection's busy timeout would.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteps = static_cast<int>(sizeof kDelays / sizeof kDelays[0]);
  const long long limit = 1000LL * sqlw::SQLDB().GetTimeout();
  long long waited = 0;
  for (int i = 0; i < count && i < kSteps; ++i) waited += kDelays[i];
  if (count > kSteps) waited += 100LL * (count - kSteps);
  if (waited >= limit) return 0;
  sqlite3_sleep(count < kSteps ? kDelays[count] : 100);
  return 1;
}

CMainDB& CStorage::EngineDB() {
  if (!engineDb_) {
    engineDb_ = OpenMainDB(true);
    // A group touches pages all over the indexes of calls3: kept in memory until the
    // commit, each is written once per group rather than spilled and read back.
    engineDb_->ExecSQL_("PRAGMA cache_size=-65536", nullptr, nullptr, 0);
    // Pages that groups write are copied back to the database by a thread of its own.
    checkpointer_.Attach(*engineDb_.get());
  }
  return *engineDb_.get();
}

CMainDBPtr CStorage::GetParserDB() {
  if (!OnEngineThread()) return OpenMainDB();
  EngineDB();
  return engineDb_;
}

bool CStorage::createDBConnPool() {
  std::string def = CurrentDir() + "/calls.dat";
  std::string path = platform::GetProfileString("Storage", "DataPath", def);
  if (path.empty()) path = def;
  {
    std::lock_guard<std::mutex> guard(pathLock_);
    dataPath_ = path;
  }
  platform::WriteProfileString("Storage", "DataPath", path.c_str());
  try {
    OpenMainDB();
    return true;
  } catch (sqlw::CSQLError& e) {
    LogMain("Error initializing database: ");
    LogMain("%s", e.getDescription());
  } catch (...) {
    LogMain("Unknown exception in CStorage::createDBConnPool()");
  }
  return false;
}

std::string CStorage::GetDataPath() const {
  std::lock_guard<std::mutex> guard(pathLock_);
  return dataPath_;
}

void CStorage::NotifyLocked() {
  if (poster_) poster_(ID_COMMAND_DATAREADED);
}

int CStorage::AddCall(const char* bytes, size_t count, const std::shared_ptr<CPBXListener>& listener,
                      const CDataSource* source) {
  // An empty line carries no call: it would only become an empty raw record.
  if (!bytes || count == 0) return 0;
  std::unique_ptr<CCallDef> entry;
  try {
    entry = std::make_unique<CCallDef>(bytes, count, listener, source);
  } catch (const std::bad_alloc&) {
    LogMain("Memory allocation failed in CCallDef");
    return 0;
  }
  std::string data = entry->GetData(), port = entry->GetPortName(), index = entry->GetPBXIndex();
  // The engine thread hears of the line once it is committed. A File port's lines wait
  // for the mark that records how far its file was taken.
  const void* stager = listener && listener->GetPortType() == ports::kPortFile ? listener.get() : nullptr;
  callQueue_.Add(std::move(data), std::move(port), std::move(index), std::move(entry), stager);
  return 1;
}

bool CStorage::IsQueueEmpty() const { return callQueue_.Waiting() == 0; }

size_t CStorage::GetQueueLength() const { return callQueue_.Waiting(); }

std::vector<std::string> CStorage::GetQueuedLines() const {
  if (!callQueue_.Started()) return callQueue_.PendingLines();
  return callQueue_.QueuedLines([this](std::vector<std::string>& lines) {
    try {
      CMainDBPtr db = const_cast<CStorage*>(this)->OpenMainDB();
      sqlw::SQLQuery q(db.get());
      q.SQLCompile("select Data from call_queue order by ID");
      while (q.SQLNext()) lines.emplace_back(q.SQLValue(0) ? q.SQLValue(0) : "");
    } catch (sqlw::CSQLError& e) {
      LogMain("%s", e.getDescription());
    }
  });
}

std::vector<std::string> CStorage::FileMarkPaths(const std::string& port) {
  std::vector<std::string> paths;
  try {
    CMainDBPtr db = OpenMainDB();
    sqlw::SQLQuery q(db.get());
    q.SQLCompileF("select Path from call_queue_files where Port='%q'", port.c_str());
    while (q.SQLNext()) paths.emplace_back(q.SQLValue(0) ? q.SQLValue(0) : "");
  } catch (sqlw::CSQLError& e) {
    LogMain("%s", e.getDescription());
  }
  return paths;
}

bool CStorage::ReadFileMark(const std::string& port, const std::string& path, CFileMark& mark) {
  try {
    CMainDBPtr db = OpenMainDB();
    return CCallQueue::ReadMark(*db.get(), port, path, mark);
  } catch (sqlw::CSQLError& e) {
    LogMain("%s", e.getDescription());
    return false;
  }
}

bool CStorage::ReadAhead() {
  try {
    CMainDB& db = EngineDB();
    sqlw::SQLQuery q(&db);
    q.SQLCompileF("select ID, Data, PortName, PBXIndex from call_queue where ID>%lld order by ID limit 256",
                  static_cast<long long>(lastRead_));
    while (q.SQLNext()) {
      AheadLine line{std::atoll(q.SQLValue(0)), q.SQLValue(1) ? q.SQLValue(1) : "", q.SQLValue(2) ? q.SQLValue(2) : "",
                     q.SQLValue(3) ? q.SQLValue(3) : ""};
      lastRead_ = line.id;
      ahead_.push_back(std::move(line));
    }
  } catch (sqlw::CSQLError& e) {
    LogMain("%s", e.getDescription());
  }
  return !ahead_.empty();
}

bool CStorage::IsEngineThread() const {
  if (!engineKnown_.load()) return true;
  std::lock_guard<std::mutex> guard(queueLock_);
  return engineThread_ == std::this_thread::get_id();
}

void CStorage::RetireParser(scr::CRef<CDialServerProxy> parser) {
  if (!parser) return;
  std::lock_guard<std::mutex> guard(queueLock_);
  retired_.push_back(std::move(parser));
  NotifyLocked();
}

void CStorage::DrainRetiredParsers() {
  std::vector<scr::CRef<CDialServerProxy>> retired;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    retired.swap(retired_);
  }
}

int CStorage::IdleProcessing(int) {
  if (restartRequested_.exchange(false)) {
    // The parsers post through the group's connection: the group ends before they go.
    FlushGroup();
    RestartListeners();
  }
  DrainRetiredParsers();

  if (!callQueue_.Started()) {
    // Without a database yet: the lines wait in memory and are processed from there.
    std::unique_ptr<CCallDef> entry = callQueue_.TakeUnstarted();
    if (!entry) return 0;
    const int rawId = ++rawCallCounter_;
    bool ran = false;
    StoreLine(*entry, 0, rawId, ran);
    entry.reset();
    GetApp()->SetNewCallSignal(ran ? std::to_string(rawId) : "null");
    const size_t remaining = callQueue_.Waiting();
    GetApp()->SetProgressBar("CALLPROCESSOR", "COUNT", std::to_string(remaining));
    if (remaining == 0) GetApp()->SetProgressBar("CALLPROCESSOR", "SOURCE", "");
    return static_cast<int>(remaining);
  }
  // Lines given back after a full disk or an I/O error wait a moment (the queue's writer
  // says when) rather than fail again at once.
  if (std::chrono::steady_clock::now() < retryAt_) return 0;
  if (ahead_.empty() && !ReadAhead()) {
    // The open group reads the queue as it was when the group began.
    if (!groupOpen_) return 0;
    EndGroup();
    if (std::chrono::steady_clock::now() < retryAt_ || !ReadAhead()) return 0;
  }
  AheadLine line = std::move(ahead_.front());
  ahead_.pop_front();
  std::unique_ptr<CCallDef> done = callQueue_.TakeKept(line.id);
  if (!done) done = std::make_unique<CCallDef>(std::move(line.data), std::move(line.port), std::move(line.pbxIndex));
  const int rawId = ++rawCallCounter_;
  bool ran = false, kept = false;
  const bool stored = StoreLine(*done, line.id, rawId, ran, &kept);
  callQueue_.Taken();
  if (kept) {
    std::vector<GroupLine> back;
    back.push_back({std::move(done), line.id, rawId, false, false});
    GiveBack(std::move(back));
    return 0;
  }
  const size_t remaining = callQueue_.Waiting();

  CRodiApp* app = GetApp();
  if (groupOpen_) {
    // Kept until the group is committed: a lost group is stored again from them.
    group_.push_back({std::move(done), line.id, rawId, ran, stored});
  } else {
    // Freed outside the lock: the last line of an import frees the importer, and with
    // it its parser.
    done.reset();
    app->SetNewCallSignal(ran ? std::to_string(rawId) : "null");
  }
  app->SetProgressBar("CALLPROCESSOR", "COUNT", std::to_string(remaining));
  if (remaining == 0) app->SetProgressBar("CALLPROCESSOR", "SOURCE", "");
  // A writer that waits gets its turn once the group has had a slice: yielding after each
  // line, a flood would leave the engine one line per (synced) commit of the writer.
  const auto running = std::chrono::steady_clock::now() - groupStart_;
  if (groupOpen_ && (remaining == 0 || group_.size() >= (shortSpace_ ? kShortGroupLines : kGroupLines) ||
                     running >= kGroupTime || (running >= kYieldSlice && callQueue_.WriterWaiting())))
    EndGroup();
  return static_cast<int>(remaining);
}

bool CStorage::StoreLine(CCallDef& entry, int64_t queueId, int rawId, bool& ran, bool* kept) {
  std::shared_ptr<CPBXListener> listener = entry.GetListener();
  // A line of the durable queue stays there when what failed was the database, not the line.
  const bool mayKeep = kept && queueId > 0;
  sqlite3* handle = nullptr;
  try {
    CMainDB& db = EngineDB();
    handle = db.handle();
    if (!groupOpen_) {
      // The queue's writer goes first: lines must not wait in memory behind the backlog.
      callQueue_.WaitForWriter();
      checkpointer_.BeforeWrite(db);
      if (requeued_) {
        // The database refused the last group: the log may hold room the group needs.
        shortSpace_ = SpaceShort();
        if (shortSpace_) TruncateLog();
      }
      // Immediate: the group takes the write lock before its first line reads anything,
      // so that no commit of another connection can make its snapshot stale.
      db.ExecSQL("begin immediate");
      groupOpen_ = true;
      groupStart_ = std::chrono::steady_clock::now();
    }
    // Taken from the queue in the transaction that stores it, outside the line's
    // savepoint: a line that fails is stored raw or logged, never taken again.
    LineStatements& line = LineStatementsOf(db);
    sqlite3_bind_int64(line.take, 1, static_cast<sqlite3_int64>(queueId));
    std::string error;
    if (!StepLine(db, line.take, &error)) throw sqlw::CSQLError(sqlite3_errcode(handle), error.c_str());
    if (queueId > 0 && sqlite3_changes(handle) == 0) {
      // No longer queued: it was stored with its taking, and is never stored twice.
      LogMain("Call line %lld of the queue was stored already; it is not stored again.", static_cast<long long>(queueId));
      return false;
    }
    if (!StepLine(db, line.begin, &error)) throw sqlw::CSQLError(sqlite3_errcode(handle), error.c_str());
  } catch (sqlw::CSQLError& e) {
    const bool keep = mayKeep && IsPassingFailure(e.getCode());
    if (!requeued_ || !keep) LogMain("%s", e.getDescription());
    if (keep) {
      // Not taken (or its taking undone with its group): it is stored later, never twice.
      KeepGroup(handle);
      *kept = true;
      return false;
    }
    // Without a transaction each statement of the line commits on its own.
    if (handle && sqlite3_get_autocommit(handle)) groupOpen_ = false;
  }
  inLine_ = true;
  bool parsed = false;
  const bool ok = ProcessLine(entry, listener, rawId, parsed, ran);
  inLine_ = false;
  if (parsed) entry.TakenAsCall();
  listener.reset();
  if (!handle) return ok;

  if (!ok && mayKeep && IsPassingFailure(sqlite3_errcode(handle))) {
    // A full disk or an I/O error failed the line, not its text: nothing of the group
    // is taken, and all of it is stored again once the database takes writes.
    KeepGroup(handle);
    *kept = true;
    return false;
  }
  if (groupOpen_ && sqlite3_get_autocommit(handle)) {
    // The transaction ended inside the line: a script committed it, or an error (a
    // trigger's RAISE(ROLLBACK)) rolled the whole group back.
    groupOpen_ = false;
    if (ok && queueId > 0) {
      // The line's own records were written after that, each on its own: it leaves the
      // queue the same way, or it would be stored again when the queue is read again.
      LineStatements& line = LineStatementsOf(*engineDb_.get());
      sqlite3_bind_int64(line.take, 1, static_cast<sqlite3_int64>(queueId));
      StepLine(*engineDb_.get(), line.take);
    }
    std::vector<GroupLine> earlier;
    earlier.swap(group_);
    bool lost = false;
    if (!earlier.empty()) {
      // Rolled back, the group's first line is in the queue again.
      try {
        sqlw::SQLQuery q(engineDb_.get());
        q.SQLCompileF("select count(*) from call_queue where ID=%lld", static_cast<long long>(earlier.front().queueId));
        lost = q.SQLNext() && q.SQLValue(0) && std::strcmp(q.SQLValue(0), "0") != 0;
      } catch (sqlw::CSQLError& e) {
        LogMain("%s", e.getDescription());
      }
    }
    if (lost)
      ReplayGroup(std::move(earlier));
    else
      for (GroupLine& line : earlier) GetApp()->SetNewCallSignal(line.ran ? std::to_string(line.rawId) : "null");
    return ok;
  }
  if (sqlite3_get_autocommit(handle)) return ok;  // no group: the savepoint was the transaction
  // Prepared when the line began: its savepoint exists only if they could be.
  if (auto* line = static_cast<LineStatements*>(engineDb_->GetExtension(&kLineStatementsKey))) {
    if (!ok) StepLine(*engineDb_.get(), line->rollback);
    StepLine(*engineDb_.get(), line->release);
  }
  return ok;
}

void CStorage::EndGroup() {
  FlushGroup();
  if (groupOpen_ || requeued_) return;
  shortSpace_ = SpaceShort();
  if (shortSpace_) TruncateLog();
}

bool CStorage::SpaceShort() const {
  struct statvfs volume{};
  if (dataFolder_.empty() || statvfs(dataFolder_.c_str(), &volume) != 0) return false;
  return static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize < kShortSpace;
}

void CStorage::TruncateLog() {
  CMainDB& db = EngineDB();
  sqlite3* handle = db.handle();
  // The engine thread serves pages too: readers that hold the log are not waited for long
  // (the next group tries again).
  sqlite3_busy_timeout(handle, kTruncateWaitMs);
  sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(handle, db.GetTimeout() * 1000);
}

void CStorage::KeepGroup(sqlite3* handle) {
  if (handle && !sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "rollback", nullptr, nullptr, nullptr);
  groupOpen_ = false;
  std::vector<GroupLine> lines;
  lines.swap(group_);
  GiveBack(std::move(lines));
}

void CStorage::GiveBack(std::vector<GroupLine> lines) {
  std::vector<std::pair<int64_t, std::unique_ptr<CCallDef>>> back;
  int64_t first = INT64_MAX;
  for (GroupLine& line : lines) {
    if (line.queueId <= 0) continue;
    first = std::min(first, line.queueId);
    back.emplace_back(line.queueId, std::move(line.entry));
  }
  if (back.empty()) return;
  // Said once until a group is committed again; they are not lost, so never "not stored".
  if (!requeued_)
    LogMain("%zu call lines could not be stored now; they stay in the queue and are stored again shortly.",
            back.size());
  requeued_ = true;
  callQueue_.GiveBack(std::move(back));
  // Read again from the table, in their order, with every line after them.
  lastRead_ = std::min(lastRead_, first - 1);
  ahead_.clear();
  retryAt_ = std::chrono::steady_clock::now() + kRetryWait;
  callQueue_.NotifyAt(retryAt_);
}

void CStorage::ReplayGroup(std::vector<GroupLine> lines) {
  if (groupLost_ || requeued_) {
    // Lost a second time, or while the database refuses writes: the lines are still in
    // the queue (their taking went with the group), and are read from there again later.
    GiveBack(std::move(lines));
    return;
  }
  groupLost_ = true;
  LogMain("The transaction of %zu stored lines was rolled back; they are stored again.", lines.size());
  std::vector<GroupLine> back;
  for (GroupLine& line : lines) {
    // Lines that failed alone too: their taking went with the group.
    bool ran = false, kept = false;
    line.stored = StoreLine(*line.entry, line.queueId, line.rawId, ran, &kept);
    line.ran = ran;
    if (kept)
      back.push_back(std::move(line));
    else if (groupOpen_)
      group_.push_back(std::move(line));
  }
  FlushGroup();
  groupLost_ = false;
  GiveBack(std::move(back));
}

void CStorage::FlushGroup() {
  if (!groupOpen_ || !OnEngineThread()) return;
  groupOpen_ = false;
  std::vector<GroupLine> lines;
  lines.swap(group_);
  int rc = SQLITE_OK;
  char message[256] = "";
  if (!engineDb_->ExecSQL_("commit", &rc, message, sizeof message)) {
    if (!requeued_) LogMain("%s", message);
    if (!sqlite3_get_autocommit(engineDb_->handle())) engineDb_->ExecSQL_("rollback", nullptr, nullptr, 0);
    ReplayGroup(std::move(lines));
    return;
  }
  requeued_ = false;
  ++groupsCommitted_;
  groupLines_ += lines.size();
  // Pages waiting for new calls are told once the calls can be read.
  if (!lines.empty()) {
    const GroupLine& last = lines.back();
    GetApp()->SetNewCallSignal(last.ran ? std::to_string(last.rawId) : "null");
  }
  lines.clear();
}

bool CStorage::ProcessLine(CCallDef& entry, std::shared_ptr<CPBXListener>& listener, int rawId, bool& parsed,
                           bool& ran) {
  try {
    CMainDB* db = &EngineDB();
    if (!listener) listener = FindListener(entry.GetPortName());
    scr::CRef<CDialServerProxy> parser;
    if (listener) parser = listener->GetParser();

    std::string callId = "null";
    bool incoming = false;
    CSmdrLib* lib = GetApp()->GetSmdrLib();
    CallRow* row = (lib && lib->IsLoaded() && listener && parser) ? lib->CreateRow() : nullptr;
    if (row) {
      ran = true;
      const std::string rawText = std::to_string(rawId);
      const std::pair<int, const std::string*> fields[] = {
          {fld::PBXID, &listener->GetPBXID()},
          {fld::PBXIndex, &entry.GetPBXIndex()},
          {fld::DriverName, &listener->GetDriverName()},
          {fld::CommPort, &listener->GetPortName()},
          {fld::DurationCorrection, &listener->GetDurationCorrection()},
          {fld::RAW_ID, &rawText},
      };
      lib->SetField(row, fld::PostMode, "1");
      lib->SetField(row, fld::RawData, entry.GetData());
      for (const auto& [index, text] : fields) lib->SetField(row, index, text->c_str());

      const int32_t id = CallRowTable().Add(row);
      parser->ClearLastErrorText();
      scr::Variant result;
      scr::HRESULT hr = parser->CallFunction("parse_call", {scr::Variant(id)}, &result);
      // Only the boolean true counts: a script that returns 1 has not said it posted the call.
      parsed = scr::SUCCEEDED(hr) && result.Type() == scr::VarType::Bool && result.ToBool();
      // A script may have deleted the row itself; then there is nothing to read back.
      if (CallRow* back = CallRowTable().Remove(id)) {
        incoming = std::strncmp(lib->GetField(back, fld::IsIncoming), "TRUE", 4) == 0;
        callId = lib->GetField(back, fld::ID);
        lib->DeleteRow(back);
      }
    }
    if (!parsed) {
      LogMain("Call parsing failed for call below:");
      // The host's error is a record of its own even when empty: the failure is always three lines.
      if (parser) {
        const std::string error = parser->GetLastErrorText();
        if (error.empty())
          MainLog().WriteText("", 0);
        else
          LogMain("%s", error.c_str());
      }
      LogMain("%s", entry.GetData());
    }
    if (parsed) {
      // The id goes into the SQL unquoted: only a number (or null) may.
      if (!IsCallIdText(callId)) {
        LogMain("Call id \"%.64s\" of raw call %d is not a number; stored without it.", callId.c_str(), rawId);
        callId = "null";
      }
      InsertRaw(*db, true, rawId, entry, &callId, incoming, listener->GetPBXID(), entry.GetPBXIndex(),
                listener->GetDriverName(), listener->GetPortName());
    } else {
      const std::string unknown = "unknown";
      InsertRaw(*db, false, rawId, entry, nullptr, false, listener ? listener->GetPBXID() : unknown,
                listener ? entry.GetPBXIndex() : unknown, listener ? listener->GetDriverName() : unknown,
                listener ? listener->GetPortName() : unknown);
    }
    return true;
  } catch (sqlw::CSQLError& e) {
    LogMain("%s", e.getDescription());
  } catch (...) {
    LogMain("Unexpected error in CStorage::IdleProcessing()");
  }
  return false;
}

bool CStorage::LoadListeners() {
  bool result = CSmdrLog::Get().Open();
  try {
    CMainDBPtr db = GetMainDB();
    sqlw::SQLQuery q(db.get());
    q.SQLCompile("select * from pabx where IsDeleted<>1 or IsDeleted is null order by ID");
    int number = 0;
    while (q.SQLNext()) {
      LogMain("Requested driver settings:");
      CMapStringToString settings;
      std::string dump;
      for (int c = 0; c < q.SQLColCount(); ++c) {
        std::string name = q.SQLName(c) ? q.SQLName(c) : "";
        if (size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
        const char* value = q.SQLValue(c);
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        settings.SetAt(lower, value ? value : "");
        // Any column may hold a connection string (an ODBC port's CommDTRDSR does): its
        // secrets stay out of the log, which logins below the administrator may read.
        dump += name + " = " + ports::OdbcConnectionForLog(value ? value : "") + ";";
      }
      LogMain("%s", dump.c_str());
      auto listener = std::make_shared<CPBXListener>(this);
      try {
        if (!listener->OnCreate(number, settings)) result = false;
      } catch (const CListenerSettingsError& e) {
        const std::string* port = settings.Find("commport");
        LogMain("Communication initialization error: %.128s for %.32s", ports::OdbcConnectionForLog(e.what()).c_str(),
                port ? port->c_str() : "");
        continue;
      }
      std::lock_guard<std::mutex> guard(queueLock_);
      listeners_.push_back(std::move(listener));
      namesBuilt_ = false;
      ++number;
    }
  } catch (sqlw::CSQLError& e) {
    LogMain("%s", e.getDescription());
    result = false;
  }
  return result;
}

bool CStorage::StopListeners() {
  std::vector<std::shared_ptr<CPBXListener>> stopping;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    stopping.swap(listeners_);
    listenerNames_.clear();
    namesBuilt_ = false;
  }
  // Stopped outside the lock: a worker blocked in AddCall must be able to finish. No
  // port may wait for a commit that a full disk refuses: the stop would wait for it.
  callQueue_.PortsStopping(true);
  bool ok = true;
  for (auto& listener : stopping) ok = listener->Stop() && ok;
  callQueue_.PortsStopping(false);

  callQueue_.DetachKept(kImporterPort);
  stopping.clear();
  CSmdrLog::Get().Close();
  return ok;
}

bool CStorage::RestartListeners() {
  if (!IsEngineThread()) {
    // Parsers run on the engine thread and belong to it: it restarts them itself.
    restartRequested_.store(true);
    std::lock_guard<std::mutex> guard(queueLock_);
    NotifyLocked();
    return true;
  }
  if (!StopListeners()) return false;
  return LoadListeners();
}

std::shared_ptr<CPBXListener> CStorage::FindListener(const std::string& portName) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (!namesBuilt_) {
    listenerNames_.clear();
    for (const auto& listener : listeners_) listenerNames_[listener->GetPortName()] = listener;
    namesBuilt_ = true;
  }
  auto it = listenerNames_.find(portName);
  return it == listenerNames_.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<CPBXListener>> CStorage::GetListeners() const {
  std::lock_guard<std::mutex> guard(queueLock_);
  return listeners_;
}

bool CStorage::OpenWebLog() {
  std::string path = CurrentDir() + "/weblog.txt";
  bool ok;
  {
    std::lock_guard<std::mutex> guard(webLogLock_);
    webLog_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ok = webLog_ >= 0;
  }
  if (!ok) LogMain("%s", kMsgWebLog);
  platform::WriteProfileString("Current_Session", "WebLogPath", path.c_str());
  return ok;
}

void CStorage::CloseWebLog() {
  std::lock_guard<std::mutex> guard(webLogLock_);
  if (webLog_ >= 0) ::close(webLog_);
  webLog_ = -1;
}

void CStorage::WriteWebLog(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> guard(webLogLock_);
  if (webLog_ < 0) return;
  size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t n = ::write(webLog_, text, length);
    if (n <= 0) break;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

bool CStorage::FlushWebLog() {
  std::lock_guard<std::mutex> guard(webLogLock_);
  return webLog_ >= 0 && ::fsync(webLog_) == 0;
}

bool CStorage::RecreateWebLog() {
  CloseWebLog();
  return OpenWebLog();
}

void CStorage::SetPatchHook(PatchHook hook) {
  std::lock_guard<std::mutex> guard(g_patchLock);
  g_patchHook = std::move(hook);
}

bool CStorage::PatchDatabase() {
  PatchHook hook;
  {
    std::lock_guard<std::mutex> guard(g_patchLock);
    hook = g_patchHook;
  }
  try {
    return hook ? hook(GetApp()) : LoadedPatch(GetApp());
  } catch (...) {
    LogMain("%s", kMsgPatchFailed);
    return false;
  }
}
