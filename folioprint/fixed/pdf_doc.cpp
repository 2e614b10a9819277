// fixed/pdf_doc.cpp: the PDF layer over libharu.
#include "fixed/pdf_doc.h"

#include <platform/whole_file.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace folioprint {

namespace {
// Both values are process-wide while the call count belongs to one document, so a limit of 3 hits
// the third call of each document that gets that far, until it is set back to 0.
std::atomic<long> g_failAt{0};
std::atomic<long> g_lastCalls{0};

// No PDF font draws a tab (it comes out as nothing, running the words on either side
// together), so a tab is written as a fixed run of blanks wherever text is drawn or measured.
constexpr size_t kTabBlanks = 4;

// Going byte by byte is enough, because in UTF-8 the tab's byte never occurs inside a longer
// character. "a\tb" becomes "a", four blanks and "b", six characters drawn for three given.
std::string tabsAsBlanks(std::string_view utf8, char blank) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8)
    if (c == '\t')
      out.append(kTabBlanks, blank);
    else
      out += c;
  return out;
}

// The leading characters of utf8 whose drawn form lies within its first n characters.
size_t charsWithin(std::string_view utf8, size_t n) {
  // Turns a count of drawn characters back into the caller's count. For "a\tb" the drawn total
  // runs 1, 5, 6: n 5 gives 2, while n 3 gives 1.
  size_t count = 0, drawn = 0;
  for (size_t i = 0; i < utf8.size(); i += TextEncoder::charLength(utf8, i), ++count) {
    drawn += utf8[i] == '\t' ? kTabBlanks : 1;
    // Leaving here skips the loop's ++count, so a tab that fits only in part is not counted.
    if (drawn > n) break;
  }
  return count;
}
}  // namespace

// A longer message is cut to the buffer. Keeping the text inside the object means that copying the
// exception allocates nothing.
PdfException::PdfException(int code, const std::string& message) : code_(code) {
  std::snprintf(message_, sizeof message_, "%s", message.c_str());
}

void PdfDoc::failAtCall(long n) { g_failAt = n; }
// The figure is stored by the destructor, so a document still alive is not in it.
long PdfDoc::lastCallCount() { return g_lastCalls; }

// self is the pointer handed to HPDF_New, so the PdfDoc must stay at one address for as long as
// its document lives.
void PdfDoc::onError(HPDF_STATUS error, HPDF_STATUS detail, void* self) {
  auto* doc = static_cast<PdfDoc*>(self);
  // The first error of a call is the one that names its cause.
  if (doc->error_ == 0) {
    doc->error_ = error;
    doc->detail_ = detail;
  }
}

// Counting comes before the comparison, so the first call is number 1. An injected failure is
// thrown before libharu is entered: the call it names has not run and error_ stays 0.
void PdfDoc::before(const char* what) {
  ++calls_;
  if (g_failAt > 0 && calls_ == g_failAt)
    throw PdfException(HPDF_FAILD_TO_ALLOC_MEM, std::string("libharu error 0x1015 (injected) in ") + what);
}

// Both the copy here and libharu's own error state are cleared before the throw. Otherwise the old
// error would be reported again by the next wrapped call, and libharu would go on refusing work on
// the document.
void PdfDoc::after(const char* what) {
  if (error_ == 0) return;
  const HPDF_STATUS code = error_, detail = detail_;
  error_ = detail_ = 0;
  if (doc_) HPDF_ResetError(doc_);
  char text[160];
  std::snprintf(text, sizeof text, "libharu error 0x%04X (detail %u) in %s", static_cast<unsigned>(code),
                static_cast<unsigned>(detail), what);
  throw PdfException(static_cast<int>(code), text);
}

// Callers may ignore the status a libharu function returns, because a failure reaches them through
// onError and after. When after throws, the result is dropped.
template <class F>
auto PdfDoc::call(const char* what, F f) -> decltype(f()) {
  before(what);
  // A void result cannot be held in a variable, so that case needs its own branch.
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    after(what);
  } else {
    auto result = f();
    after(what);
    return result;
  }
}

// A new document has an encoder but no fonts: setFont and the measuring methods throw until
// useBase14Fonts or loadLanguageFonts has run.
PdfDoc::PdfDoc() {
  before("HPDF_New");
  doc_ = HPDF_New(&PdfDoc::onError, this);
  if (!doc_) throw PdfException(HPDF_FAILD_TO_ALLOC_MEM, "libharu error 0x1015 in HPDF_New");
  after("HPDF_New");
  encoder_ = std::make_unique<TextEncoder>();
}

// Pages and fonts belong to the libharu document and go with it, so handles taken from this object
// are invalid afterwards.
PdfDoc::~PdfDoc() {
  g_lastCalls = calls_;
  if (doc_) HPDF_Free(doc_);
}

void PdfDoc::setCompression(bool on) {
  call("HPDF_SetCompressionMode",
       [&] { return HPDF_SetCompressionMode(doc_, on ? HPDF_COMP_ALL : HPDF_COMP_NONE); });
}

void PdfDoc::useBase14Fonts() {
  // Encoder and fonts must name the same encoding, since the encoded bytes pick the glyphs; change
  // both together.
  encoder_ = std::make_unique<TextEncoder>("WinAnsiEncoding");
  fonts_.clear();
  for (const char* name : kFontNames)
    fonts_[name] = call("HPDF_GetFont", [&] { return HPDF_GetFont(doc_, name, "WinAnsiEncoding"); });
}

// Works on local copies and replaces the members only after all four fonts are loaded, so a
// missing file leaves the previous fonts and encoder in use.
void PdfDoc::loadLanguageFonts(const std::string& folder, const std::string& encoding) {
  // The order must match kFontNames: arial is registered as Helvetica, timesbd as Times-Bold.
  static const char* const kFiles[4] = {"arial", "arialbd", "times", "timesbd"};
  auto encoder = std::make_unique<TextEncoder>(encoding);
  std::map<std::string, HPDF_Font> fonts;
  for (int i = 0; i < 4; ++i) {
    const std::string afm = folder + kFiles[i] + ".afm", pfb = folder + kFiles[i] + ".pfb";
    // libharu reports a missing file only through a generic error; name it here.
    for (const std::string* file : {&afm, &pfb})
      if (access(file->c_str(), R_OK) != 0) throw PdfException(0, "Font file missing: " + *file);
    // libharu returns the font's own name, which HPDF_GetFont needs; the map then files the font
    // under the name the reports use.
    const char* loaded =
        call("HPDF_LoadType1FontFromFile", [&] { return HPDF_LoadType1FontFromFile(doc_, afm.c_str(), pfb.c_str()); });
    if (!loaded) throw PdfException(0, "Font not loaded: " + afm);
    fonts[kFontNames[i]] = call("HPDF_GetFont", [&] { return HPDF_GetFont(doc_, loaded, encoding.c_str()); });
  }
  fonts_ = std::move(fonts);
  encoder_ = std::move(encoder);
}

HPDF_Page PdfDoc::addPage(double width, double height) {
  // The page left behind must not end inside a text object.
  if (inText_) endText();
  page_ = call("HPDF_AddPage", [&] { return HPDF_AddPage(doc_); });
  // A new libharu page has no font. Clearing the name makes measuring throw until setFont is
  // called again, so setFont must follow every addPage.
  fontName_.clear();
  fontSize_ = 0;
  setPageSize(width, height);
  return page_;
}

void PdfDoc::needPage(const char* what) const {
  if (!page_) throw PdfException(0, std::string("No page for ") + what);
}

// PDF has no way to write NaN or infinity, so such a value is stopped before it reaches the page
// content.
void PdfDoc::finite(double v, const char* what) {
  if (!std::isfinite(v)) throw PdfException(0, std::string("Non-finite number in ") + what);
}

double PdfDoc::pageWidth() {
  if (!page_) return 0;
  return call("HPDF_Page_GetWidth", [&] { return HPDF_Page_GetWidth(page_); });
}

// Reading the size is a wrapped call too: an added or removed read shifts the numbers used with
// failAtCall.
double PdfDoc::pageHeight() {
  if (!page_) return 0;
  return call("HPDF_Page_GetHeight", [&] { return HPDF_Page_GetHeight(page_); });
}

// Both values are checked before either is set, so a bad height does not leave the page with just
// a new width.
void PdfDoc::setPageSize(double width, double height) {
  needPage("page size");
  finite(width, "page size");
  finite(height, "page size");
  call("HPDF_Page_SetWidth", [&] { return HPDF_Page_SetWidth(page_, static_cast<HPDF_REAL>(width)); });
  call("HPDF_Page_SetHeight", [&] { return HPDF_Page_SetHeight(page_, static_cast<HPDF_REAL>(height)); });
}

HPDF_Font PdfDoc::currentFont() const {
  auto it = fonts_.find(fontName_);
  if (it == fonts_.end()) throw PdfException(0, "No font selected");
  return it->second;
}

void PdfDoc::setFont(const std::string& name, double size) {
  needPage("font");
  auto it = fonts_.find(name);
  if (it == fonts_.end()) throw PdfException(0, "Font not registered: " + name);
  finite(size, "font size");
  call("HPDF_Page_SetFontAndSize",
       [&] { return HPDF_Page_SetFontAndSize(page_, it->second, static_cast<HPDF_REAL>(size)); });
  // Remembered only after libharu has accepted the font, so measuring does not use a font the page
  // refused.
  fontName_ = name;
  fontSize_ = size;
}

void PdfDoc::setLineWidth(double width) {
  needPage("line width");
  finite(width, "line width");
  call("HPDF_Page_SetLineWidth", [&] { return HPDF_Page_SetLineWidth(page_, static_cast<HPDF_REAL>(width)); });
}

// libharu takes channels from 0 to 1, so 51 becomes 0.2. A value outside 0 to 255 lands outside
// that range and comes back as a PdfException. Colours are allowed inside a text object, so none
// is ended here.
void PdfDoc::setStrokeRGB(int r, int g, int b) {
  needPage("stroke colour");
  call("HPDF_Page_SetRGBStroke", [&] { return HPDF_Page_SetRGBStroke(page_, r / 255.f, g / 255.f, b / 255.f); });
}

void PdfDoc::setFillRGB(int r, int g, int b) {
  needPage("fill colour");
  call("HPDF_Page_SetRGBFill", [&] { return HPDF_Page_SetRGBFill(page_, r / 255.f, g / 255.f, b / 255.f); });
}

// Ending the text object also drops its position: text shown after a path call starts again from
// the origin unless it is placed anew.
void PdfDoc::leaveText() {
  needPage("path");
  if (inText_) endText();
}

// Opens a path. Until it is painted, libharu accepts just path calls, so set colours, line width
// and font beforehand.
void PdfDoc::moveTo(double x, double y) {
  leaveText();
  finite(x, "moveTo");
  finite(y, "moveTo");
  call("HPDF_Page_MoveTo", [&] { return HPDF_Page_MoveTo(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y)); });
}

void PdfDoc::lineTo(double x, double y) {
  leaveText();
  finite(x, "lineTo");
  finite(y, "lineTo");
  call("HPDF_Page_LineTo", [&] { return HPDF_Page_LineTo(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y)); });
}

void PdfDoc::curveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
  leaveText();
  for (double v : {x1, y1, x2, y2, x3, y3}) finite(v, "curveTo");
  call("HPDF_Page_CurveTo", [&] {
    return HPDF_Page_CurveTo(page_, static_cast<HPDF_REAL>(x1), static_cast<HPDF_REAL>(y1), static_cast<HPDF_REAL>(x2),
                             static_cast<HPDF_REAL>(y2), static_cast<HPDF_REAL>(x3), static_cast<HPDF_REAL>(y3));
  });
}

void PdfDoc::curveTo2(double x2, double y2, double x3, double y3) {
  leaveText();
  for (double v : {x2, y2, x3, y3}) finite(v, "curveTo2");
  call("HPDF_Page_CurveTo2", [&] {
    return HPDF_Page_CurveTo2(page_, static_cast<HPDF_REAL>(x2), static_cast<HPDF_REAL>(y2), static_cast<HPDF_REAL>(x3),
                              static_cast<HPDF_REAL>(y3));
  });
}

void PdfDoc::curveTo3(double x1, double y1, double x3, double y3) {
  leaveText();
  for (double v : {x1, y1, x3, y3}) finite(v, "curveTo3");
  call("HPDF_Page_CurveTo3", [&] {
    return HPDF_Page_CurveTo3(page_, static_cast<HPDF_REAL>(x1), static_cast<HPDF_REAL>(y1), static_cast<HPDF_REAL>(x3),
                              static_cast<HPDF_REAL>(y3));
  });
}

// PDF y grows upward, so (x, y) is the lower left corner when width and height are positive. The
// rectangle stays invisible until the path is painted.
void PdfDoc::rectangle(double x, double y, double width, double height) {
  leaveText();
  for (double v : {x, y, width, height}) finite(v, "rectangle");
  call("HPDF_Page_Rectangle", [&] {
    return HPDF_Page_Rectangle(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y),
                               static_cast<HPDF_REAL>(width), static_cast<HPDF_REAL>(height));
  });
}

void PdfDoc::closePath() {
  leaveText();
  call("HPDF_Page_ClosePath", [&] { return HPDF_Page_ClosePath(page_); });
}

void PdfDoc::stroke() {
  leaveText();
  call("HPDF_Page_Stroke", [&] { return HPDF_Page_Stroke(page_); });
}

void PdfDoc::fill() {
  leaveText();
  call("HPDF_Page_Fill", [&] { return HPDF_Page_Fill(page_); });
}

// Painting uses up the path, so fill followed by stroke would find nothing left to stroke; an
// outlined area needs this single call.
void PdfDoc::fillStroke() {
  leaveText();
  call("HPDF_Page_FillStroke", [&] { return HPDF_Page_FillStroke(page_); });
}

// If a path is already open, its pieces are stroked along with this line.
void PdfDoc::line(double x1, double y1, double x2, double y2) {
  moveTo(x1, y1);
  lineTo(x2, y2);
  stroke();
}

void PdfDoc::beginText() {
  needPage("text");
  if (inText_) return;
  call("HPDF_Page_BeginText", [&] { return HPDF_Page_BeginText(page_); });
  inText_ = true;
}

void PdfDoc::endText() {
  if (!inText_) return;
  // Cleared before the call, so that if libharu fails here, a later path call, addPage or save
  // does not try to end the same object again.
  inText_ = false;
  call("HPDF_Page_EndText", [&] { return HPDF_Page_EndText(page_); });
}

// The offset counts from the start of the current text line, not from the page: (50, 700) and then
// (0, -12) puts the second line at (50, 688).
void PdfDoc::moveTextPos(double dx, double dy) {
  beginText();
  finite(dx, "text position");
  finite(dy, "text position");
  call("HPDF_Page_MoveTextPos",
       [&] { return HPDF_Page_MoveTextPos(page_, static_cast<HPDF_REAL>(dx), static_cast<HPDF_REAL>(dy)); });
}

// Replaces the text matrix instead of adding to it. 1, 0, 0, 1 gives upright text at (x, y); 0, 1,
// -1, 0 turns it a quarter counterclockwise.
void PdfDoc::setTextMatrix(double a, double b, double c, double d, double x, double y) {
  beginText();
  for (double v : {a, b, c, d, x, y}) finite(v, "text matrix");
  call("HPDF_Page_SetTextMatrix", [&] {
    return HPDF_Page_SetTextMatrix(page_, static_cast<HPDF_REAL>(a), static_cast<HPDF_REAL>(b),
                                   static_cast<HPDF_REAL>(c), static_cast<HPDF_REAL>(d), static_cast<HPDF_REAL>(x),
                                   static_cast<HPDF_REAL>(y));
  });
}

std::string PdfDoc::encodeText(std::string_view utf8, char blank) const {
  if (utf8.find('\t') == std::string_view::npos) return encoder_->encode(utf8);
  return encoder_->encode(tabsAsBlanks(utf8, blank));
}

void PdfDoc::showText(std::string_view utf8) {
  beginText();
  const std::string bytes = encodeText(utf8);
  call("HPDF_Page_ShowText", [&] { return HPDF_Page_ShowText(page_, bytes.c_str()); });
}

void PdfDoc::textOut(double x, double y, std::string_view utf8) {
  beginText();
  finite(x, "text position");
  finite(y, "text position");
  const std::string bytes = encodeText(utf8);
  call("HPDF_Page_TextOut", [&] {
    return HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y), bytes.c_str());
  });
}

// Ends the text object only if this call began it, so a caller's open one stays open.
void PdfDoc::textAt(double x, double y, std::string_view utf8) {
  const bool open = inText_;
  textOut(x, y, utf8);
  if (!open) endText();
}

double PdfDoc::textWidth(std::string_view utf8) {
  HPDF_Font font = currentFont();
  const std::string bytes = encodeText(utf8);
  HPDF_TextWidth tw = call("HPDF_Font_TextWidth", [&] {
    return HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                               static_cast<HPDF_UINT>(bytes.size()));
  });
  // Font widths are in thousandths of the font size: 2500 units at size 10 are 25 points.
  return static_cast<double>(tw.width) * fontSize_ / 1000.0;
}

size_t PdfDoc::measureText(std::string_view utf8, double width, bool wordwrap) {
  return measureDrawn(utf8, width, wordwrap, ' ');
}

// Without a tab the encoded size equals the caller's character count and libharu's answer stands.
// "a\tb" encodes to six bytes for three characters, so there the answer goes through charsWithin.
size_t PdfDoc::measureDrawn(std::string_view utf8, double width, bool wordwrap, char blank) {
  HPDF_Font font = currentFont();
  const std::string bytes = encodeText(utf8, blank);
  if (bytes.empty()) return 0;
  finite(width, "measure");
  // The two zeros are the extra character and word spacing, which must match how the text is
  // drawn.
  const size_t n = call("HPDF_Font_MeasureText", [&] {
    return HPDF_Font_MeasureText(font, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                                 static_cast<HPDF_UINT>(bytes.size()), static_cast<HPDF_REAL>(width),
                                 static_cast<HPDF_REAL>(fontSize_), 0, 0, wordwrap ? HPDF_TRUE : HPDF_FALSE, nullptr);
  });
  // libharu counts the drawn characters; the caller counts its own, a tab as one.
  return bytes.size() == TextEncoder::length(utf8) ? n : charsWithin(utf8, n);
}

// In the base-14 fonts used here "_" is wider than a blank, so the count errs towards fewer
// characters. The swap is one for one and leaves the count valid for the original text.
size_t PdfDoc::fitChars(std::string_view utf8, double width) {
  std::string blanksAsUnderscores(utf8);
  for (char& c : blanksAsUnderscores)
    if (c == ' ') c = '_';
  return measureDrawn(blanksAsUnderscores, width, false, '_');
}

// The result can still be 0 when not even one character fits, so a loop that breaks lines by it
// must handle that case.
size_t PdfDoc::fitWords(std::string_view utf8, double width) {
  const size_t n = measureText(utf8, width, true);
  return n == 0 && !utf8.empty() ? fitChars(utf8, width) : n;
}

// n counts characters, not bytes: "Telephone" with n 5 gives "Tele...". Returning early for 0 also
// keeps the unsigned n - 1 from wrapping round.
std::string PdfDoc::cutWithEllipsis(std::string_view utf8, size_t n) {
  if (n == 0) return "...";
  return TextEncoder::prefix(utf8, n - 1) + "...";
}

void PdfDoc::save(const std::string& path) {
  if (inText_) endText();
  // libharu's own file writer says nothing of a failed write or close: the document is
  // made in memory and written by us, whole or not at all.
  call("HPDF_SaveToStream", [&] { return HPDF_SaveToStream(doc_); });
  // Rewinds the stream, so that reading starts at the first byte.
  call("HPDF_ResetStream", [&] { return HPDF_ResetStream(doc_); });
  const HPDF_UINT32 size = HPDF_GetStreamSize(doc_);
  // Opened after the document is complete in memory, so a libharu failure up to here touches no
  // file.
  platform::WholeFile file;
  std::string why;
  if (!file.Open(path, &why)) throw PdfException(0, "The report file " + why);
  std::vector<HPDF_BYTE> block(1 << 16);
  for (HPDF_UINT32 done = 0; done < size;) {
    // n goes in as the bytes wanted and comes back as the bytes read. A document of 150000 bytes
    // is read as 65536, 65536 and 18928.
    HPDF_UINT32 n = static_cast<HPDF_UINT32>(std::min<size_t>(block.size(), size - done));
    const HPDF_STATUS status = HPDF_ReadFromStream(doc_, block.data(), &n);
    // These reads bypass call and are judged by status. Reaching the end of the stream is normal
    // here, so whatever was recorded is cleared before it can surface in the next wrapped call.
    HPDF_ResetError(doc_);
    error_ = detail_ = 0;
    // The test for n 0 also ends the loop if the stream gives less than its stated size.
    if ((status != HPDF_OK && status != HPDF_STREAM_EOF) || n == 0)
      throw PdfException(0, "The PDF document could not be read back");
    file.Write(block.data(), n);
    done += n;
  }
  if (!file.Commit(&why)) throw PdfException(0, "The report file " + why);
}

}  // namespace folioprint
