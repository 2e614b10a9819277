// storage/call_queue.cpp: the call lines' table and its writer thread.
#include "storage/call_queue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/rodi_app.h"

namespace {

// Between two attempts when a commit failed (the database locked past its time-out, a
// full disk): the lines stay in memory meanwhile.
constexpr std::chrono::milliseconds kRetryWait{1000};
// Arrival-to-commit samples kept for the figures; older ones are dropped first.
constexpr size_t kMaxSamples = 1 << 20;
// Longest wait for the write lock (then the commit is tried again later), and longest
// the engine thread yields to the writer.
constexpr int kBusyMs = 10000;
// How often a missing reserve file is tried again: ports whose senders wait read
// nothing meanwhile.
constexpr std::chrono::seconds kReserveRetry{2};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
      throw sqlw::CSQLError(sqlite3_errcode(db), sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt); }
  void Text(int at, const std::string& text) { sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC); }
  void Step(sqlite3* db) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw sqlw::CSQLError(rc, sqlite3_errmsg(db));
  }
};

}  // namespace

void CCallQueue::CreateTables(sqlw::SQLDB& db) {
  // AUTOINCREMENT: ids never go back, also when the table was emptied, so the engine
  // thread can read on from the last id it took.
  db.ExecSQL(
      "create table if not exists call_queue(ID integer primary key autoincrement, Data text not null, "
      "PortName text not null, PBXIndex text not null)");
  db.ExecSQL(
      "create table if not exists call_queue_files(Port text not null, Path text not null, FileKey text not null, "
      "Taken integer not null, Done integer not null, primary key(Port, Path))");
}

bool CCallQueue::ReadMark(sqlw::SQLDB& db, const std::string& port, const std::string& path, CFileMark& mark) {
  sqlw::SQLQuery q(&db);
  q.SQLCompileF("select FileKey, Taken, Done from call_queue_files where Port='%q' and Path='%q'", port.c_str(),
                path.c_str());
  if (!q.SQLNext()) return false;
  mark.port = port;
  mark.path = path;
  mark.key = q.SQLValue(0) ? q.SQLValue(0) : "";
  mark.offset = q.SQLValue(1) ? std::strtoull(q.SQLValue(1), nullptr, 10) : 0;
  mark.done = q.SQLValue(2) && std::atoi(q.SQLValue(2)) != 0;
  return true;
}

CCallQueue::~CCallQueue() { Stop(); }

int CCallQueue::OnBusy(void*, int count) {
  if (count >= kBusyMs) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

void CCallQueue::Start(Opener open, Committed committed) {
  size_t waiting = 0;
  {
    CMainDBPtr db = open();
    CreateTables(*db.get());
    sqlw::SQLQuery q(db.get());
    q.SQLCompile("select count(*) from call_queue");
    if (q.SQLNext() && q.SQLValue(0)) waiting = std::strtoull(q.SQLValue(0), nullptr, 10);
  }
  KeepReserve();
  std::lock_guard<std::mutex> guard(lock_);
  open_ = std::move(open);
  committed_ = std::move(committed);
  waiting_ += waiting;
  stopping_ = false;
  stopped_ = false;
  ending_ = false;
  running_ = true;
  writer_ = std::thread(&CCallQueue::Run, this);
  if (!pending_.empty()) changed_.notify_all();
}

void CCallQueue::PortsStopping(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  ending_ = on;
  changed_.notify_all();
}

bool CCallQueue::HasStopRoom() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (reservePath_.empty()) return !refused_ && heldBytes_ < kMaxHeldBytes;
  return reserved_.load() && heldBytes_ < kStopBytes;
}

void CCallQueue::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    if (!running_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  writer_.join();
}

void CCallQueue::Add(std::string data, std::string port, std::string pbxIndex, std::unique_ptr<CCallDef> keep,
                     const void* stager) {
  Pending line{std::move(data), std::move(port), std::move(pbxIndex), std::move(keep),
               std::chrono::steady_clock::now(), nullptr};
  std::unique_lock<std::mutex> guard(lock_);
  if (stager) {
    staged_[stager].push_back(std::move(line));
    return;
  }
  ++waiting_;
  if (running_ || !stopped_) {
    Held(line, true);
    pending_.push_back(std::move(line));
    ++queued_;
    changed_.notify_all();
    return;
  }
  guard.unlock();
  std::vector<Pending> batch;
  batch.push_back(std::move(line));
  CommitHere(batch);
}

bool CCallQueue::Mark(const CFileMark& mark, const void* stager) {
  std::unique_lock<std::mutex> guard(lock_);
  std::vector<Pending> lines;
  if (auto it = staged_.find(stager); it != staged_.end()) {
    lines.swap(it->second);
    staged_.erase(it);
  }
  // The ports stop on a full disk: the file's lines stay in it, to be read again, and
  // leave the reserve's room to the lines that cannot be read again.
  if (running_ && ending_ && refused_) {
    guard.unlock();
    return false;
  }
  waiting_ += lines.size();
  if (!running_) {
    guard.unlock();
    lines.emplace_back();
    lines.back().mark = std::make_shared<const CFileMark>(mark);
    const bool ok = CommitHere(lines);
    if (!ok) {
      guard.lock();
      waiting_ -= std::min(waiting_, lines.size() - 1);
    }
    return ok;
  }
  for (Pending& line : lines) {
    Held(line, true);
    pending_.push_back(std::move(line));
  }
  queued_ += lines.size();
  Pending entry;
  // A copy: the writer may commit it after the caller has given up waiting.
  entry.mark = std::make_shared<const CFileMark>(mark);
  pending_.push_back(std::move(entry));
  const uint64_t mine = ++queued_;
  changed_.notify_all();
  // The writer commits in order: once it is past the mark, so are the lines before it.
  changed_.wait(guard, [&] { return done_ >= mine || GivenUp(); });
  return done_ >= mine;
}

void CCallQueue::Sync() {
  std::unique_lock<std::mutex> guard(lock_);
  const uint64_t upTo = queued_;
  changed_.wait(guard, [&] { return done_ >= upTo || GivenUp(); });
}

void CCallQueue::Forget(const std::string& port, const std::string& path) {
  auto mark = std::make_shared<CFileMark>();
  mark->port = port;
  mark->path = path;
  std::vector<Pending> batch(1);
  batch[0].mark = std::move(mark);
  batch[0].forget = true;
  std::unique_lock<std::mutex> guard(lock_);
  if (!running_) {
    guard.unlock();
    CommitHere(batch);
    return;
  }
  pending_.push_back(std::move(batch[0]));
  const uint64_t mine = ++queued_;
  changed_.notify_all();
  changed_.wait(guard, [&] { return done_ >= mine || GivenUp(); });
}

bool CCallQueue::Started() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

std::vector<std::string> CCallQueue::PendingLines() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> lines;
  for (const Pending& entry : batch_)
    if (!entry.mark) lines.push_back(entry.data);
  for (const Pending& entry : pending_)
    if (!entry.mark) lines.push_back(entry.data);
  return lines;
}

std::vector<std::string> CCallQueue::QueuedLines(
    const std::function<void(std::vector<std::string>&)>& readTable) const {
  // A group between its commit and its bookkeeping is in the table and in batch_, so the
  // table is read while no group is being committed, and read again if one began.
  std::vector<std::string> lines;
  std::unique_lock<std::mutex> guard(lock_);
  for (int attempt = 0; attempt < 20; ++attempt) {
    changed_.wait_for(guard, kMaxYield, [&] { return !committing_; });
    const uint64_t groups = groups_;
    guard.unlock();
    lines.clear();
    readTable(lines);
    guard.lock();
    if (!committing_ && groups == groups_) break;
  }
  for (const Pending& entry : batch_)
    if (!entry.mark) lines.push_back(entry.data);
  for (const Pending& entry : pending_)
    if (!entry.mark) lines.push_back(entry.data);
  return lines;
}

void CCallQueue::DropStaged(const void* stager) {
  std::vector<Pending> dropped;  // let go outside the lock
  std::lock_guard<std::mutex> guard(lock_);
  if (auto it = staged_.find(stager); it != staged_.end()) {
    dropped.swap(it->second);
    staged_.erase(it);
  }
}

size_t CCallQueue::Waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

void CCallQueue::Taken() {
  std::lock_guard<std::mutex> guard(lock_);
  if (waiting_ > 0) --waiting_;
}

void CCallQueue::DetachKept(const std::string& keepPort) {
  std::vector<std::shared_ptr<CPBXListener>> released;  // let go outside the lock
  std::lock_guard<std::mutex> guard(lock_);
  auto detach = [&](CCallDef* entry) {
    if (!entry || !entry->GetListener() || entry->GetPortName() == keepPort) return;
    released.push_back(entry->GetListener());
    entry->Detach();
  };
  for (Pending& entry : pending_) detach(entry.keep.get());
  for (auto& [id, entry] : kept_) detach(entry.get());
}

std::unique_ptr<CCallDef> CCallQueue::TakeUnstarted() {
  std::lock_guard<std::mutex> guard(lock_);
  while (!running_ && !pending_.empty()) {
    Pending entry = std::move(pending_.front());
    pending_.pop_front();
    --queued_;
    if (entry.mark) continue;
    Held(entry, false);
    if (waiting_ > 0) --waiting_;
    if (entry.keep) return std::move(entry.keep);
    return std::make_unique<CCallDef>(std::move(entry.data), std::move(entry.port), std::move(entry.pbxIndex));
  }
  return nullptr;
}

std::unique_ptr<CCallDef> CCallQueue::TakeKept(int64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = kept_.find(id);
  if (it == kept_.end()) return nullptr;
  std::unique_ptr<CCallDef> entry = std::move(it->second);
  kept_.erase(it);
  return entry;
}

void CCallQueue::GiveBack(std::vector<std::pair<int64_t, std::unique_ptr<CCallDef>>> lines) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [id, entry] : lines) {
    ++waiting_;
    if (entry) kept_[id] = std::move(entry);
  }
}

void CCallQueue::NotifyAt(std::chrono::steady_clock::time_point at) {
  std::lock_guard<std::mutex> guard(lock_);
  if (at < notifyAt_) notifyAt_ = at;
  changed_.notify_all();
}

bool CCallQueue::Latency(double& median, double& p99) const {
  std::vector<float> samples;
  {
    std::lock_guard<std::mutex> guard(lock_);
    samples = latencies_;
  }
  if (samples.empty()) return false;
  auto at = [&](double q) {
    const size_t i = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(i), samples.end());
    return static_cast<double>(samples[i]);
  };
  median = at(0.5);
  p99 = at(0.99);
  return true;
}

void CCallQueue::Run() {
  CMainDBPtr db;
  std::vector<Pending>& batch = batch_;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    auto ready = [&] {
      return stopping_ || !pending_.empty() || !batch.empty() || std::chrono::steady_clock::now() >= notifyAt_;
    };
    // The time is read again after each wake-up: a retry asked for while the writer
    // waits (NotifyAt) must end the wait, also when nothing else arrives after it.
    while (!ready()) {
      // A missing reserve is tried again while nothing else happens: the ports that
      // wait for it read nothing meanwhile.
      if (!reserved_.load()) {
        if (std::chrono::steady_clock::now() >= reserveTry_) {
          guard.unlock();
          KeepReserve();
          guard.lock();
          continue;
        }
        changed_.wait_until(guard, std::min(notifyAt_, reserveTry_));
      } else if (notifyAt_ == std::chrono::steady_clock::time_point::max()) {
        changed_.wait(guard);
      } else {
        changed_.wait_until(guard, notifyAt_);
      }
    }
    if (std::chrono::steady_clock::now() >= notifyAt_) {
      notifyAt_ = std::chrono::steady_clock::time_point::max();
      guard.unlock();
      if (committed_) committed_();
      guard.lock();
      continue;
    }
    if (pending_.empty() && batch.empty()) {
      if (stopping_) break;
      continue;
    }
    // Everything that waits goes into one transaction: while a commit runs, the next
    // group gathers.
    for (Pending& entry : pending_) batch.push_back(std::move(entry));
    pending_.clear();
    committing_ = true;
    ++groups_;
    guard.unlock();
    bool ok = false;
    try {
      if (!db) db = OpenWriter();
      ok = Commit(*db.get(), batch);
    } catch (sqlw::CSQLError& e) {
      LogMain("%s", e.getDescription());
      db.reset();
    }
    guard.lock();
    committing_ = false;
    changed_.notify_all();
    if (ok) {
      done_ += batch.size();
      for (const Pending& entry : batch) Held(entry, false);
      refused_ = false;
      UpdateRoom();
      batch.clear();
      changed_.notify_all();
      if (!reserved_.load() && !stopping_ && std::chrono::steady_clock::now() >= reserveTry_) {
        guard.unlock();
        KeepReserve();
        guard.lock();
      }
      continue;
    }
    // The ports read no more until the held lines are in.
    refused_ = true;
    UpdateRoom();
    if (stopping_) {
      // Lines a port has read are not given up while the reserve can take them.
      guard.unlock();
      const bool freed = GiveUpReserve();
      guard.lock();
      if (freed) continue;
      // The last attempt failed: what could not be kept is said, line by line. A mark
      // among them is not done: its File port reads those lines again.
      size_t lines = 0;
      for (const Pending& entry : batch)
        if (!entry.mark) {
          LogMain("Call line not queued: %s", entry.data.c_str());
          ++lines;
        }
      waiting_ -= std::min(waiting_, lines);
      batch.clear();
      break;
    }
    changed_.wait_for(guard, kRetryWait, [&] { return stopping_; });
  }
  running_ = false;
  changed_.notify_all();
}

void CCallQueue::Held(const Pending& entry, bool add) {
  if (entry.mark) return;
  const size_t cost = entry.data.size() + entry.port.size() + entry.pbxIndex.size() + kLineCost;
  if (add)
    heldBytes_ += cost;
  else
    heldBytes_ -= std::min(heldBytes_, cost);
  UpdateRoom();
}

void CCallQueue::KeepReserve() {
  if (reservePath_.empty() || reserved_.load()) return;
  reserveTry_ = std::chrono::steady_clock::now() + kReserveRetry;
  std::error_code ec;
  uint64_t have = std::filesystem::file_size(reservePath_, ec);
  if (ec) have = 0;
  bool made = have >= kReserveBytes;
  if (!made) {
    // Made whenever the volume has the room (an older, smaller one is grown).
    std::filesystem::path folder = std::filesystem::path(reservePath_).parent_path();
    if (folder.empty()) folder = ".";
    struct statvfs volume{};
    if (statvfs(folder.c_str(), &volume) == 0 &&
        static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize >= kReserveBytes - have) {
      const int fd = open(reservePath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        // Blocks of its own, so that giving it up frees them whatever the file system.
        made = posix_fallocate(fd, 0, static_cast<off_t>(kReserveBytes)) == 0 && fsync(fd) == 0;
        close(fd);
        if (!made && have == 0) unlink(reservePath_.c_str());
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (made) {
      if (missingLogged_) LogMain("The room kept in reserve beside the database is there again: the ports read on.");
      missingLogged_ = false;
    } else if (!missingLogged_) {
      LogMain("No room for %llu KiB kept in reserve beside the database: the TCP, Telnet and serial ports read no "
              "more until there is.",
              static_cast<unsigned long long>(kReserveBytes / 1024));
      missingLogged_ = true;
    }
  }
  reserved_.store(made);
}

bool CCallQueue::GiveUpReserve() {
  if (reservePath_.empty() || unlink(reservePath_.c_str()) != 0) return false;
  reserved_.store(false);
  LogMain("The disk is full: the room kept in reserve beside the database is given to the last call lines read.");
  return true;
}

CMainDBPtr CCallQueue::OpenWriter() {
  CMainDBPtr db = open_();
  // A commit returns once its group is on disk: one sync of the log per group.
  if (db) db->ExecSQL(synced_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  return db;
}

bool CCallQueue::CommitHere(std::vector<Pending>& batch) {
  try {
    CMainDBPtr db = open_ ? OpenWriter() : CMainDBPtr();
    if (db && Commit(*db.get(), batch)) return true;
  } catch (sqlw::CSQLError& e) {
    LogMain("%s", e.getDescription());
  }
  for (const Pending& entry : batch)
    if (!entry.mark) LogMain("Call line not queued: %s", entry.data.c_str());
  return false;
}

void CCallQueue::WaitForWriter() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, kMaxYield, [&] { return !writing_.load(); });
}

bool CCallQueue::Commit(sqlw::SQLDB& db, std::vector<Pending>& batch) {
  sqlite3* handle = db.handle();
  // The engine thread ends its group when it sees this, and waits for the commit.
  writing_.store(true);
  struct Done {
    CCallQueue* queue;
    ~Done() {
      std::lock_guard<std::mutex> guard(queue->lock_);
      queue->writing_.store(false);
      queue->changed_.notify_all();
    }
  } done{this};
  // The lock is retried at once when it comes free, not after a growing sleep.
  sqlite3_busy_handler(handle, &CCallQueue::OnBusy, nullptr);
  std::vector<std::pair<int64_t, Pending*>> keep;
  bool lines = false;
  try {
    db.ExecSQL("begin immediate");
    Statement insert(handle, "insert into call_queue(Data, PortName, PBXIndex) values(?1, ?2, ?3)");
    Statement mark(handle,
                   "insert or replace into call_queue_files(Port, Path, FileKey, Taken, Done) values(?1, ?2, ?3, ?4, ?5)");
    Statement forget(handle, "delete from call_queue_files where Port=?1 and Path=?2");
    for (Pending& entry : batch) {
      if (entry.mark && entry.forget) {
        forget.Text(1, entry.mark->port);
        forget.Text(2, entry.mark->path);
        forget.Step(handle);
      } else if (entry.mark) {
        mark.Text(1, entry.mark->port);
        mark.Text(2, entry.mark->path);
        mark.Text(3, entry.mark->key);
        sqlite3_bind_int64(mark.stmt, 4, static_cast<sqlite3_int64>(entry.mark->offset));
        sqlite3_bind_int(mark.stmt, 5, entry.mark->done ? 1 : 0);
        mark.Step(handle);
      } else {
        insert.Text(1, entry.data);
        insert.Text(2, entry.port);
        insert.Text(3, entry.pbxIndex);
        insert.Step(handle);
        lines = true;
        if (entry.keep) keep.emplace_back(sqlite3_last_insert_rowid(handle), &entry);
      }
    }
    db.ExecSQL("commit");
  } catch (sqlw::CSQLError& e) {
    if (!sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "rollback", nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    if (!failedLogged_) LogMain("Call lines could not be queued, tried again: %s", e.getDescription());
    failedLogged_ = true;
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(lock_);
    failedLogged_ = false;
    for (auto& [id, entry] : keep) kept_[id] = std::move(entry->keep);
    for (const Pending& entry : batch) {
      if (entry.mark) continue;
      if (latencies_.size() >= kMaxSamples) latencies_.erase(latencies_.begin(), latencies_.begin() + kMaxSamples / 2);
      latencies_.push_back(std::chrono::duration<float, std::milli>(now - entry.arrived).count());
    }
  }
  if (lines && committed_) committed_();
  return true;
}
