// storage/line_text.h: call lines made UTF-8 where they leave the line splitter.
//
// PBXs print single-byte text (a name with "ü" is one byte 0xFC), while the driver
// scripts, raw_calls, calls3 and the logs take UTF-8 only. A line that is valid UTF-8
// passes as it is; any other line is read in a single-byte code page, by default
// Windows-1252 (profile section Parser, key LineCodePage names another, as iconv
// knows it). The SMDR log keeps the bytes as they came.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The code point that starts at text[i], with its length in bytes; length 0 where the
/// bytes there are no UTF-8 (overlong forms, surrogates and code points past U+10FFFF
/// are none).
char32_t DecodeUtf8(std::string_view text, size_t i, size_t& length);
/// The code point appended as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

class CLineDecoder {
public:
  /// Windows-1252.
  CLineDecoder();
  /// A single-byte code page by its iconv name; false (the decoder unchanged) when
  /// iconv does not know it.
  bool SetCodePage(const std::string& name);

  /// The line as UTF-8.
  std::string Decode(const char* bytes, size_t count) const;

  static bool IsValidUtf8(const char* bytes, size_t count);

private:
  // The code point of each byte from 0x80 on.
  std::array<char32_t, 128> upper_{};
};
