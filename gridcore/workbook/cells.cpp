/*
 * Holds one worksheet's records in memory between loading and saving. Cells and column entries are
 * appended as they arrive and sorted only when a search or a save needs the order, so code that
 * appends out of order must clear the sorted flag. Page breaks are instead kept in order at each
 * insertion. The size methods of columns, merged ranges and conditional formats split the data
 * just as their SaveTo methods do, so a change to one must be made in the other.
 */
#include "workbook/cells.h"

#include <algorithm>

namespace gridcore {

// Cells that share a column are all kept, in arrival order because the sort is stable, and Find
// returns the first of them.
void TCellRecordList::Sort() {
  if (sorted) return;
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->Col() < b->Col(); });
  sorted = true;
}

size_t TCellRecordList::LowerBound(int col) {
  Sort();
  return std::lower_bound(items.begin(), items.end(), col, [](const auto& c, int v) { return c->Col() < v; }) -
         items.begin();
}

int TCellRecordList::Find(int col) {
  size_t i = LowerBound(col);
  return i < items.size() && items[i]->Col() == col ? static_cast<int>(i) : -1;
}

void TCells::AddRow(std::unique_ptr<TRowRecord> r) {
  size_t row = r->Row();
  // Checked before anything changes, so a duplicate leaves the existing row in place. Rows skipped
  // by the resize below stay null.
  if (row < rows_.size() && rows_[row]) Raise(Msg::DuplicatedRow);
  if (row >= rows_.size()) rows_.resize(row + 1);
  rows_[row] = std::move(r);
}

TRowRecord& TCells::RowOrRaise(int row) const {
  TRowRecord* r = Row(row);
  if (!r) Raise(Msg::MissingRow, {static_cast<long long>(row)});
  return *r;
}

TRowRecord& TCells::EnsureRow(int row) {
  if (TRowRecord* r = Row(row)) return *r;
  AddRow(TRowRecord::New(row));
  return *rows_[row];
}

void TCells::AddMissingRows(uint16_t height) {
  for (size_t r = 0; r < cells_.size(); ++r) {
    TCellRecordList& l = cells_[r];
    if (l.items.empty() || Row(static_cast<int>(r))) continue;
    // The front and back cells are taken below as the lowest and highest column, which holds only
    // after sorting.
    l.Sort();
    TRowRecord& row = EnsureRow(static_cast<int>(r));
    row.SetFirstCol(l.items.front()->Col());
    // The stored end is exclusive: cells in columns 2 and 5 give a first column of 2 and an end of
    // 6.
    row.SetLastColPlus1(static_cast<uint16_t>(l.items.back()->Col() + 1));
    PutU16(row.Data() + 6, height);
  }
}

void TCells::AddCell(std::unique_ptr<TCellRecord> c) {
  size_t row = c->Row();
  if (c->Id() == rid::kFormula) {
    // The binary search keeps formula_rows_ ascending and free of repeats: adding row 5 to 3, 7
    // gives 3, 5, 7, and a second formula in row 5 changes nothing.
    auto it = std::lower_bound(formula_rows_.begin(), formula_rows_.end(), static_cast<int>(row));
    if (it == formula_rows_.end() || *it != static_cast<int>(row)) formula_rows_.insert(it, static_cast<int>(row));
  }
  if (row >= cells_.size()) cells_.resize(row + 1);
  TCellRecordList& l = cells_[row];
  // Comparing with the last cell is enough because the flag is only cleared here, never set. After
  // columns 1, 5, 3 it is false, and adding 4 leaves it so although 4 follows 3.
  if (!l.items.empty() && l.items.back()->Col() >= c->Col()) l.sorted = false;
  l.items.push_back(std::move(c));
}

TCellRecord* TCells::Cell(int row, int col) {
  TCellRecordList* l = CellsOf(row);
  if (!l) return nullptr;
  int i = l->Find(col);
  return i < 0 ? nullptr : l->items[i].get();
}

void TCells::Clear() {
  rows_.clear();
  cells_.clear();
  formula_rows_.clear();
}

size_t TCells::TotalSize() const {
  size_t n = 0;
  for (const auto& r : rows_)
    if (r) n += r->TotalSize();
  for (const auto& l : cells_)
    for (const auto& c : l.items) n += c->TotalSize();
  return n;
}

void TCells::SaveTo(TMemStream& out) const {
  // Every row with cells has a ROW record.
  size_t last_cells = cells_.size();
  while (last_cells && cells_[last_cells - 1].items.empty()) --last_cells;
  // With the last cell in row 9, last_cells is 10 and rows_ needs at least 10 slots. The loop
  // below is bounded by rows_, so cells beyond it would be left out of the output.
  if (rows_.size() < last_cells) Raise(Msg::RowCountMismatch);
  // Rows go out in blocks of 32, the ROW records of a block before its cells. With 40 rows the
  // order is rows 0 to 31, their cells, rows 32 to 39, their cells.
  for (size_t block = 0; block < rows_.size(); block += 32) {
    size_t end = std::min(rows_.size(), block + 32);
    for (size_t r = block; r < end; ++r)
      if (rows_[r]) rows_[r]->SaveTo(out);
    for (size_t r = block; r < end && r < cells_.size(); ++r) {
      // Saving may still have to sort a list that was never searched; this reorders the cells but
      // does not change them.
      auto& l = const_cast<TCellRecordList&>(cells_[r]);
      l.Sort();
      for (const auto& c : l.items) c->SaveTo(out);
    }
  }
}

TCells TCells::CloneCells() const {
  TCells c;
  c.rows_.resize(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i]) c.rows_[i].reset(static_cast<TRowRecord*>(rows_[i]->Clone().release()));
  c.cells_.resize(cells_.size());
  for (size_t i = 0; i < cells_.size(); ++i) {
    // The cells are copied in their present order, so the flag has to come along or an unsorted
    // copy would be searched as if sorted.
    c.cells_[i].sorted = cells_[i].sorted;
    for (const auto& x : cells_[i].items)
      c.cells_[i].items.emplace_back(static_cast<TCellRecord*>(x->Clone().release()));
  }
  c.formula_rows_ = formula_rows_;
  return c;
}

// ---- column information ----

void TColInfoList::Load(const TBaseRecord& r) {
  int first = r.U16(0), last = r.U16(2);
  uint16_t width = r.U16(4), xf = r.U16(6), options = r.U16(8);
  // Some writers say 256 for the last column; a reversed range means nothing.
  if (last > 255) last = 255;
  // A record for a span becomes one entry per column, so that a single column can be found and
  // changed; ForEachRun joins equal neighbours again on output.
  for (int c = first; c <= last; ++c) {
    // An equal column clears the flag too, because Sort is also what removes duplicates.
    if (!items_.empty() && items_.back().col >= c) sorted_ = false;
    items_.push_back({static_cast<uint16_t>(c), width, xf, options});
  }
}

void TColInfoList::Sort() const {
  if (sorted_) return;
  // Stability matters: the loop below lets the later of two equal columns win, so load order must
  // survive the sort.
  std::stable_sort(items_.begin(), items_.end(), [](const TColInfo& a, const TColInfo& b) { return a.col < b.col; });
  // A column given twice keeps its last entry.
  std::vector<TColInfo> out;
  for (const auto& c : items_) {
    if (!out.empty() && out.back().col == c.col)
      out.back() = c;
    else
      out.push_back(c);
  }
  items_ = std::move(out);
  sorted_ = true;
}

TColInfo* TColInfoList::Find(int col) {
  Sort();
  auto it = std::lower_bound(items_.begin(), items_.end(), col, [](const TColInfo& c, int v) { return c.col < v; });
  return it != items_.end() && it->col == col ? &*it : nullptr;
}

// The width applies only to a new entry; an existing column is returned unchanged. The reference
// points into the vector, so a later insertion can invalidate it.
TColInfo& TColInfoList::Ensure(int col, uint16_t width) {
  if (TColInfo* c = Find(col)) return *c;
  auto it = std::lower_bound(items_.begin(), items_.end(), col, [](const TColInfo& c, int v) { return c.col < v; });
  return *items_.insert(it, TColInfo{static_cast<uint16_t>(col), width, 0, 0});
}

// Calls f with the first entry and last column of each run of adjacent, identically formatted
// columns. Items must be sorted and without duplicates. If columns 0 to 2 match and 3 is wider, f
// gets 0 with 2, then 3 with 3; a gap in the numbers also ends a run.
template <class F>
static void ForEachRun(const std::vector<TColInfo>& items, F f) {
  for (size_t i = 0; i < items.size();) {
    size_t j = i + 1;
    while (j < items.size() && items[j].col == items[j - 1].col + 1 && items[j].width == items[i].width &&
           items[j].xf == items[i].xf && items[j].options == items[i].options)
      ++j;
    f(items[i], items[j - 1].col);
    i = j;
  }
}

size_t TColInfoList::TotalSize() const {
  Sort();
  size_t n = 0;
  // Each run takes a 4-byte header and 12 bytes of data.
  ForEachRun(items_, [&](const TColInfo&, uint16_t) { n += 16; });
  return n;
}

void TColInfoList::SaveTo(TMemStream& out) const {
  Sort();
  ForEachRun(items_, [&](const TColInfo& c, uint16_t last) {
    out.WriteU16(rid::kColInfo);
    out.WriteU16(12);
    out.WriteU16(c.col);
    out.WriteU16(last);
    out.WriteU16(c.width);
    out.WriteU16(c.xf);
    out.WriteU16(c.options);
    out.WriteU16(0);
  });
}

// ---- ranges ----

std::vector<TRange> ReadRanges(TSpanReader& in, uint16_t count) {
  // The count must fit in what the record chain holds.
  if (static_cast<size_t>(count) * 8 > in.LeftInChain()) Raise(Msg::ReadRecord);
  // Allocated only after the check above, so an oversized count raises first. Three ranges, for
  // example, need 24 bytes left in the chain.
  std::vector<TRange> out(count);
  for (auto& r : out) {
    r.r1 = in.U16();
    r.r2 = in.U16();
    r.c1 = in.U16();
    r.c2 = in.U16();
  }
  return out;
}

static void WriteRange(TMemStream& out, const TRange& r) {
  out.WriteU16(r.r1);
  out.WriteU16(r.r2);
  out.WriteU16(r.c1);
  out.WriteU16(r.c2);
}

void TMergedCells::Load(const TBaseRecord& r) {
  TSpanReader in(r);
  uint16_t n = in.U16();
  auto got = ReadRanges(in, n);
  // Appends, so ranges spread over several records end up in one list.
  ranges.insert(ranges.end(), got.begin(), got.end());
}

size_t TMergedCells::TotalSize() const {
  size_t n = 0;
  // 2000 ranges make two records, of 1027 and 973 ranges: 8222 plus 7790 bytes, headers included.
  for (size_t i = 0; i < ranges.size(); i += kPerRecord) n += 6 + 8 * std::min(kPerRecord, ranges.size() - i);
  return n;
}

void TMergedCells::SaveTo(TMemStream& out) const {
  for (size_t i = 0; i < ranges.size(); i += kPerRecord) {
    size_t k = std::min(kPerRecord, ranges.size() - i);
    out.WriteU16(rid::kMergedCells);
    out.WriteU16(static_cast<uint16_t>(2 + 8 * k));
    out.WriteU16(static_cast<uint16_t>(k));
    for (size_t j = i; j < i + k; ++j) WriteRange(out, ranges[j]);
  }
}

// Clone relies on this constructor, so a new field must be added here as well or copies will lose
// it.
TCondFmt::TCondFmt(const TCondFmt& o)
    : TRangeEntry(o), cf_count(o.cf_count), options(o.options), bound(o.bound), cfs(o.cfs.CloneList()) {}

// The stream must stand at the first CF header. Ranges are replaced but CF records are added to
// cfs, so the object should be empty beforehand.
void TCondFmt::Load(const TBaseRecord& r, TMemStream& stream) {
  TSpanReader in(r);
  cf_count = in.U16();
  options = in.U16();
  bound.r1 = in.U16();
  bound.r2 = in.U16();
  bound.c1 = in.U16();
  bound.c2 = in.U16();
  uint16_t n = in.U16();
  ranges = ReadRanges(in, n);
  for (int i = 0; i < cf_count; ++i) {
    uint16_t id, size;
    if (!ReadHeader(stream, &id, &size) || id != rid::kCF) Raise(Msg::InvalidCondFmt);
    cfs.Add(LoadRecord(stream, id, size));
  }
}

size_t TCondFmt::TotalSize() const {
  size_t n = 0;
  // The CF records count once per block, since SaveTo repeats them after each CONDFMT: 1500 ranges
  // give blocks of 1026 and 474, each with the full set.
  for (size_t i = 0; i < ranges.size(); i += kPerRecord)
    n += 4 + 14 + 8 * std::min(kPerRecord, ranges.size() - i) + cfs.TotalSize();
  return n;
}

void TCondFmt::SaveTo(TMemStream& out) const {
  for (size_t i = 0; i < ranges.size(); i += kPerRecord) {
    size_t k = std::min(kPerRecord, ranges.size() - i);
    out.WriteU16(rid::kCondFmt);
    out.WriteU16(static_cast<uint16_t>(14 + 8 * k));
    // Written from the field, not from the list, so code that changes cfs must keep cf_count in
    // step; Load reads exactly that many CF records.
    out.WriteU16(cf_count);
    out.WriteU16(options);
    WriteRange(out, bound);
    out.WriteU16(static_cast<uint16_t>(k));
    for (size_t j = i; j < i + k; ++j) WriteRange(out, ranges[j]);
    cfs.SaveTo(out);
  }
}

// ---- page breaks ----

void TPageBreakList::Insert(const TPageBreak& b) {
  auto it = std::lower_bound(items_.begin(), items_.end(), b.row,
                             [](const TPageBreak& x, int v) { return x.row < v; });
  // The first break for a row wins, and the column limits of a later one are dropped.
  if (it != items_.end() && it->row == b.row) return;
  items_.insert(it, b);
}

void TPageBreakList::Load(const TBaseRecord& r) {
  TSpanReader in(r);
  uint16_t n = in.U16();
  if (static_cast<size_t>(n) * 6 > in.LeftInChain()) RaiseRecordInvalid(r.Id());
  for (int i = 0; i < n; ++i) {
    TPageBreak b;
    b.row = in.U16();
    b.c1 = in.U16();
    b.c2 = in.U16();
    Insert(b);
  }
}

void TPageBreakList::Add(int row) {
  // Tested before the insertion: with 1025 breaks held one more is accepted, while with 1026 the
  // call raises, even for a row already listed.
  if (items_.size() > 1025) Raise(Msg::TooManyPageBreaks);
  Insert({static_cast<uint16_t>(row), 0, 255});
}

void TPageBreakList::SaveTo(TMemStream& out) const {
  // No breaks means no record at all, matching the zero from TotalSize.
  if (items_.empty()) return;
  out.WriteU16(rid::kHPageBreak);
  out.WriteU16(static_cast<uint16_t>(2 + 6 * items_.size()));
  out.WriteU16(static_cast<uint16_t>(items_.size()));
  for (const auto& b : items_) {
    out.WriteU16(b.row);
    out.WriteU16(b.c1);
    out.WriteU16(b.c2);
  }
}

}  // namespace gridcore
