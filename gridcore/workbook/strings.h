// BIFF8 strings, the UTF-8/UTF-16 border and the shared string table.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace gridcore {

// UTF-8 to UTF-16 code units; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
// Latin-1 bytes (8-bit BIFF8 characters) to UTF-8.
std::string Latin1ToUtf8(const uint8_t* p, size_t n);

// One BIFF8 string value.
class TExcelString {
 public:
  enum : uint8_t { kWide = 0x01, kFarEast = 0x04, kRich = 0x08 };

  TExcelString() = default;
  // From UTF-8 text: 8-bit when every unit is at or below 0xFF. Width 1 allows
  // 255 units, width 2 allows 65,535; more raises "Invalid String record".
  static TExcelString FromText(std::string_view utf8, int width);
  // Reads a string whose parts may continue in CONTINUE records.
  static TExcelString Read(TSpanReader& in, int width);
  // Reads a string from one record's data at off; a string that runs past the
  // data raises "Record with ID 0x%x is invalid" with the record's id.
  static TExcelString ReadAt(const TBaseRecord& r, size_t off, int width, size_t* used = nullptr);

  int Width() const { return width_; }
  uint8_t Flags() const { return flags_; }
  uint16_t Count() const { return count_; }
  bool Wide() const { return flags_ & kWide; }
  const std::vector<uint8_t>& Chars() const { return chars_; }
  // Bytes of the runs and far-east data, saved after the characters.
  size_t RunsSize() const { return (flags_ & kRich) ? runs_.size() : 0; }
  size_t TailSize() const {
    return ((flags_ & kRich) ? runs_.size() : 0) + ((flags_ & kFarEast) ? far_east_.size() : 0);
  }
  std::string Text() const;
  // Saved size; raises "StrLenLength should be 1 or 2" for another width.
  size_t Size() const;
  void AppendTo(std::vector<uint8_t>& out) const;
  // The engine's table order.
  static int Compare(const TExcelString& a, const TExcelString& b);

 private:
  uint8_t width_ = 2;
  uint8_t flags_ = 0;
  uint16_t count_ = 0;
  std::vector<uint8_t> chars_;  // count_ or 2 * count_ bytes, as stored
  std::vector<uint8_t> runs_;   // 4 bytes per rich-text run
  std::vector<uint8_t> far_east_;
};

struct TSSTEntry {
  TExcelString str;
  mutable long refs = 0;
  mutable uint32_t index = 0;
  mutable uint32_t stream_pos = 0;  // relative to the SST record while preparing
  mutable uint16_t rec_offset = 0;  // offset of the string from its record's header
};

struct TSSTLess {
  bool operator()(const TSSTEntry& a, const TSSTEntry& b) const {
    return TExcelString::Compare(a.str, b.str) < 0;
  }
};

// The shared string table: reference-counted entries kept in the table order,
// so adding a string never shifts the others. Positions are given at save.
class TSST {
 public:
  // AddString: one more user of the text (a new entry with count 1 when new).
  const TSSTEntry* Add(std::string_view utf8);
  const TSSTEntry* Add(TExcelString s);
  static void AddRef(const TSSTEntry* e) { ++e->refs; }
  static void Release(const TSSTEntry* e) { --e->refs; }

  // Loading: the SST record's strings, appended in file order with count 0.
  void LoadRecord(const TBaseRecord& sst);
  // A LABELSST's index in file order; out of range raises the read error.
  const TSSTEntry* Bind(uint32_t file_index);
  void EndLoad() { file_order_.clear(); file_order_.shrink_to_fit(); }

  void Clear();
  size_t UniqueCount() const { return set_.size(); }
  long TotalCount() const;
  // Saving: drop entries without users, number the rest and lay out the
  // SST/CONTINUE records. Returns the size that SaveTo writes (with EXTSST).
  void RemoveUnused();
  size_t Prepare();
  void SaveTo(TMemStream& out) const;
  // EXTSST bucket size and count for n strings.
  static void ExtSstShape(size_t n, size_t* per_bucket, size_t* buckets);

 private:
  std::set<TSSTEntry, TSSTLess> set_;
  std::vector<const TSSTEntry*> file_order_;
  std::vector<std::vector<uint8_t>> records_;  // SST data, then CONTINUE data
};

}  // namespace gridcore
