// basekit/hex_text.h: bytes as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <string>

namespace sqlw {

inline std::string HexText(const unsigned char* bytes, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace sqlw
