// storage/line_text.cpp: UTF-8 check and single-byte decoding of call lines.
#include "storage/line_text.h"

#include <iconv.h>

namespace {

// Windows-1252 from 0x80 to 0x9F; the five bytes it leaves undefined keep their
// Latin-1 code points, as Windows itself maps them.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

// Each branch puts the top bits in the lead byte and six bits in each byte after it: U+20AC
// becomes E2 82 AC. The value of c is not checked here.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// i must be below text.size(). A result of 0 alone does not mean failure: a NUL byte also gives 0,
// but with length 1, so callers test length.
char32_t DecodeUtf8(std::string_view text, size_t i, size_t& length) {
  const auto c = static_cast<unsigned char>(text[i]);
  length = 0;
  if (c < 0x80) {
    length = 1;
    return c;
  }
  size_t n;
  char32_t min, code;
  // C0 and C1 could only start overlong forms, and F5 upwards only code points past U+10FFFF;
  // these and stray continuation bytes fall through to the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (text.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms: E0 82 80 yields 0x80, below the 0x800
  // that three bytes must reach.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  length = n;
  return code;
}

CLineDecoder::CLineDecoder() {
  for (int i = 0; i < 128; ++i) upper_[i] = i < 32 ? kCp1252High[i] : static_cast<char32_t>(0x80 + i);
}

bool CLineDecoder::SetCodePage(const std::string& name) {
  iconv_t cd = iconv_open("UTF-32LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::array<char32_t, 128> table{};
  for (int i = 0; i < 128; ++i) {
    char in = static_cast<char>(0x80 + i);
    unsigned char out[8] = {};
    char* inPtr = &in;
    char* outPtr = reinterpret_cast<char*>(out);
    size_t inLeft = 1, outLeft = sizeof out;
    // Returns the converter to its initial state, so that a byte that failed cannot affect the
    // next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // A byte the code page leaves undefined keeps its Latin-1 code point.
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) || sizeof out - outLeft != 4) {
      table[i] = static_cast<char32_t>(0x80 + i);
    } else {
      table[i] = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24);
      if (table[i] == 0 || table[i] > 0x10FFFF) table[i] = static_cast<char32_t>(0x80 + i);
    }
  }
  iconv_close(cd);
  // Replaced only once the whole table is built, so the early return leaves the old one in place.
  upper_ = table;
  return true;
}

bool CLineDecoder::IsValidUtf8(const char* bytes, size_t count) {
  const std::string_view text(bytes, count);
  for (size_t i = 0, length; i < count; i += length) {
    DecodeUtf8(text, i, length);
    if (length == 0) return false;
  }
  return true;
}

std::string CLineDecoder::Decode(const char* bytes, size_t count) const {
  // The choice is made for the whole line: one invalid byte sends valid sequences through the
  // table too, and C3 BC then becomes two characters.
  if (IsValidUtf8(bytes, count)) return std::string(bytes, count);
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80)
      out += static_cast<char>(c);
    else
      AppendUtf8(out, upper_[c - 0x80]);
  }
  return out;
}
