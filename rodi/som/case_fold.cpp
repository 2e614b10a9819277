// som/case_fold.cpp: a simple case fold over code points.
#include "som/case_fold.h"

#include <locale.h>
#include <wctype.h>

#include "storage/line_text.h"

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

}  // namespace

std::optional<std::string> FoldCase(std::string_view text) {
  const locale_t locale = CaseLocale();
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length;
    const char32_t c = DecodeUtf8(text, i, length);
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
