// fixed/text_encoder.h: UTF-8 text turned into the single-byte code page of a PDF
// font encoding, at the border where text is measured or drawn.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace folioprint {

class TextEncoder {
public:
  /// pdfEncoding: a libharu single-byte encoding name ("WinAnsiEncoding", "CP1250" to
  /// "CP1258", "ISO8859-2" to "ISO8859-16", "KOI8-R"). Throws PdfException for any
  /// other name or when the code page is unknown to iconv.
  explicit TextEncoder(const std::string& pdfEncoding = "WinAnsiEncoding");

  const std::string& pdfEncoding() const { return pdfEncoding_; }

  /// One byte per character. A character the code page lacks, and every byte that is
  /// not part of valid UTF-8, becomes "?".
  std::string encode(std::string_view utf8) const;

  /// Length in bytes of the character at i as encode counts characters: a valid UTF-8
  /// sequence, or a single byte that is not one.
  static size_t charLength(std::string_view utf8, size_t i);
  /// The leading n characters of utf8, never splitting a sequence.
  static std::string prefix(std::string_view utf8, size_t n);
  /// Number of characters as encode counts them.
  static size_t length(std::string_view utf8);

private:
  std::string pdfEncoding_;
  std::unordered_map<uint32_t, char> table_;
};

}  // namespace folioprint
