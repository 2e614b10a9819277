// maint/backup.cpp: dumps, restores and the purge of old files.
#include "maint/backup.h"

#include <basekit/sqlw.h>
#include <fcntl.h>
#include <platform/profile.h>
#include <platform/whole_file.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/rodi_app.h"
#include "app/utils.h"
#include "maint/maint_paths.h"
#include "storage/storage.h"

namespace fs = std::filesystem;

namespace {

constexpr int kErrorMax = 256;
constexpr char kGzipMode[] = "wb6 ";
// The uncompressed dump waits beside the backup as its name, this and mkstemp's tail.
constexpr char kDumpMark[] = ".dump-";

std::mutex g_hookLock;
std::function<void()> g_schedulerLock, g_schedulerUnlock;

// Holds the scheduler's lock for as long as it lives.
class CSchedulerLockGuard {
public:
  CSchedulerLockGuard() {
    std::lock_guard<std::mutex> guard(g_hookLock);
    lock_ = g_schedulerLock;
    unlock_ = g_schedulerUnlock;
    if (lock_) lock_();
  }
  ~CSchedulerLockGuard() {
    if (lock_ && unlock_) unlock_();
  }
  CSchedulerLockGuard(const CSchedulerLockGuard&) = delete;
  CSchedulerLockGuard& operator=(const CSchedulerLockGuard&) = delete;

private:
  std::function<void()> lock_, unlock_;
};

// During a restore nothing may commit but the restore itself: a COMMIT or END inside
// the dump would make the cleared tables permanent half-way. SQLite turns a commit
// that this hook refuses into a rollback.
int RefuseCommit(void*) { return 1; }


void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string QuoteName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Creation time where the file system keeps one, else the last modification.
bool FileTimeMs(const std::string& path, int64_t& ms) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &stx) != 0)
    return false;
  if (!S_ISREG(stx.stx_mode)) return false;
  const statx_timestamp& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  ms = static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  return true;
}

bool PurgeFolder(const std::string& folder, int64_t cutoffMs) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string path = it->path().string();
    int64_t ms = 0;
    if (FileTimeMs(path, ms) && ms < cutoffMs) ::unlink(path.c_str());
  }
  return true;
}

}  // namespace

CBackup::CBackup() : CBackup(CMainDBPtr(), maint::WebRoot()) {
  try {
    db_ = storage_->GetMainDB();
  } catch (sqlw::CSQLError& e) {
    openError_ = e.getDescription();
  }
}

CBackup::CBackup(CMainDBPtr db, std::string webRoot, CStorage* storage)
    : db_(std::move(db)),
      webRoot_(std::move(webRoot)),
      backupFolder_(maint::BackupFolder(webRoot_)),
      storage_(storage ? storage : CStorage::GetInstance()) {}

bool CBackup::IsDumpTempName(const std::string& name) { return platform::IsMkstempNameAfter(name, kDumpMark); }

std::string CBackup::GetBackupFolder() { return maint::BackupFolder(maint::WebRoot()); }

void CBackup::SetSchedulerLock(std::function<void()> lock, std::function<void()> unlock) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  g_schedulerLock = std::move(lock);
  g_schedulerUnlock = std::move(unlock);
}

bool CBackup::Fail(std::string message) {
  lastError_ = std::move(message);
  return false;
}

bool CBackup::BackupTo(const std::string& target) {
  lastError_.clear();
  std::string path = maint::ResolveScriptPath(target, backupFolder_, {backupFolder_});
  if (path.empty()) return Fail("The backup target lies outside the backup folder.");
  return Dump(path, true);
}

bool CBackup::DumpDatabaseTo(const std::string& target) {
  lastError_.clear();
  // The scheduler names its own folder; anywhere but below the web root will do.
  std::string path = maint::ResolveScriptPath(target, backupFolder_, {"/"});
  if (path.empty() || maint::IsInside(path, webRoot_)) {
    LogMain("Backup %.256s refused: it would lie below the web root.", target.c_str());
    return Fail("The backup target lies below the web root.");
  }
  return Dump(path, false);
}

bool CBackup::RunScriptText(const std::string& name, const std::string& text, const std::string& output) {
  std::string scratch = maint::ScratchFolder(backupFolder_);
  if (scratch.empty()) return Fail("No scratch folder in the backup folder.");
  std::string script = maint::ScratchFile(scratch, name, ".sql");
  std::string why;
  if (!platform::WriteWholeFile(script, text.data(), text.size(), &why)) return Fail("Unable to write " + why);
  char error[kErrorMax] = {};
  bool ok = db_->RunScript(script.c_str(), output.c_str(), error, sizeof error);
  RemoveFile(script);
  return ok ? true : Fail(error);
}

bool CBackup::Dump(const std::string& target, bool progress) {
  if (!db_) return Fail(openError_.empty() ? "No connection to the main database." : openError_);
  auto publish = [&](const char* value) {
    if (!progress) return;
    GetApp()->SetProgressBar("All", "BACKUP", value);
    if (observer_) observer_(value);
  };
  // The tables are read in one transaction, so that the dump is one state of the
  // database even while calls are stored meanwhile.
  sqlite3* handle = db_->handle();
  const bool ownTransaction = sqlite3_get_autocommit(handle) != 0;
  publish("5");
  // The dump waits beside the backup under a name of its own: only the whole compressed
  // file takes the backup's name, and an older backup of that name stays until then.
  // The scratch folder first: it makes the backup folder where there is none yet.
  std::string dump = target + kDumpMark + "XXXXXX";
  int fd = -1;
  bool ok = false;
  if (maint::ScratchFolder(backupFolder_).empty()) {
    Fail("No scratch folder in the backup folder.");
  } else if ((fd = ::mkostemp(dump.data(), O_CLOEXEC)) < 0) {
    Fail("Unable to write beside " + target + ": " + std::strerror(errno));
  } else {
    ::close(fd);
    if (ownTransaction) sqlite3_exec(handle, "begin", nullptr, nullptr, nullptr);
    ok = RunScriptText("backup", ".dump\n", dump);
    if (ownTransaction && !sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "commit", nullptr, nullptr, nullptr);
  }
  publish("70");
  if (ok) {
    std::string why;
    ok = gzip_file_to(dump, target + ".gz", kGzipMode, &why);
    if (!ok) Fail("Unable to compress " + target + ": " + why);
  }
  if (fd >= 0) RemoveFile(dump);
  publish("100");
  return ok;
}

bool CBackup::RestoreFrom(const std::string& source) {
  lastError_.clear();
  if (!db_) return Fail(openError_.empty() ? "No connection to the main database." : openError_);
  if (backupFolder_.empty()) return Fail("No backup folder outside the web root.");
  std::string path = maint::ResolveScriptPath(source, backupFolder_, {backupFolder_, webRoot_});
  if (path.empty()) return Fail("The restore source lies outside the backup folder and the web root.");
  // A compressed source is read from a scratch copy: the source stays as it was given.
  const bool compressed = EndsWith(path, ".gz");
  const std::string named = compressed ? path.substr(0, path.size() - 3) : path;
  std::string dump = path;
  if (compressed) {
    std::string scratch = maint::ScratchFolder(backupFolder_);
    if (scratch.empty()) return Fail("No scratch folder in the backup folder.");
    dump = maint::ScratchFile(scratch, "restore", ".sql");
    std::string why;
    if (!gunzip_file_to(path, dump, &why)) return Fail("Unable to decompress " + path + ": " + why);
  }

  bool ok = false;
  try {
    // The replaced database stays in the backup folder, never beside an upload.
    ok = Dump(backupFolder_ + "/" + maint::BaseName(named) + ".replaced", true) && Restore(dump);
  } catch (sqlw::CSQLError& e) {
    Fail(e.getDescription());
  } catch (...) {
    LogMain("Unknown error in CDialServerProxy::DoRestoreFrom");
    Fail("Unknown error");
  }
  if (compressed) RemoveFile(dump);
  if (ok) {
    storage_->PatchDatabase();
    storage_->ResetDBConnPool();
  }
  return ok;
}

bool CBackup::Restore(const std::string& dump) {
  std::string clear;
  {
    sqlw::SQLQuery q(db_.get());
    // Views before tables; SQLite's own tables cannot be dropped and are never dumped.
    q.SQLCompile(
        "select type, name from sqlite_master where type in ('view', 'table') "
        "and name not like 'sqlite\\_%' escape '\\' order by type desc, name");
    while (q.SQLNext()) clear += std::string("drop ") + q.SQLValue(0) + " " + QuoteName(q.SQLValue(1)) + ";\n";
  }
  std::string scratch = maint::ScratchFolder(backupFolder_);
  if (scratch.empty()) return Fail("No scratch folder in the backup folder.");
  const std::string output = maint::ScratchFile(scratch, "restore", ".txt");

  CSchedulerLockGuard schedulerLock;
  sqlite3* handle = db_->handle();
  // The restore must be the outermost transaction, or its rollback would not be its own.
  if (!sqlite3_get_autocommit(handle)) return Fail("A transaction is open on the connection; restore refused.");
  db_->ExecSQL("begin transaction");
  sqlite3_commit_hook(handle, RefuseCommit, nullptr);
  bool ok = RunScriptText("clear", clear, output);
  if (ok) {
    char error[kErrorMax] = {};
    ok = db_->RunScript(dump.c_str(), output.c_str(), error, sizeof error);
    if (!ok) Fail(error);
  }
  sqlite3_commit_hook(handle, nullptr, nullptr);
  RemoveFile(output);

  if (sqlite3_get_autocommit(handle)) {
    // The dump ended the transaction itself; the refused commit rolled it back.
    return Fail("The dump holds a transaction statement of its own; nothing was restored.");
  }
  if (ok) {
    char* message = nullptr;
    if (sqlite3_exec(handle, "commit", nullptr, nullptr, &message) == SQLITE_OK) return true;
    Fail(message ? message : "commit failed");
    sqlite3_free(message);
  }
  if (!sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "rollback", nullptr, nullptr, nullptr);
  return false;
}

bool CBackup::PurgeOldFiles(const std::string& webRoot, int64_t ageMs) {
  if (webRoot.empty()) return false;
  const int64_t cutoff = NowMs() - ageMs;
  bool temp = PurgeFolder(webRoot + "/Temp/", cutoff);
  bool reports = PurgeFolder(webRoot + "/Reports/", cutoff);
  return temp && reports;
}

bool CBackup::PurgeOldFiles(int64_t ageMs) {
  std::string root = platform::GetProfileString("Web", "Root");
  for (char& c : root)
    if (c == '\\') c = '/';
  return PurgeOldFiles(root, ageMs);
}
