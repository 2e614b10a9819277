// The spreadsheet file that the report engine and the handle interface work
// through, its adapter, and the BIFF8 implementation over TWorkbook. Rows,
// columns, sheets and name indexes are 1-based here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gridcore/variant.h"
#include "storage/compound_file.h"

namespace gridcore {

// Forward declarations suffice for the pointers and references below, but code that destroys a
// TXLSFile's workbook needs the full type.
class TWorkbook;
class TWorkSheet;
class TXLSAdapter;

// What operation 33 reports of a cell format.
struct TFormatInfo {
  std::string font_name;
  // Copied from the font without scaling, so 200 means 10 points.
  int font_height = 0;  // twentieths of a point
  int font_color = 0;
  // Bits combine: 3 is bold italic, 32 is underline alone.
  int font_style = 0;   // bit 0 bold, 1 italic, 2 strikeout, 3 superscript, 4 subscript, 5 underline
  int border_style[4] = {};  // left, right, top, bottom
  // Same side order as border_style, so index 2 is the top edge in both.
  int border_color[4] = {};
  int pattern = 0, pattern_fore = 0, pattern_back = 0;
  // The format string itself, already looked up from the format index.
  std::string number_format;
  int halign = 0, valign = 0;
  bool wrap = false;
};

// The numbers are written out, so inserting a kind must not shift the others.
enum class TPictureType : int { Emf = 0, Wmf = 1, Jpeg = 2, Png = 3 };

// Output hooks of a save: a stream to write to, or a different file name.
using TGetOutStream = std::function<TMemStream*()>;
using TGetFilename = std::function<void(std::string& name)>;

// The rows that hold pictures, sorted; each with the indexes of its pictures.
class TRowComments {
 public:
  // References handed out by Pictures are invalid after this.
  void Clear() { rows_.clear(); }
  // Does not check for duplicates: adding the same picture twice lists it twice. Within a row,
  // pictures stay in the order they were added.
  void Add(int row, int picture);
  // The reference lasts only until the next Add or Clear, since an insertion moves entries. Rows
  // without pictures give an empty list.
  const std::vector<int>& Pictures(int row) const;

 private:
  struct Entry {
    int row;
    std::vector<int> pictures;
  };
  // Strictly ascending by row with one entry per row; both methods search it by bisection and
  // would miss rows if the order broke.
  std::vector<Entry> rows_;
};

// An abstract spreadsheet file. The operations keep their table order.
class TExcelFile {
 public:
  // Files are handed out as unique_ptr to this base, so deletion goes through it and must reach
  // the derived destructor.
  virtual ~TExcelFile() = default;
  virtual Variant GetCellValue(int row, int col) = 0;                                   // 0
  virtual void SetCellValue(int row, int col, const Variant& v) = 0;                    // 1
  // The format index comes back through xf, which must point to a valid int.
  virtual Variant GetCellValueX(int row, int col, int* xf) = 0;                         // 2
  virtual void SetCellValueX(int row, int col, const Variant& v, int xf) = 0;           // 3
  virtual int NotesInRow(int row) = 0;                                                  // 4
  // Unlike rows and columns, k starts at 0 and runs to NotesInRow(row) - 1. PictureName and the
  // setters for notes and pictures count the same way.
  virtual std::string NoteText(int row, int k) = 0;                                     // 5
  virtual std::string PictureName(int row, int k) = 0;                                  // 6
  virtual int PicturesInRow(int row) = 0;                                               // 7
  virtual int NamedRangeCount() = 0;                                                    // 8
  virtual std::string RangeName(int i) = 0;                                             // 9
  virtual int RangeFirstRow(int i) = 0;                                                 // 10
  virtual int RangeLastRow(int i) = 0;                                                  // 11
  virtual int RangeFirstCol(int i) = 0;                                                 // 12
  virtual int RangeLastCol(int i) = 0;                                                  // 13
  virtual int RangeSheet(int i) = 0;                                                    // 14
  virtual int ActiveSheet() = 0;                                                        // 15
  virtual void SetActiveSheet(int sheet) = 0;                                           // 16
  virtual std::string ActiveSheetName() = 0;                                            // 17
  virtual void SetActiveSheetName(const std::string& name) = 0;                         // 18
  virtual int ColumnWidth(int col) = 0;                                                 // 19
  virtual int RowHeight(int row) = 0;                                                   // 20
  virtual void SetColumnWidth(int col, int width) = 0;                                  // 21
  virtual void SetRowHeight(int row, int height) = 0;                                   // 22
  virtual int DefaultColWidth() = 0;                                                    // 23
  virtual int DefaultRowHeight() = 0;                                                   // 24
  virtual bool AutoRowHeight(int row) = 0;                                              // 25
  virtual void SetAutoRowHeight(int row, bool on) = 0;                                  // 26
  virtual int ColumnFormat(int col) = 0;                                                // 27
  virtual int ColumnOptions(int col) = 0;                                               // 28
  virtual void SetColumnFormat(int col, int xf) = 0;                                    // 29
  virtual void SetColumnOptions(int col, int options) = 0;                              // 30
  virtual uint32_t Color(int index) = 0;                                                // 31
  virtual void SetColor(int index, uint32_t rgb) = 0;                                   // 32
  virtual TFormatInfo FormatInfo(int xf) = 0;                                           // 33
  virtual bool ShowGridLines() = 0;                                                     // 34
  virtual void SetShowGridLines(bool on) = 0;                                           // 35
  virtual void CellMergedBounds(int row, int col, int* r1, int* c1, int* r2, int* c2) = 0;  // 36
  // Call order: Connect, OpenFile, the edits, Save, Disconnect.
  virtual void Connect() = 0;                                                           // 37
  virtual void Disconnect() = 0;                                                        // 38
  virtual void OpenFile(const std::string& path) = 0;                                   // 39
  virtual void CloseFile() = 0;                                                         // 40
  virtual void InsertAndCopySheets(int first, int after, int count) = 0;                // 41
  virtual int SheetCount() = 0;                                                         // 42
  virtual void SelectSheet(int sheet) = 0;                                              // 43
  virtual void DeleteMarkedRows(const std::string& mark) = 0;                           // 44
  virtual void MakePageBreaks(const std::string& mark) = 0;                             // 45
  virtual void BeginSheet() = 0;                                                        // 46
  virtual void EndSheet() = 0;                                                          // 47
  virtual void Save(const std::string& name, TMemStream* stream, const TGetOutStream& get_stream,
                    const TGetFilename& get_filename) = 0;                              // 48
  virtual void InsertAndCopyRows(int first, int last, int dest, int count, bool formulas_only) = 0;  // 49
  virtual void DeleteRows(int first, int count) = 0;                                    // 50
  virtual void BuildRowPictures() = 0;                                                  // 51
  virtual void FreeRowPictures() = 0;                                                   // 52
  virtual bool KeepsTemplateCells() = 0;                                                // 53
  virtual void SetPictureData(int row, int k, const std::vector<uint8_t>& data, TPictureType kind) = 0;  // 54
  virtual void AddPicture(int row, int col, const std::vector<uint8_t>& data, TPictureType kind) = 0;    // 55
  virtual void SetNoteText(int row, int k, const std::string& text) = 0;                // 56
  virtual int ColumnsInWindow(int row) = 0;                                             // 57
  // The W calls take a 0-based column within the window set by SetWindowFromRange, while the row
  // stays 1-based.
  virtual Variant GetCellValueW(int row, int col) = 0;                                  // 58
  virtual Variant GetCellValueXW(int row, int col, int* xf) = 0;                        // 59
  virtual void SetCellValueW(int row, int col, const Variant& v) = 0;                   // 60
  virtual void SetCellValueXW(int row, int col, const Variant& v, int xf) = 0;          // 61
  virtual int RowCount() = 0;                                                           // 62
  virtual int MaxUsedColumn() = 0;                                                      // 63
  virtual bool IsEmptyRow(int row) = 0;                                                 // 64
  // k starts at 1 here, unlike the note and picture calls, and counts existing cells rather than
  // columns.
  virtual int ColumnOfCell(int row, int k) = 0;                                         // 65
  virtual int CellCountInRow(int row) = 0;                                              // 66
  virtual int IndexOfColumn(int row, int col) = 0;                                      // 67
  // Takes a name index, as RangeName does, and uses only the columns of the area.
  virtual void SetWindowFromRange(int i) = 0;                                           // 68
  virtual int WindowFirstColumn() = 0;                                                  // 69
  virtual void BeginRow() = 0;                                                          // 70
  virtual void AssignCellW(int row, int col, const Variant& v) = 0;                     // 71
  virtual void EndRow() = 0;                                                            // 72
  virtual bool IsWorkSheet(int sheet) = 0;                                              // 73
  virtual int FormatCount() = 0;                                                        // 74
  // Beyond the table: the report engine leaves formula cells of a template alone.
  virtual bool IsFormulaCell(int row, int col) = 0;
};

// Creates spreadsheet files.
class TExcelAdapter {
 public:
  virtual ~TExcelAdapter() = default;
  // The caller owns the file; it still has to be connected before a template can be opened.
  virtual std::unique_ptr<TExcelFile> NewFile() = 0;
};

// Files keep a reference to their adapter and read TemplateStore at OpenFile. The adapter must
// outlive them, and the store may be set after NewFile.
class TXLSAdapter : public TExcelAdapter {
 public:
  std::unique_ptr<TExcelFile> NewFile() override;
  // Optional store of templates kept in memory; without one templates come from disk.
  TXlsBaseTemplateStore* TemplateStore = nullptr;
};

// Resolves a template path: as given, else with ".xls" when the name has no
// extension. "Can't find the file "%s"" with the name as given.
std::string FindFileWithDefaultExt(const std::string& path);

// Works on one workbook and one active sheet at a time. Sheet numbers, the window and the picture
// index all refer to the current workbook, so load a template before setting up the window or the
// index.
class TXLSFile : public TExcelFile {
 public:
  explicit TXLSFile(TXLSAdapter& adapter);
  ~TXLSFile() override;

  Variant GetCellValue(int row, int col) override;
  void SetCellValue(int row, int col, const Variant& v) override;
  // Sets xf to -1 and returns an empty value when the active sheet is no worksheet.
  Variant GetCellValueX(int row, int col, int* xf) override;
  void SetCellValueX(int row, int col, const Variant& v, int xf) override;
  int NotesInRow(int row) override;
  std::string NoteText(int row, int k) override;
  std::string PictureName(int row, int k) override;
  int PicturesInRow(int row) override;
  int NamedRangeCount() override;
  std::string RangeName(int i) override;
  // Gives 0 for a name that does not refer to an area, as do the other Range calls below; a bad
  // index raises instead.
  int RangeFirstRow(int i) override;
  int RangeLastRow(int i) override;
  int RangeFirstCol(int i) override;
  int RangeLastCol(int i) override;
  int RangeSheet(int i) override;
  // 0 until a file has been opened or a sheet chosen.
  int ActiveSheet() override { return active_; }
  // Moves only the target of later calls; use SelectSheet to change the selection in the workbook
  // too.
  void SetActiveSheet(int sheet) override;
  std::string ActiveSheetName() override;
  void SetActiveSheetName(const std::string& name) override;
  int ColumnWidth(int col) override;
  int RowHeight(int row) override;
  void SetColumnWidth(int col, int width) override;
  void SetRowHeight(int row, int height) override;
  int DefaultColWidth() override;
  int DefaultRowHeight() override;
  bool AutoRowHeight(int row) override;
  void SetAutoRowHeight(int row, bool on) override;
  int ColumnFormat(int col) override;
  int ColumnOptions(int col) override;
  void SetColumnFormat(int col, int xf) override;
  void SetColumnOptions(int col, int options) override;
  // Raises without a workbook, unlike the column and row calls above.
  uint32_t Color(int index) override;
  void SetColor(int index, uint32_t rgb) override;
  TFormatInfo FormatInfo(int xf) override;
  // True when there is no worksheet or the sheet has no window record; the setter does nothing in
  // those cases.
  bool ShowGridLines() override;
  void SetShowGridLines(bool on) override;
  // All four bounds are 1-based and inclusive. Without a worksheet the cell itself is returned as
  // a range of one.
  void CellMergedBounds(int row, int col, int* r1, int* c1, int* r2, int* c2) override;
  void Connect() override;
  void Disconnect() override;
  void OpenFile(const std::string& path) override;
  // Closing releases nothing; the workbook lives until Disconnect.
  void CloseFile() override {}
  void InsertAndCopySheets(int first, int after, int count) override;
  int SheetCount() override;
  void SelectSheet(int sheet) override;
  // Removes the whole row wherever column A holds exactly this text.
  void DeleteMarkedRows(const std::string& mark) override;
  void MakePageBreaks(const std::string& mark) override;
  void BeginSheet() override {}
  void EndSheet() override {}
  // Output goes to stream if given, else to the one from get_stream, else to a file called name or
  // whatever get_filename makes of it. The file must not exist yet.
  void Save(const std::string& name, TMemStream* stream, const TGetOutStream& get_stream,
            const TGetFilename& get_filename) override;
  void InsertAndCopyRows(int first, int last, int dest, int count, bool formulas_only) override;
  void DeleteRows(int first, int count) override;
  void BuildRowPictures() override;
  // The index is kept until the next BuildRowPictures or Disconnect, so row lookups still work
  // after this call.
  void FreeRowPictures() override {}
  bool KeepsTemplateCells() override { return true; }
  // Replaces an existing picture only; row and k must point to one that BuildRowPictures has
  // indexed.
  void SetPictureData(int row, int k, const std::vector<uint8_t>& data, TPictureType kind) override;
  // Always raises, whatever the arguments.
  void AddPicture(int row, int col, const std::vector<uint8_t>& data, TPictureType kind) override;
  void SetNoteText(int row, int k, const std::string& text) override;
  // 0 for a row outside 1 to RowCount(), otherwise the full window width, even if the row has no
  // cells.
  int ColumnsInWindow(int row) override;
  Variant GetCellValueW(int row, int col) override;
  Variant GetCellValueXW(int row, int col, int* xf) override;
  void SetCellValueW(int row, int col, const Variant& v) override;
  void SetCellValueXW(int row, int col, const Variant& v, int xf) override;
  int RowCount() override;
  int MaxUsedColumn() override;
  // Goes by cell records, not by values: a record that holds no value still makes the row count as
  // used.
  bool IsEmptyRow(int row) override;
  int ColumnOfCell(int row, int k) override;
  int CellCountInRow(int row) override;
  int IndexOfColumn(int row, int col) override;
  void SetWindowFromRange(int i) override;
  // Back to a 1-based column: offset 0 gives 1, also when no window was set.
  int WindowFirstColumn() override { return col_offset_ + 1; }
  void BeginRow() override {}
  // Writes straight to the cell, with no row buffer, which is why BeginRow and EndRow have nothing
  // to do.
  void AssignCellW(int row, int col, const Variant& v) override { SetCellValueW(row, col, v); }
  void EndRow() override {}
  bool IsWorkSheet(int sheet) override;
  int FormatCount() override;
  bool IsFormulaCell(int row, int col) override;

  // Raises when not connected. The reference is valid only until Disconnect or the next Connect.
  TWorkbook& Workbook();

 private:
  // The active sheet as a worksheet, or null for a chart sheet or no workbook.
  TWorkSheet* Sheet();
  // The elaborated name declares TNameRecord in namespace gridcore, not inside this class, so it
  // matches the record type used in the source file. The pointer belongs to the workbook.
  class TNameRecord* Name(int i);
  struct TArea {
    // 0-based, and -1 means no area; the public calls add 1, which turns that into 0.
    int sheet = -1, r1 = -1, r2 = -1, c1 = -1, c2 = -1;
  };
  // Raises for an index out of range, but returns the -1 defaults for a name that is not an area.
  TArea NameArea(int i);
  // Indexes of the active sheet's notes in a 1-based row.
  std::vector<size_t> NotesOf(int row);
  // Rows whose column-A text equals mark, bottom up, 0-based.
  std::vector<int> MarkedRows(const std::string& mark);

  TXLSAdapter& adapter_;
  // 1-based, with 0 for none; code that talks to the workbook subtracts 1.
  int active_ = 0;
  std::unique_ptr<TWorkbook> book_;
  // The template as loaded, kept for the whole session because Save builds its output around it.
  TXlsStorageList storages_;
  // Both are 0-based sheet columns and last_col_ is inclusive, hence the + 1 in ColumnsInWindow.
  int col_offset_ = 0, last_col_ = 0;
  // Keyed by 1-based row and valid for the sheet that was active when it was built.
  TRowComments row_pictures_;
};

// Text of a cell value for callers: numbers in their shortest form, booleans
// "TRUE"/"FALSE", dates as date text, strings and error codes as they are.
std::string CellText(const Variant& v);

}  // namespace gridcore
