/*
 * Converts between the bytes of a compound file, the sector-based container of binary Excel
 * workbooks, and a tree of TXlsStorage nodes. Reader checks the header, loads the sector tables
 * and the directory, then walks the directory into a tree; Writer flattens a tree into directory
 * entries, assigns sectors and only then emits bytes. TOle2Storage puts a cursor of open storages
 * over such a tree, and in write mode its output is produced by Close. ComposeXls joins these
 * parts, copying a template's elements and putting a new workbook stream in place of the old one.
 */
#include "storage/compound_file.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <platform/whole_file.h>

#include "storage/errors.h"

namespace gridcore {

namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
// The same bits as kFree with another meaning: an absent link between directory entries, not an
// unused sector.
constexpr uint32_t kNoStream = 0xFFFFFFFF;
// The writer puts streams shorter than 4096 bytes into 64-byte mini sectors; one of exactly 4096
// gets full sectors. The reader takes its cutoff from the header instead.
constexpr size_t kMiniCutoff = 4096, kMiniSector = 64;
// Bounds the recursion of Walk: storages may nest 32 levels below the root, and the next level is
// refused.
constexpr int kMaxDepth = 32;

// Makes a name printable for error messages: control characters are dropped and each non-ASCII
// code unit becomes '?', so a surrogate pair shows as two.
std::string NarrowName(const std::u16string& n) {
  std::string s;
  for (char16_t c : n) {
    if (c < 0x20) continue;
    s += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return s;
}

class Reader {
 public:
  Reader(const std::vector<uint8_t>& b, const std::string& path) : b_(b), path_(path) {}

  TXlsStorageList Read() {
    // The order matters: the directory is found through the FAT, the mini stream through the root
    // directory entry, and Walk needs all of them to extract streams.
    Header();
    LoadFat();
    LoadDirectory();
    LoadMini();
    TXlsStorageList out;
    // One set of marks serves the whole walk, so an entry reachable by two paths is refused.
    // Marking the root stops links from leading back to it.
    std::vector<bool> seen(dir_count_, false);
    seen[0] = true;
    Walk(0, out, 0, path_, seen);
    return out;
  }

 private:
  [[noreturn]] void Invalid() { Raise(Msg::FileInvalid, {path_}); }
  [[noreturn]] void Broken(const std::string& who) { Raise(Msg::CantReadFile, {who}); }

  void Header() {
    if (b_.size() < 512 || std::memcmp(b_.data(), kSignature, 8) != 0) Invalid();
    const uint8_t* h = b_.data();
    uint16_t major = GetU16(h + 0x1A);
    uint16_t shift = GetU16(h + 0x1E);
    if (GetU16(h + 0x1C) != 0xFFFE) Invalid();
    // Only these pairs are accepted: version 3 with 512-byte sectors and version 4 with 4096-byte
    // ones.
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) Invalid();
    if (GetU16(h + 0x20) != 6) Invalid();
    ss_ = size_t(1) << shift;
    if (b_.size() < ss_) Invalid();
    // Rounds up so that a cut-off last sector counts: 1300 bytes with 512-byte sectors give 2, the
    // second holding 276 bytes.
    nsect_ = (b_.size() - ss_ + ss_ - 1) / ss_;
    num_fat_ = GetU32(h + 0x2C);
    first_dir_ = GetU32(h + 0x30);
    cutoff_ = GetU32(h + 0x38);
    first_minifat_ = GetU32(h + 0x3C);
    num_minifat_ = GetU32(h + 0x40);
    first_difat_ = GetU32(h + 0x44);
    num_difat_ = GetU32(h + 0x48);
    // No table can have more sectors than the file, so false counts are refused before they drive
    // loops or allocations.
    if (num_fat_ > nsect_ || num_difat_ > nsect_ || num_minifat_ > nsect_) Invalid();
  }

  // Sector bytes; a sector past the end of a short last sector reads as zeros.
  const uint8_t* Sector(uint32_t s, const std::string& who) {
    if (s >= nsect_) Broken(who);
    // The header takes up one sector's room, so sector 0 starts at offset ss_.
    size_t off = (size_t(s) + 1) * ss_;
    if (off + ss_ <= b_.size()) return b_.data() + off;
    // The padded copy lives in one shared buffer, and the pointer holds only until the next short
    // sector is fetched. Callers finish with one sector before asking for another.
    tail_.assign(ss_, 0);
    std::memcpy(tail_.data(), b_.data() + off, b_.size() - off);
    return tail_.data();
  }

  void LoadFat() {
    std::vector<uint32_t> fat_sectors;
    const uint8_t* h = b_.data();
    for (int i = 0; i < 109 && fat_sectors.size() < num_fat_; ++i) fat_sectors.push_back(GetU32(h + 0x4C + 4 * i));
    // The DIFAT chain beyond the header's 109 entries.
    uint32_t d = first_difat_;
    std::vector<bool> seen(nsect_, false);
    // The last slot of a DIFAT sector links to the next one, leaving 127 FAT sector numbers in a
    // 512-byte sector.
    size_t per = ss_ / 4 - 1;
    while (fat_sectors.size() < num_fat_) {
      // A repeated or out-of-range sector would otherwise loop forever or read outside the file.
      if (d >= nsect_ || seen[d]) Broken(path_);
      seen[d] = true;
      const uint8_t* p = Sector(d, path_);
      for (size_t i = 0; i < per && fat_sectors.size() < num_fat_; ++i) fat_sectors.push_back(GetU32(p + 4 * i));
      d = GetU32(p + 4 * per);
    }
    fat_.reserve(fat_sectors.size() * (ss_ / 4));
    // The FAT sectors are joined in list order, so fat_[s] is the successor of sector s. With 128
    // entries per sector, sector 300 is entry 44 of the third FAT sector.
    for (uint32_t s : fat_sectors) {
      const uint8_t* p = Sector(s, path_);
      for (size_t i = 0; i < ss_ / 4; ++i) fat_.push_back(GetU32(p + 4 * i));
    }
  }

  // A chain of the FAT (or the mini FAT): refused when it loops or leaves the table.
  std::vector<uint32_t> Chain(uint32_t start, const std::vector<uint32_t>& fat, size_t limit, const std::string& who) {
    std::vector<uint32_t> out;
    // A start marked free counts as an empty chain, just like an end marker.
    if (start == kEnd || start == kFree) return out;
    std::vector<bool> seen(limit, false);
    uint32_t s = start;
    while (s != kEnd) {
      // Free and other special markers in mid-chain are above the limit and fail here as well. For
      // a table of 1, 2, kEnd, a start of 0 yields 0, 1, 2.
      if (s >= limit || s >= fat.size() || seen[s]) Broken(who);
      seen[s] = true;
      out.push_back(s);
      s = fat[s];
    }
    return out;
  }

  std::vector<uint8_t> ReadChain(uint32_t start, size_t size, const std::string& who) {
    std::vector<uint32_t> chain = Chain(start, fat_, nsect_, who);
    // A chain may be longer than the stream, and the surplus is ignored; a shorter one is an
    // error.
    if (size > chain.size() * ss_) Broken(who);
    std::vector<uint8_t> out;
    out.reserve(size);
    for (uint32_t s : chain) {
      if (out.size() >= size) break;
      const uint8_t* p = Sector(s, who);
      // The last sector is used in part: 700 bytes take 512 from the first sector and 188 from the
      // second.
      size_t take = std::min(ss_, size - out.size());
      out.insert(out.end(), p, p + take);
    }
    return out;
  }

  void LoadDirectory() {
    std::vector<uint32_t> chain = Chain(first_dir_, fat_, nsect_, path_);
    if (chain.empty()) Broken(path_);
    dir_.reserve(chain.size() * ss_);
    for (uint32_t s : chain) {
      const uint8_t* p = Sector(s, path_);
      dir_.insert(dir_.end(), p, p + ss_);
    }
    // Entries are 128 bytes each. The count follows from the chain's length, and entry 0 has to be
    // the root, type 5.
    dir_count_ = dir_.size() / 128;
    if (dir_count_ == 0 || Type(0) != 5) Broken(path_);
  }

  void LoadMini() {
    std::vector<uint32_t> chain = Chain(first_minifat_, fat_, nsect_, path_);
    for (uint32_t s : chain) {
      const uint8_t* p = Sector(s, path_);
      for (size_t i = 0; i < ss_ / 4; ++i) minifat_.push_back(GetU32(p + 4 * i));
    }
    // The root entry's start and size describe the mini stream, which itself lies in ordinary
    // sectors. The size is checked against the file before it is used to reserve memory.
    uint64_t size = Size(0);
    if (size > b_.size()) Broken(path_);
    mini_stream_ = ReadChain(Start(0), static_cast<size_t>(size), path_);
  }

  // There is no range check here: callers pass 0 or an index that Walk has compared with
  // dir_count_.
  const uint8_t* Entry(uint32_t i) const { return dir_.data() + size_t(i) * 128; }
  uint8_t Type(uint32_t i) const { return Entry(i)[66]; }
  uint32_t Left(uint32_t i) const { return GetU32(Entry(i) + 68); }
  uint32_t Right(uint32_t i) const { return GetU32(Entry(i) + 72); }
  uint32_t Child(uint32_t i) const { return GetU32(Entry(i) + 76); }
  uint32_t Start(uint32_t i) const { return GetU32(Entry(i) + 116); }
  uint64_t Size(uint32_t i) const {
    // Version 3 files may leave garbage in the high half.
    return ss_ == 512 ? GetU32(Entry(i) + 120) : GetU64(Entry(i) + 120);
  }
  std::u16string Name(uint32_t i) const {
    size_t len = GetU16(Entry(i) + 64);
    // The stored length is in bytes and includes the terminator: 22 means 10 characters. Lengths 0
    // and 1 give an empty name instead of wrapping below zero, and the cap of 31 keeps the read
    // inside the 64-byte name field.
    size_t units = len >= 2 ? std::min<size_t>(len / 2 - 1, 31) : 0;
    std::u16string n;
    for (size_t k = 0; k < units; ++k) n += static_cast<char16_t>(GetU16(Entry(i) + 2 * k));
    return n;
  }

  std::vector<uint8_t> StreamBytes(uint32_t i, const std::string& who) {
    uint64_t size = Size(i);
    if (size > b_.size()) Broken(who);
    // Below the header's cutoff, the start is a mini sector number followed through the mini FAT;
    // otherwise it is an ordinary sector number.
    if (size < cutoff_) {
      std::vector<uint32_t> chain = Chain(Start(i), minifat_, minifat_.size(), who);
      if (size > chain.size() * kMiniSector) Broken(who);
      std::vector<uint8_t> out;
      out.reserve(size);
      for (uint32_t s : chain) {
        if (out.size() >= size) break;
        size_t off = size_t(s) * kMiniSector;
        // The whole 64-byte mini sector must lie inside the mini stream, even when only its first
        // bytes are taken.
        if (off + kMiniSector > mini_stream_.size()) Broken(who);
        size_t take = std::min(kMiniSector, static_cast<size_t>(size) - out.size());
        out.insert(out.end(), mini_stream_.begin() + off, mini_stream_.begin() + off + take);
      }
      return out;
    }
    return ReadChain(Start(i), static_cast<size_t>(size), who);
  }

  // The children of a storage in sibling-tree order (in-order walk).
  void Walk(uint32_t storage, TXlsStorageList& out, int depth, const std::string& who, std::vector<bool>& seen) {
    if (depth > kMaxDepth) Broken(who);
    std::vector<uint32_t> order;
    std::vector<uint32_t> stack;
    uint32_t cur = Child(storage);
    // Siblings are walked with an explicit stack, so a long one-sided sibling tree does not deepen
    // the call stack; only nested storages recurse.
    while (cur != kNoStream || !stack.empty()) {
      while (cur != kNoStream) {
        // Checked before the entry is touched, because Left and Right read it without a bound of
        // their own.
        if (cur >= dir_count_ || seen[cur]) Broken(who);
        seen[cur] = true;
        stack.push_back(cur);
        cur = Left(cur);
      }
      uint32_t n = stack.back();
      stack.pop_back();
      order.push_back(n);
      cur = Right(n);
    }
    for (uint32_t e : order) {
      uint8_t t = Type(e);
      // Type 1 is a storage and type 2 a stream; entries of other types are left out of the
      // result.
      if (t == 1) {
        TXlsStorage s;
        s.name = Name(e);
        s.is_storage = true;
        // Errors deeper down name the storage they occur in, while those at the top level name the
        // file's path.
        Walk(e, s.children, depth + 1, NarrowName(s.name), seen);
        out.push_back(std::move(s));
      } else if (t == 2) {
        TXlsStorage s;
        s.name = Name(e);
        s.stream = StreamBytes(e, who);
        out.push_back(std::move(s));
      }
    }
  }

  // A reference, so the bytes must outlive the Reader.
  const std::vector<uint8_t>& b_;
  std::string path_;
  size_t ss_ = 512;
  size_t nsect_ = 0;
  uint32_t num_fat_ = 0, first_dir_ = 0, cutoff_ = 4096, first_minifat_ = 0, num_minifat_ = 0, first_difat_ = 0,
           num_difat_ = 0;
  std::vector<uint32_t> fat_, minifat_;
  std::vector<uint8_t> dir_, mini_stream_, tail_;
  size_t dir_count_ = 0;
};

// ---- writer ----

// Directory names compare code unit by code unit after the simple (one to one) Unicode
// upper-casing; the C.UTF-8 locale carries that table. Surrogates stay as they are.
char16_t UpperName(char16_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? static_cast<char16_t>(c - 32) : c;
  // Half of a surrogate pair is no character by itself and has no upper case.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  // Created once on first use and kept for the life of the process. If the locale cannot be had,
  // names outside ASCII compare by their exact code units.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return c;
  wint_t u = towupper_l(static_cast<wint_t>(c), utf8);
  // An upper-case form that needs more than 16 bits would not fit one code unit, so the character
  // is kept.
  return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

}  // namespace

int CompareNames(const std::u16string& a, const std::u16string& b) {
  // Length decides before any letter does: "Z" sorts before "AA". This is the order of the
  // directory tree, so a plain alphabetical order would not do.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = UpperName(a[i]), y = UpperName(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

struct DirEntry {
  std::u16string name;
  uint8_t type = 0;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint32_t start = kEnd;
  uint64_t size = 0;
  // Borrowed from the tree given to Write, which must stay unchanged until Emit has copied the
  // bytes.
  const std::vector<uint8_t>* data = nullptr;
};

// Tells whether an element reaches the file. Empty streams, and storages with no stream data at
// any depth, are dropped, so reading the result back may give fewer nodes.
bool Written(const TXlsStorage& e) {
  if (!e.stream.empty()) return true;
  if (!e.children.empty())
    return std::any_of(e.children.begin(), e.children.end(), [](const TXlsStorage& c) { return Written(c); });
  return false;
}

// Serves one Write call: the directory and the tables only ever grow, and a second call would add
// to the first one's.
class Writer {
 public:
  std::vector<uint8_t> Write(const TXlsStorageList& top) {
    // The root has to be entry 0, where readers look for it and where Layout records the mini
    // stream.
    dir_.push_back(DirEntry{u"Root Entry", 5});
    dir_[0].child = AddChildren(top);
    Layout();
    return Emit();
  }

 private:
  // Adds the written children of a storage as a balanced tree; returns its root.
  uint32_t AddChildren(const TXlsStorageList& list) {
    std::vector<const TXlsStorage*> kids;
    for (const auto& c : list)
      if (Written(c)) kids.push_back(&c);
    // Readers search the siblings as a binary tree, so the entries must be in CompareNames order
    // before Balance links them.
    std::stable_sort(kids.begin(), kids.end(),
                     [](const TXlsStorage* a, const TXlsStorage* b) { return CompareNames(a->name, b->name) < 0; });
    std::vector<uint32_t> ids;
    for (const TXlsStorage* k : kids) {
      ids.push_back(static_cast<uint32_t>(dir_.size()));
      DirEntry d;
      // 31 code units and a terminator fill the 64-byte name field.
      d.name = k->name.substr(0, 31);
      d.type = (!k->stream.empty() || !k->is_storage) && k->children.empty() ? 2 : 1;
      if (d.type == 2) {
        d.size = k->stream.size();
        d.data = &k->stream;
      }
      dir_.push_back(d);
    }
    for (size_t i = 0; i < kids.size(); ++i)
      if (dir_[ids[i]].type == 1) {
        // The result goes into a local first, because the recursive call appends to dir_ and may
        // move its entries.
        uint32_t c = AddChildren(kids[i]->children);
        dir_[ids[i]].child = c;
      }
    return Balance(ids, 0, ids.size());
  }

  // Makes the middle of the sorted half-open range the root and recurses on both sides. For five
  // ids the root is ids[2], with ids[1] and ids[4] below it.
  uint32_t Balance(const std::vector<uint32_t>& ids, size_t lo, size_t hi) {
    if (lo >= hi) return kNoStream;
    size_t mid = lo + (hi - lo) / 2;
    uint32_t root = ids[mid];
    dir_[root].left = Balance(ids, lo, mid);
    dir_[root].right = Balance(ids, mid + 1, hi);
    return root;
  }

  static size_t Sectors(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit; }

  // Assigns every sector number before a byte is written. The invariant is that fat_ has one entry
  // per sector handed out, so each Chain call goes with an equal advance of next, in the same
  // order.
  void Layout() {
    // Big streams first, then the mini stream, the directory, the mini FAT, FAT and DIFAT.
    uint32_t next = 0;
    for (auto& d : dir_) {
      if (d.type != 2 || d.size < kMiniCutoff) continue;
      d.start = next;
      size_t n = Sectors(d.size, 512);
      Chain(next, n);
      next += static_cast<uint32_t>(n);
    }
    // Small streams are numbered separately, in mini sectors: one of 100 bytes takes two, adding 1
    // and kEnd to the mini FAT, and the following stream starts at 2.
    uint32_t mini_next = 0;
    for (auto& d : dir_) {
      if (d.type != 2 || d.size >= kMiniCutoff || d.size == 0) continue;
      d.start = mini_next;
      size_t n = Sectors(d.size, kMiniSector);
      for (size_t i = 0; i < n; ++i) minifat_.push_back(i + 1 < n ? mini_next + static_cast<uint32_t>(i) + 1 : kEnd);
      mini_next += static_cast<uint32_t>(n);
    }
    mini_size_ = size_t(mini_next) * kMiniSector;
    if (mini_size_) {
      // The mini stream has no entry of its own; readers find it through the root's start and
      // size.
      dir_[0].start = next;
      dir_[0].size = mini_size_;
      size_t n = Sectors(mini_size_, 512);
      Chain(next, n);
      mini_start_ = next;
      next += static_cast<uint32_t>(n);
    }
    dir_start_ = next;
    size_t dir_sectors = Sectors(dir_.size() * 128, 512);
    Chain(next, dir_sectors);
    next += static_cast<uint32_t>(dir_sectors);
    minifat_sectors_ = Sectors(minifat_.size() * 4, 512);
    if (minifat_sectors_) {
      minifat_start_ = next;
      Chain(next, minifat_sectors_);
      next += static_cast<uint32_t>(minifat_sectors_);
    }
    size_t fat_n = 0, difat_n = 0;
    // The FAT also covers its own sectors and those of the DIFAT, so the sizes are recomputed
    // until they settle. With next at 128, the first pass gives 1 FAT sector, the total of 129
    // then needs 2, and 130 still fits in 2. DIFAT sectors appear once the FAT exceeds the
    // header's 109 slots.
    for (;;) {
      size_t total = next + fat_n + difat_n;
      size_t f = Sectors(total, 128);
      size_t d = f > 109 ? Sectors(f - 109, 127) : 0;
      if (f == fat_n && d == difat_n) break;
      fat_n = f;
      difat_n = d;
    }
    fat_start_ = next;
    fat_n_ = fat_n;
    for (size_t i = 0; i < fat_n; ++i) fat_.push_back(kFatSect);
    difat_start_ = next + static_cast<uint32_t>(fat_n);
    difat_n_ = difat_n;
    for (size_t i = 0; i < difat_n; ++i) fat_.push_back(kDifSect);
    nsect_ = next + fat_n + difat_n;
    // Fills the last FAT sector with free entries, so that Emit writes whole sectors.
    fat_.resize(fat_n * 128, kFree);
  }

  // Appends the links for n consecutive sectors: three from 5 give 6, 7, kEnd. Since entries go at
  // the end, start must equal the current size of fat_.
  void Chain(uint32_t start, size_t n) {
    for (size_t i = 0; i < n; ++i) fat_.push_back(i + 1 < n ? start + static_cast<uint32_t>(i) + 1 : kEnd);
  }

  std::vector<uint8_t> Emit() {
    // One block for the header and one for each sector. The zero fill supplies name terminators
    // and the padding after streams.
    std::vector<uint8_t> out((nsect_ + 1) * 512, 0);
    uint8_t* h = out.data();
    std::memcpy(h, kSignature, 8);
    PutU16(h + 0x18, 0x003E);
    PutU16(h + 0x1A, 3);
    PutU16(h + 0x1C, 0xFFFE);
    PutU16(h + 0x1E, 9);
    PutU16(h + 0x20, 6);
    PutU32(h + 0x2C, static_cast<uint32_t>(fat_n_));
    PutU32(h + 0x30, dir_start_);
    PutU32(h + 0x38, kMiniCutoff);
    PutU32(h + 0x3C, minifat_sectors_ ? minifat_start_ : kEnd);
    PutU32(h + 0x40, static_cast<uint32_t>(minifat_sectors_));
    PutU32(h + 0x44, difat_n_ ? difat_start_ : kEnd);
    PutU32(h + 0x48, static_cast<uint32_t>(difat_n_));
    for (size_t i = 0; i < 109; ++i)
      PutU32(h + 0x4C + 4 * i, i < fat_n_ ? fat_start_ + static_cast<uint32_t>(i) : kFree);
    auto sector = [&](size_t s) { return out.data() + (s + 1) * 512; };
    // Stream data.
    for (const auto& d : dir_) {
      if (d.type != 2 || d.size < kMiniCutoff) continue;
      std::memcpy(sector(d.start), d.data->data(), d.data->size());
    }
    for (const auto& d : dir_) {
      if (d.type != 2 || d.size >= kMiniCutoff || d.size == 0) continue;
      // The mini stream's sectors are consecutive, so a mini sector number turns directly into a
      // byte offset.
      std::memcpy(sector(mini_start_) + size_t(d.start) * kMiniSector, d.data->data(), d.data->size());
    }
    // Directory.
    for (size_t i = 0; i < dir_sectors_count() * 4; ++i) {
      uint8_t* e = sector(dir_start_) + i * 128;
      // Unused slots need explicit empty links, because a zero would point to entry 0, the root.
      if (i >= dir_.size()) {
        PutU32(e + 68, kNoStream);
        PutU32(e + 72, kNoStream);
        PutU32(e + 76, kNoStream);
        continue;
      }
      const DirEntry& d = dir_[i];
      for (size_t k = 0; k < d.name.size(); ++k) PutU16(e + 2 * k, d.name[k]);
      // Counted in bytes with the terminator: "Root Entry" gives 22.
      PutU16(e + 64, static_cast<uint16_t>((d.name.size() + 1) * 2));
      e[66] = d.type;
      e[67] = 1;  // black
      PutU32(e + 68, d.left);
      PutU32(e + 72, d.right);
      PutU32(e + 76, d.child);
      uint32_t start = d.start;
      // Storages own no data and get a start of 0, while empty entries get the end marker.
      if (d.type == 1 || d.size == 0) start = d.type == 1 ? 0 : kEnd;
      if (d.type == 5 && !mini_size_) start = kEnd;
      PutU32(e + 116, start);
      PutU64(e + 120, d.size);
    }
    // Mini FAT, padded with free entries.
    for (size_t i = 0; i < minifat_sectors_ * 128; ++i)
      PutU32(sector(minifat_start_) + 4 * i, i < minifat_.size() ? minifat_[i] : kFree);
    for (size_t i = 0; i < fat_.size(); ++i) PutU32(sector(fat_start_) + 4 * i, fat_[i]);
    // DIFAT sectors: 127 FAT sector numbers and the next DIFAT sector.
    for (size_t k = 0; k < difat_n_; ++k) {
      uint8_t* p = sector(difat_start_ + k);
      for (size_t i = 0; i < 127; ++i) {
        // Continues after the 109 numbers in the header: the first DIFAT sector starts at FAT
        // sector 109, the second at 236.
        size_t f = 109 + k * 127 + i;
        PutU32(p + 4 * i, f < fat_n_ ? fat_start_ + static_cast<uint32_t>(f) : kFree);
      }
      PutU32(p + 4 * 127, k + 1 < difat_n_ ? difat_start_ + static_cast<uint32_t>(k) + 1 : kEnd);
    }
    return out;
  }

  size_t dir_sectors_count() const { return Sectors(dir_.size() * 128, 512); }

  std::vector<DirEntry> dir_;
  std::vector<uint32_t> fat_, minifat_;
  size_t mini_size_ = 0, minifat_sectors_ = 0, fat_n_ = 0, difat_n_ = 0, nsect_ = 0;
  uint32_t mini_start_ = 0, dir_start_ = 0, minifat_start_ = 0, fat_start_ = 0, difat_start_ = 0;
};

}  // namespace

// The path is used in error messages only; nothing is opened here.
TXlsStorageList ReadCompoundFile(const std::vector<uint8_t>& bytes, const std::string& path) {
  return Reader(bytes, path).Read();
}

std::vector<uint8_t> WriteCompoundFile(const TXlsStorageList& top) { return Writer().Write(top); }

[[noreturn]] static void RaiseErrno(int err) { throw EExcelException(std::string(std::strerror(err))); }

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseErrno(errno);
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      RaiseErrno(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

void WriteFileExclusive(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Whole or not at all: a full disk leaves nothing under the name.
  platform::WholeFile file;
  std::string why;
  if (!file.Open(path, &why)) RaiseErrno(file.LastErrno());
  file.Write(bytes.data(), bytes.size());
  if (!file.Commit(&why, false)) {
    // A name that is already taken gets a message with the path; other commit failures get the
    // general one.
    if (file.LastErrno() == EEXIST) Raise(Msg::CantWriteFile, {path});
    Raise(Msg::WriteOutput);
  }
}

TXlsStorageList LoadTemplate(const std::string& path) { return ReadCompoundFile(ReadWholeFile(path), path); }

// Searches this level only, ignoring case. The result refers into the list and lives no longer
// than it does.
const TXlsStorage& FindStream(const TXlsStorageList& list, const std::u16string& name) {
  for (const auto& e : list)
    if (CompareNames(e.name, name) == 0) return e;
  Raise(Msg::CantOpenStream, {NarrowName(name)});
}

std::u16string U16(const char* ascii) {
  std::u16string s;
  while (*ascii) s += static_cast<char16_t>(static_cast<unsigned char>(*ascii++));
  return s;
}

// ---- TOle2Storage ----

size_t TOle2Stream::Read(void* dst, size_t n) {
  size_t avail = pos_ < bytes_->size() ? bytes_->size() - pos_ : 0;
  n = std::min(n, avail);
  if (n) std::memcpy(dst, bytes_->data() + pos_, n);
  pos_ += n;
  return n;
}

void TOle2Stream::Write(const void* src, size_t n) {
  // A position past the end grows the stream, with zeros in the gap.
  if (pos_ + n > bytes_->size()) bytes_->resize(pos_ + n);
  if (n) std::memcpy(bytes_->data() + pos_, src, n);
  pos_ += n;
}

TOle2Storage TOle2Storage::OpenRead(const std::string& path) {
  TOle2Storage s;
  s.path_ = path;
  s.root_ = LoadTemplate(path);
  return s;
}

// Only notes the path; the file itself is created by Close, so a bad path shows up there.
TOle2Storage TOle2Storage::CreateFile(const std::string& path) {
  TOle2Storage s;
  s.write_ = true;
  s.path_ = path;
  return s;
}

// The target is borrowed and must stay alive until Close has written to it.
TOle2Storage TOle2Storage::CreateInMemory(TMemStream* target) {
  TOle2Storage s;
  s.write_ = true;
  s.target_ = target;
  return s;
}

TXlsStorageList& TOle2Storage::Current() { return stack_.empty() ? root_ : stack_.back()->children; }

// The two modes have opposite rules: reading demands that the storage exists, writing that it does
// not, so a storage cannot be reopened once it has been written.
void TOle2Storage::EnterStorage(const std::u16string& name) {
  TXlsStorageList& cur = Current();
  for (auto& e : cur) {
    if (CompareNames(e.name, name) == 0 && e.is_storage) {
      if (write_) Raise(Msg::CantReadFile, {NarrowName(name)});
      stack_.push_back(&e);
      return;
    }
  }
  if (!write_) Raise(Msg::CantReadFile, {NarrowName(name)});
  TXlsStorage s;
  s.name = name;
  s.is_storage = true;
  cur.push_back(std::move(s));
  // The pointer stays good while the storage is open, because additions go to its children and not
  // to the list that holds it.
  stack_.push_back(&cur.back());
}

// At the root this does nothing, so an extra call is harmless.
void TOle2Storage::LeaveStorage() {
  if (!stack_.empty()) stack_.pop_back();
}

TOle2Stream TOle2Storage::OpenStream(const std::u16string& name) {
  TXlsStorageList& cur = Current();
  for (auto& e : cur)
    if (CompareNames(e.name, name) == 0 && !e.is_storage) {
      if (write_) Raise(Msg::CantOpenStream, {NarrowName(name)});
      return TOle2Stream(&e.stream);
    }
  if (!write_) Raise(Msg::CantOpenStream, {NarrowName(name)});
  TXlsStorage s;
  s.name = name;
  cur.push_back(std::move(s));
  // The handle writes straight into the new entry. WriteElement finishes with one handle before
  // anything else joins the list.
  return TOle2Stream(&cur.back().stream);
}

void TOle2Storage::Close() {
  // A storage opened for reading has nothing to save, and a second Close writes nothing again.
  if (!write_) return;
  std::vector<uint8_t> bytes = WriteCompoundFile(root_);
  if (target_) {
    target_->Write(bytes.data(), bytes.size());
  } else {
    WriteFileExclusive(path_, bytes);
  }
  // Cleared only after the output succeeded; if writing throws, the storage remains in write mode.
  write_ = false;
}

// Copies an element with everything below it. One with neither bytes nor children is skipped, and
// each EnterStorage is matched by a LeaveStorage so that the next sibling lands at the right
// level.
void WriteElement(const TXlsStorage& element, TOle2Storage& storage) {
  if (!element.stream.empty()) {
    TOle2Stream s = storage.OpenStream(element.name);
    s.Write(element.stream.data(), element.stream.size());
  } else if (!element.children.empty()) {
    storage.EnterStorage(element.name);
    for (const auto& c : element.children) WriteElement(c, storage);
    storage.LeaveStorage();
  }
}

}  // namespace gridcore

namespace gridcore {

std::vector<uint8_t> ComposeXls(const TXlsStorageList& tmpl, const std::vector<uint8_t>& workbook) {
  TMemStream target;
  TOle2Storage out = TOle2Storage::CreateInMemory(&target);
  const std::u16string name = U16(MessageText(Msg::WorkbookStream));
  // The template's workbook stream may be spelled in any case; the new one replaces it.
  for (const auto& e : tmpl)
    if (CompareNames(e.name, name) != 0) WriteElement(e, out);
  // Opened after the old stream was left out of the copy; otherwise OpenStream would refuse the
  // duplicate name.
  TOle2Stream s = out.OpenStream(name);
  s.Write(workbook.data(), workbook.size());
  // The target is empty until this call, so it must come before the bytes are taken.
  out.Close();
  // Bytes returns a reference, so without the move the whole file would be copied.
  return std::move(target.Bytes());
}

}  // namespace gridcore
