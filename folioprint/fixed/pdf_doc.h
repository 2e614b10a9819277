// fixed/pdf_doc.h: the PDF layer over libharu that every report and chart draws
// through.
//
// PdfDoc owns one HPDF_Doc. libharu's error handler only records the error code; each
// wrapped call checks it afterwards and throws PdfException, so no exception ever
// crosses libharu's C frames. Text is UTF-8 everywhere above this layer: every text is
// encoded by the document's TextEncoder before it is measured or drawn, a tab written
// as a run of blanks (the fonts draw none); counts of characters stay the caller's. Path operators
// are never issued inside a text object (libharu refuses them): a path call ends an
// open text object first.
#pragma once

#include <hpdf.h>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fixed/text_encoder.h"

namespace folioprint {

/// The PDF layer's error: an integer code (libharu's error code, 0 for errors of this
/// layer) and a message of at most 511 characters.
class PdfException : public std::exception {
public:
  PdfException(int code, const std::string& message);
  int getCode() const { return code_; }
  const char* what() const noexcept override { return message_; }

private:
  int code_;
  char message_[512];
};

class PdfDoc {
public:
  /// The report page, portrait; chart pages are the same turned to landscape.
  static constexpr int kPageWidth = 596;
  static constexpr int kPageHeight = 842;
  /// The font names the reports use; a language folder's fonts register under them.
  static constexpr const char* kFontNames[4] = {"Helvetica", "Helvetica-Bold", "Times-Roman", "Times-Bold"};

  PdfDoc();
  ~PdfDoc();
  PdfDoc(const PdfDoc&) = delete;
  PdfDoc& operator=(const PdfDoc&) = delete;

  HPDF_Doc handle() const { return doc_; }

  /// Deflate for page content (and embedded fonts); set before the first page.
  void setCompression(bool on);
  /// The four base-14 fonts in WinAnsiEncoding.
  void useBase14Fonts();
  /// The four Type1 fonts of a language folder (ending in "/"): arial, arialbd, times
  /// and timesbd, each from its .afm and .pfb, in the given libharu encoding.
  void loadLanguageFonts(const std::string& folder, const std::string& encoding);
  const TextEncoder& encoder() const { return *encoder_; }

  /// Adds a page of that size and makes it current; nothing is drawn on it.
  HPDF_Page addPage(double width, double height);
  HPDF_Page page() const { return page_; }
  /// The current page's MediaBox size; 0 without a page.
  double pageWidth();
  double pageHeight();
  void setPageSize(double width, double height);

  void setFont(const std::string& name, double size);
  const std::string& fontName() const { return fontName_; }
  double fontSize() const { return fontSize_; }
  void setLineWidth(double width);
  /// Colours as 0 to 255 per channel.
  void setStrokeRGB(int r, int g, int b);
  void setFillRGB(int r, int g, int b);

  void moveTo(double x, double y);
  void lineTo(double x, double y);
  void curveTo(double x1, double y1, double x2, double y2, double x3, double y3);
  /// "v" and "y": one control point given, the other at the current point / the end.
  void curveTo2(double x2, double y2, double x3, double y3);
  void curveTo3(double x1, double y1, double x3, double y3);
  void rectangle(double x, double y, double width, double height);
  void closePath();
  void stroke();
  void fill();
  void fillStroke();
  /// A stroked line from (x1, y1) to (x2, y2).
  void line(double x1, double y1, double x2, double y2);

  void beginText();
  void endText();
  bool inText() const { return inText_; }
  void moveTextPos(double dx, double dy);
  void setTextMatrix(double a, double b, double c, double d, double x, double y);
  void showText(std::string_view utf8);
  /// Text at an absolute position; begins a text object when none is open.
  void textOut(double x, double y, std::string_view utf8);
  /// A complete text object: begin, text at (x, y), end.
  void textAt(double x, double y, std::string_view utf8);

  /// Width in the current font and size.
  double textWidth(std::string_view utf8);
  /// How many leading characters fit the width, every blank measured as "_".
  size_t fitChars(std::string_view utf8, double width);
  /// libharu's own measure: with wordwrap it stops at word ends and gives 0 for a
  /// single word wider than the width.
  size_t measureText(std::string_view utf8, double width, bool wordwrap);
  /// The word-breaking fit; when no whole word fits a non-empty text, the character fit.
  size_t fitWords(std::string_view utf8, double width);

  /// The first n - 1 characters followed by "..."; "..." alone for n 0.
  static std::string cutWithEllipsis(std::string_view utf8, size_t n);

  /// Writes the document under a temporary name beside path and renames it; on any
  /// failure nothing is left under either name.
  void save(const std::string& path);

  /// Tests: the n-th wrapped libharu call of every later document throws (0: never).
  static void failAtCall(long n);
  /// Tests: the number of wrapped calls of the last document destroyed.
  static long lastCallCount();

private:
  static void onError(HPDF_STATUS error, HPDF_STATUS detail, void* self);
  // Counts the call, injects a failure when asked, and throws what libharu recorded.
  void before(const char* what);
  void after(const char* what);
  template <class F>
  auto call(const char* what, F f) -> decltype(f());
  HPDF_Font currentFont() const;
  void needPage(const char* what) const;
  void leaveText();
  static void finite(double v, const char* what);
  // The text in the font's code page, each tab written as a run of blanks.
  std::string encodeText(std::string_view utf8, char blank = ' ') const;
  // measureText over the drawn text, its tabs' blanks measured as blank.
  size_t measureDrawn(std::string_view utf8, double width, bool wordwrap, char blank);

  HPDF_Doc doc_ = nullptr;
  HPDF_Page page_ = nullptr;
  HPDF_STATUS error_ = 0, detail_ = 0;
  long calls_ = 0;
  bool inText_ = false;
  std::map<std::string, HPDF_Font> fonts_;
  std::unique_ptr<TextEncoder> encoder_;
  std::string fontName_;
  double fontSize_ = 0;
};

}  // namespace folioprint
