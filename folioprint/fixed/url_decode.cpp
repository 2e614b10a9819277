// fixed/url_decode.cpp: form-encoded parameter values decoded in place.
#include "fixed/url_decode.h"

namespace folioprint {

namespace {
// Decodes in one pass into a second string; hexValue gives -1 for a non-digit, which makes
// urlDecode copy the "%" unchanged.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void urlDecode(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
        // Decoded bytes are not scanned again: "%2B" gives a plus that stays, and "%2541" gives
        // "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  text.swap(out);
}

}  // namespace folioprint
