// resfile.cpp: reading and writing resource files (layout in resfile.h).
#include <platform/resfile.h>
#include <platform/syserror.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace platform {
namespace {

constexpr unsigned char kMagic[8] = {'R', 'D', 'R', 'S', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kMaxFile = 16u << 20;
constexpr size_t kMaxEntries = 65535;
constexpr size_t kMaxLabel = 255;

bool ReadAll(const std::string& path, std::vector<unsigned char>* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFile) {
    SetLastError(fstat(fd, &st) != 0 ? static_cast<uint32_t>(errno) : ENOEXEC);
    close(fd);
    return false;
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes->resize(done);
  return true;
}

class Reader {
public:
  explicit Reader(const std::vector<unsigned char>& b) : b_(b) {}
  bool Take(size_t n, const unsigned char** p) {
    if (b_.size() - pos_ < n) return false;
    *p = b_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool U16(size_t* v) {
    const unsigned char* p;
    if (!Take(2, &p)) return false;
    *v = p[0] | (p[1] << 8);
    return true;
  }
  bool U32(size_t* v) {
    const unsigned char* p;
    if (!Take(4, &p)) return false;
    *v = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8) | (static_cast<size_t>(p[2]) << 16) |
         (static_cast<size_t>(p[3]) << 24);
    return true;
  }
  bool Label(std::string* text) {
    size_t n;
    const unsigned char* p;
    if (!U16(&n) || n == 0 || n > kMaxLabel || !Take(n, &p)) return false;
    text->assign(reinterpret_cast<const char*>(p), n);
    return text->find('\0') == std::string::npos;
  }
  bool AtEnd() const { return pos_ == b_.size(); }
  size_t Pos() const { return pos_; }

private:
  const std::vector<unsigned char>& b_;
  size_t pos_ = 0;
};

void PutU16(std::string* out, size_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void PutU32(std::string* out, size_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::unique_ptr<ResourceFile> ResourceFile::Load(const std::string& path) {
  std::unique_ptr<ResourceFile> file(new ResourceFile);
  if (!ReadAll(path, &file->bytes_)) return nullptr;
  Reader r(file->bytes_);
  const unsigned char* magic;
  size_t count;
  if (!r.Take(sizeof kMagic, &magic) || memcmp(magic, kMagic, sizeof kMagic) != 0 || !r.U32(&count) ||
      count > kMaxEntries) {
    SetLastError(ENOEXEC);
    return nullptr;
  }
  struct Raw {
    std::string type, name;
    size_t offset, size;
  };
  std::vector<Raw> raws;
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < count; ++i) {
    Raw raw;
    const unsigned char* data;
    if (!r.Label(&raw.type) || !r.Label(&raw.name) || !r.U32(&raw.size) ||
        !r.Take(raw.size, &data)) {
      SetLastError(ENOEXEC);
      return nullptr;
    }
    std::string key = raw.type;
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (!seen.insert({key, raw.name}).second) {
      SetLastError(ENOEXEC);
      return nullptr;
    }
    raw.offset = static_cast<size_t>(data - file->bytes_.data());
    raws.push_back(std::move(raw));
  }
  if (!r.AtEnd()) {
    SetLastError(ENOEXEC);
    return nullptr;
  }
  // Strings first, then entries pointing into them: the vector must not grow after.
  file->strings_.reserve(raws.size() * 2);
  for (const Raw& raw : raws) {
    file->strings_.push_back(raw.type);
    file->strings_.push_back(raw.name);
  }
  for (size_t i = 0; i < raws.size(); ++i)
    file->entries_.push_back({file->strings_[2 * i].c_str(), file->strings_[2 * i + 1].c_str(),
                              file->bytes_.data() + raws[i].offset, raws[i].size});
  file->path_ = path;
  file->module_ = {file->path_.c_str(), file->entries_.data(), file->entries_.size()};
  return file;
}

ResourceFile::~ResourceFile() = default;

bool ResourceFileUpdate::Begin(const std::string& path, bool deleteExisting) {
  path_ = path;
  entries_.clear();
  begun_ = false;
  if (!deleteExisting && access(path.c_str(), F_OK) == 0) {
    std::unique_ptr<ResourceFile> file = ResourceFile::Load(path);
    if (!file) return false;
    const ResourceModule* m = file->Module();
    for (size_t i = 0; i < m->count; ++i) {
      const ResourceEntry& e = m->entries[i];
      entries_.push_back({e.type, e.name, std::vector<unsigned char>(e.data, e.data + e.size)});
    }
  }
  begun_ = true;
  return true;
}

bool ResourceFileUpdate::Update(const std::string& type, const std::string& name, const void* data,
                                size_t size) {
  if (!begun_ || type.empty() || name.empty() || type.size() > kMaxLabel || name.size() > kMaxLabel ||
      type.find('\0') != std::string::npos || name.find('\0') != std::string::npos) {
    SetLastError(EINVAL);
    return false;
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (strcasecmp(it->type.c_str(), type.c_str()) == 0 && it->name == name) {
      entries_.erase(it);
      break;
    }
  }
  if (data == nullptr) return true;
  if (entries_.size() >= kMaxEntries) {
    SetLastError(E2BIG);
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  entries_.push_back({type, name, std::vector<unsigned char>(bytes, bytes + size)});
  return true;
}

bool ResourceFileUpdate::End(bool discard) {
  if (!begun_) {
    SetLastError(EINVAL);
    return false;
  }
  begun_ = false;
  if (discard) return true;
  std::string out(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  PutU32(&out, entries_.size());
  for (const Entry& e : entries_) {
    PutU16(&out, e.type.size());
    out += e.type;
    PutU16(&out, e.name.size());
    out += e.name;
    PutU32(&out, e.data.size());
    out.append(reinterpret_cast<const char*>(e.data.data()), e.data.size());
  }
  if (out.size() > kMaxFile) {
    SetLastError(E2BIG);
    return false;
  }
  std::string temp = path_ + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(static_cast<uint32_t>(errno));
    return false;
  }
  bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  int err = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path_.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    SetLastError(static_cast<uint32_t>(err ? err : EIO));
  }
  return ok;
}

}  // namespace platform
