// som/progid/file_obj.cpp: the binary file object over a POSIX descriptor.
#include "som/progid/file_obj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "script/script_file.h"

namespace {

constexpr size_t kMaxFileMessage = 1024;
constexpr size_t kReadBlock = 65536;

[[noreturn]] void RaiseFileError(const std::string& path, int error) {
  throw scr::CDispException(scr::CutText(path + ": " + std::strerror(error), kMaxFileMessage));
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    if (c < 0x80)
      extra = 0;
    else if (c >= 0xC2 && c <= 0xDF)
      extra = 1;
    else if (c >= 0xE0 && c <= 0xEF)
      extra = 2;
    else if (c >= 0xF0 && c <= 0xF4)
      extra = 3;
    else
      return false;
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// Scripts count characters: bytes that are no UTF-8 text become one character each
// (as the single-byte text of the files' origin was), rather than being merged.
std::string AsText(const std::string& bytes) {
  if (IsUtf8(bytes)) return bytes;
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      text += ch;
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

}  // namespace

const scr::DispatchMap& CFileObj::ClassDispatchMap() {
  using F = CFileObj;
  static const scr::DispatchMap map = scr::DispatchBuilder<F, scr::CDispObject>("CFileObj")
                                          .Method("Open", &F::Open, scr::Defaults(int32_t{kRead}))
                                          .Method("Close", &F::Close)
                                          .Method("Write", &F::Write)
                                          .Method("ReadString", &F::ReadString)
                                          .Method("GetLength", &F::GetLength)
                                          .Method("SetLength", &F::SetLength)
                                          .Method("Seek", &F::Seek);
  return map;
}

CFileObj::~CFileObj() { Close(); }

int CFileObj::Fd() const {
  if (fd_ < 0) throw scr::CDispException(kMsgNotOpen);
  return fd_;
}

void CFileObj::Open(const std::string& path, int32_t bits) {
  Close();
  std::string file = path;
  std::replace(file.begin(), file.end(), '\\', '/');
  int flags = O_CLOEXEC;
  if (bits & kReadWrite)
    flags |= O_RDWR;
  else if (bits & kWrite)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  // Create empties an existing file unless asked not to; without create nothing is cut.
  if (bits & kCreate) flags |= O_CREAT | ((bits & kNoTruncate) ? 0 : O_TRUNC);
  int fd = ::open(file.c_str(), flags, 0666);
  if (fd < 0) RaiseFileError(path, errno);
  fd_ = fd;
  path_ = path;
}

void CFileObj::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

void CFileObj::Write(const scr::Variant& data) {
  if (data.Type() != scr::VarType::Bytes) throw scr::CDispException(kMsgBadWriteType);
  int fd = Fd();
  const std::vector<uint8_t>& bytes = data.GetBytes();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileError(path_, errno);
    }
    done += static_cast<size_t>(n);
  }
}

std::string CFileObj::ReadString(int32_t count) {
  int fd = Fd();
  std::string text;
  // Read in blocks: a script's count is no reason to allocate that much up front.
  size_t want = count > 0 ? static_cast<size_t>(count) : 0;
  while (text.size() < want) {
    size_t block = std::min(kReadBlock, want - text.size());
    size_t old = text.size();
    text.resize(old + block);
    ssize_t n = ::read(fd, text.data() + old, block);
    if (n < 0 && errno == EINTR) {
      text.resize(old);
      continue;
    }
    if (n < 0) RaiseFileError(path_, errno);
    text.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return AsText(text);
}

int64_t CFileObj::GetLength() {
  struct stat st {};
  if (::fstat(Fd(), &st) != 0) RaiseFileError(path_, errno);
  return st.st_size;
}

void CFileObj::SetLength(int32_t length) {
  if (::ftruncate(Fd(), length) != 0) RaiseFileError(path_, errno);
}

int64_t CFileObj::Seek(int32_t offset, int32_t origin) {
  int fd = Fd();
  int whence;
  switch (origin) {
    case kFromStart:
      whence = SEEK_SET;
      break;
    case kFromEnd:
      whence = SEEK_END;
      break;
    case kFromCurrent:
      whence = SEEK_CUR;
      break;
    default:
      RaiseFileError(path_, EINVAL);
  }
  off_t pos = ::lseek(fd, offset, whence);
  if (pos < 0) RaiseFileError(path_, errno);
  return pos;
}
