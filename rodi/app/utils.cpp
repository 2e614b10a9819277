// app/utils.cpp: text to number, URL decoding, GUID texts, gzip file helpers.
#include "app/utils.h"

#include <basekit/hex_text.h>
#include <platform/whole_file.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

constexpr size_t kBlock = 16384;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes [text, text + length) in place; returns the new length.
size_t DecodeSpan(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '+') text[i] = ' ';
  size_t out = 0;
  for (size_t i = 0; i < length;) {
    // Two characters must follow: a short tail is left as it is rather than read past the end.
    if (text[i] == '%' && length - i > 2) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      int value = high < 0 ? 0 : (low < 0 ? high : high * 16 + low);
      if (value != 0) {
        text[out++] = static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    text[out++] = text[i++];
  }
  return out;
}

}  // namespace

int SafeAtoi(const char* text) { return text ? std::atoi(text) : 0; }

void UrlDecode(std::string& text) { text.resize(DecodeSpan(text.data(), text.size())); }

char* UrlDecode(char* text) {
  if (!text) return text;
  size_t length = DecodeSpan(text, std::strlen(text));
  text[length] = '\0';
  return text;
}

namespace {

// Bytes from the kernel's random source.
void RandomBytes(unsigned char* bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = getrandom(bytes + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel source of randomness: a session id must still be unguessable enough
      // to be worth having, so fall back to the device itself.
      FILE* f = std::fopen("/dev/urandom", "rb");
      if (!f || std::fread(bytes, 1, count, f) != count) std::abort();
      std::fclose(f);
      return;
    }
    got += static_cast<size_t>(n);
  }
}

}  // namespace

std::string CreateGuidString() {
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string CreateRandomToken() {
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof bytes);
  return sqlw::HexText(bytes, sizeof bytes);
}

namespace {

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Everything the compressed file gives back, as gzip -t reads it: its length and CRC.
bool ReadsBackAs(const std::string& path, uint64_t length, uLong crc) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return false;
  char buffer[kBlock];
  uint64_t got = 0;
  uLong sum = crc32(0L, Z_NULL, 0);
  int n;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) {
    got += static_cast<uint64_t>(n);
    sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
  }
  const bool ok = gzclose(in) == Z_OK && n == 0;
  return ok && got == length && sum == crc;
}

}  // namespace

bool gzip_file_to(const std::string& source, const std::string& target, const char* mode, std::string* error) {
  std::string why;
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  if (!mode) return fail("no compression mode");
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(source.c_str(), "rb"), std::fclose);
  if (!in) return fail(FileName(source) + " cannot be read: " + std::strerror(errno));
  platform::WholeFile file;
  if (!file.Open(target, &why)) return fail(why);
  // zlib closes its own descriptor; the file's stays open for the flush.
  const int fd = ::fcntl(file.Descriptor(), F_DUPFD_CLOEXEC, 0);
  gzFile out = fd < 0 ? nullptr : gzdopen(fd, mode);
  if (!out) {
    if (fd >= 0) ::close(fd);
    return fail(FileName(target) + " cannot be created: " + std::strerror(errno ? errno : ENOMEM));
  }
  char buffer[kBlock];
  uint64_t length = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  int writeError = 0;
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    if (gzwrite(out, buffer, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      writeError = errno ? errno : EIO;
      break;
    }
    length += n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
  }
  const bool readError = std::ferror(in.get()) != 0;
  // The close writes the last block: its failure means the file is incomplete.
  errno = 0;
  if (gzclose(out) != Z_OK && !writeError) writeError = errno ? errno : EIO;
  if (readError) return fail(FileName(source) + " cannot be read: " + std::strerror(EIO));
  if (writeError) return fail(FileName(target) + " could not be written: " + std::strerror(writeError));
  if (!ReadsBackAs(file.TempPath(), length, crc)) return fail(FileName(target) + " does not read back whole");
  if (!file.Commit(&why)) return fail(why);
  return true;
}

bool gunzip_file_to(const std::string& source, const std::string& target, std::string* error) {
  std::string why;
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  gzFile in = gzopen(source.c_str(), "rb");
  if (!in) return fail(FileName(source) + " cannot be read: " + std::strerror(errno ? errno : ENOMEM));
  platform::WholeFile file;
  if (!file.Open(target, &why)) {
    gzclose(in);
    return fail(why);
  }
  char buffer[kBlock];
  int n;
  bool written = true;
  while (written && (n = gzread(in, buffer, sizeof buffer)) > 0) written = file.Write(buffer, static_cast<size_t>(n));
  // A corrupt or truncated input ends in an error, not at its end.
  const bool whole = gzclose(in) == Z_OK && n == 0;
  if (written && !whole) return fail(FileName(source) + " is not a whole compressed file");
  if (!file.Commit(&why)) return fail(why);
  return true;
}

bool gzip_file(const char* path, const char* mode, std::string* error) {
  if (!path || !mode) return false;
  std::string why;
  if (!gzip_file_to(path, std::string(path) + ".gz", mode, &why)) {
    std::fprintf(stderr, "gzip_file: %s; %s kept\n", why.c_str(), path);
    if (error) *error = why;
    return false;
  }
  if (std::remove(path) != 0) std::fprintf(stderr, "gzip_file: cannot delete %s: %s\n", path, std::strerror(errno));
  return true;
}

bool gunzip_file(const char* path) {
  if (!path) return false;
  std::string p = path;
  std::string source, target;
  if (p.size() >= 3 && p.compare(p.size() - 3, 3, ".gz") == 0) {
    source = p;
    target = p.substr(0, p.size() - 3);
  } else {
    source = p + ".gz";
    target = p;
  }
  std::string why;
  if (!gunzip_file_to(source, target, &why)) {
    std::fprintf(stderr, "gunzip_file: %s; %s kept\n", why.c_str(), source.c_str());
    return false;
  }
  if (std::remove(source.c_str()) != 0)
    std::fprintf(stderr, "gunzip_file: cannot delete %s: %s\n", source.c_str(), std::strerror(errno));
  return true;
}

namespace {

// Takes every right of group and others off what fd holds when it is of that kind
// (S_IFREG, S_IFDIR) and this process's user owns it. A plain file with another link
// is left: the other name may lie outside, where the change does not belong.
void KeepOpenedOwnerOnly(int fd, mode_t kind, const std::string& path, Tightened& done) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != kind || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0)
    return;
  if (kind == S_IFREG && st.st_nlink > 1) {
    done.linked.push_back(path);
    return;
  }
  if (::fchmod(fd, st.st_mode & 0700) == 0) done.changed.push_back(path);
}

// Opens name in the folder dirFd as a folder or a plain file, never through a link and
// never waiting on a FIFO.
int OpenNoLink(int dirFd, const char* name, bool folder) {
  return ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
}

// The names in the folder dirFd, "." and ".." aside.
std::vector<std::string> NamesIn(int dirFd) {
  std::vector<std::string> names;
  const int listFd = ::dup(dirFd);  // the listing owns it
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) ::close(listFd);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// A bound on folders within folders: the server makes two levels at most.
constexpr int kMaxDepth = 32;

void KeepBelowOwnerOnly(int dirFd, const std::string& shown, int depth, Tightened& done) {
  for (const std::string& name : NamesIn(dirFd)) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    // Links, pipes, devices and what another account owns stay as they are; a plain
    // file that is its owner's alone already is not opened.
    if ((!folder && !S_ISREG(st.st_mode)) || st.st_uid != ::geteuid() || (!folder && (st.st_mode & 077) == 0))
      continue;
    const int fd = OpenNoLink(dirFd, name.c_str(), folder);
    if (fd < 0) continue;
    const std::string path = shown + "/" + name;
    KeepOpenedOwnerOnly(fd, folder ? S_IFDIR : S_IFREG, path, done);
    if (folder && depth < kMaxDepth) KeepBelowOwnerOnly(fd, path, depth + 1, done);
    ::close(fd);
  }
}

// The folder below workDir that path names (relative to workDir or absolute), opened
// without following a link on the way; -1 when it does not lie below workDir or names
// it.
int OpenBelow(const std::string& workDir, const std::string& path) {
  const std::optional<std::vector<std::string>> parts = PartsBelow(workDir, path);
  // Not below the working folder, or the working folder itself: the administrator's.
  if (!parts || parts->empty()) return -1;
  int fd = ::open(workDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& part : *parts) {
    if (fd < 0) return -1;
    const int next = OpenNoLink(fd, part.c_str(), true);
    ::close(fd);
    fd = next;
  }
  return fd;
}

void RemoveBelow(int dirFd, const std::string& folder, int depth, const FileFilter& accept, Removed& done) {
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  for (const std::string& name : NamesIn(dirFd)) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) continue;
      const int fd = OpenNoLink(dirFd, name.c_str(), true);
      if (fd < 0) continue;
      RemoveBelow(fd, prefix + name, depth + 1, accept, done);
      ::close(fd);
      continue;
    }
    // Only this user's plain files with no name elsewhere; a link stays, whatever its name.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || !accept(folder, name)) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0)
      done.removed.push_back(prefix + name);
    else
      done.failed.push_back(prefix + name + ": " + std::strerror(errno));
  }
}

}  // namespace

std::optional<std::vector<std::string>> PartsBelow(const std::string& workDir, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path below = fs::path(path).lexically_normal();
  if (below.is_absolute()) below = below.lexically_relative(fs::path(workDir).lexically_normal());
  if (below.empty()) return std::nullopt;  // on another root
  std::vector<std::string> parts;
  for (const fs::path& part : below) {
    const std::string name = part.string();
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") parts.push_back(name);
  }
  return parts;
}

void KeepOwnerOnly(const std::string& path, Tightened& done) {
  // Through the open file, so that what is changed is what was looked at.
  const int fd = OpenNoLink(AT_FDCWD, path.c_str(), false);
  if (fd < 0) return;
  KeepOpenedOwnerOnly(fd, S_IFREG, path, done);
  ::close(fd);
}

void KeepTreeOwnerOnly(const std::string& workDir, const std::string& path, Tightened& done) {
  const int fd = OpenBelow(workDir, path);
  if (fd < 0) return;
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  KeepOpenedOwnerOnly(fd, S_IFDIR, shown, done);
  KeepBelowOwnerOnly(fd, shown, 0, done);
  ::close(fd);
}

void KeepRotatedLogsOwnerOnly(const std::string& logPath, Tightened& done) {
  const size_t slash = logPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : logPath.substr(0, slash == 0 ? 1 : slash);
  const std::string before = slash == std::string::npos ? std::string() : logPath.substr(0, slash + 1);
  const std::string prefix = logPath.substr(before.size()) + ".bak";
  if (prefix.size() == 4) return;  // no log name
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  for (const std::string& name : NamesIn(dirFd)) {
    if (name.size() <= prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 3, 3, ".gz") != 0)
      continue;
    const int fd = OpenNoLink(dirFd, name.c_str(), false);
    if (fd < 0) continue;
    KeepOpenedOwnerOnly(fd, S_IFREG, before + name, done);
    ::close(fd);
  }
  ::close(dirFd);
}

void RemoveOwnFilesBelow(const std::string& workDir, const FileFilter& accept, Removed& done) {
  const int fd = ::open(workDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  RemoveBelow(fd, "", 0, accept, done);
  ::close(fd);
}
