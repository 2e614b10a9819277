// repman/folioprint_rep.cpp: the run of a template report, its page flow, header
// blocks and table rows.
#include "repman/folioprint_rep.h"

#include <basekit/report_bound.h>
#include <platform/profile.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "fixed/leg_rep.h"
#include "repman/rep_error.h"
#include "repman/rep_man.h"

namespace folioprint {

namespace {

// Runs a template report from its settings to the finished PDF. run() checks the output path,
// opens the main database, takes over the session's rights and binds the connection to them; then
// generate() produces the rows and save() writes the document. The drawing methods share yCursor,
// which counts downwards from the page top, and the current font, which a new page sets back to
// Times-Roman. For wrapped rows, measureRow collects needed widths, balanceWidths shifts them and
// drawWrappedRow uses them, all through the state ScanRow3 creates.
bool plainName(const std::string& s) {
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return !s.empty();
}

std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Lends the run's connection to generate() without owning it, so the database must outlive the
// holder, as the locals in run() do.
class CMainDBHolder : public CDBHolder {
public:
  explicit CMainDBHolder(sqlw::SQLDB* db) : db_(db) {}
  sqlw::SQLDB* database() override { return db_; }

private:
  sqlw::SQLDB* db_;
};

}  // namespace

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string CRepRow::columnName(int) { return "undefined"; }

void CRepRow::checkBuffer(size_t len) {
  if (len < 256) throw rl::CRepError(0, "Buffer length is not sufficient in CRepRow::getVal");
}

// Bytes of the form 10xxxxxx continue a character, so the cut moves back until the first byte left
// out starts one. "aé" is 61 C3 A9: a limit of 2 would split the é, so the result is "a".
std::string cutUtf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// What SQLCompile leaves after the first statement lands in tail, and anything there except white
// space refuses the query. It is closed before the throw, so a refused statement does not stay
// compiled.
void compileOne(sqlw::SQLQuery& query, const std::string& sql) {
  std::string tail(sql.size() + 1, '\0');
  query.SQLCompile(sql.c_str(), tail.data(), static_cast<int>(tail.size()));
  for (const char* p = tail.c_str(); *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) {
      query.Close();
      throw rl::CRepError(0, "Only one SQL statement is allowed in a report query");
    }
  }
}

void execOne(sqlw::SQLDB& db, const std::string& sql) {
  sqlw::SQLQuery q(&db);
  compileOne(q, sql);
  while (q.SQLNext()) {
  }
  q.Close();
}

namespace {

// Reads the context, so it must come after applySessionRights has put the session's values there.
// A non-empty extension list marks the grant as restricted.
sqlw::ReportGrant sessionGrant(const CRepContext& ctx) {
  sqlw::ReportGrant grant;
  grant.extensions = ctx.extensionRestriction();
  grant.restricted = !grant.extensions.empty();
  grant.departments = ctx.grantDepartments();
  grant.privs = std::atoi(ctx.parameter("_privs_").c_str());
  return grant;
}

}  // namespace

void attachMainReadOnly(sqlw::SQLDB& db, const CRepContext& ctx) {
  // A URI names the file: "%", "?" and "#" are escaped, an absolute path gets an
  // empty authority.
  const std::string path = ctx.mainDBPath();
  std::string uri = path.rfind('/', 0) == 0 ? "file://" : "file:";
  for (const char ch : path) {
    if (ch == '%' || ch == '?' || ch == '#') {
      static const char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(ch) >> 4];
      uri += kHex[ch & 15];
    } else {
      uri += ch;
    }
  }
  uri += "?mode=ro";
  {
    sqlw::CReportBoundTrust trusted(db);
    db.ExecSQLF("attach database '%q' as calls", uri.c_str());
  }
  // A library built without URI names would have made a new file of that name.
  if (sqlite3_db_readonly(db.handle(), "calls") != 1) {
    // Anything but 1 counts as failure: sqlite3_db_readonly gives 0 for a writable database and -1
    // for an unknown name.
    db.ExecSQL("detach database calls");
    throw rl::CRepError(0, "The main database could not be attached read-only");
  }
  sqlw::BoundReportConnection(db, "calls", sessionGrant(ctx));
}

// Fills just the first "%s" and returns text without one unchanged. Unlike insertFilter it leaves
// "%%" doubled.
std::string insertClause(const std::string& text, const std::string& insert) {
  const size_t at = text.find("%s");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + insert + text.substr(at + 2);
}

// Compares resolved paths, not text prefixes. With root /srv/www, "out/a.pdf" passes, while
// /srv/www2/a.pdf has the relative path ../www2/a.pdf and is refused although it starts with the
// same letters. Use the returned path, since that is the one checked.
std::string pathUnderRoot(const std::string& root, const std::string& path, const char* extension,
                          const char* what) {
  namespace fs = std::filesystem;
  const std::string refused = std::string(what) + " " + path + " lies outside the web root";
  if (root.empty() || path.empty()) throw rl::CRepError(0, refused);
  const fs::path base = fs::weakly_canonical(fs::absolute(slashes(root)));
  fs::path p = slashes(path);
  if (p.is_relative()) p = base / p;
  // weakly_canonical resolves links in the part that exists and accepts a missing tail, so the
  // report file need not exist yet.
  p = fs::weakly_canonical(p.lexically_normal());
  const fs::path rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") throw rl::CRepError(0, refused);
  const std::string s = p.string();
  if (extension) {
    const size_t n = std::strlen(extension);
    if (s.size() <= n || !equalsNoCase(s.substr(s.size() - n), extension)) throw rl::CRepError(0, refused);
  }
  return s;
}

CFolioprintRep::CFolioprintRep(CRepContext* ctx, CRepParamHolder* holder) : ctx_(ctx), holder_(holder) {}

CFolioprintRep::~CFolioprintRep() {
  // A report that failed half-way leaves what it drew, but only at a checked path.
  if (doc_ && !outputPath_.empty()) {
    try {
      save();
    } catch (const rl::CRepError& e) {
      CRepMan::log(e.getMessage());
    } catch (...) {
    }
  }
}

void CFolioprintRep::openDatabase(sqlw::SQLDB& db) {
  db.Open(ctx_->mainDBPath().c_str(), 1);
  db.initEx();
  // Template reports only read the main database.
  db.ExecSQL("PRAGMA query_only=1");
}

// Must run before sessionGrant reads the context. The session's "_privs" replaces the page's
// "_privs_"; the extension and department lists are taken over only when it is "1".
void CFolioprintRep::applySessionRights(sqlw::SQLDB& db) {
  const std::string sid = ctx_->setting("SessionID");
  if (sid.empty()) return;  // a scheduler script keeps the page's values
  SQLAccess access;
  access.Open(&db);
  RepContext session;
  CMapStringToString rights;
  const int ok = session.applySessionAcl(&rights, sid.c_str(), nullptr, &access);
  access.Close();
  // The id stays out of the message: it goes to the main log, which logins read.
  if (!ok) throw rl::CRepError(0, "The report's session is not logged in");
  std::string privs, exts, depts;
  rights.Lookup("_privs", privs);
  rights.Lookup("_exts", exts);
  rights.Lookup("_depts", depts);
  ctx_->overrideParameter("_privs_", privs);
  if (privs == "1") {
    ctx_->setExtensionRestriction(exts);
    ctx_->setGrantDepartments(depts);
  }
}

// The order matters: rights first, then the bound built from them, then statements with the page's
// texts. If generate() throws, doc_ and outputPath_ are still set and the destructor writes what
// was drawn.
void CFolioprintRep::run() {
  const bool pdf = !ctx_->spreadsheetRoute();
  if (pdf) {
    // Checked before any document or file exists.
    outputPath_ = pathUnderRoot(ctx_->setting("WebRoot"), ctx_->parameter("ReportDestFile"), ".pdf", "Report file");
  }
  sqlw::SQLDB db;
  openDatabase(db);
  applySessionRights(db);
  // From here on the page's texts reach SQL: the connection holds the session's bound.
  sqlw::BoundReportConnection(db, "main", sessionGrant(*ctx_));
  db.ExecSQLF("select SetDateFormat('%q'), SetTimeFormat('%q', %s)", ctx_->setting("DateFormat").c_str(),
              ctx_->setting("TimeFormat").c_str(), ctx_->setting("DisplaySeconds").c_str());
  if (pdf) {
    prepareDocument();
    drawTitleBlock();
    drawColumnHeader();
  }
  CMainDBHolder holder(&db);
  generate(holder);
  if (pdf) save();
  db.Close();
}

// Sets the geometry only; the first newPageIfNeeded call adds the page. pageNumber starts at 0
// because decoratePage raises it before printing.
void CFolioprintRep::prepareDocument() {
  doc_ = std::make_unique<PdfDoc>();
  fontSize = 10;
  leftMargin = 50, rightMargin = 20, topMargin = 40, bottomMargin = 50;
  pageWidth = 594, pageHeight = 841;
  xCursor = 50, yCursor = 40, pageNumber = 0;
  rowGap = 7, colGap = 7;
  layoutSetup();
}

void CFolioprintRep::layoutSetup() {
  compress = ctx_->setting("CompressReport") == "1";
  doc_->setCompression(compress);
  const std::string lng = ctx_->setting("LocaleLng");
  if (lng.empty() || equalsNoCase(lng, "EN")) {
    doc_->useBase14Fonts();
    return;
  }
  // The name becomes a folder below the web root, so dots and slashes are refused: "../DE" fails
  // here.
  if (!plainName(lng)) throw PdfException(0, "Language name not allowed: " + lng);
  const std::string folder = slashes(ctx_->setting("WebRoot")) + "/Lng/" + lng + "/";
  const std::string encoding =
      platform::GetPrivateProfileString("Locale", "Encoding", "WinAnsiEncoding", folder + "legreps.ini");
  doc_->loadLanguageFonts(folder, encoding);
}

// Adds a page when there is none or when the cursor is past 841 - 50 - 5 = 786. Because
// decoratePage selects Times-Roman, a caller that wants another font has to set it after this
// call.
bool CFolioprintRep::newPageIfNeeded() {
  if (doc_->page() && yCursor <= pageHeight - bottomMargin - fontSize / 2) return false;
  doc_->addPage(pageWidth, pageHeight);
  decoratePage();
  yCursor = topMargin;
  return true;
}

void CFolioprintRep::decoratePage() {
  doc_->setPageSize(pageWidth, pageHeight);
  doc_->setFont("Times-Roman", fontSize);
  doc_->setLineWidth(0.3);
  const double y = bottomMargin * 4.0 / 5.0;
  doc_->line(pageWidth / 10.0, y, pageWidth * 9.0 / 10.0, y);
  ++pageNumber;
  doc_->textAt(pageWidth / 2.0 - 10, bottomMargin / 2.0 + fontSize / 2.0, std::to_string(pageNumber));
}

// PDF y grows upwards while yCursor grows downwards, so a cursor of 40 becomes 841 - 40 = 801.
void CFolioprintRep::textAtCursor(double x, const std::string& text) { doc_->textAt(x, pageHeight - yCursor, text); }

void CFolioprintRep::drawRuleAtCursor() {
  doc_->setLineWidth(0.5);
  doc_->line(leftMargin, pageHeight - yCursor, pageWidth - rightMargin, pageHeight - yCursor);
}

std::string CFolioprintRep::periodText() {
  char buf[128];
  const time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(buf, sizeof buf, "%a %b %d %Y %X", &tmv);
  return buf;
}

void CFolioprintRep::drawDateLine() {
  doc_->setFont("Times-Roman", fontSize);
  const std::string text = periodText();
  const double w = doc_->textWidth(text);
  textAtCursor(leftMargin + (pageWidth - leftMargin - rightMargin - w) / 2, text);
  yCursor += fontSize + 2 * rowGap;
}

// The title stands at topMargin whatever the cursor says, so this belongs at the start of a
// document. From a cursor of 40 the date goes to 54 and the next line to 78.
void CFolioprintRep::drawTitleBlock() {
  newPageIfNeeded();
  const std::string title = reportTitle();
  doc_->setFont("Helvetica-Bold", fontSize * 1.5);
  const double w = doc_->textWidth(title);
  const double x = leftMargin + (pageWidth - leftMargin - rightMargin - w) / 2;
  doc_->textAt(x, pageHeight - topMargin, title);
  doc_->setLineWidth(0.5);
  doc_->line(x, pageHeight - topMargin - 4, x + w, pageHeight - topMargin - 4);
  yCursor += fontSize + 4;
  drawDateLine();
}

// Bold is set before captionLines measures, since widths depend on the font. The column with the
// most caption lines decides how far the cursor moves.
void CFolioprintRep::drawColumnHeader() {
  newPageIfNeeded();
  doc_->setFont("Times-Bold", fontSize);
  int lines = 0;
  const int columns = columnCount(&lines);
  for (int line = 0; line < lines; ++line) {
    // A caption wider than its column goes on below, at its words, so that neighbouring
    // captions keep the column gap between them ("Start" over "Time").
    std::vector<std::vector<std::string>> parts(std::max(columns, 0));
    size_t depth = 1;
    for (int c = 0; c < columns; ++c) {
      parts[c] = captionLines(caption(c, line), columnWidth(c));
      depth = std::max(depth, parts[c].size());
    }
    for (size_t part = 0; part < depth; ++part) {
      int x = leftMargin;
      for (int c = 0; c < columns; ++c) {
        if (part < parts[c].size() && !parts[c][part].empty()) textAtCursor(x, parts[c][part]);
        x += columnWidth(c) + colGap;
      }
      yCursor += fontSize;
    }
  }
  yCursor -= rowGap;
  drawRuleAtCursor();
  yCursor += rowGap + fontSize;
  doc_->setFont("Times-Roman", fontSize);
}

std::vector<std::string> CFolioprintRep::captionLines(const std::string& text, int width) {
  std::vector<std::string> lines;
  if (text.empty() || doc_->textWidth(text) <= width) {
    lines.push_back(text);
    return lines;
  }
  // Words join a line while the line fits; a word wider than the column stands alone.
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (!lines.empty() && doc_->textWidth(lines.back() + " " + word) <= width)
      lines.back() += " " + word;
    else
      lines.push_back(word);
  }
  return lines;
}

std::string CFolioprintRep::fitCell(const std::string& text, int width) {
  if (width <= 0) return {};
  const size_t fit = doc_->fitChars(text, width);
  if (fit >= TextEncoder::length(text)) return text;
  if (fit == 0) return {};
  return PdfDoc::cutWithEllipsis(text, fit);
}

// The page is turned after the row, and no column header is drawn on the new one from here. An
// empty cell still moves xCursor, so later cells keep their columns.
void CFolioprintRep::drawRow(CRepRow& row) {
  char buf[1019];
  xCursor = leftMargin;
  const int n = row.columnCount();
  for (int c = 0; c < n; ++c) {
    row.getVal(c, buf, sizeof buf);
    const int w = row.columnWidth(c);
    const std::string text = fitCell(buf, w);
    if (!text.empty()) textAtCursor(xCursor, text);
    xCursor += w + colGap;
  }
  yCursor += rowGap + fontSize;
  newPageIfNeeded();
}

// Builds the width state from the first row it gets; later calls return that state whatever row
// they pass. "p" columns take fixed points, and "%" columns split the rest by their part of the
// sum of shares, not of 100. For 100p, 1% and 3%, usable is 594 - 50 - 20 - 21 = 503 and the rest
// 403, so the shares give 100 and 302. Any other letter gives width 0.
CActiveRow& CFolioprintRep::ScanRow3(CLayoutRow& row) {
  if (active_) return *active_;
  auto active = std::make_unique<CActiveRow>();
  const int n = std::max(row.count(), 0);
  std::vector<int> number(n, 0);
  std::vector<char> letter(n, 0);
  for (int c = 0; c < n; ++c)
    if (row.widthSpec(c, &number[c], &letter[c]) < 0) letter[c] = 0;
  long points = 0, shares = 0;
  for (int c = 0; c < n; ++c) {
    if (letter[c] == 'p') points += number[c];
    if (letter[c] == '%') shares += number[c];
  }
  const long usable = pageWidth - leftMargin - rightMargin - static_cast<long>(colGap) * n;
  const long rest = std::max(usable - points, 0L);
  active->assigned.resize(n);
  for (int c = 0; c < n; ++c)
    active->assigned[c] = letter[c] == 'p'   ? number[c]
                          : letter[c] == '%' ? (shares > 0 ? static_cast<int>(rest * number[c] / shares) : 0)
                                             : 0;
  active->needed.assign(n, 1);
  active->last.assign(n, "");
  active_ = std::move(active);
  return *active_;
}

// Returns no lines for an empty text. With a width of 0 or less each character becomes a line of
// its own.
std::vector<std::string> CFolioprintRep::wrap(const std::string& text, int width) {
  std::vector<std::string> lines;
  std::string rest = text;
  while (!rest.empty()) {
    size_t n = width > 0 ? doc_->fitWords(rest, width) : 0;
    if (n == 0) n = 1;  // a character wider than the column still moves on
    const std::string line = TextEncoder::prefix(rest, n);
    lines.push_back(line);
    rest = rest.substr(line.size());
    rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size() : rest.find_first_not_of(' '));
  }
  return lines;
}

// Columns of kind "s" print a value only when it changes. For the rows A x, A x, B x the second
// prints neither, and the third prints B and x, because a new outer value clears the remembered
// ones to its right.
void CFolioprintRep::drawWrappedRow(CLayoutRow& row) {
  CActiveRow& active = ScanRow3(row);
  const int n = std::min<int>(row.count(), static_cast<int>(active.assigned.size()));
  std::vector<std::vector<std::string>> cells(n);
  size_t lines = 1;
  for (int c = 0; c < n; ++c) {
    std::string text;
    char kind = 0;
    if (row.text(c, &text) < 0) continue;
    if (row.kind(c, &kind) >= 0 && kind == 's') {
      // An outer group repeats nothing; a new outer value shows the inner ones again.
      if (text == active.last[c]) {
        text.clear();
      } else {
        active.last[c] = text;
        for (int r = c + 1; r < static_cast<int>(active.last.size()); ++r) active.last[r].clear();
      }
    }
    cells[c] = wrap(text, active.assigned[c]);
    lines = std::max(lines, cells[c].size());
  }
  // A row that fits a fresh page but not the rest of this one starts a new page.
  const int bottom = pageHeight - 2 * rowGap;
  const int height = static_cast<int>(lines - 1) * fontSize;
  // The second test avoids a page change for a row too tall for a fresh page as well; such a row
  // starts here and is cut at the bottom.
  if (yCursor + height > bottom && topMargin + height <= bottom) {
    yCursor = pageHeight;
    newPageIfNeeded();
  }
  xCursor = leftMargin;
  size_t deepest = 1;
  for (int c = 0; c < n; ++c) {
    size_t drawn = 0;
    for (const std::string& line : cells[c]) {
      const int y = yCursor + static_cast<int>(drawn) * fontSize;
      if (y > bottom) break;  // cut at the box bottom
      if (!line.empty()) doc_->textAt(xCursor, pageHeight - y, line);
      ++drawn;
    }
    deepest = std::max(deepest, drawn);
    xCursor += active.assigned[c] + colGap;
  }
  yCursor += static_cast<int>(deepest) * fontSize + rowGap;
  newPageIfNeeded();
}

// The page check comes before bold because a new page selects Times-Roman. One line at y leaves
// the cursor at y + 17; going back 14 puts the rule at y + 3 and the next row at y + 20.
void CFolioprintRep::drawHeadingRow(CLayoutRow& row) {
  newPageIfNeeded();
  doc_->setFont("Times-Bold", fontSize);
  drawWrappedRow(row);
  doc_->setFont("Times-Roman", fontSize);
  yCursor -= 2 * rowGap;
  drawRuleAtCursor();
  yCursor += rowGap + fontSize;
}

// Bold stays set on return, and measureRow uses the current font, so rows in regular type need
// regular() first.
void CFolioprintRep::measureHeading(CLayoutRow& row) {
  doc_->setFont("Times-Bold", fontSize);
  measureRow(row);
}

void CFolioprintRep::measureRow(CLayoutRow& row) {
  CActiveRow& active = ScanRow3(row);
  const int usable = pageWidth - leftMargin - rightMargin;
  const int n = std::min<int>(row.count(), static_cast<int>(active.needed.size()));
  for (int c = 0; c < n; ++c) {
    std::string text;
    if (row.text(c, &text) < 0) continue;
    // The added 1 makes up for the fraction the cast drops: 41.6 becomes 42, not 41. The cap keeps
    // one long text from claiming more than the page width.
    const int w = static_cast<int>(std::min<double>(doc_->textWidth(text) + 1, usable));
    active.needed[c] = std::max(active.needed[c], w);
  }
}

// Call after measuring and before drawing. Columns wider than needed give up their surplus, short
// ones get it in proportion to what they lack, and any excess is spread evenly. Assigned 200, 100,
// 50 with needed 120, 90, 110: spare is 90, shortage 60, even (90 - 60) / 3 = 10, and the widths
// become 130, 100, 120, still 350 together. Without a scanned row it returns E_FAIL.
int32_t CFolioprintRep::balanceWidths() {
  if (!active_) return static_cast<int32_t>(0x80004005u);
  CActiveRow& a = *active_;
  const long n = static_cast<long>(a.assigned.size());
  if (n == 0) return 0;
  long spare = 0, shortage = 0;
  for (long c = 0; c < n; ++c) {
    if (a.assigned[c] > a.needed[c])
      spare += a.assigned[c] - a.needed[c];
    else
      shortage += a.needed[c] - a.assigned[c];
  }
  long even = (spare - shortage) / n;
  if (even >= 1)
    spare -= even * n;
  else
    even = 0;
  if ((spare > 0 && shortage > 0) || even > 0) {
    for (long c = 0; c < n; ++c) {
      if (a.assigned[c] > a.needed[c]) {
        a.assigned[c] = a.needed[c];
      } else if (shortage > 0) {
        a.assigned[c] += static_cast<int>((a.needed[c] - a.assigned[c]) * spare / shortage);
      }
      a.assigned[c] += static_cast<int>(even);
    }
  }
  return 0;
}

void CFolioprintRep::newPageBold(bool on) {
  newPageIfNeeded();
  if (on) doc_->setFont("Times-Bold", fontSize);
}

// A row leaves the cursor rowGap + fontSize below its baseline, so going back rowGap / 2 +
// fontSize puts the rule about half a gap under it.
void CFolioprintRep::ruleRegular() {
  doc_->setFont("Times-Roman", fontSize);
  yCursor -= rowGap / 2 + fontSize;
  drawRuleAtCursor();
  yCursor += rowGap * 3 / 4 + fontSize;
}

void CFolioprintRep::ruleBold(bool on) {
  newPageIfNeeded();
  yCursor -= rowGap / 2 + fontSize;
  drawRuleAtCursor();
  yCursor += fontSize;
  if (on) doc_->setFont("Times-Bold", fontSize);
}

// Passing false does not switch back; regular() does that.
void CFolioprintRep::bold(bool on) {
  if (on) doc_->setFont("Times-Bold", fontSize);
}

void CFolioprintRep::regular() { doc_->setFont("Times-Roman", fontSize); }

void CFolioprintRep::totalsOpening() {
  yCursor += 2 * rowGap;
  ruleBold(true);
}

// doc_ is moved out first, so the destructor does not retry a failed write and a second call does
// nothing. finish() therefore runs with doc_ null and must not use the drawing methods.
void CFolioprintRep::save() {
  std::unique_ptr<PdfDoc> doc = std::move(doc_);
  if (!doc) return;
  const bool finished = finish();
  try {
    doc->save(outputPath_);
  } catch (const std::exception& e) {
    // Reported by the manager as the request's failure.
    throw rl::CRepError(0, e.what());
  }
  (void)finished;
}

}  // namespace folioprint
