// The one little-endian byte codec of the engine, and the memory stream that
// records are read from and saved to.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gridcore {

// Assembling the value byte by byte works at unaligned addresses and on any host byte order: 34 12
// reads as 0x1234.
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  // The bytes are widened to unsigned before shifting, because a top byte of 0x80 or more would
  // not fit a signed int after a shift by 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) {
  return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}
inline double GetDouble(const uint8_t* p) {
  uint64_t bits = GetU64(p);
  double d;
  // Copying the bits avoids reading the integer through a double pointer, which the aliasing rules
  // forbid.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v));
  PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutDouble(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  PutU64(p, bits);
}

inline void AppendU8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
inline void AppendU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void AppendU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// p must not point into v itself, as the insertion may move the buffer.
inline void AppendBytes(std::vector<uint8_t>& v, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  v.insert(v.end(), b, b + n);
}

// A growable byte stream with a position: reading past the end reads less.
class TMemStream {
 public:
  TMemStream() = default;
  explicit TMemStream(std::vector<uint8_t> bytes) : buf_(std::move(bytes)) {}

  size_t Read(void* dst, size_t n) {
    // Seek may have put the position past the end; the test keeps the unsigned subtraction from
    // wrapping.
    size_t avail = pos_ < buf_.size() ? buf_.size() - pos_ : 0;
    if (n > avail) n = avail;
    if (n) std::memcpy(dst, buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Write(const void* src, size_t n) {
    if (!n) return;
    // Writing overwrites in place and grows the buffer only as needed. After a Seek past the end
    // the gap is filled with zeros: 4 bytes, Seek(10) and a 2-byte write give 12 bytes, with 4 to
    // 9 zero.
    if (pos_ + n > buf_.size()) buf_.resize(pos_ + n);
    std::memcpy(buf_.data() + pos_, src, n);
    pos_ += n;
  }
  // Pointer to the next n bytes, moving past them; null (and no move) when fewer remain.
  const uint8_t* Take(size_t n) {
    if (n > Remaining()) return nullptr;
    // An empty vector may have a null data pointer, which a caller would mistake for failure.
    if (n == 0) return reinterpret_cast<const uint8_t*>("");
    // The pointer looks into the buffer and is good only until a write or Clear changes it.
    const uint8_t* p = buf_.data() + pos_;
    pos_ += n;
    return p;
  }
  void WriteU16(uint16_t v) {
    uint8_t b[2];
    PutU16(b, v);
    Write(b, 2);
  }
  void WriteU32(uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    Write(b, 4);
  }
  size_t Position() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }
  size_t Size() const { return buf_.size(); }
  size_t Remaining() const { return pos_ < buf_.size() ? buf_.size() - pos_ : 0; }
  const std::vector<uint8_t>& Bytes() const { return buf_; }
  // Changing the bytes through this reference leaves the position where it was.
  std::vector<uint8_t>& Bytes() { return buf_; }
  void Clear() {
    buf_.clear();
    pos_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

}  // namespace gridcore
