/*
 * Converts text between UTF-8 and BIFF8 strings and keeps the shared string table from load to
 * save. On load, LoadRecord fills the set and a list in file order, Bind turns file indexes into
 * entries and counts their users, and EndLoad drops the list. On save, RemoveUnused comes first,
 * then Prepare lays out the records and stores each entry's position, and SaveTo writes them. The
 * table must not change between Prepare and SaveTo, because both walk the same set.
 */
#include "workbook/strings.h"

#include <algorithm>
#include <cstring>

namespace gridcore {

// A bad lead byte or a missing continuation byte uses up one byte and gives one U+FFFD. A complete
// but forbidden sequence, such as an encoded surrogate, is skipped whole for a single U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the two-byte case begins at
    // 0xC2. The longer cases check the decoded value instead.
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Expects a code point without surrogates; Utf16ToUtf8 replaces those first. U+20AC becomes E2 82
// AC.
static void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    PutUtf8(out, c);
  }
  return out;
}

// A Latin-1 byte is its own code point, so 0xE9 comes out as the two bytes C3 A9.
std::string Latin1ToUtf8(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) PutUtf8(out, p[i]);
  return out;
}

TExcelString TExcelString::FromText(std::string_view utf8, int width) {
  std::u16string u = Utf8ToUtf16(utf8);
  // The limit counts UTF-16 units, so a character beyond U+FFFF uses two. It also keeps the count
  // within the one or two bytes that store it.
  size_t limit = width == 1 ? 255 : 65535;
  if (u.size() > limit) Raise(Msg::InvalidString);
  TExcelString s;
  s.width_ = static_cast<uint8_t>(width);
  s.count_ = static_cast<uint16_t>(u.size());
  bool wide = std::any_of(u.begin(), u.end(), [](char16_t c) { return c > 0xFF; });
  if (wide) {
    s.flags_ = kWide;
    s.chars_.resize(u.size() * 2);
    for (size_t i = 0; i < u.size(); ++i) PutU16(&s.chars_[i * 2], u[i]);
  } else {
    s.chars_.resize(u.size());
    for (size_t i = 0; i < u.size(); ++i) s.chars_[i] = static_cast<uint8_t>(u[i]);
  }
  return s;
}

// The parts come in a fixed order: count, flags, run count, far-east size, characters, runs,
// far-east data. AppendTo writes the same order.
TExcelString TExcelString::Read(TSpanReader& in, int width) {
  TExcelString s;
  s.width_ = static_cast<uint8_t>(width);
  s.count_ = width == 1 ? in.U8() : in.U16();
  s.flags_ = in.U8();
  uint16_t runs = 0;
  uint32_t far_east = 0;
  if (s.flags_ & kRich) runs = in.U16();
  if (s.flags_ & kFarEast) far_east = in.U32();
  // Characters: each continuation starts with its own 8/16-bit option byte.
  std::u16string chars;
  chars.reserve(s.count_);
  bool wide = s.flags_ & kWide;
  bool any_wide = wide;
  size_t left = s.count_;
  while (left) {
    if (in.AtRecordEnd()) {
      if (!in.NextRecord()) Raise(Msg::ReadRecord);
      // The width may change at each record border, so the pieces are gathered as 16-bit units and
      // the storage width is chosen at the end.
      wide = in.U8() & 1;
      any_wide = any_wide || wide;
      continue;
    }
    size_t unit = wide ? 2 : 1;
    size_t take = std::min(left, in.LeftInRecord() / unit);
    // Characters are never split between records: a single byte left over for a 16-bit character
    // is an error.
    if (take == 0) Raise(Msg::ReadRecord);
    for (size_t i = 0; i < take; ++i) chars += static_cast<char16_t>(wide ? in.U16() : in.U8());
    left -= take;
  }
  // One wide piece makes the whole string wide, even if it began with 8-bit characters.
  if (any_wide) {
    s.flags_ |= kWide;
    s.chars_.resize(chars.size() * 2);
    for (size_t i = 0; i < chars.size(); ++i) PutU16(&s.chars_[i * 2], chars[i]);
  } else {
    s.flags_ &= static_cast<uint8_t>(~kWide);
    s.chars_.assign(chars.begin(), chars.end());
  }
  // Counts from the file are checked against what the chain still holds.
  if (size_t(runs) * 4 > in.LeftInChain() || far_east > in.LeftInChain()) Raise(Msg::ReadRecord);
  s.runs_.resize(size_t(runs) * 4);
  in.Read(s.runs_.data(), s.runs_.size());
  s.far_east_.resize(far_east);
  in.Read(s.far_east_.data(), s.far_east_.size());
  return s;
}

TExcelString TExcelString::ReadAt(const TBaseRecord& r, size_t off, int width, size_t* used) {
  size_t p = off;
  TExcelString s;
  s.width_ = static_cast<uint8_t>(width);
  s.count_ = width == 1 ? r.U8(p) : r.U16(p);
  p += width;
  s.flags_ = r.U8(p++);
  uint16_t runs = 0;
  uint32_t far_east = 0;
  if (s.flags_ & kRich) {
    runs = r.U16(p);
    p += 2;
  }
  if (s.flags_ & kFarEast) {
    far_east = r.U32(p);
    p += 4;
  }
  size_t nchars = size_t(s.count_) * ((s.flags_ & kWide) ? 2 : 1);
  size_t total = nchars + size_t(runs) * 4 + far_east;
  // Checks the full extent before any pointer into the data is formed. A string with a 2-byte
  // count and 5 narrow characters takes 2 + 1 + 5 = 8 bytes, which is also what used reports.
  r.Need(p + total);
  const uint8_t* d = r.Data() + p;
  s.chars_.assign(d, d + nchars);
  s.runs_.assign(d + nchars, d + nchars + size_t(runs) * 4);
  s.far_east_.assign(d + nchars + size_t(runs) * 4, d + total);
  if (used) *used = p + total - off;
  return s;
}

std::string TExcelString::Text() const {
  if (!Wide()) return Latin1ToUtf8(chars_.data(), chars_.size());
  std::u16string u(count_, u'\0');
  for (size_t i = 0; i < count_; ++i) u[i] = GetU16(&chars_[i * 2]);
  return Utf16ToUtf8(u);
}

// Must stay in step with AppendTo, which writes exactly these parts.
size_t TExcelString::Size() const {
  if (width_ != 1 && width_ != 2) Raise(Msg::StrLenLength);
  size_t n = width_ + 1 + chars_.size();
  if (flags_ & kRich) n += 2 + runs_.size();
  if (flags_ & kFarEast) n += 4 + far_east_.size();
  return n;
}

void TExcelString::AppendTo(std::vector<uint8_t>& out) const {
  if (width_ == 1)
    out.push_back(static_cast<uint8_t>(count_));
  else if (width_ == 2)
    AppendU16(out, count_);
  else
    Raise(Msg::StrLenLength);
  out.push_back(flags_);
  // The file stores the number of runs, not their bytes, at 4 bytes a run.
  if (flags_ & kRich) AppendU16(out, static_cast<uint16_t>(runs_.size() / 4));
  if (flags_ & kFarEast) AppendU32(out, static_cast<uint32_t>(far_east_.size()));
  AppendBytes(out, chars_.data(), chars_.size());
  if (flags_ & kRich) AppendBytes(out, runs_.data(), runs_.size());
  if (flags_ & kFarEast) AppendBytes(out, far_east_.data(), far_east_.size());
}

static int CompareBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  // Empty vectors may hand out null pointers, which memcmp must not get even for length 0.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The set relies on this as a strict order, and it also fixes the saved index of each string.
// Narrow texts compare byte by byte, so "aa" comes before "b", while wide texts compare by length
// first.
int TExcelString::Compare(const TExcelString& a, const TExcelString& b) {
  if (a.width_ != b.width_) return a.width_ < b.width_ ? -1 : 1;
  if (a.flags_ != b.flags_) return a.flags_ < b.flags_ ? -1 : 1;
  if (!a.Wide()) {
    if (int c = CompareBytes(a.chars_, b.chars_)) return c;
  } else {
    // Equal counts also keep the loop below inside both character arrays.
    if (a.count_ != b.count_) return a.count_ < b.count_ ? -1 : 1;
    for (size_t i = 0; i < a.count_; ++i) {
      uint16_t x = GetU16(&a.chars_[i * 2]), y = GetU16(&b.chars_[i * 2]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  // Equal texts with different formatting runs stay separate entries.
  if (int c = CompareBytes(a.runs_, b.runs_)) return c;
  return CompareBytes(a.far_east_, b.far_east_);
}

const TSSTEntry* TSST::Add(std::string_view utf8) { return Add(TExcelString::FromText(utf8, 2)); }

const TSSTEntry* TSST::Add(TExcelString s) {
  TSSTEntry key;
  key.str = std::move(s);
  // An equal string already in the set is kept and the new one dropped. The counters are mutable
  // because set elements are const, and they take no part in the order. The returned pointer stays
  // valid until the entry is erased, as set nodes do not move.
  auto [it, fresh] = set_.insert(std::move(key));
  ++it->refs;
  return &*it;
}

void TSST::LoadRecord(const TBaseRecord& sst) {
  uint32_t unique = sst.U32(4);
  // The strings start after two 4-byte counts; only the second, the number of unique strings, is
  // used.
  TSpanReader in(sst, 8);
  // Every string takes at least 3 bytes: a count cannot exceed what the chain holds.
  if (unique > in.LeftInChain() / 3 + 1) Raise(Msg::ReadRecords);
  file_order_.reserve(file_order_.size() + unique);
  for (uint32_t i = 0; i < unique; ++i) {
    // A string that starts exactly at a record border has no extra option byte there, so the
    // reader just moves on.
    if (in.AtRecordEnd() && !in.NextRecord()) Raise(Msg::ReadRecord);
    TSSTEntry key;
    key.str = TExcelString::Read(in, 2);
    // Equal strings in the file share one entry, but each still gets its own place in file_order_,
    // so later indexes stay right.
    auto it = set_.insert(std::move(key)).first;
    file_order_.push_back(&*it);
  }
}

// Works only between LoadRecord and EndLoad. RemoveUnused must not run before all cells are bound,
// since unbound entries have count 0 and would be erased while file_order_ still points to them.
const TSSTEntry* TSST::Bind(uint32_t file_index) {
  if (file_index >= file_order_.size()) Raise(Msg::ReadRecords);
  const TSSTEntry* e = file_order_[file_index];
  ++e->refs;
  return e;
}

// Every entry pointer handed out earlier becomes invalid here.
void TSST::Clear() {
  set_.clear();
  file_order_.clear();
  records_.clear();
}

long TSST::TotalCount() const {
  long n = 0;
  for (const auto& e : set_) n += e.refs;
  return n;
}

// Erasing an entry leaves pointers to the others valid.
void TSST::RemoveUnused() {
  for (auto it = set_.begin(); it != set_.end();) {
    if (it->refs <= 0)
      it = set_.erase(it);
    else
      ++it;
  }
}

// Keeps the table at 128 buckets or fewer with at least 8 strings in each: 1000 strings give 125
// buckets of 8, and 2000 give 125 buckets of 16.
void TSST::ExtSstShape(size_t n, size_t* per_bucket, size_t* buckets) {
  *per_bucket = std::max<size_t>(n / 128 + 1, 8);
  *buckets = n == 0 ? 0 : (n - 1) / *per_bucket + 1;
}

namespace {
constexpr size_t kMaxRecordData = 8224;  // data of one BIFF8 record
}  // namespace

// Gives each entry its index and position in set order and builds the record data in memory, so
// the size is known before anything is written.
size_t TSST::Prepare() {
  records_.clear();
  records_.emplace_back();
  std::vector<uint8_t>* cur = &records_.back();
  AppendU32(*cur, static_cast<uint32_t>(TotalCount()));
  AppendU32(*cur, static_cast<uint32_t>(set_.size()));
  size_t rec_start = 0;  // stream offset of the current record's header, from the SST's header
  uint32_t index = 0;
  std::vector<uint8_t> tmp;
  for (const auto& e : set_) {
    tmp.clear();
    e.str.AppendTo(tmp);
    auto next_record = [&] {
      // The 4 is the record header, which is not part of the stored data.
      rec_start += 4 + cur->size();
      records_.emplace_back();
      cur = &records_.back();
    };
    // Readers take the first string from the SST record itself: it starts
    // there even when it must be cut.
    bool first_in_sst = records_.size() == 1 && cur->size() == 8;
    // A string that does not fit moves whole to a new record. With 8000 bytes in the SST record
    // and a string of 300, the next record starts at 8004, so rec_offset is 4 and stream_pos is
    // 8008.
    if (!first_in_sst && cur->size() + tmp.size() >= 8223) next_record();
    e.index = index++;
    e.rec_offset = static_cast<uint16_t>(4 + cur->size());
    e.stream_pos = static_cast<uint32_t>(rec_start + 4 + cur->size());
    if (cur->size() + tmp.size() < 8223) {
      cur->insert(cur->end(), tmp.begin(), tmp.end());
      continue;
    }
    // A string longer than a record goes on in CONTINUE records as BIFF8 has
    // it: its header stays whole, its characters are cut between characters
    // and each piece of them opens with the byte that says their width; runs
    // are cut between runs, far-east data anywhere.
    size_t chars = e.str.Chars().size(), runs = e.str.RunsSize();
    // The head is the count, the flags and the optional run count and far-east size.
    size_t head = tmp.size() - chars - e.str.TailSize();
    size_t at = 0;
    // Copies the next n bytes of tmp, opening new records as needed; at carries on from one call
    // to the next.
    auto put = [&](size_t n, size_t unit, bool option_byte) {
      size_t end = at + n;
      while (at < end) {
        // Rounds down to whole units: 5 free bytes take only two 16-bit characters.
        size_t room = (kMaxRecordData - cur->size()) / unit * unit;
        if (room == 0) {
          next_record();
          if (option_byte) cur->push_back(e.str.Wide() ? 1 : 0);
          continue;
        }
        size_t take = std::min(room, end - at);
        cur->insert(cur->end(), tmp.begin() + long(at), tmp.begin() + long(at + take));
        at += take;
      }
    };
    put(head, head, false);
    put(chars, e.str.Wide() ? 2 : 1, true);
    put(runs, 4, false);
    // What remains is the far-east data.
    put(tmp.size() - at, 1, false);
  }
  size_t per, buckets;
  ExtSstShape(set_.size(), &per, &buckets);
  size_t n = 0;
  for (const auto& r : records_) n += 4 + r.size();
  // Adds the EXTSST record: header, bucket size and 8 bytes per bucket.
  return n + 4 + 2 + 8 * buckets;
}

void TSST::SaveTo(TMemStream& out) const {
  // stream_pos counts from the SST header, so the base must be taken before the first record is
  // written.
  size_t base = out.Position();
  for (size_t i = 0; i < records_.size(); ++i) {
    out.WriteU16(i == 0 ? rid::kSST : rid::kContinue);
    out.WriteU16(static_cast<uint16_t>(records_[i].size()));
    out.Write(records_[i].data(), records_[i].size());
  }
  size_t per, buckets;
  ExtSstShape(set_.size(), &per, &buckets);
  out.WriteU16(rid::kExtSST);
  out.WriteU16(static_cast<uint16_t>(2 + 8 * buckets));
  out.WriteU16(static_cast<uint16_t>(per));
  size_t i = 0;
  for (const auto& e : set_) {
    // Only the first string of each bucket is listed, which gives exactly the bucket count
    // announced in the record size.
    if (i++ % per) continue;
    out.WriteU32(static_cast<uint32_t>(base + e.stream_pos));
    out.WriteU16(e.rec_offset);
    out.WriteU16(0);
  }
}

}  // namespace gridcore
