// The workbook: the globals section and the sheet sections of one "Workbook"
// stream, loaded into record lists and written back with the offsets BIFF8 needs.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gridcore/variant.h"
#include "records/records.h"
#include "workbook/cells.h"
#include "workbook/drawing_seam.h"
#include "workbook/formula.h"
#include "workbook/strings.h"

namespace gridcore {

class TWorkbook;
class TWorkbookGlobals;

class TBaseSection {
 public:
  virtual ~TBaseSection() = default;
  virtual void Clear() = 0;
  virtual size_t TotalSize() const = 0;
  virtual void Load(TMemStream& in, std::unique_ptr<TBaseRecord> bof) = 0;
  virtual void SaveTo(TMemStream& out) const = 0;
  // A section that no BOUNDSHEET lists (a workspace section, for one) is kept
  // as it is behind the section before it, from its BOF to its EOF.
  void LoadUnlisted(TMemStream& in, std::unique_ptr<TBaseRecord> bof, TSST& sst);

 protected:
  void CheckLoaded() const;
  size_t UnlistedSize() const { return unlisted_.TotalSize(); }
  void SaveUnlisted(TMemStream& out) const { unlisted_.SaveTo(out); }
  std::unique_ptr<TBaseRecord> bof_, eof_;
  TBaseRecordList unlisted_;
};

struct TExternRef {
  uint16_t supbook, first, last;
};

// SUPBOOK records and the EXTERNSHEET entries.
class TReferences {
 public:
  void AddSupBook(std::unique_ptr<TBaseRecord> r);
  // EXTERNNAME, XCT and CRN belong to the SUPBOOK before them and are saved
  // right behind it; false when there is no SUPBOOK to take the record.
  bool AddToSupBook(std::unique_ptr<TBaseRecord>& r);
  void LoadExternSheet(const TBaseRecord& r);
  int ExternToSheet(int index) const;
  int SheetToExtern(int sheet);
  void SheetsInserted(int before, int count);
  size_t TotalSize() const;
  void SaveTo(TMemStream& out) const;
  void Clear();
  const std::vector<TExternRef>& Entries() const { return refs_; }

 private:
  TBaseRecordList supbooks_;  // each SUPBOOK followed by its own records
  std::vector<TBaseRecord*> books_;  // the SUPBOOKs alone, by EXTERNSHEET index
  std::vector<TExternRef> refs_;
  int local_ = -1;
  bool had_externsheet_ = false;
};

// Composed sheet names in use, for uniqueness.
class TSheetNameList {
 public:
  bool Contains(const std::string& name) const { return names_.count(name) != 0; }
  void Add(const std::string& name);  // "Sheet name already exist: %s"
  void Remove(const std::string& name) { names_.erase(name); }
  // The base name itself, else base + 1, 2, ... whichever is free; added.
  std::string MakeUnique(const std::string& base);
  void Clear() {
    names_.clear();
    next_.clear();
  }

 private:
  std::set<std::string> names_;
  std::map<std::string, int> next_;
};

// The BOUNDSHEET records in sheet order.
using TBoundSheetList = TBaseRecordList;

class TWorkbookGlobals : public TBaseSection {
 public:
  explicit TWorkbookGlobals(TWorkbook& book) : book_(book) {}
  // Cells of an unlisted section release their strings before the table goes.
  ~TWorkbookGlobals() override { unlisted_.Clear(); }
  void Clear() override;
  size_t TotalSize() const override;
  void Load(TMemStream& in, std::unique_ptr<TBaseRecord> bof) override;
  void SaveTo(TMemStream& out) const override;

  TSST& SST() { return sst_; }
  TReferences& References() { return refs_; }
  TBoundSheetList& BoundSheets() { return boundsheets_; }
  TBoundSheetRecord& BoundSheet(int i) { return static_cast<TBoundSheetRecord&>(*boundsheets_[i]); }
  TSheetNameList& SheetNames() { return sheet_names_; }
  TBaseRecordList& Names() { return names_; }
  TBaseRecordList& XFs() { return xfs_; }
  TBaseRecordList& Fonts() { return fonts_; }
  TBaseRecordList& Formats() { return formats_; }
  TWindow1Record* Window1() const { return window1_; }
  TPaletteRecord* Palette() const { return palette_; }
  TPaletteRecord& EnsurePalette();
  TDrawingGroup* DrawingGroup() const { return drawing_group_.get(); }

 private:
  TWorkbook& book_;
  TBaseRecordList other_;
  TBoundSheetList boundsheets_;
  TSheetNameList sheet_names_;
  TReferences refs_;
  TBaseRecordList names_;
  std::unique_ptr<TDrawingGroup> drawing_group_;
  TSST sst_;
  TBaseRecordList xfs_, fonts_, formats_;
  TWindow1Record* window1_ = nullptr;
  TPaletteRecord* palette_ = nullptr;
  size_t palette_pos_ = 0;
};

class TSheet : public TBaseSection {
 public:
  explicit TSheet(TWorkbook& book) : book_(book) {}
  virtual std::unique_ptr<TSheet> Clone() const = 0;
  virtual bool IsWorkSheet() const = 0;
  TWindow2Record* Window2() const { return window2_; }

 protected:
  TSheet(const TSheet& o);
  TWorkbook& book_;
  TWindow2Record* window2_ = nullptr;
};

class TWorkSheet : public TSheet {
 public:
  explicit TWorkSheet(TWorkbook& book) : TSheet(book) {}
  ~TWorkSheet() override;
  void Clear() override;
  size_t TotalSize() const override;
  void Load(TMemStream& in, std::unique_ptr<TBaseRecord> bof) override;
  void SaveTo(TMemStream& out) const override;
  std::unique_ptr<TSheet> Clone() const override;
  bool IsWorkSheet() const override { return true; }

  // Cells (rows 0..65535, columns 0..255).
  struct CellValue {
    Variant value;
    int xf = -1;
    bool formula = false;
  };
  CellValue GetCellValue(int row, int col);
  /// A tab in a text goes in as this many blanks.
  static constexpr size_t kTabBlanks = 4;
  void SetCellValue(int row, int col, const Variant& value, int xf = -1);
  int ColumnWidth(int col);
  void SetColumnWidth(int col, int width);
  int ColumnFormat(int col);
  void SetColumnFormat(int col, int xf);
  int RowHeight(int row);
  void SetRowHeight(int row, int height);
  int RowFormat(int row);
  void SetRowFormat(int row, int xf);
  bool AutoRowHeight(int row);
  void SetAutoRowHeight(int row, bool on);
  TRange CellMergedBounds(int row, int col) const;
  void AddPageBreak(int row);

  TCells& Cells() { return cells_; }
  TColInfoList& ColInfo() { return colinfo_; }
  TPageBreakList& PageBreaks() { return pagebreaks_; }
  TRangeList& Ranges() { return ranges_; }
  TDrawing* Drawing() const { return drawing_.get(); }
  TBaseRecordList& Notes() { return notes_; }
  int DefaultColWidth() const { return default_col_width_; }
  // Before a save: rows with cells but no ROW record get one.
  void AddMissingRows() { cells_.AddMissingRows(static_cast<uint16_t>(default_row_height_)); }
  int DefaultRowHeight() const { return default_row_height_; }

 private:
  TWorkSheet(const TWorkSheet& o);
  int DefaultFormat(int row, int col);
  static void CheckRowCol(int row, int col);
  void CheckXF(int xf);
  int UsableXF(int xf);

  TBaseRecordList head_, tail_;
  TPageBreakList pagebreaks_;
  TColInfoList colinfo_;
  TCells cells_;
  std::unique_ptr<TDrawing> drawing_;
  TBaseRecordList notes_;
  TRangeList ranges_;
  int default_col_width_ = 10 * 290;
  int default_row_height_ = 255;
};

// The records of a chart section, with the index of its source formulas. A
// sheet of another kind (a macro sheet) is kept the same way, as its records.
class TChartRecordList : public TBaseRecordList {
 public:
  TChartRecordList() = default;
  TChartRecordList(TBaseRecordList&& l) : TBaseRecordList(std::move(l)) {}
  std::vector<TChartAIRecord*> ChartAIs() const;
};

class TChart : public TSheet {
 public:
  explicit TChart(TWorkbook& book) : TSheet(book) {}
  void Clear() override;
  size_t TotalSize() const override;
  void Load(TMemStream& in, std::unique_ptr<TBaseRecord> bof) override;
  void SaveTo(TMemStream& out) const override;
  std::unique_ptr<TSheet> Clone() const override;
  bool IsWorkSheet() const override { return false; }
  TChartRecordList& Records() { return records_; }
  // The chart's source formulas, in record order.
  std::vector<TChartAIRecord*> ChartAIs() const { return records_.ChartAIs(); }

 private:
  TChart(const TChart& o);
  TChartRecordList records_;
};

using TSheetList = TBaseList<TSheet>;

class TWorkbook {
 public:
  // Without a drawing factory, drawing records and notes are refused.
  explicit TWorkbook(const TDrawingFactory* drawings = nullptr);
  ~TWorkbook();
  TWorkbook(const TWorkbook&) = delete;
  TWorkbook& operator=(const TWorkbook&) = delete;

  void LoadFromStream(TMemStream& in);
  void LoadFromBytes(std::vector<uint8_t> bytes);
  void SaveToStream(TMemStream& out);
  std::vector<uint8_t> SaveToBytes();

  int SheetCount() const { return static_cast<int>(sheets_.size()); }
  TSheet& Sheet(int i);
  bool IsWorkSheet(int i) { return Sheet(i).IsWorkSheet(); }
  TWorkSheet& WorkSheet(int i);
  int ActiveSheet() const;
  void SelectSheet(int i);
  std::string SheetName(int i);
  void SetSheetName(int i, const std::string& name);
  void InsertSheets(int source, int before, int count);
  // Row insertion, copying and deletion across the workbook. They are built
  // with the drawing layer (gridcore/drawing/row_operations.cpp), which moves
  // shapes and notes with the rows; link gridcore_drawing to use them.
  void InsertAndCopyRows(int sheet, int first, int last, int destination, int count, bool formulas_only);
  void DeleteRows(int sheet, int first, int count);
  uint32_t GetColor(int index);
  void SetColor(int index, uint32_t color);

  TWorkbookGlobals& Globals() { return *globals_; }
  const TDrawingFactory* Drawings() const { return drawings_; }
  // A move description with the workbook's EXTERNSHEET lookups.
  TRowMove MakeRowMove(int changed_sheet);

 private:
  void CheckSheet(int i) const;
  const TDrawingFactory* drawings_;
  std::unique_ptr<TWorkbookGlobals> globals_;
  TSheetList sheets_;
};

}  // namespace gridcore
