// fixed/text_encoder.cpp: the code page table is built once per document from
// iconv's view of each of the 255 bytes, so encoding is a table lookup.
#include "fixed/text_encoder.h"

#include <iconv.h>

#include <cstring>

#include "fixed/pdf_doc.h"

namespace folioprint {

namespace {

// Turns UTF-8 text into the bytes of one single-byte code page. The constructor maps the font
// encoding's name to one iconv knows and fills a table from code point to byte; encode then walks
// the text with decodeAt and looks characters up there. charLength, prefix and length step with
// the same decodeAt, so their counts match the bytes encode yields.
std::string iconvName(const std::string& pdf) {
  if (pdf == "WinAnsiEncoding") return "CP1252";
  if (pdf.size() == 6 && pdf.compare(0, 5, "CP125") == 0 && pdf[5] >= '0' && pdf[5] <= '8') return pdf;
  if (pdf == "KOI8-R") return pdf;
  if (pdf.compare(0, 7, "ISO8859") == 0 && pdf.size() > 8 && pdf[7] == '-') {
    int n = std::atoi(pdf.c_str() + 8);
    // The number must read back as written, so "ISO8859-02" and "ISO8859-2x" are refused; 12 is
    // left out because ISO 8859 has no such part.
    if (n >= 2 && n <= 16 && n != 12 && std::to_string(n) == pdf.substr(8)) return "ISO-8859-" + pdf.substr(8);
  }
  return "";
}

// Code point and length of the sequence at i; length 0 when it is not valid UTF-8.
size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the end of Unicode: the bytes C0 80 decode
  // to 0, below the 0x80 that a two-byte sequence must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

TextEncoder::TextEncoder(const std::string& pdfEncoding) : pdfEncoding_(pdfEncoding) {
  const std::string name = iconvName(pdfEncoding);
  if (name.empty()) throw PdfException(0, "Unsupported text encoding \"" + pdfEncoding + "\"");
  iconv_t cd = iconv_open("UTF-32LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw PdfException(0, "No converter for encoding " + name);
  for (int b = 1; b < 256; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[8];
    char* inp = &in;
    char* outp = reinterpret_cast<char*>(out);
    size_t inLeft = 1, outLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Four of the eight bytes left means exactly one code point came out; a byte without one stays
    // out of the table.
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || outLeft != 4) continue;
    uint32_t cp = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24);
    // emplace keeps the first entry, so if two bytes gave the same code point the lower byte would
    // win.
    table_.emplace(cp, in);
  }
  iconv_close(cd);
}

std::string TextEncoder::encode(std::string_view utf8) const {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    size_t n = decodeAt(utf8, i, cp);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    i += n;
    // ASCII bypasses the table. NUL does not, and as the table starts at byte 1 it comes out as
    // "?".
    if (cp < 0x80 && cp != 0) {
      out += static_cast<char>(cp);
      continue;
    }
    auto it = table_.find(cp);
    out += it == table_.end() ? '?' : it->second;
  }
  return out;
}

size_t TextEncoder::charLength(std::string_view utf8, size_t i) {
  uint32_t cp;
  size_t n = decodeAt(utf8, i, cp);
  return n == 0 ? 1 : n;
}

std::string TextEncoder::prefix(std::string_view utf8, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < utf8.size(); ++k) i += charLength(utf8, i);
  return std::string(utf8.substr(0, i));
}

size_t TextEncoder::length(std::string_view utf8) {
  size_t count = 0;
  for (size_t i = 0; i < utf8.size(); i += charLength(utf8, i)) ++count;
  return count;
}

}  // namespace folioprint
