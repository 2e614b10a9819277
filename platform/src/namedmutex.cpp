// namedmutex.cpp: named mutexes as flock'ed files.
#include <platform/namedmutex.h>
#include <platform/syserror.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

constexpr size_t kMaxStem = 160;

// Tests give every process they start a lock folder of their own.
const char* OwnLockFolder() {
  const char* dir = getenv("RODI_LOCK_DIR");
  return dir && *dir == '/' ? dir : nullptr;
}

std::string RuntimeFolder() {
  if (const char* own = OwnLockFolder()) return own;
  const char* dir = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (dir && *dir == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "/tmp";
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

std::string NamedMutex::PathFor(const std::string& name) {
  std::string id = name, folder;
  if (id.compare(0, 7, "Global\\") == 0) {
    folder = OwnLockFolder() ? OwnLockFolder() : "/tmp";
    id = id.substr(7);
  } else {
    folder = RuntimeFolder();
    if (id.compare(0, 6, "Local\\") == 0) id = id.substr(6);
  }
  std::string stem;
  for (char c : id.substr(0, kMaxStem)) {
    unsigned char u = static_cast<unsigned char>(c);
    stem += (isalnum(u) || c == '{' || c == '}' || c == '-' || c == '_' || c == '.') ? c : '_';
  }
  char hash[20];
  snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(name)));
  return folder + "/mutex-" + stem + "-" + hash + ".lock";
}

NamedMutex::~NamedMutex() { Close(); }

void NamedMutex::Close() {
  if (fd_ >= 0) close(fd_);  // closing drops the flock
  fd_ = -1;
}

NamedMutex::Result NamedMutex::Create(const std::string& name) {
  Close();
  std::string path = PathFor(name);
  // In a sticky shared folder a file of another user cannot be opened with
  // O_CREAT (protected_regular), so open first and create only when missing.
  // Read-only is enough for flock, and lets every user share the file.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
      fchmod(fd, 0644);  // readable by others whatever the umask
    else if (errno != EEXIST)
      break;
  }
  if (fd < 0) {
    SetLastError(static_cast<uint32_t>(errno));
    // A file we may not open belongs to another user's holder.
    return errno == EACCES ? AlreadyExists : Failed;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    SetLastError(static_cast<uint32_t>(err));
    return err == EWOULDBLOCK ? AlreadyExists : Failed;
  }
  fd_ = fd;
  return Created;
}

}  // namespace platform
