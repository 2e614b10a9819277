// http/request_body.cpp: request bodies in memory or in a temporary file, and the
// windowed view that the form parsers read them through.
#include "http/request_body.h"

#include <dirent.h>
#include <fcntl.h>
#include <platform/whole_file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace http {

namespace {

// The body files alive in this process, each with its owner: a file removed at a stop
// may get its name again, and then only the new owner removes it.
std::mutex g_filesLock;
std::map<std::string, const CRequestBody*> g_files;

constexpr char kFileSuffix[] = ".tmp";

// Begin and RemoveLeftoverBodyFiles both build paths through this, so "/tmp" and "/tmp/" give the
// same key in g_files. A lone "/" is kept.
std::string FolderOf(const std::string& folder) {
  if (folder.empty()) return ".";
  std::string out = folder;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

CRequestBody::~CRequestBody() { Release(); }

void CRequestBody::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Marks the body as released, so a second call returns at the top. memory_, path_ and size_ keep
  // their values.
  fd_ = -1;
  std::lock_guard<std::mutex> guard(g_filesLock);
  auto it = g_files.find(path_);
  if (it != g_files.end() && it->second == this) {
    ::unlink(path_.c_str());
    g_files.erase(it);
  }
}

// The members' initializers have set fd_ to -1 by now, so the Release inside the assignment finds
// nothing to close.
CRequestBody::CRequestBody(CRequestBody&& other) noexcept { *this = std::move(other); }

CRequestBody& CRequestBody::operator=(CRequestBody&& other) noexcept {
  if (this == &other) return *this;
  Release();
  memory_ = std::move(other.memory_);
  path_ = std::move(other.path_);
  size_ = other.size_;
  fd_ = other.fd_;
  other.fd_ = -1;
  other.size_ = 0;
  other.path_.clear();
  if (fd_ >= 0) {
    std::lock_guard<std::mutex> guard(g_filesLock);
    auto it = g_files.find(path_);
    // The entry must follow the move: Release compares the owner's address and would otherwise
    // leave the file on disk.
    if (it != g_files.end() && it->second == &other) it->second = this;
  }
  return *this;
}

bool CRequestBody::Begin(uint64_t length, const std::string& folder, std::string& error, uint64_t memoryLimit) {
  if (length <= memoryLimit) {
    memory_.reserve(static_cast<size_t>(length));
    return true;
  }
  std::string name = FolderOf(folder) + "/" + kFilePrefix + "XXXXXX" + kFileSuffix;
  // mkostemps writes the chosen name over the six X's in name itself. The suffix length is 4:
  // sizeof counts the terminating zero as well.
  int fd = ::mkostemps(name.data(), static_cast<int>(sizeof kFileSuffix - 1), O_CLOEXEC);
  if (fd < 0) {
    error = name + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> guard(g_filesLock);
  fd_ = fd;
  path_ = name;
  g_files[path_] = this;
  // What came before the file (none from the parser) goes in first.
  std::string before;
  before.swap(memory_);
  // Append writes at offset size_ and counts the bytes again, so it has to start from 0. It runs
  // here with g_filesLock held and must not take that lock.
  size_ = 0;
  return before.empty() || Append(before.data(), before.size(), error);
}

bool CRequestBody::Append(const char* data, size_t size, std::string& error) {
  if (fd_ < 0) {
    memory_.append(data, size);
    size_ += size;
    return true;
  }
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as a full disk. size_ has grown by what
    // earlier rounds wrote.
    if (n <= 0) {
      error = path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

size_t CRequestBody::Read(uint64_t offset, char* out, size_t size) const {
  // Tested first so that size_ - offset below cannot wrap. With size_ 100, offset 90 and size 20,
  // 10 bytes are read.
  if (offset >= size_) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(out, memory_.data() + offset, size);
    return size;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string CRequestBody::Read(uint64_t offset, uint64_t size) const {
  if (offset >= size_) return std::string();
  std::string out(static_cast<size_t>(std::min<uint64_t>(size, size_ - offset)), '\0');
  // Cuts off the zero bytes left at the end when the file gave less than was asked for.
  out.resize(Read(offset, out.data(), out.size()));
  return out;
}

// A body in memory goes to take in one call, whatever its length; an empty range succeeds without
// a call. From a file, 150000 bytes arrive as 65536, 65536 and 18928. The piece buffer is reused,
// so take must copy what it wants to keep.
bool CRequestBody::ForEachPiece(BodyRange range, const std::function<bool(std::string_view)>& take) const {
  uint64_t end = std::min<uint64_t>(size_, range.offset + range.length);
  if (fd_ < 0) {
    if (range.offset >= end) return true;
    return take(std::string_view(memory_).substr(static_cast<size_t>(range.offset),
                                                 static_cast<size_t>(end - range.offset)));
  }
  std::string piece;
  for (uint64_t at = range.offset; at < end;) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, end - at)));
    size_t n = Read(at, piece.data(), piece.size());
    if (n != piece.size()) return false;
    if (!take(piece)) return false;
    at += n;
  }
  return true;
}

void RemoveBodyFiles() {
  std::lock_guard<std::mutex> guard(g_filesLock);
  for (const auto& entry : g_files) ::unlink(entry.first.c_str());
  // With its entry gone, a later Release closes the descriptor but unlinks nothing.
  g_files.clear();
}

bool IsBodyFileName(const std::string& name) {
  const std::string_view prefix = CRequestBody::kFilePrefix, suffix = kFileSuffix;
  // The exact length, 9 + 6 + 4 = 19, comes first, so the subtractions after it cannot wrap.
  return name.size() == prefix.size() + 6 + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         platform::IsMkstempTail(name.substr(0, name.size() - suffix.size()), prefix.size());
}

void RemoveLeftoverBodyFiles(const std::string& folder) {
  const std::string dir = FolderOf(folder);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::lock_guard<std::mutex> guard(g_filesLock);
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (!IsBodyFileName(name)) continue;
    std::string path = dir + "/" + name;
    if (g_files.count(path) == 0) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// ---- CBodyView ----------------------------------------------------------------------

CBodyView::CBodyView(std::string_view memory) : size_(memory.size()), window_(memory) {}

// The view copies nothing from the body, which must stay in place, unchanged, while the view is
// used. For a body in memory body_ stays null and the window is the whole body.
CBodyView::CBodyView(const CRequestBody& body, size_t window)
    : size_(static_cast<size_t>(body.Size())), windowSize_(std::max<size_t>(window, 1)) {
  if (body.InFile())
    body_ = &body;
  else
    window_ = body.Memory();
}

bool CBodyView::Load(size_t pos, size_t want) {
  // Clamps want to the bytes left; the inner min keeps the subtraction from wrapping when pos is
  // past the end.
  want = std::min(want, size_ - std::min(pos, size_));
  if (pos >= start_ && pos - start_ + want <= window_.size()) return true;
  if (!body_ || pos >= size_) return false;
  // The buffer outgrows windowSize_ when want is larger, so a long search text still fits one
  // window.
  buffer_.resize(std::min(std::max(windowSize_, want), size_ - pos));
  window_ = std::string_view(buffer_.data(), body_->Read(pos, buffer_.data(), buffer_.size()));
  start_ = pos;
  return window_.size() >= want;
}

// A failed read also gives '\0', which looks the same as a zero byte in the body.
char CBodyView::operator[](size_t pos) { return pos < size_ && Load(pos, 1) ? window_[pos - start_] : '\0'; }

size_t CBodyView::find(std::string_view what, size_t from) {
  while (from <= size_ && what.size() <= size_ - from) {
    if (!Load(from, what.size())) return npos;
    size_t at = window_.find(what, from - start_);
    if (at != std::string_view::npos) return start_ + at;
    // Load put at least what.size() bytes after from in the window, so the next start is always
    // further on. With a window of 0 to 9 and 4 bytes sought, it is 7: a match there needs byte
    // 10.
    size_t windowEnd = start_ + window_.size();
    if (!body_ || windowEnd >= size_) return npos;
    // The next window starts where a match could still begin.
    from = windowEnd - what.size() + 1;
  }
  return npos;
}

std::string CBodyView::substr(size_t pos, size_t count) {
  // Unlike std::string_view::substr, a pos past the end gives an empty string and does not throw.
  if (pos > size_) return std::string();
  count = std::min(count, size_ - pos);
  if (!body_) return std::string(window_.substr(pos, count));
  return body_->Read(pos, count);
}

bool CBodyView::Equals(size_t pos, std::string_view what) {
  // Rejects text that would run past the end, so Load never shortens want here.
  if (pos > size_ || what.size() > size_ - pos) return false;
  if (!Load(pos, what.size())) return false;
  return window_.substr(pos - start_, what.size()) == what;
}

}  // namespace http
