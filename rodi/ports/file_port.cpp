// ports/file_port.cpp: FileWatchProc, the File port worker: date codes, passes over the
// folder, the action after a read, the watermark and the command before each pass.
#include "ports/file_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/process.h>
#include <platform/profile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "app/rodi_app.h"
#include "ports/thread_worker.h"
#include "ports/worker_frame.h"
#include "storage/pbx_listener.h"

namespace ports {

namespace {

constexpr size_t kPiece = 1024;           // bytes per OnData call
// How far a file was taken is recorded with its lines every so many bytes (and at its
// end): a restart resumes there, and a stop may end the read there.
constexpr uint64_t kMarkEvery = 256 * 1024;
constexpr size_t kMaxFormatted = 1023;    // longest formatted pattern
constexpr size_t kMaxCommandLine = 2047;  // longest command line run
constexpr size_t kKeyLength = 40;         // a watermark shorter than this counts as empty
constexpr int64_t kShortWaitMs = 500;     // a poll wait that came out below 1 ms
constexpr long kMaxSchedule = 1000000;    // time units of the longest period
constexpr char kSection[] = "FilePort";
// Without a lease to tell a writer, a file whose last line has no line end is left
// alone until it held still this long (key SettleTime of section FilePort, seconds).
constexpr int kDefaultSettleSeconds = 60;
// 100-ns units from 1601 to 1970: keys keep the form and order they always had.
constexpr uint64_t kEpochOffset = 116444736000000000ULL;

std::mutex g_testLock;
CFilePortTiming g_timing;
std::function<void(const std::string&)> g_lookHook;
std::function<void(const std::string&)> g_disposeHook;
std::function<void(const std::string&)> g_folderSyncHook;

CFilePortTiming Timing() {
  std::lock_guard<std::mutex> guard(g_testLock);
  return g_timing;
}

// A rename or delete is on disk only once its folder is synced: until then a power loss
// can bring the file back. False (errno set) when the folder could not be synced.
bool SyncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  if (!ok) return false;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_testLock);
    hook = g_folderSyncHook;
  }
  if (hook) hook(folder);
  return true;
}

// The folder of a path, without its last "/".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

/// The Windows "no leading zero" flag "%#" becomes glibc's "%-"; "%%" stays a percent sign.
std::string ToGlibcFlags(const std::string& format) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    out += format[i];
    if (format[i] != '%' || i + 1 >= format.size()) continue;
    if (format[i + 1] == '%') {
      out += format[++i];
    } else if (format[i + 1] == '#') {
      out += '-';
      ++i;
    }
  }
  return out;
}

/// strftime in the C locale (month names never follow a locale that GTK may have set).
std::string FormatTime(const std::string& format, time_t when) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  tm parts{};
  localtime_r(&when, &parts);
  char out[kMaxFormatted + 1];
  size_t n = strftime_l(out, sizeof out, ToGlibcFlags(format).c_str(), &parts, cLocale);
  return std::string(out, n);
}

uint64_t FileTime(const statx_timestamp& t) {
  return kEpochOffset + static_cast<uint64_t>(t.tv_sec) * 10000000ULL + t.tv_nsec / 100;
}

std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string CurrentDir() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

/// One look at a file.
struct Look {
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;
  std::string key;

  bool SameAs(const Look& other) const {
    return ok && other.ok && dev == other.dev && ino == other.ino && size == other.size && mtime == other.mtime;
  }
};

/// A regular file's look (symbolic links and folders are not files of the port).
Look LookAt(int dirFd, const char* name) {
  Look look;
  struct statx st {};
  if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    // A sandbox that refuses statx still answers fstatat, without birth times.
    struct stat old;
    if ((errno != ENOSYS && errno != EPERM) || fstatat(dirFd, name, &old, AT_SYMLINK_NOFOLLOW) != 0) return look;
    st = {};
    st.stx_mode = old.st_mode;
    st.stx_dev_major = major(old.st_dev);
    st.stx_dev_minor = minor(old.st_dev);
    st.stx_ino = old.st_ino;
    st.stx_size = old.st_size;
    st.stx_mtime = {old.st_mtim.tv_sec, static_cast<uint32_t>(old.st_mtim.tv_nsec), 0};
    st.stx_ctime = {old.st_ctim.tv_sec, static_cast<uint32_t>(old.st_ctim.tv_nsec), 0};
  }
  if (!S_ISREG(st.stx_mode)) return look;
  look.ok = true;
  look.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  look.ino = st.stx_ino;
  look.size = st.stx_size;
  look.mtime = FileTime(st.stx_mtime);
  // Without a birth time the last status change stands in: when the file came to be as it is.
  const uint64_t created = (st.stx_mask & STATX_BTIME) ? FileTime(st.stx_btime) : FileTime(st.stx_ctime);
  look.key = FileKey(look.mtime, created);
  return look;
}

Look LookAt(const std::string& path) { return LookAt(AT_FDCWD, path.c_str()); }

enum class Writer { kNone, kPresent, kUnknown };

/// Whether a process holds the file open for writing: a read lease is refused while
/// one does. Leases need the file's owner (or CAP_LEASE) and a file system with them;
/// without, the answer is unknown.
Writer WriterOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Writer::kUnknown;
  Writer result = Writer::kUnknown;
  // A writer that opens while the lease is held breaks it with a signal: SIGIO would
  // end the process, SIGURG is ignored unless handled.
  if (fcntl(fd, F_SETSIG, SIGURG) == 0) {
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      fcntl(fd, F_SETLEASE, F_UNLCK);
      result = Writer::kNone;
    } else if (errno == EAGAIN) {
      result = Writer::kPresent;
    }
  }
  close(fd);
  return result;
}

/// Whether a file of that look ends with a line end (a delimiter or a zero byte).
bool EndsLine(const std::string& path, const Look& look, const std::string& delimiters) {
  if (look.size == 0) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char last = 1;
  const bool read = pread(fd, &last, 1, static_cast<off_t>(look.size - 1)) == 1;
  close(fd);
  return read && (last == '\0' || delimiters.find(last) != std::string::npos);
}

/// Whether a name is one that our own rename gave: "<name>.done_<seconds>".
bool IsDoneName(const std::string& name) {
  size_t at = name.rfind(".done_");
  if (at == std::string::npos || at + 6 == name.size()) return false;
  return std::all_of(name.begin() + at + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class CFileJob : public CWorkerJob {
public:
  explicit CFileJob(CWorkerFrame& frame);
  ~CFileJob() override { ReapChildren(); }

protected:
  void Run() override;

private:
  enum Action { kKeep, kRename, kDelete };
  enum CommandMode { kNoCommand = 0, kSync = 1, kTerm = 2, kAsync = 3 };
  struct Candidate {
    std::string name;
    Look look;
  };

  void Poll();
  void Watch();
  /// One pass; true when it left a file that was still being written.
  bool Pass(bool withCommand);
  /// Reads a file whole into the listener, and what was appended while it was read;
  /// look becomes the file as read. False when it could not be read (reported) or the
  /// data went nowhere.
  bool ReadWhole(const std::string& path, Look& look);
  /// Renames or deletes a file that was read, if it is still the one that was read;
  /// true when it is gone.
  bool Dispose(const std::string& path, const Look& look);
  /// Whether a file may be read now: no process holds it open for writing, or, where
  /// that cannot be told, its last line is whole or it held still for the settle time.
  bool Settled(const std::string& path, const Look& look);
  void RunCommand();
  /// Waits for a child: 1 when it ended, 0 on time-out, 2 on stop, -1 when the wait failed.
  int WaitChild(pid_t pid, int64_t ms);
  void ReapChildren();
  std::string ReadWatermark();
  void WriteWatermark(const std::string& value);
  void Report(const std::string* file, int error);
  void LoopError(int error);
  bool Stopping() const { return !KeepRunning(); }

  // Settings, copied from the frame on the starting thread.
  std::string path_, mode_, schedule_, timeBase_, action_, commandMode_, commandLine_, keyName_;
  std::string delimiters_ = "\r\n";

  Action act_ = kKeep;
  CommandMode command_ = kNoCommand;
  int64_t periodMs_ = 0;
  CFilePortTiming timing_;
  std::string folder_;
  CFilePattern namePattern_;
  bool reported_ = false;
  // Files read but neither renamed nor deleted, by path: not read again while unchanged.
  std::map<std::string, std::string> stuck_;
  // Files left for their writer, by path: how they looked and since when.
  struct Quiet {
    Look look;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, Quiet> quiet_;
  std::vector<pid_t> children_;
};

std::string Setting(const CWorkerFrame& frame, const char* key, const char* def) {
  std::string value = SettingOf(frame, key);
  return value.empty() ? def : value;
}

CFileJob::CFileJob(CWorkerFrame& frame)
    : CWorkerJob(frame, "FileWatchProc"),
      path_(SettingOf(frame, "commdtrdsr")),
      mode_(Setting(frame, "commrtscts", "Scheduled")),
      schedule_(SettingOf(frame, "commxonxoff")),
      timeBase_(SettingOf(frame, "exprops")),
      action_(Setting(frame, "commstopbits", "None")),
      commandMode_(Setting(frame, "commparity", "None")),
      commandLine_(SettingOf(frame, "commdatabits")),
      keyName_(std::string("PBX") + Setting(frame, "pbxid", "FFFF")) {
  std::string set;
  if (CPBXListener::ParseDelimiters(Setting(frame, "commrowlimit", "13,10"), set)) delimiters_ = set;
}

void CFileJob::Run() {
  timing_ = Timing();
  const bool scheduled = strcasecmp(mode_.c_str(), "Scheduled") == 0;
  // A schedule beyond a few thousand years means no more than that, and cannot overflow.
  const long count = std::min(std::atol(schedule_.c_str()), kMaxSchedule);
  int64_t period = 0;
  if (scheduled && count <= 0) return Fail("Invalid file schedule");
  if (count > 0 && !PeriodOf(count, timeBase_, period) && scheduled) return Fail("Invalid time base");
  if (path_.empty()) return Fail("Invalid file name");
  periodMs_ = period / 60000 * timing_.minuteMs;
  Ready();

  if (strcasecmp(action_.c_str(), "Rename") == 0)
    act_ = kRename;
  else if (strcasecmp(action_.c_str(), "Delete") == 0)
    act_ = kDelete;
  if (strcasecmp(commandMode_.c_str(), "RunExeSync") == 0)
    command_ = kSync;
  else if (strcasecmp(commandMode_.c_str(), "RunExeTerm") == 0)
    command_ = kTerm;
  else if (strcasecmp(commandMode_.c_str(), "RunExeAsync") == 0)
    command_ = kAsync;
  else
    commandLine_.clear();

  // The folder is fixed at start and never formatted: date codes work in the file name only.
  const CFilePattern pattern = RewriteFilePattern(Slashes(path_));
  std::string full = pattern.text[0] == '/' ? pattern.text : CurrentDir() + "/" + pattern.text;
  const size_t slash = full.rfind('/');
  folder_ = full.substr(0, slash + 1);
  namePattern_ = {full.substr(slash + 1), pattern.yesterday};

  if (scheduled)
    Poll();
  else
    Watch();
}

void CFileJob::LoopError(int error) {
  const std::string text = SystemText(error);
  LogMain("Comm engine error (File port): %s", text.c_str());
  link_.SetRunning(false);
  link_.OnThreadStopped(false, text.c_str());
}

void CFileJob::Poll() {
  using Clock = std::chrono::steady_clock;
  while (KeepRunning()) {
    const auto start = Clock::now();
    bool retry = Pass(true);
    if (Stopping()) break;
    const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // With RunExeTerm the next pass starts one period after this one started.
    int64_t wait = command_ == kTerm ? periodMs_ - took : periodMs_;
    if (wait < 1) wait = kShortWaitMs;
    if (wait > periodMs_) wait = periodMs_;
    const auto next = Clock::now() + std::chrono::milliseconds(wait);
    while (true) {
      int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      if (left <= 0) break;
      const int result = stop_.Wait(retry ? std::min(left, timing_.retryMs) : left);
      if (result == 1) return Finish();
      if (result < 0) return LoopError(errno);
      if (retry && Clock::now() < next) {
        retry = Pass(false);
        if (Stopping()) return Finish();
      }
    }
  }
  Finish();
}

void CFileJob::Watch() {
  const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify < 0) return LoopError(errno);
  // File names (created, deleted, renamed), not in subfolders; and a file closed after
  // writing, since the file a name change announced may have been empty or half written
  // at that pass.
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR |
                        IN_DELETE_SELF | IN_MOVE_SELF;
  if (inotify_add_watch(notify, folder_.c_str(), mask) < 0) {
    const int error = errno;
    close(notify);
    return LoopError(error);
  }
  bool retry = false;
  int error = 0;
  while (KeepRunning()) {
    pollfd waits[2] = {{notify, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    const int n = poll(waits, 2, retry ? static_cast<int>(std::min<int64_t>(timing_.retryMs, INT_MAX)) : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (waits[1].revents) break;
    bool changed = false, gone = false;
    if (waits[0].revents & POLLIN) {
      // Only names the pattern matches count: the watermark's own profile file may live in
      // the folder, and its every write would otherwise start the next pass.
      const std::string name = FormatFilePattern(namePattern_, time(nullptr));
      alignas(inotify_event) char events[4096];
      ssize_t got;
      while ((got = read(notify, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
            gone = true;
          else if (event->len > 0 && MatchFileName(name, event->name))
            changed = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    if (gone) {
      error = ENOENT;  // the watched folder went away
      break;
    }
    if (changed)
      retry = Pass(true);
    else if (n == 0 && retry)
      retry = Pass(false);
  }
  close(notify);
  if (error) return LoopError(error);
  Finish();
}

bool CFileJob::Pass(bool withCommand) {
  if (withCommand && command_ != kNoCommand && !commandLine_.empty() && KeepRunning()) RunCommand();
  ReapChildren();

  // Records of files that are gone (renamed or deleted just before a crash) are dropped,
  // once their going is on disk.
  for (const std::string& marked : link_.FileMarkPaths(keyName_)) {
    struct stat st;
    if (lstat(marked.c_str(), &st) != 0 && errno == ENOENT) {
      if (SyncFolder(FolderOf(marked)))
        link_.ForgetFile(keyName_, marked);
      else
        Report(&marked, errno);
    }
  }
  const std::string watermark = ReadWatermark();
  std::string newest = watermark;
  const std::string lower = act_ == kKeep ? watermark : std::string();
  const std::string name = FormatFilePattern(namePattern_, time(nullptr));

  std::vector<Candidate> candidates;
  DIR* dir = opendir(folder_.c_str());
  if (!dir) {
    Report(nullptr, errno);
    WriteWatermark(newest);
    return false;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (file == "." || file == ".." || !MatchFileName(name, file)) continue;
    // Our own renamed files are never read again, even under a pattern that matches them.
    if (act_ == kRename && IsDoneName(file)) continue;
    Look look = LookAt(dirfd(dir), entry->d_name);
    if (!look.ok || look.key <= lower) continue;
    // An empty file may have just been created by a writer that has not written yet:
    // renamed or deleted now, what it writes next would be lost.
    if (look.size == 0 && act_ != kKeep) continue;
    auto stuck = stuck_.find(folder_ + file);
    if (stuck != stuck_.end() && stuck->second == look.key) continue;
    candidates.push_back({file, look});
  }
  closedir(dir);
  for (auto it = quiet_.begin(); it != quiet_.end();) {
    const bool listed = std::any_of(candidates.begin(), candidates.end(),
                                    [&](const Candidate& c) { return folder_ + c.name == it->first; });
    it = listed ? std::next(it) : quiet_.erase(it);
  }
  if (candidates.empty()) {
    WriteWatermark(newest);
    return false;
  }
  // Oldest first: the watermark then never passes a file that is still to be read.
  if (act_ == kKeep)
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.look.key < b.look.key; });

  // The second look, a moment later: a file that still changes is being written. Where a
  // lease tells that nobody holds a file open for writing, the moment proves nothing more.
  const bool told = timing_.useLease && std::all_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
                      return WriterOf(folder_ + c.name) == Writer::kNone;
                    });
  if (stop_.Wait(told ? 0 : timing_.settleMs) != 0 || Stopping()) {
    WriteWatermark(newest);
    return false;
  }
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_testLock);
    hook = g_lookHook;
  }
  bool retry = false;
  for (const Candidate& candidate : candidates) {
    // A stop is honoured between files only: a file is handed over whole or not at all.
    if (Stopping()) break;
    const std::string path = folder_ + candidate.name;
    if (hook) hook(path);
    Look now = LookAt(path);
    if (!now.ok) continue;  // gone meanwhile
    if (!now.SameAs(candidate.look) || !Settled(path, now)) {
      retry = true;
      // The watermark may not pass a file that is still to be read.
      if (act_ == kKeep) break;
      continue;
    }
    if (!ReadWhole(path, now)) continue;
    if (act_ == kKeep) {
      if (now.key > newest) newest = now.key;
      WriteWatermark(newest);
    } else if (Dispose(path, now)) {
      // The record goes only after the rename or delete is on disk: a power loss between
      // the two would bring the file back without it, to be read a second time. A folder
      // that cannot be synced keeps the record, and the next pass tries again.
      if (SyncFolder(FolderOf(path)))
        link_.ForgetFile(keyName_, path);
      else
        Report(&path, errno);
    }
  }
  WriteWatermark(newest);
  return retry;
}

bool CFileJob::ReadWhole(const std::string& path, Look& look) {
  // Where an earlier run stopped in this very file, or finished it without disposing of it.
  CFileMark mark;
  uint64_t total = 0;
  if (link_.ReadFileMark(keyName_, path, mark) && mark.key == look.key && mark.offset <= look.size) {
    if (mark.done) return true;
    total = mark.offset;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) Report(&path, errno);
    return false;
  }
  // A read of an earlier file that ended at a mark left its last line unfinished: that
  // line is read again with that file, and may not begin this one.
  link_.DropPartialLine(nullptr);
  if (total > 0 && lseek(fd, static_cast<off_t>(total), SEEK_SET) < 0) {
    Report(&path, errno);
    close(fd);
    return false;
  }
  char piece[kPiece];
  uint64_t unmarked = 0;
  bool handed = true, failed = false, replaced = false;
  while (handed) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      Report(&path, errno);
      failed = true;
      break;
    }
    if (n > 0) {
      // The link is cut only when a stop gave up waiting: nothing may count as read then.
      handed = link_.OnData(piece, static_cast<size_t>(n), nullptr);
      total += static_cast<uint64_t>(n);
      unmarked += static_cast<uint64_t>(n);
      if (handed && unmarked >= kMarkEvery) {
        unmarked = 0;
        CFileMark part{keyName_, path, look.key, total, false};
        // Not recorded, nothing after it may count as read; stopped, the rest waits for the next run.
        if (!link_.MarkFile(part) || Stopping()) {
          failed = true;
          break;
        }
      }
      continue;
    }
    // At the end: lines appended meanwhile are read too, so that a rename or delete does
    // not take them along unread.
    const Look after = LookAt(path);
    if (!after.ok || after.dev != look.dev || after.ino != look.ino || after.size < total) {
      replaced = true;
      break;
    }
    look = after;
    if (after.size == total) break;
  }
  close(fd);
  if (!handed || failed) return false;
  // The last line ends with its file; left open it would join the next file's first line.
  if (!link_.OnEndOfData(nullptr)) return false;
  if (replaced) {
    // A file put in its place (or cut short) is a new one, for the next pass; it is not
    // renamed or deleted, and the watermark does not move for it.
    look = Look();
    return act_ == kKeep;
  }
  CFileMark whole{keyName_, path, look.key, total, true};
  return link_.MarkFile(whole);
}

bool CFileJob::Settled(const std::string& path, const Look& look) {
  const Writer writer = timing_.useLease ? WriterOf(path) : Writer::kUnknown;
  if (writer != Writer::kUnknown) {
    quiet_.erase(path);
    return writer == Writer::kNone;
  }
  if (EndsLine(path, look, delimiters_)) {
    quiet_.erase(path);
    return true;
  }
  // A half line: its writer may only pause. A size that held still for a second proves
  // nothing; the settle time does.
  const auto now = std::chrono::steady_clock::now();
  auto it = quiet_.find(path);
  if (it == quiet_.end() || !it->second.look.SameAs(look)) {
    quiet_[path] = {look, now};
    return false;
  }
  const int seconds = std::max(1, platform::GetProfileInt(kSection, "SettleTime", kDefaultSettleSeconds));
  const int64_t settleMs = seconds * timing_.secondMs;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.since).count() >= settleMs;
}

bool CFileJob::Dispose(const std::string& path, const Look& look) {
  // A file put in its place since it was read is a new one, for the next pass; one that
  // a writer opened meanwhile is left to it: renamed or deleted, what it writes is lost.
  if (!LookAt(path).SameAs(look)) return false;
  if (timing_.useLease && WriterOf(path) == Writer::kPresent) return false;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_testLock);
    hook = g_disposeHook;
  }
  if (hook) hook(path);
  if (act_ == kRename) {
    // The whole path is kept: cut at 200 characters it could name another file or folder.
    const std::string target = path + ".done_" + std::to_string(static_cast<long long>(time(nullptr)));
    struct stat st;
    // rename() would replace an earlier file of that name; then the file is deleted instead.
    if (lstat(target.c_str(), &st) != 0 && rename(path.c_str(), target.c_str()) == 0) return true;
  }
  // Deleted, so that a file that could not be renamed is not read again.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  Report(&path, errno);
  stuck_[path] = look.key;
  return false;
}

int CFileJob::WaitChild(pid_t pid, int64_t ms) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int result = -1;
  while (true) {
    int status;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      result = 1;
      break;
    }
    int64_t slice = -1;
    if (ms >= 0) {
      slice = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (slice <= 0) {
        result = 0;
        break;
      }
    }
    // Without a process descriptor (an old kernel) the child is looked at every 50 ms.
    if (pidFd < 0 && (slice < 0 || slice > 50)) slice = 50;
    pollfd waits[2] = {{stop_.Fd(), POLLIN, 0}, {pidFd, POLLIN, 0}};
    const int n = poll(waits, pidFd < 0 ? 1 : 2, slice < 0 ? -1 : static_cast<int>(std::min<int64_t>(slice, INT_MAX)));
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && waits[0].revents) {
      result = 2;
      break;
    }
  }
  if (pidFd >= 0) close(pidFd);
  return result;
}

void CFileJob::RunCommand() {
  const std::string line = commandLine_.substr(0, kMaxCommandLine);
  std::vector<std::string> args = SplitCommandLine(line);
  if (args.empty()) return;
  // Nothing of ours is inherited (standard streams on /dev/null), and the command gets
  // its own process group, so that RunExeTerm ends whatever it started too.
  const pid_t pid = platform::StartProcess(args, {.ownProcessGroup = true, .nullStdio = true});
  if (pid < 0) {
    LogMain("Error processing command line %s for Port=File: %s", line.c_str(), SystemText(errno).c_str());
    return;
  }
  if (command_ == kAsync) {
    children_.push_back(pid);
    return;
  }
  // RunExeTerm waits one period at most (without a period, as long as RunExeSync).
  const int64_t limit = command_ == kTerm && periodMs_ > 0 ? periodMs_ : -1;
  if (WaitChild(pid, limit) == 1) return;
  if (command_ == kTerm) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    children_.push_back(pid);  // a stop does not wait for RunExeSync's command
  }
}

void CFileJob::ReapChildren() {
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [](pid_t pid) {
                                   int status;
                                   const pid_t done = waitpid(pid, &status, WNOHANG);
                                   return done == pid || (done < 0 && errno == ECHILD);
                                 }),
                  children_.end());
}

std::string CFileJob::ReadWatermark() {
  std::string value = platform::GetProfileString(kSection, keyName_, "");
  return value.size() < kKeyLength ? std::string() : value;
}

void CFileJob::WriteWatermark(const std::string& value) {
  platform::WriteProfileString(kSection, keyName_.c_str(), value.c_str());
}

void CFileJob::Report(const std::string* file, int error) {
  if (reported_) return;
  reported_ = true;
  const std::string text = SystemText(error);
  if (file)
    LogMain("File port error for %s, file %s: %s", keyName_.c_str(), file->c_str(), text.c_str());
  else
    LogMain("File port error for %s: %s", keyName_.c_str(), text.c_str());
  LogMain("File port warning for %s: further error messages for the monitored set of files in this session will be "
          "suppressed.",
          keyName_.c_str());
}

}  // namespace

CFilePattern RewriteFilePattern(const std::string& pattern) {
  static const char* const kSteps[][2] = {
      {"%yyyy", "%Y"}, {"%yy", "%y"}, {"%mm", "%M"}, {"%m", "%#M"}, {"%nnn", "%b"},
      {"%n", "%B"},    {"%dd", "%D"}, {"%d-1", "%%P_1"}, {"%d", "%#D"}, {"%ww", "%U"},
      {"%w", "%#U"},   {"%D", "%d"},  {"%#D", "%#d"},   {"%M", "%m"}, {"%#M", "%#m"},
  };
  CFilePattern result{pattern, false};
  for (const auto& step : kSteps) {
    if (std::strcmp(step[0], "%d-1") == 0 && result.text.find(step[0]) != std::string::npos) result.yesterday = true;
    ReplaceAll(result.text, step[0], step[1]);
  }
  return result;
}

std::string FormatFilePattern(const CFilePattern& pattern, time_t now) {
  std::string text = FormatTime(pattern.text, now);
  if (pattern.yesterday && text.find("%P_1") != std::string::npos) {
    // Only the day number of "%d-1" is yesterday's.
    ReplaceAll(text, "%P_1", "%d");
    text = FormatTime(text, now - 86400);
  }
  return text;
}

bool MatchFileName(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*") return true;
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string FileKey(uint64_t lastWrite, uint64_t creation) {
  char key[48];
  std::snprintf(key, sizeof key, "%020llu%020llu", static_cast<unsigned long long>(lastWrite),
                static_cast<unsigned long long>(creation));
  return key;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, have = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      current += '"';
      have = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  if (have) args.push_back(current);
  return args;
}

void SetFilePortTiming(const CFilePortTiming& timing) {
  std::lock_guard<std::mutex> guard(g_testLock);
  g_timing = timing;
}

void SetFilePortLookHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> guard(g_testLock);
  g_lookHook = std::move(hook);
}

void SetFilePortDisposeHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> guard(g_testLock);
  g_disposeHook = std::move(hook);
}

void SetFilePortFolderSyncHook(std::function<void(const std::string& folder)> hook) {
  std::lock_guard<std::mutex> guard(g_testLock);
  g_folderSyncHook = std::move(hook);
}

std::unique_ptr<CPortWorker> MakeFileWorker() {
  return std::make_unique<CThreadWorker>([](CWorkerFrame& frame) { return std::make_shared<CFileJob>(frame); });
}

}  // namespace ports
