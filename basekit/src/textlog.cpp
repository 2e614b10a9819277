// textlog.cpp: text logs, their cutting and gzip rotation, and the main-log
// singleton's one process-wide instance.
#include <basekit/textlog.h>

#include <fcntl.h>
#include <platform/whole_file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {
// The one main log of the process, whichever library asks for it.
std::mutex g_mainLogLock;
CSimplePtr<bsv::CMainLog> g_mainLog;
// The capture of this thread's main-log records, if any.
thread_local bsv::CMainLogCapture* t_capture = nullptr;
}  // namespace

namespace bsv {
namespace {

// The copy Truncate keeps beside the log: this and mkstemp's tail.
constexpr char kCopyPrefix[] = "tlog";

constexpr size_t kBlock = 16384;

// "\" read as "/", made absolute against the current folder and tidied.
std::string FullPath(const char* name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(text, ec);
  if (ec) return {};
  return full.lexically_normal().string();
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies length bytes from src at srcOffset to dst at dstOffset by positioned
// I/O, in blocks. Copying towards the start of the same file is safe too.
bool CopyRange(int src, uint64_t srcOffset, uint64_t length, int dst, uint64_t dstOffset) {
  char buffer[kBlock];
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, kBlock));
    ssize_t got = ::pread(src, buffer, want, static_cast<off_t>(srcOffset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // the source is shorter than it was
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      ssize_t put = ::pwrite(dst, buffer + done, static_cast<size_t>(got) - done,
                             static_cast<off_t>(dstOffset + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    }
    srcOffset += static_cast<uint64_t>(got);
    dstOffset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

// Compresses everything readable from fd into a new file target at gzip level 9.
// An existing target is never overwritten (an earlier backup of the same second),
// and an incomplete one is removed.
bool GzipTo(int fd, const std::string& target) {
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return false;
  gzFile gz = gzdopen(out, "wb9");
  if (gz == nullptr) {
    ::close(out);
    ::unlink(target.c_str());
    return false;
  }
  bool ok = true;
  char buffer[kBlock];
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (gzwrite(gz, buffer, static_cast<unsigned>(got)) != static_cast<int>(got)) {
      ok = false;
      break;
    }
    offset += got;
  }
  // gzclose writes the last block and the trailer; its failure is a lost backup.
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) ::unlink(target.c_str());
  return ok;
}

}  // namespace

CTextLog::CTextLog() = default;

CTextLog::~CTextLog() { Close(); }

bool CTextLog::Open(const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') return false;
  std::string full = FullPath(fileName);
  if (full.empty()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  return OpenLocked(full);
}

bool CTextLog::OpenLocked(const std::string& path) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  path_ = path;
  // Read access too: Truncate and RotateLog read the log through this handle.
  // O_APPEND makes every record land at the end in one write.
  fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  ::lseek(fd_, 0, SEEK_END);
  return true;
}

bool CTextLog::Write(const char* format, ...) {
  if (format == nullptr) return false;
  // Room for a few bytes past the cut, to see whether it splits a character.
  char buffer[kMaxText + 5];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return false;
  size_t length = static_cast<size_t>(n);
  if (length > kMaxText) {
    length = kMaxText;
    // Do not leave half a UTF-8 character at the end of the record.
    for (int i = 0; i < 3 && length > 0 && (static_cast<unsigned char>(buffer[length]) & 0xC0) == 0x80;
         ++i)
      --length;
    if ((static_cast<unsigned char>(buffer[length]) & 0xC0) == 0x80) length = kMaxText;  // not UTF-8
  }
  return WriteText(buffer, length);
}

bool CTextLog::WriteText(const char* text, size_t length) {
  if (text == nullptr && length > 0) return false;
  if (t_capture != nullptr) {
    bool mainLog;
    {
      std::lock_guard<std::mutex> guard(g_mainLogLock);
      mainLog = this == g_mainLog.get();
    }
    if (mainLog) t_capture->last_.assign(length > 0 ? text : "", length);
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) return false;
  // The whole record goes out in one write so that records of several threads
  // never interleave.
  std::string record;
  record.reserve(length + 20);
  if (mode_ & MODE_DATETIME) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%m/%d/%y %H:%M:%S\t", &local);
    record.append(prefix, n);
  }
  if (length > 0) record.append(text, length);
  if (mode_ & MODE_CR) record += '\r';
  if (mode_ & MODE_LF) record += '\n';
  return WriteAll(fd_, record.data(), record.size());
}

uint64_t CTextLog::SizeLocked() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint32_t CTextLog::GetSize() {
  std::lock_guard<std::mutex> guard(lock_);
  // Saturate rather than wrap: a wrapped size would slip under any limit.
  return static_cast<uint32_t>(std::min<uint64_t>(SizeLocked(), UINT32_MAX));
}

bool CTextLog::Flush() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) return false;
  return ::fsync(fd_) == 0;
}

void CTextLog::Suspend() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool CTextLog::Resume() {
  std::lock_guard<std::mutex> guard(lock_);
  if (path_.empty()) return false;
  return OpenLocked(path_);
}

bool CTextLog::Truncate(unsigned long keep, bool keepTail) {
  std::lock_guard<std::mutex> guard(lock_);
  return TruncateLocked(keep, keepTail);
}

bool CTextLog::TruncateLocked(unsigned long keep, bool keepTail) {
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A log no longer than keep already is what is asked for; cutting "to" a
  // larger size would pad it with zero bytes.
  if (keep >= size) return true;
  if (!keepTail) return ::ftruncate(fd_, static_cast<off_t>(keep)) == 0;
  return CopyTailLocked(size, keep);
}

bool CTextLog::CopyTailLocked(uint64_t size, unsigned long keep) {
  // The copy goes beside the log: same file system, same permissions, and not
  // wherever the process happens to stand.
  std::string folder = std::filesystem::path(path_).parent_path().string();
  std::string temp = folder + "/" + kCopyPrefix + "XXXXXX";
  int copy = ::mkostemp(temp.data(), O_CLOEXEC);
  if (copy < 0) return false;
  if (!CopyRange(fd_, 0, size, copy, 0)) {
    ::close(copy);
    ::unlink(temp.c_str());
    return false;  // the log is untouched
  }
  // Positioned writes on an O_APPEND handle would still go to the end.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_APPEND) != 0) {
    ::close(copy);
    ::unlink(temp.c_str());
    return false;
  }
  bool ok = CopyRange(copy, size - keep, keep, fd_, 0) &&
            ::ftruncate(fd_, static_cast<off_t>(keep)) == 0;
  ::fcntl(fd_, F_SETFL, flags);
  ::close(copy);
  // When rewriting failed half-way, the copy is the only whole version of the
  // old log: leave it beside the log.
  if (ok) ::unlink(temp.c_str());
  return ok;
}

void CTextLog::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  CloseLocked();
}

void CTextLog::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  mode_ = MODE_DEFAULT;
}

void CTextLog::SetMode(unsigned mode) {
  std::lock_guard<std::mutex> guard(lock_);
  mode_ = mode;
}

unsigned CTextLog::GetMode() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mode_;
}

std::string CTextLog::GetPath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return path_;
}

bool IsTruncateCopyName(const std::string& name) {
  constexpr size_t prefix = sizeof kCopyPrefix - 1;
  return name.compare(0, prefix, kCopyPrefix) == 0 && platform::IsMkstempTail(name, prefix);
}

bool RotateLog(CTextLog& log, unsigned long limit, unsigned long keep) {
  // Held throughout: writers wait for the rotation instead of finding the log
  // suspended and dropping their records.
  std::lock_guard<std::mutex> guard(log.lock_);
  if (log.fd_ < 0 || log.SizeLocked() <= limit) return false;
  std::string backup = log.path_ + ".bak[" + std::to_string(static_cast<long long>(std::time(nullptr))) + "].gz";
  // Without a complete backup the old records would be lost: keep them.
  if (!GzipTo(log.fd_, backup)) return false;
  return log.TruncateLocked(keep, true);
}

bool RotateLog(CTextLog& log, unsigned long limit) { return RotateLog(log, limit, limit / 3); }

CMainLogCapture::CMainLogCapture() : previous_(t_capture) { t_capture = this; }

CMainLogCapture::~CMainLogCapture() { t_capture = previous_; }

}  // namespace bsv

template <>
bsv::CMainLog& CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::getIt() {
  std::lock_guard<std::mutex> guard(g_mainLogLock);
  if (!g_mainLog) g_mainLog.reset(new bsv::CMainLog);
  return *g_mainLog;
}

template <>
void CSingleton<bsv::CMainLog, CSimplePtr<bsv::CMainLog>>::reset() {
  std::lock_guard<std::mutex> guard(g_mainLogLock);
  g_mainLog.reset();
}
