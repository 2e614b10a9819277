// Test-only byte builder: BIFF8 records and compound files made byte by byte,
// without gridcore's own writer, so reader and writer cannot share a mistake.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testb {

using Bytes = std::vector<uint8_t>;

inline void U8(Bytes& b, uint8_t v) { b.push_back(v); }
// Bytes go out low byte first whatever the host's own order is: 0x0809 becomes 09 08.
inline void U16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
inline void U32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
inline void F64(Bytes& b, double d) {
  // The bits of the double are copied to an integer so that shifts can write them low byte first.
  uint64_t x;
  std::memcpy(&x, &d, 8);
  for (int i = 0; i < 8; ++i) b.push_back((x >> (8 * i)) & 0xFF);
}
inline void Cat(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Overwrites four bytes in place and does not grow the buffer, so off + 4 must lie within it.
inline void SetU32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (8 * i)) & 0xFF;
}

// One record: header and data.
inline Bytes Rec(uint16_t id, const Bytes& data) {
  Bytes b;
  b.reserve(4 + data.size());
  U16(b, id);
  // The size field has 16 bits and nothing is split here: a caller with more data than a record
  // may hold has to cut it and add the CONTINUE records itself.
  U16(b, static_cast<uint16_t>(data.size()));
  Cat(b, data);
  return b;
}

// The type tells the kind of section: 0x0005 globals, 0x0010 worksheet, 0x0020 chart, 0x0040 macro
// sheet. The data is 16 bytes, and tests that patch offsets count on that.
inline Bytes Bof(uint16_t type, uint16_t version = 0x0600) {
  Bytes d;
  U16(d, version);
  U16(d, type);
  U16(d, 0x0DBB);
  U16(d, 0x07CC);
  U32(d, 0);
  U32(d, 0x06);
  return Rec(0x0809, d);
}
inline Bytes Eof() { return Rec(0x000A, {}); }

// 8-bit string with a 1- or 2-byte length field.
inline Bytes Str(const std::string& latin1, int width = 2) {
  Bytes b;
  b.reserve(3 + latin1.size());
  if (width == 1)
    U8(b, static_cast<uint8_t>(latin1.size()));
  else
    U16(b, static_cast<uint16_t>(latin1.size()));
  // Flag 0 means one byte per character, so a non-ASCII UTF-8 literal would be stored as several
  // characters.
  U8(b, 0);
  b.insert(b.end(), latin1.begin(), latin1.end());
  return b;
}

inline Bytes BoundSheet(const std::string& name, uint16_t options = 0) {
  Bytes d;
  // The offset of the sheet's BOF stays 0. A test that needs it patches these four bytes with
  // SetU32, 4 bytes past the start of the record.
  U32(d, 0);
  U16(d, options);
  Cat(d, Str(name, 1));
  return Rec(0x0085, d);
}

inline Bytes Window1(uint16_t active) {
  Bytes d(18, 0);
  // Bytes 10 and 11 hold the index of the active sheet, byte 14 the number of selected tabs.
  d[10] = active & 0xFF;
  d[11] = active >> 8;
  d[14] = 1;
  return Rec(0x003D, d);
}

inline Bytes Window2(bool selected) {
  Bytes d(18, 0);
  // 0x0200 is the flag for a selected sheet.
  uint16_t opt = 0x00B6 | (selected ? 0x0200 : 0);
  d[0] = opt & 0xFF;
  d[1] = opt >> 8;
  return Rec(0x023E, d);
}

inline Bytes Sst(const std::vector<std::string>& strings) {
  Bytes d;
  // Total and unique count are the same because each listed text is written once, repeated ones
  // included.
  U32(d, static_cast<uint32_t>(strings.size()));
  U32(d, static_cast<uint32_t>(strings.size()));
  for (const auto& s : strings) Cat(d, Str(s));
  return Rec(0x00FC, d);
}

// Row, column and XF open every cell record; rest is what the record id asks for, such as a 4-byte
// string index for 0x00FD or nothing for the blank cell 0x0201.
inline Bytes Cell(uint16_t id, uint16_t row, uint16_t col, uint16_t xf, const Bytes& rest) {
  Bytes d;
  U16(d, row);
  U16(d, col);
  U16(d, xf);
  Cat(d, rest);
  return Rec(id, d);
}

// last1 is one past the last used column: cells in columns 0 and 1 need first 0 and last1 2.
inline Bytes Row(uint16_t row, uint16_t first, uint16_t last1) {
  Bytes d;
  U16(d, row);
  U16(d, first);
  U16(d, last1);
  // Heights are in twentieths of a point, so 255 is 12.75 points.
  U16(d, 255);
  Bytes rest(8, 0);
  rest[4] = 0x00;
  rest[5] = 0x01;
  Cat(d, rest);
  return Rec(0x0208, d);
}

// A minimal globals section for n sheets.
inline Bytes Globals(const std::vector<std::string>& sheets, const std::vector<std::string>& sst = {},
                     uint16_t active = 0) {
  Bytes b = Bof(0x0005);
  Cat(b, Window1(active));
  for (const auto& s : sheets) Cat(b, BoundSheet(s));
  // Without strings there is no SST record at all, not an empty one.
  if (!sst.empty()) Cat(b, Sst(sst));
  Cat(b, Eof());
  return b;
}

inline Bytes Sheet(const Bytes& body, bool selected = false) {
  // WINDOW2 and EOF are added here, so body must hold neither.
  Bytes b = Bof(0x0010);
  Cat(b, body);
  Cat(b, Window2(selected));
  Cat(b, Eof());
  return b;
}

// ---- compound files ----

struct Entry {
  // Cfb reads children only for a storage and data only for a stream; the other one is ignored.
  Entry(std::u16string n, Bytes d = {}, bool s = false, std::vector<Entry> c = {})
      : name(std::move(n)), data(std::move(d)), storage(s), children(std::move(c)) {}
  std::u16string name;
  Bytes data;
  bool storage = false;
  std::vector<Entry> children;
};

// Widens byte by byte, so only ASCII text comes out right.
inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// loop_fat and chain_out_of_range damage the first stream stored in full sectors. They have no
// effect unless there is a stream of 4,096 bytes or more, or a non-empty one with mini switched
// off.
struct CfbOptions {
  int version = 3;            // 3: 512-byte sectors, 4: 4096
  bool mini = true;           // streams below 4096 in the mini stream
  bool loop_fat = false;      // the first big stream's chain points back at itself
  bool chain_out_of_range = false;
  bool dir_cycle = false;     // the root's child points at itself as right sibling
};

// A compound file with entries in a degenerate (right-linked) sibling list.
inline Bytes Cfb(const std::vector<Entry>& top, CfbOptions o = {}) {
  const size_t ss = o.version == 4 ? 4096 : 512;
  const uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kNo = 0xFFFFFFFF;
  struct D {
    std::u16string name;
    uint8_t type;
    uint32_t left = kNo, right = kNo, child = kNo, start = kEnd;
    uint64_t size = 0;
    const Bytes* data = nullptr;
  };
  std::vector<D> dir;
  dir.push_back({u"Root Entry", 5});
  // Flatten: each storage's children linked through right siblings.
  struct Fn {
    // Returns the id of the first entry in the list. Entries are reached by id because the
    // recursive call grows dir and would invalidate a reference. For a storage A with streams x
    // and y, followed by B, the ids are 1 to 4: A has child 2 and right sibling 4, x has right
    // sibling 3.
    static uint32_t Add(std::vector<D>& dir, const std::vector<Entry>& list) {
      uint32_t first = kNo, prev = kNo;
      for (const auto& e : list) {
        uint32_t id = static_cast<uint32_t>(dir.size());
        dir.push_back({e.name, static_cast<uint8_t>(e.storage ? 1 : 2)});
        if (!e.storage) {
          dir[id].size = e.data.size();
          dir[id].data = &e.data;
        }
        if (prev == kNo)
          first = id;
        else
          dir[prev].right = id;
        prev = id;
        if (e.storage) {
          uint32_t c = Add(dir, e.children);
          dir[id].child = c;
        }
      }
      return first;
    }
  };
  dir[0].child = Fn::Add(dir, top);
  if (o.dir_cycle && dir.size() > 1) dir[1].right = 1;

  std::vector<uint32_t> fat;
  // Links n new sectors and returns the first: with 3 sectors in use, n = 3 adds 4, 5 and the end
  // mark and returns 3. The numbers match the body only if put follows with the same n before the
  // next chain.
  auto chain = [&](size_t n) {
    uint32_t start = static_cast<uint32_t>(fat.size());
    for (size_t i = 0; i < n; ++i) fat.push_back(i + 1 < n ? start + static_cast<uint32_t>(i) + 1 : kEnd);
    return start;
  };
  auto sectors = [](size_t bytes, size_t unit) { return (bytes + unit - 1) / unit; };
  Bytes body;  // sector data after the header
  auto put = [&](const Bytes& data, size_t n) {
    Bytes pad = data;
    pad.resize(n * ss, 0);
    Cat(body, pad);
  };
  bool first_big = true;
  for (auto& d : dir) {
    // Empty streams get no sector and keep the end mark as their start.
    if (d.type != 2 || d.size == 0 || (o.mini && d.size < 4096)) continue;
    size_t n = sectors(d.size, ss);
    d.start = chain(n);
    if (first_big && o.loop_fat) fat.back() = d.start;
    if (first_big && o.chain_out_of_range) fat[d.start] = 0x00FFFFF0;
    first_big = false;
    put(*d.data, n);
  }
  Bytes mini;
  std::vector<uint32_t> minifat;
  for (auto& d : dir) {
    if (d.type != 2 || d.size == 0 || !o.mini || d.size >= 4096) continue;
    size_t n = sectors(d.size, 64);
    // This start counts 64-byte units in the mini stream, not sectors of the file. A stream of 100
    // bytes takes two units.
    d.start = static_cast<uint32_t>(minifat.size());
    for (size_t i = 0; i < n; ++i) minifat.push_back(i + 1 < n ? d.start + static_cast<uint32_t>(i) + 1 : kEnd);
    Bytes pad = *d.data;
    pad.resize(n * 64, 0);
    Cat(mini, pad);
  }
  if (!mini.empty()) {
    size_t n = sectors(mini.size(), ss);
    // The root entry holds the start and size of the mini stream, so this must come before the
    // directory is turned into bytes.
    dir[0].start = chain(n);
    dir[0].size = mini.size();
    put(mini, n);
  }
  Bytes dirbytes;
  for (const auto& d : dir) {
    Bytes e(128, 0);
    for (size_t k = 0; k < d.name.size(); ++k) {
      e[2 * k] = d.name[k] & 0xFF;
      e[2 * k + 1] = d.name[k] >> 8;
    }
    // The length is in bytes and includes the closing zero: "Root Entry" gives 22. A name may have
    // up to 31 characters, or it would run into the fields from byte 64 on.
    uint16_t len = static_cast<uint16_t>((d.name.size() + 1) * 2);
    e[64] = len & 0xFF;
    e[65] = len >> 8;
    e[66] = d.type;
    e[67] = 1;
    SetU32(e, 68, d.left);
    SetU32(e, 72, d.right);
    SetU32(e, 76, d.child);
    SetU32(e, 116, d.type == 1 ? 0 : d.start);
    SetU32(e, 120, static_cast<uint32_t>(d.size));
    Cat(dirbytes, e);
  }
  size_t dir_n = sectors(dirbytes.size(), ss);
  uint32_t dir_start = chain(dir_n);
  put(dirbytes, dir_n);
  uint32_t minifat_start = kEnd;
  size_t minifat_n = 0;
  if (!minifat.empty()) {
    Bytes mf;
    for (uint32_t v : minifat) U32(mf, v);
    // The rest of the last sector is filled with free marks before put, whose zero padding would
    // read as links to unit 0.
    minifat_n = sectors(mf.size(), ss);
    while (mf.size() < minifat_n * ss) U32(mf, kFree);
    minifat_start = chain(minifat_n);
    put(mf, minifat_n);
  }
  // FAT and DIFAT sectors after everything else.
  size_t per = ss / 4;
  size_t data_n = fat.size(), fat_n = 0, difat_n = 0;
  // The FAT also has to cover its own sectors and the DIFAT's, so the counts are repeated until
  // they settle. With 128 data sectors of 512 bytes, one FAT sector makes 129 entries, which need
  // two; 130 still fit in two. The header lists 109 FAT sectors, and only those beyond need a
  // DIFAT.
  for (;;) {
    size_t f = sectors(data_n + fat_n + difat_n, per);
    size_t d = f > 109 ? sectors(f - 109, per - 1) : 0;
    if (f == fat_n && d == difat_n) break;
    fat_n = f;
    difat_n = d;
  }
  uint32_t fat_start = static_cast<uint32_t>(data_n);
  for (size_t i = 0; i < fat_n; ++i) fat.push_back(0xFFFFFFFD);
  uint32_t difat_start = static_cast<uint32_t>(fat.size());
  for (size_t i = 0; i < difat_n; ++i) fat.push_back(0xFFFFFFFC);
  fat.resize(fat_n * per, kFree);
  Bytes fb;
  for (uint32_t v : fat) U32(fb, v);
  Cat(body, fb);
  for (size_t k = 0; k < difat_n; ++k) {
    Bytes s;
    for (size_t i = 0; i < per - 1; ++i) {
      // Each DIFAT sector lists per - 1 FAT sectors and ends with the number of the next one. With
      // 512-byte sectors the first starts at FAT sector 109, the second at 236.
      size_t f = 109 + k * (per - 1) + i;
      U32(s, f < fat_n ? fat_start + static_cast<uint32_t>(f) : kFree);
    }
    U32(s, k + 1 < difat_n ? difat_start + static_cast<uint32_t>(k) + 1 : kEnd);
    Cat(body, s);
  }
  // The header fills a whole sector, so sector 0 starts at byte ss in both versions.
  Bytes h(ss, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(h.data(), sig, 8);
  h[0x18] = 0x3E;
  h[0x1A] = static_cast<uint8_t>(o.version);
  h[0x1C] = 0xFE;
  h[0x1D] = 0xFF;
  // Sector sizes are stored as powers of two: 12 for 4,096, 9 for 512, and 6 below for the 64-byte
  // units.
  h[0x1E] = o.version == 4 ? 12 : 9;
  h[0x20] = 6;
  if (o.version == 4) SetU32(h, 0x28, static_cast<uint32_t>(dir_n));
  SetU32(h, 0x2C, static_cast<uint32_t>(fat_n));
  SetU32(h, 0x30, dir_start);
  SetU32(h, 0x38, 4096);
  SetU32(h, 0x3C, minifat_start);
  SetU32(h, 0x40, static_cast<uint32_t>(minifat_n));
  SetU32(h, 0x44, difat_n ? difat_start : kEnd);
  SetU32(h, 0x48, static_cast<uint32_t>(difat_n));
  for (size_t i = 0; i < 109; ++i) SetU32(h, 0x4C + 4 * i, i < fat_n ? fat_start + static_cast<uint32_t>(i) : kFree);
  Cat(h, body);
  return h;
}

}  // namespace testb
