// platform/whole_file.cpp: see whole_file.h.
#include <platform/whole_file.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Between the final name and mkstemp's tail: what marks the file as this writer's.
constexpr char kTempMark[] = ".tmp-";
constexpr size_t kTailLength = 6;

bool MkstempLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename itself is made lasting by the folder's own flush; a file system that
// cannot flush a folder has done what it can.
void FlushFolder(const std::string& path) {
  const int fd = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

WholeFile::~WholeFile() { Discard(); }

bool WholeFile::Open(const std::string& path, std::string* error) {
  Discard();
  path_ = path;
  written_ = 0;
  writeError_ = 0;
  lastErrno_ = 0;
  usedWrite_ = false;
  std::string temp = path + kTempMark + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot be created", errno);
  // mkostemp's 0600 would hide the file from the folder's other readers.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  fd_ = fd;
  temp_ = std::move(temp);
  return true;
}

bool WholeFile::Write(const void* data, size_t size) {
  usedWrite_ = true;
  if (fd_ < 0 || writeError_) return false;
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError_ = n < 0 ? errno : ENOSPC;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool WholeFile::Commit(std::string* error, bool replace, int64_t expectedSize) {
  if (fd_ < 0) return Fail(error, "was not opened for writing", EBADF);
  if (writeError_) return Fail(error, "could not be written", writeError_);
  // A file system that keeps blocks back reports a full disk only here.
  if (::fsync(fd_) != 0) return Fail(error, "could not be written", errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(error, "could not be checked", errno);
  const int64_t expected = usedWrite_ ? static_cast<int64_t>(written_) : expectedSize;
  if (expected >= 0 && st.st_size != expected) return Fail(error, "was cut short", ENOSPC);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(error, "could not be written", errno);
  if (replace) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return Fail(error, "could not be put in place", errno);
  } else {
    // Never over a file that exists; a file system without that rename takes a hard link.
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return Fail(error, "could not be put in place", errno);
      if (::link(temp_.c_str(), path_.c_str()) != 0) return Fail(error, "could not be put in place", errno);
      ::unlink(temp_.c_str());
    }
  }
  temp_.clear();
  FlushFolder(path_);
  return true;
}

void WholeFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool WholeFile::Fail(std::string* error, const std::string& what, int err) {
  Discard();
  lastErrno_ = err;
  if (error) *error = BaseName(path_) + " " + what + ": " + std::strerror(err);
  return false;
}

bool IsMkstempTail(const std::string& name, size_t at) {
  if (name.size() != at + kTailLength) return false;
  for (size_t i = at; i < name.size(); ++i)
    if (!MkstempLetter(name[i])) return false;
  return true;
}

bool IsMkstempNameAfter(const std::string& name, std::string_view mark, std::string* stem) {
  if (name.size() < 1 + mark.size() + kTailLength) return false;
  const size_t at = name.size() - kTailLength - mark.size();
  if (name.compare(at, mark.size(), mark) != 0 || !IsMkstempTail(name, at + mark.size())) return false;
  if (stem) *stem = name.substr(0, at);
  return true;
}

bool IsWholeFileTempName(const std::string& name, std::string* finalName) {
  return name.find('/') == std::string::npos && IsMkstempNameAfter(name, kTempMark, finalName);
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* error, bool replace) {
  WholeFile file;
  if (!file.Open(path, error)) return false;
  file.Write(data, size);
  return file.Commit(error, replace);
}

}  // namespace platform
