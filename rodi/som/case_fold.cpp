// som/case_fold.cpp: a simple case fold over code points.
#include "som/case_fold.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace {

// The case mappings of Unicode, from a locale of our own: the process's locale may be
// changed at any time (GTK sets one), and SQLite's lower() knows ASCII only.
locale_t CaseLocale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t made = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return made;
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point that starts at text[i] and its length in bytes; length 0 where the
// bytes there are no UTF-8.
char32_t Decode(std::string_view text, size_t i, size_t& length) {
  const auto c = static_cast<unsigned char>(text[i]);
  length = 0;
  char32_t code, min;
  size_t n;
  if (c < 0x80) {
    length = 1;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  length = n;
  return code;
}

}  // namespace

std::optional<std::string> FoldCase(std::string_view text) {
  const locale_t locale = CaseLocale();
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length;
    const char32_t c = Decode(text, i, length);
    if (length == 0) {
      folded += text[i++];
      continue;
    }
    i += length;
    if (c < 0x80) {
      folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    if (!locale) return std::nullopt;
    // Upper, then lower: final sigma, the Greek symbol forms and the like meet their
    // letters as Unicode's case folding has them meet.
    const wint_t upper = towupper_l(static_cast<wint_t>(c), locale);
    AppendUtf8(folded, static_cast<char32_t>(towlower_l(upper, locale)));
  }
  return folded;
}
