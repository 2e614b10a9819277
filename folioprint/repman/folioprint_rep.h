// repman/folioprint_rep.h: CFolioprintRep, the base of the template reports, with the
// row object the table output draws and the helpers every report shares.
//
// Layout: the y cursor is measured down from the top edge; PDF y = page height - y.
#pragma once

#include <basekit/sqlw.h>

#include <memory>
#include <string>
#include <vector>

#include "fixed/pdf_doc.h"
#include "repman/rep_context.h"

namespace folioprint {

class CRepParamHolder;

/// Gives the report's open main database.
class CDBHolder {
public:
  virtual sqlw::SQLDB* database() = 0;

protected:
  ~CDBHolder() = default;
};

/// One table row as the table output draws it.
class CRepRow {
public:
  virtual ~CRepRow() = default;
  /// The column's text into buf; rl::CRepError when len is below 256.
  virtual void getVal(int column, char* buf, size_t len) = 0;  // 0
  virtual std::string columnName(int column);                  // 1
  virtual int columnCount() = 0;                               // 2
  virtual int columnWidth(int column) = 0;                     // 3

protected:
  /// Throws when a getVal buffer is too short.
  static void checkBuffer(size_t len);
};

/// Compiles exactly one statement of sql into query; a text that holds more than
/// blanks after the first statement is refused before anything runs.
void compileOne(sqlw::SQLQuery& query, const std::string& sql);
/// Runs exactly one statement (compileOne's rule) on db.
void execOne(sqlw::SQLDB& db, const std::string& sql);
/// Attaches the main database ("MainDBPath") to a private database as "calls",
/// read-only, so that no statement run there, page text included, can write to it.
void attachMainReadOnly(sqlw::SQLDB& db, const CRepContext& ctx);
/// text with its single "%s" replaced by insert, as plain text.
std::string insertClause(const std::string& text, const std::string& insert);
/// A path named by a page or a setting, resolved under root ("\" as "/", relative
/// paths below root) and lexically normalised; rl::CRepError when it leaves root or,
/// with an extension given, does not end in it (any case).
std::string pathUnderRoot(const std::string& root, const std::string& path, const char* extension,
                          const char* what);
/// ASCII letters compared without regard to case.
bool equalsNoCase(const std::string& a, const std::string& b);
/// Cuts text to at most max bytes on a character boundary.
std::string cutUtf8(const std::string& text, size_t max);

/// A row of the layout-driven reports: texts, kinds and width codes per
/// column. Each operation answers below 0 on failure; such a column is skipped.
class CLayoutRow {
public:
  virtual ~CLayoutRow() = default;
  virtual int text(int column, std::string* out) = 0;
  /// "s" for text.
  virtual int kind(int column, char* out) = 0;
  virtual int count() = 0;
  /// A number and a letter: "p" points, "%" a share of what the "p" columns leave.
  virtual int widthSpec(int column, int* number, char* letter) = 0;
};

/// Per column: the assigned width, the width the texts need (1 until measured) and the
/// text the column showed last.
struct CActiveRow {
  std::vector<int> assigned, needed;
  std::vector<std::string> last;
};

class CFolioprintRep {
public:
  CFolioprintRep(CRepContext* ctx, CRepParamHolder* holder);
  virtual ~CFolioprintRep();                                          // 0
  CFolioprintRep(const CFolioprintRep&) = delete;
  CFolioprintRep& operator=(const CFolioprintRep&) = delete;

  virtual void run();                                                 // 1
  virtual std::string caption(int column, int line) = 0;              // 2
  virtual std::string columnCaption(int column) { return caption(column, 0); }  // 3
  virtual bool finish() { return true; }                              // 4
  virtual void layoutSetup();                                         // 5
  virtual void decoratePage();                                        // 6
  virtual bool newPageIfNeeded();                                     // 7
  virtual void drawDateLine();                                        // 8
  virtual void drawTitleBlock();                                      // 9
  virtual void drawColumnHeader();                                    // 10
  virtual std::string periodText();                                   // 11
  virtual std::string reportTitle() = 0;                              // 12
  virtual int columnCount(int* headerLines) = 0;                      // 13
  virtual int columnWidth(int column) = 0;                            // 14
  virtual void drawRow(CRepRow& row);                                 // 15
  virtual void drawWrappedRow(CLayoutRow& row);                       // 16
  virtual void drawHeadingRow(CLayoutRow& row);                       // 17
  virtual void measureHeading(CLayoutRow& row);                       // 18
  virtual void measureRow(CLayoutRow& row);                           // 19
  /// E_FAIL without an active row.
  virtual int32_t balanceWidths();                                    // 20
  virtual void generate(CDBHolder& holder) = 0;                       // 21
  virtual void newPageBold(bool bold);                                // 22
  virtual void ruleRegular();                                         // 23
  virtual void ruleBold(bool bold);                                   // 24
  virtual void bold(bool on);                                         // 26
  virtual void regular();                                             // 27
  virtual void totalsOpening();                                       // 28
  virtual void totalsClosing() { ruleRegular(); }                     // 29

  /// The report's text of one column fitted to width: the whole text, or the fitting
  /// characters less one and "...", or nothing when no character fits.
  std::string fitCell(const std::string& text, int width);
  /// The active row, made from the row's width codes on first use.
  CActiveRow& ScanRow3(CLayoutRow& row);
  CActiveRow* activeRow() { return active_.get(); }
  CRepContext& context() { return *ctx_; }
  PdfDoc* document() { return doc_.get(); }

  // Layout fields, as the layout families set them.
  int fontSize = 10;
  int leftMargin = 50, rightMargin = 20, topMargin = 40, bottomMargin = 50;
  int pageWidth = 594, pageHeight = 841;
  int xCursor = 50, yCursor = 40;
  int pageNumber = 0;
  int rowGap = 7, colGap = 7;
  bool compress = false;

protected:
  /// The summary family: left margin 20.
  void summaryLayout() { leftMargin = 20; }
  void drawRuleAtCursor();
  /// Text at x on the y cursor's line.
  void textAtCursor(double x, const std::string& text);
  /// Writes the document to the checked output path and frees it; rl::CRepError
  /// (after the text was logged by the manager) when it cannot be written.
  void save();

  CRepContext* ctx_;
  CRepParamHolder* holder_;
  std::unique_ptr<PdfDoc> doc_;
  std::string outputPath_;
  std::unique_ptr<CActiveRow> active_;

private:
  // Lines of text word-wrapped into width.
  std::vector<std::string> wrap(const std::string& text, int width);
  // A column caption as header lines: whole when it fits width, else broken at its words.
  std::vector<std::string> captionLines(const std::string& text, int width);
  void prepareDocument();
  void openDatabase(sqlw::SQLDB& db);
  void applySessionRights(sqlw::SQLDB& db);
};

}  // namespace folioprint
