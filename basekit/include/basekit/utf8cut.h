// basekit/utf8cut.h: cutting UTF-8 text to a number of characters, never inside a
// sequence, so the cut text stays valid for every reader after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bsv {

/// At most max characters of text.
inline std::string CutUtf8(std::string_view text, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars++ == max) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

}  // namespace bsv
