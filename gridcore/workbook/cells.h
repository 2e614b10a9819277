// Cells, rows, column information, merged cells, conditional formats and
// manual page breaks of one worksheet.
#pragma once

#include <memory>
#include <vector>

#include "records/records.h"

namespace gridcore {

class TCellRecordList {
 public:
  std::vector<std::unique_ptr<TCellRecord>> items;
  bool sorted = true;
  void Sort();
  // Index of the cell at col, or -1; sorts first when needed.
  int Find(int col);
  // Position where a cell of col belongs.
  size_t LowerBound(int col);
};

// Indexed by row number: the ROW record of row n, or empty.
using TRowRecordList = TBaseList<TRowRecord>;
// Indexed by row number: the cells of row n, sorted by column.
using TCellList = std::vector<TCellRecordList>;

class TCells {
 public:
  // Rows.
  void AddRow(std::unique_ptr<TRowRecord> r);  // "Duplicated ROW record"
  TRowRecord* Row(int row) const { return row < static_cast<int>(rows_.size()) ? rows_[row].get() : nullptr; }
  TRowRecord& RowOrRaise(int row) const;  // "Missing ROW Record for row %d"
  TRowRecord& EnsureRow(int row);
  // Rows that hold cells but no ROW record (some writers leave it out) get
  // one spanning their cells, of the given height.
  void AddMissingRows(uint16_t height);
  // Cells.
  void AddCell(std::unique_ptr<TCellRecord> c);  // appended, sorted on the first search
  TCellRecord* Cell(int row, int col);
  TCellRecordList* CellsOf(int row) { return row < static_cast<int>(cells_.size()) ? &cells_[row] : nullptr; }
  size_t RowSlots() const { return rows_.size(); }
  size_t CellRowSlots() const { return cells_.size(); }
  void Clear();
  size_t TotalSize() const;
  void SaveTo(TMemStream& out) const;
  TCells CloneCells() const;
  TRowRecordList& Rows() { return rows_; }
  TCellList& CellRows() { return cells_; }
  // Rows that may hold a FORMULA cell, ascending: AddCell records them and the
  // row operations keep them, so that a row copy walks the formulas without
  // visiting every cell of the sheet. A row listed may hold none.
  std::vector<int>& FormulaRows() { return formula_rows_; }

 private:
  TRowRecordList rows_;
  TCellList cells_;
  std::vector<int> formula_rows_;
};

struct TColInfo {
  uint16_t col, width, xf, options;
};

class TColInfoList {
 public:
  void Load(const TBaseRecord& r);
  TColInfo* Find(int col);
  TColInfo& Ensure(int col, uint16_t width);
  void Clear() { items_.clear(); }
  size_t TotalSize() const;
  void SaveTo(TMemStream& out) const;
  size_t Count() const { return items_.size(); }

 private:
  void Sort() const;
  mutable std::vector<TColInfo> items_;
  mutable bool sorted_ = true;
};

struct TRange {
  uint16_t r1, r2, c1, c2;
};

class TRangeEntry {
 public:
  virtual ~TRangeEntry() = default;
  virtual std::unique_ptr<TRangeEntry> Clone() const = 0;
  virtual size_t TotalSize() const = 0;
  virtual void SaveTo(TMemStream& out) const = 0;
  std::vector<TRange> ranges;
};

class TMergedCells : public TRangeEntry {
 public:
  static constexpr size_t kPerRecord = 1027;
  void Load(const TBaseRecord& r);
  std::unique_ptr<TRangeEntry> Clone() const override { return std::make_unique<TMergedCells>(*this); }
  size_t TotalSize() const override;
  void SaveTo(TMemStream& out) const override;
};

class TCondFmt : public TRangeEntry {
 public:
  static constexpr size_t kPerRecord = 1026;
  TCondFmt() = default;
  TCondFmt(const TCondFmt& o);
  // Reads the CONDFMT's fields, then exactly its count of CF records from the stream.
  void Load(const TBaseRecord& r, TMemStream& in);
  std::unique_ptr<TRangeEntry> Clone() const override { return std::make_unique<TCondFmt>(*this); }
  size_t TotalSize() const override;
  void SaveTo(TMemStream& out) const override;
  uint16_t cf_count = 0, options = 0;
  TRange bound{};
  TBaseRecordList cfs;
};

using TRangeList = TBaseList<TRangeEntry>;

struct TPageBreak {
  uint16_t row, c1, c2;
};

class TPageBreakList {
 public:
  void Load(const TBaseRecord& r);
  void Add(int row);  // "Too many manual Page breaks for this sheet"
  size_t Count() const { return items_.size(); }
  const std::vector<TPageBreak>& Items() const { return items_; }
  void Clear() { items_.clear(); }
  size_t TotalSize() const { return items_.empty() ? 0 : 6 + 6 * items_.size(); }
  void SaveTo(TMemStream& out) const;

 private:
  void Insert(const TPageBreak& b);
  std::vector<TPageBreak> items_;
};

// Reads count and 8-byte ranges across continuations.
std::vector<TRange> ReadRanges(TSpanReader& in, uint16_t count);

}  // namespace gridcore
