// fixed/leg_rep.h: CLegRep, the base of the fixed PDF reports, with its report
// context (session rights and progress) and call-direction accessor.
//
// A report lives for one GenFolioprint call: constructed from its catalogue entry,
// opened (document made, settings and fonts read), given its context by
// applySessionAcl, generated, saved. Only save writes a file; destroying a report with
// an unsaved document discards it.
//
// Layout: the current line curY is the distance from the top of the page to the next
// baseline; PDF y = page top (MediaBox height) - curY. Every report page is 596 x 842.
#pragma once

#include <basekit/sqlaccess.h>
#include <platform/strmap.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixed/pdf_doc.h"

namespace folioprint {

struct CatalogueEntry;
using SQLAccess = TSQLAccess<sqlw::RSQLite28>;

/// The date code ("d/" or "y-") and time code ("1", "1s", "2", "2s") for date_to_str
/// and time_to_str: parameters "DateType", "TimeType", "DisplaySeconds" first, the
/// profile's Settings section when a parameter is missing or empty.
std::string dateCodeOf(const CMapStringToString* params);
std::string timeCodeOf(const CMapStringToString* params);
/// A parameter's value; empty when the map or the key is missing.
std::string paramOf(const CMapStringToString* params, const std::string& key);

/// The caller's maps of one run, and the session rights and progress kept in them.
class RepContext {
public:
  CMapStringToString* params = nullptr;
  const char* sessionId = nullptr;
  CMapStringToString* progress = nullptr;
  /// The connection the report reads, once it holds the session's bound.
  const sqlw::SQLDB* bound = nullptr;

  /// Stores the maps and writes the session's rights into params (sqlw::ApplySessionGrant:
  /// "_privs", "_loginID", "_exts", "_depts"). An empty
  /// session id is a run without a web session (scheduler scripts): unrestricted. A
  /// non-empty id must name a row of table sessions: 0 otherwise (the run fails).
  int applySessionAcl(CMapStringToString* params, const char* sessionId, CMapStringToString* progress,
                      SQLAccess* db);

  /// The progress entry prefix + name: "0", a value, removed. Without a progress map
  /// nothing is written.
  int start(const std::string& prefix, const std::string& name);
  int update(const std::string& prefix, const std::string& name, const std::string& value);
  bool finish(const std::string& prefix, const std::string& name);
};

/// Chooses the call table and cost expressions by the parameter "CallDirection".
class CallDirection {
public:
  explicit CallDirection(const RepContext* ctx) : ctx_(ctx) {}
  std::string table() const;
  std::string costColumn() const;
  std::string costSum() const;
  std::string costValue() const;
  std::string dirColumn() const;

private:
  std::string value() const;
  const RepContext* ctx_;
};

class CLegRep {
public:
  /// Column count and widths from the catalogue; the title from there too.
  explicit CLegRep(const CatalogueEntry& entry);
  /// widths null: every column (pageWidth - leftMargin - rightMargin) / count.
  CLegRep(int colCount, const int* widths);
  virtual ~CLegRep();
  CLegRep(const CLegRep&) = delete;
  CLegRep& operator=(const CLegRep&) = delete;

  // Virtual operations, in slot order.
  virtual void generate(SQLAccess* db) = 0;
  virtual int finish();
  virtual int initDocument();
  virtual int drawPageFrame();
  virtual int newPageIfNeeded();

  /// Makes the document and runs initDocument; 0 (message in lastError) on failure.
  int open(const std::string& outputPath);
  /// Runs finish and writes the file; 1 without a document. Throws when writing fails.
  int save();

  int applySessionAcl(CMapStringToString* params, const char* sessionId, CMapStringToString* progress,
                      SQLAccess* db) {
    return ctx.applySessionAcl(params, sessionId, progress, db);
  }

  std::string getParam(const std::string& key) const { return paramOf(ctx.params, key); }
  std::string dateCode() const { return dateCodeOf(ctx.params); }
  std::string timeCode() const { return timeCodeOf(ctx.params); }

  /// Present when path is an existing regular file that can be read.
  void setCaptionsFile(const std::string& path);
  /// The captions file's value of section/key (key trimmed of blanks), or def.
  std::string lookupCaption(const std::string& section, const std::string& key, const std::string& def) const;
  /// A text translated through section: the trimmed text as key, the text as default.
  std::string translate(const std::string& section, const std::string& text) const {
    return lookupCaption(section, text, text);
  }

  /// Leading characters of text that fit width in the current font, blanks counted as "_".
  size_t fitText(const std::string& text, double width);
  /// text when it fits width, else the characters that fit less one and "...".
  std::string fitCell(const std::string& text, double width);

  void drawRule();
  void drawDateLine();
  void drawPageNumber();
  /// The title centred and underlined on the first page, then the date line.
  void drawReportHeading(const std::string& title);

  std::string currencySymbol();
  std::string formatMoney(double amount);
  std::string moneyCaption(const std::string& text);

  /// Progress under the session id + name: "0" at start, then published values, each
  /// followed by the hook loop; removed at the end.
  void progressStart(const std::string& name);
  void progressPublish(const std::string& name, const std::string& value);
  void progressFinish(const std::string& name);
  /// The progress hook: 0 at once.
  int returnZero();

  PdfDoc& doc() { return *doc_; }
  bool hasDocument() const { return doc_ != nullptr; }
  /// MediaBox height of the current page: PDF y of curY 0.
  double pageTop() { return doc_->pageHeight(); }
  /// Text at x on the current line.
  void textAtLine(double x, const std::string& text) { doc_->textAt(x, pageTop() - curY, text); }

  const std::string& title() const { return title_; }
  const std::string& lastError() const { return lastError_; }
  int getColCount() const { return colCount; }
  const std::vector<int>& getColWidths() const { return colWidths; }

  /// Tests: the date line's clock (0: the real clock).
  static void setClockForTests(time_t t);
  /// Tests: called with the progress key and value each time the hook runs.
  static void setHookRecorderForTests(std::function<void(const std::string&, const std::string&)> recorder);

  // Layout, as the reports use it.
  RepContext ctx;
  CallDirection callDir{&ctx};
  int fontSize = 10;
  int leftMargin = 50, rightMargin = 20, topMargin = 40, bottomMargin = 50;
  int pageWidth = 594, pageHeight = 841;
  int tableLeft = 50;
  int curY = 40;
  int pageCount = 0;
  int rowGap = 7;
  int colGap = 10;
  int colCount;
  std::vector<int> colWidths;
  bool compress = false;
  int currencyPos = 0;

protected:
  std::string title_;
  std::string outputPath_;
  std::string lastError_;
  std::string currency_;
  std::string captionsFile_;
  bool captionsPresent_ = false;
  std::unique_ptr<PdfDoc> doc_;
  // The progress entry last published, for the hook's recorder.
  std::string hookKey_, hookValue_;
};

}  // namespace folioprint
