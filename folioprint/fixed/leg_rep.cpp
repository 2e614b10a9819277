// fixed/leg_rep.cpp: the report base.
#include "fixed/leg_rep.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <basekit/session_grant.h>
#include <basekit/sqlfuncs.h>
#include <platform/profile.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "fixed/catalogue.h"
#include "fixed/sql_text.h"

namespace folioprint {

namespace {

// Holds the common ground of the reports: session and progress handling, SQL pieces for the call
// direction, and a document that open creates and save writes and releases. Drawing happens
// between those two calls and shares curY, the distance from the top of the page, which each step
// moves on and newPageIfNeeded resets. Language, currency position and compression are read once
// in open. The value 0 in this clock means the real time is used.
std::atomic<time_t> g_clock{0};
std::mutex g_recorderLock;
std::function<void(const std::string&, const std::string&)> g_recorder;

bool iequals(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  // Equal lengths are required first, so the loop can index both strings. The casts matter because
  // tolower is undefined for negative char values.
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Letters, digits, "_" and "-": a language value that can name only a folder below Lng.
bool plainName(const std::string& s) {
  // An empty name would make the path point at the Lng folder itself.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::string paramOrProfile(const CMapStringToString* params, const char* key, const char* def) {
  std::string v = paramOf(params, key);
  // An empty parameter counts as not given, so a request cannot override a profile setting with an
  // empty value.
  return v.empty() ? platform::GetProfileString("Settings", key, def) : v;
}

// Text in a locale's own code set, as UTF-8.
std::string toUtf8(const std::string& text, const char* codeset) {
  // ANSI_X3.4-1968 is the name glibc gives to plain ASCII, which already is valid UTF-8.
  if (!codeset || iequals(codeset, "UTF-8") || iequals(codeset, "ANSI_X3.4-1968")) return text;
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  // A UTF-8 character takes at most four bytes, hence four per input byte. Five input bytes give a
  // buffer of 24; if 18 remain unused, the result is cut to 6.
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  char* o = out.data();
  size_t inLeft = text.size(), outLeft = out.size();
  size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // A text that cannot be converted is returned as it came instead of half converted.
  if (rc == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

std::string paramOf(const CMapStringToString* params, const std::string& key) {
  std::string v;
  if (params) params->Lookup(key, v);
  // Callers cannot tell a missing key from an empty value; both give an empty string, as does a
  // null map.
  return v;
}

std::string dateCodeOf(const CMapStringToString* params) {
  return paramOrProfile(params, "DateType", "American") == "Asian" ? "d/" : "y-";
}

std::string timeCodeOf(const CMapStringToString* params) {
  const std::string type = paramOrProfile(params, "TimeType", "24hour");
  const bool seconds = paramOrProfile(params, "DisplaySeconds", "0") == "1";
  const bool ampm = type == "Am\\Pm" || type == "Am/Pm";
  // The default settings give "2"; a twelve-hour type with DisplaySeconds "1" gives "1s". Both
  // spellings of the twelve-hour type are accepted, with a backslash or a slash.
  return std::string(ampm ? "1" : "2") + (seconds ? "s" : "");
}

// ---- Report context: session rights and progress ----

int RepContext::applySessionAcl(CMapStringToString* p, const char* sid, CMapStringToString* prog, SQLAccess* db) {
  // The maps are kept as pointers and must outlive the context. p is dereferenced below and must
  // not be null, while prog may be null, which turns progress off.
  params = p;
  sessionId = sid ? sid : "";
  progress = prog;
  // A stale or forged id must not run unrestricted.
  return sqlw::ApplySessionGrant(*db, 0, sessionId, *params) ? 1 : 0;
}

int RepContext::start(const std::string& prefix, const std::string& name) { return update(prefix, name, "0"); }

int RepContext::update(const std::string& prefix, const std::string& name, const std::string& value) {
  // The key is the prefix directly followed by the name, so finish must be given the same pair to
  // remove the entry.
  if (progress) progress->SetAt(prefix + name, value);
  return 1;
}

bool RepContext::finish(const std::string& prefix, const std::string& name) {
  return progress && progress->RemoveKey(prefix + name);
}

// ---- Call direction ----

std::string CallDirection::value() const { return paramOf(ctx_ ? ctx_->params : nullptr, "CallDirection"); }

std::string CallDirection::table() const {
  // Any value other than "All" and "Incoming", an empty one included, reads calls. The subquery
  // for "All" adds the Dir column that dirColumn refers to.
  const std::string v = value();
  if (v == "All") return "(select *, 'O' as Dir from calls union select *, 'I' as Dir from incoming)";
  return v == "Incoming" ? "incoming" : "calls";
}
// Incoming calls show "--" where they cost nothing; a tariff that prices them shows their
// cost, so that the incoming and outgoing reports add up to the report of all calls.
std::string CallDirection::costColumn() const {
  return value() == "Incoming" ? "case when ifnull(Grand, '') = '' then '--' else to_money(Grand) end"
                               : "to_money(Grand)";
}
// The sum is NULL when no row has a cost, and incoming reports show "--" for it as they do for
// single calls.
std::string CallDirection::costSum() const { return value() == "Incoming" ? "ifnull(sum(Grand), '--')" : "sum(Grand)"; }
std::string CallDirection::costValue() const { return "grand"; }
// The literal null keeps the column in the select list, so result positions are the same for every
// direction.
std::string CallDirection::dirColumn() const { return value() == "All" ? "Dir" : "null"; }

// ---- The report ----

CLegRep::CLegRep(const CatalogueEntry& entry) : CLegRep(static_cast<int>(entry.widths.size()), entry.widths.data()) {
  title_ = entry.title;
}

CLegRep::CLegRep(int count, const int* widths) : colCount(count) {
  // A count of zero or less gives no columns, and since the loop is then skipped there is no
  // division by zero. Without given widths the space between the margins is shared equally.
  colWidths.resize(count > 0 ? count : 0);
  for (int i = 0; i < count; ++i)
    colWidths[i] = widths ? widths[i] : (pageWidth - leftMargin - rightMargin) / count;
}

CLegRep::~CLegRep() = default;

void CLegRep::setClockForTests(time_t t) { g_clock = t; }

void CLegRep::setHookRecorderForTests(std::function<void(const std::string&, const std::string&)> recorder) {
  std::lock_guard<std::mutex> guard(g_recorderLock);
  g_recorder = std::move(recorder);
}

int CLegRep::open(const std::string& outputPath) {
  try {
    // A failure in the setup is kept in lastError_ and the half-made document is dropped, so open
    // answers 0 instead of throwing for standard exceptions.
    doc_ = std::make_unique<PdfDoc>();
    outputPath_ = outputPath;
    return initDocument();
  } catch (const std::exception& e) {
    lastError_ = e.what();
    doc_.reset();
    return 0;
  }
}

int CLegRep::save() {
  if (!doc_) return 1;
  // finish runs while the document still exists, so a report can draw its last parts there. A 0
  // from it changes only the return value; the file is written either way.
  const int done = finish();
  doc_->save(outputPath_);
  doc_.reset();
  return done ? 1 : 0;
}

int CLegRep::finish() { return 1; }

int CLegRep::initDocument() {
  compress = iequals(platform::GetProfileString("Report", "Compress", "1"), "1");
  currencyPos = static_cast<int>(std::strtol(platform::GetProfileString("Localisation", "CurrencyPosition", "0").c_str(), nullptr, 10));
  doc_->setCompression(compress);
  const std::string lng = platform::GetProfileString("Locale", "Lng");
  // English needs neither a captions file nor embedded fonts, so the setup ends here and the web
  // root is not read.
  if (lng.empty() || iequals(lng, "EN")) {
    doc_->useBase14Fonts();
    return 1;
  }
  // Checked before the value becomes part of a path; the exception is caught in open, which
  // reports it through lastError_.
  if (!plainName(lng)) throw PdfException(0, "Language name not allowed: " + lng);
  std::string root = platform::GetProfileString("Web", "Root");
  for (char& c : root)
    if (c == '\\') c = '/';
  const std::string folder = root + "/Lng/" + lng + "/";
  // Must precede the lookup of the encoding, which is read from this very file.
  setCaptionsFile(folder + "legreps.ini");
  const std::string encoding = lookupCaption("Locale", "Encoding", "WinAnsiEncoding");
  doc_->loadLanguageFonts(folder, encoding);
  return 1;
}

void CLegRep::setCaptionsFile(const std::string& path) {
  captionsFile_ = path;
  struct stat st;
  // Tested once here and remembered, so a file that appears later is noticed only when this method
  // runs again.
  captionsPresent_ = stat(captionsFile_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(captionsFile_.c_str(), R_OK) == 0;
}

std::string CLegRep::lookupCaption(const std::string& section, const std::string& key, const std::string& def) const {
  if (!captionsPresent_) return def;
  return platform::GetPrivateProfileString(section, std::string(trimBlanks(key)), def, captionsFile_);
}

int CLegRep::newPageIfNeeded() {
  // Also true for the very first page, as a new document has none. Apart from moving curY, a break
  // changes font and line width through drawPageFrame, so callers choose theirs afterwards.
  if (doc_->page() && curY < pageHeight - bottomMargin) return 0;
  doc_->addPage(PdfDoc::kPageWidth, PdfDoc::kPageHeight);
  drawPageFrame();
  curY = topMargin;
  return 1;
}

int CLegRep::drawPageFrame() {
  doc_->setFont("Times-Roman", fontSize);
  doc_->setLineWidth(0.3);
  const int w = static_cast<int>(doc_->pageWidth());
  const double y = 4 * bottomMargin / 5;
  // The line runs from a tenth to nine tenths of the page width, in whole units: a width of 595
  // gives 59 to 535.
  doc_->line(w / 10, y, 9 * w / 10, y);
  drawPageNumber();
  return 1;
}

void CLegRep::drawPageNumber() {
  // The count is raised here, so this must run exactly once for each page.
  ++pageCount;
  char number[128];
  std::snprintf(number, sizeof number, "%d", pageCount);
  const double x = doc_->pageWidth() / 2 - 10;
  doc_->textAt(x, bottomMargin / 2 + fontSize / 2, number);
}

void CLegRep::drawRule() {
  doc_->setLineWidth(0.5);
  const double y = pageTop() - curY;
  doc_->line(leftMargin, y, doc_->pageWidth() - rightMargin, y);
}

void CLegRep::drawReportHeading(const std::string& title) {
  newPageIfNeeded();
  doc_->setFont("Helvetica-Bold", 3 * fontSize / 2);
  // Measured after the font is set, because the width depends on it. The title is centred between
  // the margins: with a page of 600, margins of 50 and a width of 100 it starts at 400 * 0.5 + 50
  // = 250.
  const double width = doc_->textWidth(title);
  const double x = (doc_->pageWidth() - width - leftMargin - rightMargin) * 0.5 + leftMargin;
  const double y = pageTop() - curY;
  doc_->textAt(x, y, title);
  doc_->setLineWidth(0.5);
  doc_->line(x, y - 4, x + width, y - 4);
  curY += fontSize + 4;
  drawDateLine();
}

void CLegRep::drawDateLine() {
  doc_->setFont("Times-Roman", fontSize);
  std::string name = lookupCaption("Locale", "Time", "");
  // An empty name would pick the process environment's locale.
  locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, name.empty() ? "C" : name.c_str(), nullptr);
  // A locale that is not installed falls back to "C"; if even that fails, the line stays empty but
  // still takes its space.
  if (!loc) loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", nullptr);
  const time_t now = g_clock ? g_clock.load() : std::time(nullptr);
  struct tm tmNow;
  localtime_r(&now, &tmNow);
  char text[128] = "";
  std::string line;
  if (loc) {
    // A result of 0 means the text did not fit and the buffer content is undefined, so it is
    // emptied.
    if (strftime_l(text, sizeof text, "%a %b %d %Y %X", &tmNow, loc) == 0) text[0] = 0;
    // The code set has to be read before the locale is freed.
    line = toUtf8(text, nl_langinfo_l(CODESET, loc));
    freelocale(loc);
  }
  const double width = doc_->textWidth(line);
  const double x = (doc_->pageWidth() - width - leftMargin - rightMargin) * 0.5 + leftMargin;
  doc_->textAt(x, pageTop() - curY, line);
  curY += fontSize + 2 * rowGap;
}

size_t CLegRep::fitText(const std::string& text, double width) { return doc_->fitChars(text, width); }

std::string CLegRep::fitCell(const std::string& text, double width) {
  // Measured in the font set at this moment, so the caller must select the cell's font first.
  if (doc_->textWidth(text) <= width) return text;
  return PdfDoc::cutWithEllipsis(text, fitText(text, width));
}

std::string CLegRep::currencySymbol() {
  // Read at first use and then kept for the life of the report.
  if (currency_.empty()) currency_ = platform::GetProfileString("Localisation", "CurrencySymbol", "$");
  return currency_;
}

std::string CLegRep::formatMoney(double amount) {
  const std::string number = ToMoney(amount);
  return currencyPos == 1 ? currencySymbol() + number : number + currencySymbol();
}

std::string CLegRep::moneyCaption(const std::string& text) {
  // With "$" and position 1 "Cost Total" becomes "($)Cost Total", with any other position "Cost
  // Total($)".
  return currencyPos == 1 ? std::string("(").append(currencySymbol()) + ")" + text
                          : text + "(" + currencySymbol() + ")";
}

void CLegRep::progressStart(const std::string& name) { ctx.start(ctx.sessionId ? ctx.sessionId : "", name); }

void CLegRep::progressPublish(const std::string& name, const std::string& value) {
  const std::string prefix = ctx.sessionId ? ctx.sessionId : "";
  ctx.update(prefix, name, value);
  // Key and value are stored first because returnZero hands them to the recorder. It answers 0, so
  // the loop below ends after a single call.
  hookKey_ = prefix + name;
  hookValue_ = value;
  while (returnZero()) {
  }
}

void CLegRep::progressFinish(const std::string& name) { ctx.finish(ctx.sessionId ? ctx.sessionId : "", name); }

int CLegRep::returnZero() {
  // The lock is held while the recorder runs, so a recorder must not publish progress or replace
  // itself; it would wait for its own lock.
  std::lock_guard<std::mutex> guard(g_recorderLock);
  if (g_recorder) g_recorder(hookKey_, hookValue_);
  return 0;
}

}  // namespace folioprint
