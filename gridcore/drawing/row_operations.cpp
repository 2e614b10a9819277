/*
 * Inserts copies of a block of rows or deletes a block, and lets everything that refers to the
 * moved rows follow. Both public methods first test their arguments, then try the move through
 * CheckArrays, CheckMove and the drawing or note check, and only then change the lists in place.
 * The changed sheet comes first, from row records to page breaks; MoveElsewhere then does the
 * other sheets and the names. A first row and a signed offset describe each move, positive for
 * inserted rows, negative for deleted ones. The list of formula rows must stay ascending and in
 * step with the cell rows throughout.
 */
#include "row_operations.h"

#include <algorithm>

#include "drawing_layer.h"
#include "workbook/workbook.h"

namespace gridcore {

namespace {

// The last 0-based row, and also the largest value that a 16-bit row field can hold.
constexpr int kMaxRow = 65535;

using drawing::SheetDrawingOf;
using drawing::TSheetDrawing;

// One move needs a separate TRowMove for each sheet walked: changed is the sheet whose rows move,
// walked the sheet whose formulas are being read. Names stand on no sheet and are walked with -1.
TRowMove MoveFor(TWorkbook& book, int changed, int walked) {
  TRowMove m = book.MakeRowMove(changed);
  m.formula_sheet = walked;
  return m;
}

// Calls f on every FORMULA cell of the sheet, through its list of formula rows.
template <class F>
void ForFormulas(TCells& cells, F f) {
  auto& C = cells.CellRows();
  for (int r : cells.FormulaRows()) {
    // The list is ascending, so the first row past the stored cells ends the walk.
    if (size_t(r) >= C.size()) break;
    for (auto& c : C[r].items)
      if (c->Id() == rid::kFormula) f(*c);
  }
}

// The message carries the refused index and the valid limits, 0 to SheetCount() - 1.
void CheckSheetIndex(TWorkbook& book, int sheet) {
  if (sheet < 0 || sheet >= book.SheetCount())
    Raise(Msg::SheetNumberInvalid, {(long long)sheet, 0LL, (long long)book.SheetCount() - 1});
}

// The highest index of a list that holds something, or -1.
template <class V, class P>
long long LastUsed(const V& v, P used) {
  for (size_t i = v.size(); i-- > 0;)
    if (used(v[i])) return (long long)i;
  return -1;
}

// Takes a long long so that a row plus an offset can be tested before it is narrowed to 16 bits.
void CheckBounded(long long value) {
  if (value > kMaxRow || value < 0) Raise(Msg::TooManyEntries, {value, (long long)kMaxRow});
}

// Walks, on copies, every formula that a row move of the changed sheet walks,
// and tests the bounded adds of its rows, cells and page breaks: whatever
// would fail half-way fails here first.
void CheckMove(TWorkbook& book, int changed, int first, int offset) {
  TWalk walk;
  walk.first_row = first;
  walk.offset = offset;
  for (int j = 0; j < book.SheetCount(); ++j) {
    TRowMove m = MoveFor(book, changed, j);
    if (auto* chart = dynamic_cast<TChart*>(&book.Sheet(j))) {
      // The clone takes the changes and dies with the statement, so nothing but an exception gets
      // out of this loop.
      for (auto* ai : chart->ChartAIs()) static_cast<TChartAIRecord&>(*ai->Clone()).Walk(walk, &m);
      continue;
    }
    TWorkSheet& ws = book.WorkSheet(j);
    ForFormulas(ws.Cells(), [&](TCellRecord& c) {
      // Formulas in rows being deleted go with their rows; they do not move.
      if (j == changed && offset < 0 && c.Row() >= first && c.Row() < first - offset) return;
      static_cast<TFormulaRecord&>(*c.Clone()).MoveRows(first, offset, m);
    });
    if (auto* d = SheetDrawingOf(ws)) d->Drawing().CheckFormulas(drawing::TDrawingMove{j == changed, &m});
    if (j != changed) continue;
    for (auto& e : ws.Ranges())
      if (auto* cf = dynamic_cast<TCondFmt*>(e.get()))
        for (auto& r : cf->cfs.Items()) static_cast<TCFRecord&>(*r->Clone()).Walk(walk, &m);
    // A deletion only lowers row numbers, so the upper limit matters for inserted rows alone.
    if (offset <= 0) continue;
    long long lastRow = LastUsed(ws.Cells().Rows(), [](const auto& r) { return r != nullptr; });
    // Only the last used row needs testing, since all rows from first on move by the same amount.
    // With the last one at 65530, an offset of 5 gives 65535 and passes; 6 gives 65536 and raises.
    if (lastRow >= first) CheckBounded(lastRow + offset);
    long long lastCells = LastUsed(ws.Cells().CellRows(), [](const auto& r) { return !r.items.empty(); });
    if (lastCells >= first) CheckBounded(lastCells + offset);
    for (auto& b : ws.PageBreaks().Items())
      if (b.row >= first) CheckBounded((long long)b.row + offset);
  }
  TRowMove names = MoveFor(book, changed, -1);
  for (auto& n : book.Globals().Names().Items()) static_cast<TNameRecord&>(*n->Clone()).Walk(walk, &names);
}

// An array formula moves and copies whole: a block to copy or delete that cuts
// through one, or rows inserted inside one, are refused as Excel refuses them.
void CheckArrays(TWorkSheet& ws, int first, int last, int insertAt) {
  ForFormulas(ws.Cells(), [&](TCellRecord& c) {
    const TArrayRecord* a = static_cast<TFormulaRecord&>(c).Array();
    if (!a) return;
    bool overlaps = a->FirstRow() <= last && a->LastRow() >= first;
    bool inside = a->FirstRow() >= first && a->LastRow() <= last;
    // Inserting at the array's own first row is allowed, because the whole array then moves down.
    // For an array in rows 4..6, insertAt 4 or 7 passes while 5 or 6 splits it. DeleteRows passes
    // -1, which splits nothing.
    bool split = insertAt > a->FirstRow() && insertAt <= a->LastRow();
    if ((overlaps && !inside) || split)
      Raise(Msg::FormulaNotSupported, {(long long)c.Row() + 1, (long long)c.Col() + 1, 0x01LL});
  });
}

// The formulas and drawings of the other sheets and the names follow a row move.
void MoveElsewhere(TWorkbook& book, int changed, int first, int offset) {
  TWalk walk;
  walk.first_row = first;
  walk.offset = offset;
  for (int j = 0; j < book.SheetCount(); ++j) {
    if (j == changed) continue;
    TRowMove m = MoveFor(book, changed, j);
    if (auto* chart = dynamic_cast<TChart*>(&book.Sheet(j))) {
      for (auto* ai : chart->ChartAIs()) ai->Walk(walk, &m);
      continue;
    }
    TWorkSheet& ws = book.WorkSheet(j);
    ForFormulas(ws.Cells(), [&](TCellRecord& c) { c.MoveRows(first, offset, m); });
    if (ws.Drawing()) ws.Drawing()->MoveRows(m, first, offset);
  }
  TRowMove names = MoveFor(book, changed, -1);
  for (auto& n : book.Globals().Names().Items()) static_cast<TNameRecord&>(*n).Walk(walk, &names);
}

// Opens n empty slots at index at (when the list reaches that far).
template <class T>
void OpenSlots(std::vector<T>& v, size_t at, size_t n) {
  // A list that ends before the gap has nothing to move; Slot grows it later if a copy lands
  // there.
  if (v.size() <= at) return;
  v.resize(v.size() + n);
  // The elements move from the back because source and target can overlap. With 5 elements, at 2
  // and n 3, elements 2..4 go to 5..7, and slots 2..4 are then reset to empty.
  std::move_backward(v.begin() + long(at), v.end() - long(n), v.end());
  for (size_t i = at; i < at + n; ++i) v[i] = T{};
}

// Returns slot i, growing the list when it is too short. Growth can reallocate, so references into
// the list taken earlier must not be used afterwards.
template <class T>
T& Slot(std::vector<T>& v, size_t i) {
  if (v.size() <= i) v.resize(i + 1);
  return v[i];
}

// Pins a row at the sheet's edge where a plain cast would wrap: 65535 + 3 stays 65535 instead of
// becoming 2. Ranges need this because CheckMove does not test their rows.
uint16_t Clamp(long long v) { return uint16_t(std::clamp<long long>(v, 0, kMaxRow)); }

// Only widens. The bound has to cover every range, since CopyRanges uses it to decide whether a
// format touches the block at all.
void GrowBound(TRange& b, const TRange& r) {
  b.r1 = std::min(b.r1, r.r1);
  b.r2 = std::max(b.r2, r.r2);
  b.c1 = std::min(b.c1, r.c1);
  b.c2 = std::max(b.c2, r.c2);
}

// A range's rows after inserted rows at dest (first and last only when at or after it).
void MoveRangeDown(TRange& r, int dest, int n) {
  // With dest 5 and n 3, rows 5..6 become 8..9, rows 2..6 stretch to 2..9, and rows 1..4 stay.
  if (r.r1 >= dest) r.r1 = Clamp((long long)r.r1 + n);
  if (r.r2 >= dest) r.r2 = std::max(r.r1, Clamp((long long)r.r2 + n));
}

void MoveRangeUp(TRange& r, int first, int c) {
  // A start inside the deleted block lands on first: with first 5 and c 3, rows 6..10 become 5..7.
  if (r.r1 >= first) r.r1 = uint16_t(std::max<long long>(first, (long long)r.r1 - c));
  if (r.r2 >= first) r.r2 = uint16_t(std::max<long long>(r.r1, (long long)r.r2 - c));
}

// Moves the ranges down and extends or copies those that meet the block. The tests on single
// ranges run after the move, so they compare with b1..b2, the block's new place, and not with
// first..last.
void CopyRanges(TWorkSheet& ws, TRowMove& move, int first, int last, int dest, int count) {
  int rows = last - first + 1;
  int n = count * rows;
  int b1 = first >= dest ? first + n : first;  // the block after the move
  int b2 = b1 + rows - 1;
  TWalk walk;
  walk.first_row = dest;
  walk.offset = n;
  for (auto& e : ws.Ranges()) {
    if (auto* cf = dynamic_cast<TCondFmt*>(e.get())) {
      // Taken before the bound moves, because first..last are the rows before the insertion.
      bool overlapped = cf->bound.r1 <= last && cf->bound.r2 >= first;
      MoveRangeDown(cf->bound, dest, n);
      for (auto& r : cf->cfs.Items()) static_cast<TCFRecord&>(*r).Walk(walk, &move);
      // Collected apart, since appending to the list being walked would invalidate the loop and
      // could copy the copies.
      std::vector<TRange> added;
      for (auto& r : cf->ranges) {
        MoveRangeDown(r, dest, n);
        if (!overlapped || r.r2 < b1 || r.r1 > b2) continue;
        // The range covers the block and ends right above the copies, so it is stretched over them
        // instead of gaining a new range. Rows 3..4 copied twice to 5 turn a range 2..4 into 2..8.
        if (first < dest && r.r2 == dest - 1 && r.r1 <= b1) {
          r.r2 = Clamp((long long)r.r2 + n);
          GrowBound(cf->bound, r);
        } else if (first >= dest && r.r1 == dest + n && r.r2 >= b2) {
          // The mirror case: the range began at dest and was pushed down, so its start goes back
          // over the inserted rows. Rows 5..6 copied once to 5 turn a range 5..9 into 7..11 and
          // then 5..11.
          r.r1 = uint16_t(r.r1 - n);
          GrowBound(cf->bound, r);
        } else if (r.r1 <= b1 && r.r2 >= b2) {
          // The range covers the whole block, so the copies touch each other and one range holds
          // them all.
          added.push_back(TRange{uint16_t(dest), Clamp((long long)dest + n - 1), r.c1, r.c2});
        } else {
          // Only part of the block is covered, so each copy gets its own piece at the same
          // offsets. Rows 3..6 copied twice to 10 with a range 5..8 give offsets 2..3, hence
          // 12..13 and 16..17.
          int p1 = std::max<int>(r.r1, b1) - b1, p2 = std::min<int>(r.r2, b2) - b1;
          for (int k = 0; k < count; ++k)
            added.push_back(TRange{Clamp((long long)dest + k * rows + p1), Clamp((long long)dest + k * rows + p2),
                                   r.c1, r.c2});
        }
      }
      for (auto& r : added) {
        cf->ranges.push_back(r);
        GrowBound(cf->bound, r);
      }
    } else {
      std::vector<TRange> added;
      for (auto& r : e->ranges) {
        MoveRangeDown(r, dest, n);
        // Entries other than conditional formats copy only the ranges that lie wholly in the
        // block; a range that sticks out is moved but not copied.
        if (r.r1 < b1 || r.r2 > b2) continue;
        for (int k = 0; k < count; ++k)
          added.push_back(TRange{Clamp((long long)r.r1 - b1 + dest + k * rows),
                                 Clamp((long long)r.r2 - b1 + dest + k * rows), r.c1, r.c2});
      }
      e->ranges.insert(e->ranges.end(), added.begin(), added.end());
    }
  }
}

// NOTE records of a sheet without a drawing: they have no shape to carry, so
// they move, copy and go like cells.
uint16_t NoteRow(const TBaseRecord& r) { return r.U16(0); }

void CheckPlainNotes(TWorkSheet& ws, int dest, int n) {
  for (auto& r : ws.Notes().Items())
    if (NoteRow(*r) >= dest) CheckBounded((long long)NoteRow(*r) + n);
}

void CopyPlainNotes(TWorkSheet& ws, int first, int last, int dest, int count) {
  int rows = last - first + 1, n = count * rows, shift = first >= dest ? n : 0;
  TBaseRecordList copies;
  for (auto& r : ws.Notes().Items())
    if (NoteRow(*r) >= dest) r->SetU16(0, uint16_t(NoteRow(*r) + n));
  for (int k = 0; k < count; ++k)
    for (auto& r : ws.Notes().Items()) {
      // Undoes the move to get the row before the insertion. When the block was pushed down, a
      // note above dest comes out below first and is skipped.
      int row = NoteRow(*r) - shift;
      if (row < first || row > last) continue;
      auto c = r->Clone();
      c->SetU16(0, uint16_t(dest + k * rows + row - first));
      copies.Add(std::move(c));
    }
  // The copies join the list only now, so that no pass of the loop above copies a copy.
  for (auto& c : copies.Items()) ws.Notes().Add(std::move(c));
}

void DeletePlainNotes(TWorkSheet& ws, int first, int c) {
  auto& items = ws.Notes().Items();
  // Runs backwards so that an erase does not shift the entries still to be visited.
  for (size_t i = items.size(); i-- > 0;) {
    int row = NoteRow(*items[i]);
    if (row >= first && row < first + c) items.erase(items.begin() + long(i));
    else if (row >= first + c) items[i]->SetU16(0, uint16_t(row - c));
  }
}

std::vector<TPageBreak>& Breaks(TWorkSheet& ws) {
  // The list keeps its entries sorted; moving rows by one amount keeps that order.
  return const_cast<std::vector<TPageBreak>&>(ws.PageBreaks().Items());
}

}  // namespace

void TWorkbook::InsertAndCopyRows(int sheet, int first, int last, int destination, int count, bool formulasOnly) {
  TWorkbook& book = *this;
  long long rows = (long long)last - first + 1;
  // Computed in long long, since count times rows can exceed an int before the limits below are
  // tested.
  long long inserted = (long long)count * rows;
  // A destination strictly inside the block, or at its last row when that is not also its first,
  // is refused; the block's first row and the row after its last are allowed.
  if (count < 0 || last < first || first < 0 || last > kMaxRow || destination < 0 ||
      destination + inserted > kMaxRow || (first < destination && destination <= last))
    Raise(Msg::InsertAndCopyArgs);
  CheckSheetIndex(book, sheet);
  TWorkSheet& ws = book.WorkSheet(sheet);
  if (count == 0) return;
  int n = int(inserted);
  // A block at or below the destination is pushed down by the insertion, so its rows are read from
  // their new place: rows 5..6 copied twice to 2 are read from 9..10.
  int shift = first >= destination ? n : 0;
  TRowMove move = MoveFor(book, sheet, sheet);

  CheckArrays(ws, first, last, destination);
  CheckMove(book, sheet, destination, n);
  // This pointer picks the path for the notes, both in the check here and in the change below:
  // with the drawing, or as plain records.
  TSheetDrawing* drawing = SheetDrawingOf(ws);
  if (drawing) drawing->CheckCopyRows(move, first, last, destination, count);
  else CheckPlainNotes(ws, destination, n);

  // 1. Row records.
  auto& R = ws.Cells().Rows();
  // The new numbers are set while the index still equals the old row, before the slots open.
  for (size_t i = destination; i < R.size(); ++i)
    if (R[i]) R[i]->SetRow(int(i) + n);
  OpenSlots(R, destination, n);
  // 2. Cells: everything moves, then the copies go in.
  auto& C = ws.Cells().CellRows();
  auto& F = ws.Cells().FormulaRows();
  for (size_t r = destination; r < C.size(); ++r)
    for (auto& c : C[r].items) c->MoveRows(destination, n, move);
  // Above the destination the cells stay put, but their formulas may refer to moved rows. The list
  // still holds the old row numbers here.
  for (int r : F) {
    if (r >= destination || size_t(r) >= C.size()) break;
    for (auto& c : C[r].items)
      if (c->Id() == rid::kFormula) c->MoveRows(destination, n, move);
  }
  OpenSlots(C, destination, n);
  // Adding one amount to the whole tail keeps the list ascending, as the search below requires.
  for (int& r : F)
    if (r >= destination) r += n;
  for (int k = 0; k < count; ++k) {
    for (int s = first; s <= last; ++s) {
      size_t src = size_t(s + shift);
      int i = destination + k * int(rows) + (s - first);
      if (src < R.size() && R[src]) {
        auto row = std::unique_ptr<TRowRecord>(static_cast<TRowRecord*>(R[src]->Clone().release()));
        row->SetRow(i);
        Slot(R, i) = std::move(row);
      }
      if (src >= C.size()) continue;
      // C[src] is looked up again on each pass because Slot can reallocate C. The block never lies
      // in the opened gap, so the copies are not read as sources.
      for (size_t ci = 0; ci < C[src].items.size(); ++ci) {
        TCellRecord& cell = *C[src].items[ci];
        // Row records were copied above regardless; formulasOnly leaves out cells alone.
        if (formulasOnly && cell.Id() != rid::kFormula) continue;
        auto copy = std::unique_ptr<TCellRecord>(static_cast<TCellRecord*>(cell.Clone().release()));
        // A formula's relative references follow it to its new row.
        copy->SetRow(i);
        if (copy->Id() == rid::kFormula) {
          // A row with several formulas is listed once.
          auto at = std::lower_bound(F.begin(), F.end(), i);
          if (at == F.end() || *at != i) F.insert(at, i);
        }
        auto& list = Slot(C, i);
        list.items.push_back(std::move(copy));
        // The cell was appended without regard to its place in the row, so the list can no longer
        // count as sorted.
        list.sorted = false;
      }
    }
  }
  // 3. Drawings, with the notes and their shapes.
  if (ws.Drawing()) ws.Drawing()->CopyRows(move, first, last, destination, count);
  if (!drawing) CopyPlainNotes(ws, first, last, destination, count);
  // 4. Merged cells and conditional formats.
  CopyRanges(ws, move, first, last, destination, count);
  // 6. Page breaks; those in the block are not copied.
  for (auto& b : Breaks(ws))
    if (b.row >= destination) b.row = uint16_t(b.row + n);
  MoveElsewhere(book, sheet, destination, n);
}

void TWorkbook::DeleteRows(int sheet, int first, int count) {
  TWorkbook& book = *this;
  CheckSheetIndex(book, sheet & 0xFF);
  sheet &= 0xFF;
  if (first < 0 || first > kMaxRow) Raise(Msg::InvalidRow, {(long long)first});
  if (count < 0) Raise(Msg::InvalidRow, {(long long)first + count});
  if (count == 0) return;
  // Cuts the block at the last row: first 65530 with count 10 leaves 6 rows.
  int c = int(std::min<long long>(count, (long long)kMaxRow + 1 - first));
  TWorkSheet& ws = book.WorkSheet(sheet);
  TRowMove move = MoveFor(book, sheet, sheet);

  CheckArrays(ws, first, first + c - 1, -1);
  CheckMove(book, sheet, first, -c);
  TSheetDrawing* drawing = SheetDrawingOf(ws);
  if (drawing) drawing->CheckDeleteRows(first, c);
  else CheckPlainNotes(ws, 0, 0);

  // 1. Row records.
  auto& R = ws.Cells().Rows();
  if (R.size() > size_t(first)) R.erase(R.begin() + first, R.begin() + std::min<long>(R.size(), (long)first + c));
  // After the erase, the index is the new row number.
  for (size_t i = first; i < R.size(); ++i)
    if (R[i]) R[i]->SetRow(int(i));
  // 2. Cells: the block goes, everything after it moves up.
  auto& C = ws.Cells().CellRows();
  auto& F = ws.Cells().FormulaRows();
  if (C.size() > size_t(first)) C.erase(C.begin() + first, C.begin() + std::min<long>(C.size(), (long)first + c));
  for (int r : F) {
    if (r >= first || size_t(r) >= C.size()) break;
    for (auto& cell : C[r].items)
      if (cell->Id() == rid::kFormula) cell->MoveRows(first, -c, move);
  }
  // The index is already the new row, while each cell still holds its old one until MoveRows
  // changes it.
  for (size_t r = first; r < C.size(); ++r)
    for (auto& cell : C[r].items) cell->MoveRows(first, -c, move);
  // Has to come before the shift: deleting rows 5..7 turns row 8 into 5, which this test would
  // then drop by mistake.
  F.erase(std::remove_if(F.begin(), F.end(), [&](int r) { return r >= first && r < first + c; }), F.end());
  for (int& r : F)
    if (r >= first + c) r -= c;
  // 3. Drawings, with the notes and their shapes.
  if (ws.Drawing()) ws.Drawing()->DeleteRows(move, first, c);
  if (!drawing) DeletePlainNotes(ws, first, c);
  // 4. Ranges wholly in the block go; the rest move up.
  TWalk walk;
  walk.first_row = first;
  walk.offset = -c;
  auto& entries = ws.Ranges();
  for (size_t ei = entries.size(); ei-- > 0;) {
    auto& e = entries[ei];
    bool merged = dynamic_cast<TMergedCells*>(e.get()) != nullptr;
    auto gone = [&](const TRange& r) {
      if (r.r1 >= first && r.r2 < first + c) return true;
      // A merge in one column that keeps only the row after the block would be a single cell, so
      // it goes too: deleting 5..7 leaves only row 8 of a merge 6..8.
      return merged && r.c1 == r.c2 && r.r1 >= first && r.r2 == first + c;
    };
    // Tested on the old rows, so it must run before MoveRangeUp.
    e->ranges.erase(std::remove_if(e->ranges.begin(), e->ranges.end(), gone), e->ranges.end());
    for (auto& r : e->ranges) MoveRangeUp(r, first, c);
    if (auto* cf = dynamic_cast<TCondFmt*>(e.get())) {
      MoveRangeUp(cf->bound, first, c);
      for (auto& r : cf->cfs.Items()) static_cast<TCFRecord&>(*r).Walk(walk, &move);
    }
    // An entry without ranges is dropped whole; walking the entries backwards keeps the remaining
    // indexes valid.
    if (e->ranges.empty()) entries.erase(entries.begin() + long(ei));
  }
  // 6. Page breaks.
  auto& breaks = Breaks(ws);
  breaks.erase(std::remove_if(breaks.begin(), breaks.end(),
                              [&](const TPageBreak& b) { return b.row >= first && b.row < first + c; }),
               breaks.end());
  for (auto& b : breaks)
    if (b.row >= first + c) b.row = uint16_t(b.row - c);
  MoveElsewhere(book, sheet, first, -c);
}

}  // namespace gridcore
