/*
 * Loads a spreadsheet record stream into sections, edits cells, formats and sheets in memory, and
 * writes the sections back. LoadFromStream hands each BOF to the globals, a worksheet or a chart,
 * and that section reads on to its own EOF. Sheets bind their string cells to the table in the
 * globals, and names and formulas reach sheets through the reference list there. Saving first sums
 * the section sizes to fill in the sheet offsets and then writes, so TotalSize and SaveTo of a
 * section must agree to the byte.
 */
#include "workbook/workbook.h"

#include <algorithm>

#include "workbook/plain_drawing.h"

namespace gridcore {

namespace {

// MULRK and MULBLANK are absent because they hold several cells; TWorkSheet::Load splits them
// instead of passing them on whole.
bool IsCellId(uint16_t id) {
  switch (id) {
    case rid::kBlank: case rid::kNumber: case rid::kRK: case rid::kBoolErr: case rid::kLabelSST: case rid::kLabel:
    case rid::kFormula:
      return true;
    default:
      return false;
  }
}

// The next record of a section; a stream that ends before the EOF is broken.
std::unique_ptr<TBaseRecord> NextRecord(TMemStream& in) {
  uint16_t id, size;
  if (!ReadHeader(in, &id, &size)) Raise(Msg::ReadRecords);
  return LoadRecord(in, id, size);
}

template <class T>
std::unique_ptr<T> Downcast(std::unique_ptr<TBaseRecord> r) {
  // The cast is unchecked, so callers must have tested the record id first. Ownership passes from
  // the old pointer to the new one.
  return std::unique_ptr<T>(static_cast<T*>(r.release()));
}

}  // namespace

// The size and save methods dereference both records, so they call this before anything else.
void TBaseSection::CheckLoaded() const {
  if (!bof_ || !eof_) Raise(Msg::SectionNotLoaded);
}

void TBaseSection::LoadUnlisted(TMemStream& in, std::unique_ptr<TBaseRecord> bof, TSST& sst) {
  unlisted_.Add(std::move(bof));
  // Depth starts at 1 because the caller has already read the opening BOF. A nested BOF raises it
  // to 2, and reading stops only at the EOF that brings it back to 0; that EOF is kept too.
  for (int depth = 1; depth > 0;) {
    std::unique_ptr<TBaseRecord> rec = NextRecord(in);
    uint16_t id = rec->Id();
    if (id == rid::kBOF) ++depth;
    if (id == rid::kEOF) --depth;
    if (id == rid::kLabelSST) static_cast<TLabelSSTRecord*>(rec.get())->Bind(sst);
    unlisted_.Add(std::move(rec));
  }
}

// ---- references ----

void TReferences::AddSupBook(std::unique_ptr<TBaseRecord> r) {
  // A four-byte SUPBOOK with this marker stands for the workbook itself. Its index among the
  // SUPBOOKs is what the supbook field of an EXTERNSHEET entry is compared with.
  if (r->DataSize() == 4 && GetU16(r->Data() + 2) == 0x0401) local_ = static_cast<int>(books_.size());
  // books_ has SUPBOOK records alone, so its indexes match the entries, while supbooks_ owns them
  // mixed with their EXTERNNAME, XCT and CRN records. The raw pointer has to be taken before the
  // move.
  books_.push_back(r.get());
  supbooks_.Add(std::move(r));
}

// On false the record is untouched and the caller goes on with it; on true it has been taken over
// and r is empty.
bool TReferences::AddToSupBook(std::unique_ptr<TBaseRecord>& r) {
  if (books_.empty()) return false;
  if (IsIgnoredId(r->Id())) {
    // XCT and CRN are dropped elsewhere; here they hold the external cache.
    auto kept = std::make_unique<TBaseRecord>(r->Id(), r->Data(), r->DataSize());
    // The copy is built from this record's own bytes, so the chain of CONTINUE data has to be
    // moved across separately.
    if (auto c = r->TakeContinuation()) kept->SetContinuation(std::move(c));
    r = std::move(kept);
  }
  supbooks_.Add(std::move(r));
  return true;
}

void TReferences::LoadExternSheet(const TBaseRecord& r) {
  had_externsheet_ = true;
  TSpanReader in(r);
  uint16_t n = in.U16();
  // An entry takes six bytes. Testing the whole chain, not just the first record, lets a long list
  // run on into CONTINUE records, while a count too large for the data is refused before any entry
  // is read.
  if (static_cast<size_t>(n) * 6 > in.LeftInChain()) RaiseRecordInvalid(r.Id());
  for (int i = 0; i < n; ++i) {
    TExternRef e;
    e.supbook = in.U16();
    e.first = in.U16();
    e.last = in.U16();
    refs_.push_back(e);
  }
}

// Gives -1 for an index out of range, a reference to another workbook or a span of different
// sheets. Otherwise the entry's sheet number is returned as stored.
int TReferences::ExternToSheet(int index) const {
  if (index < 0 || index >= static_cast<int>(refs_.size())) return -1;
  const TExternRef& e = refs_[index];
  if (local_ < 0 || e.supbook != local_ || e.first != e.last) return -1;
  return e.first;
}

// Reuses the first entry that already maps to the sheet. A new one is appended at the end, so the
// indexes held by existing formulas stay valid. Without a SUPBOOK for this workbook there is
// nothing to point at, and the call raises.
int TReferences::SheetToExtern(int sheet) {
  for (size_t i = 0; i < refs_.size(); ++i)
    if (ExternToSheet(static_cast<int>(i)) == sheet) return static_cast<int>(i);
  if (local_ < 0) Raise(Msg::LogicalError);
  refs_.push_back({static_cast<uint16_t>(local_), static_cast<uint16_t>(sheet), static_cast<uint16_t>(sheet)});
  return static_cast<int>(refs_.size() - 1);
}

void TReferences::SheetsInserted(int before, int count) {
  if (local_ < 0) return;
  for (auto& e : refs_) {
    if (e.supbook != local_) continue;
    // Both ends shift on their own, so a span grows when sheets go in between them. With before 2
    // and count 3, sheets 2 to 4 become 5 to 7, and 1 to 3 becomes 1 to 6. The value 0xFFFF is no
    // sheet number and stays.
    if (e.first != 0xFFFF && e.first >= before) e.first = BoundedAdd(e.first, count, 250);
    if (e.last != 0xFFFF && e.last >= before) e.last = BoundedAdd(e.last, count, 250);
  }
  TBaseRecord& sb = *books_[local_];
  if (sb.DataSize() != 4) Raise(Msg::ReadRecords);
  // The first word of the workbook's own SUPBOOK is its sheet count, which has to grow along with
  // the entries.
  BoundedAddAt(sb, 0, count, 250);
}

namespace {
// 1370 entries make 8220 bytes, 8222 with the leading count, which fits the 8224 data bytes a
// BIFF8 record may hold without splitting an entry.
constexpr size_t kExternPerRecord = 1370;
}

// Must mirror SaveTo. For 2000 entries the first record takes 6 + 8220 bytes and the CONTINUE 4 +
// 3780, so 12010 bytes are added to the SUPBOOK part.
size_t TReferences::TotalSize() const {
  size_t n = supbooks_.TotalSize();
  if (refs_.empty()) return n + (had_externsheet_ ? 6 : 0);
  n += 4 + 2;
  for (size_t i = 0; i < refs_.size(); i += kExternPerRecord)
    n += (i ? 4 : 0) + 6 * std::min(kExternPerRecord, refs_.size() - i);
  return n;
}

void TReferences::SaveTo(TMemStream& out) const {
  supbooks_.SaveTo(out);
  // A file without EXTERNSHEET gets none: it would sit there without a SUPBOOK.
  if (refs_.empty()) {
    if (had_externsheet_) {
      out.WriteU16(rid::kExternSheet);
      out.WriteU16(2);
      out.WriteU16(0);
    }
    return;
  }
  for (size_t i = 0; i < refs_.size(); i += kExternPerRecord) {
    size_t k = std::min(kExternPerRecord, refs_.size() - i);
    out.WriteU16(i ? rid::kContinue : rid::kExternSheet);
    // The first record's length includes the two-byte count; the CONTINUE records have entries
    // alone.
    out.WriteU16(static_cast<uint16_t>(6 * k + (i ? 0 : 2)));
    // The count covers the whole list, not just the entries that fit into this record.
    if (!i) out.WriteU16(static_cast<uint16_t>(refs_.size()));
    for (size_t j = i; j < i + k; ++j) {
      out.WriteU16(refs_[j].supbook);
      out.WriteU16(refs_[j].first);
      out.WriteU16(refs_[j].last);
    }
  }
}

void TReferences::Clear() {
  supbooks_.Clear();
  books_.clear();
  refs_.clear();
  local_ = -1;
  had_externsheet_ = false;
}

// ---- sheet names ----

void TSheetNameList::Add(const std::string& name) {
  // The insert tests and reserves the name in one step, so a duplicate raises without changing the
  // set.
  if (!names_.insert(name).second) Raise(Msg::SheetNameExists, {name});
}

// Returns the bare base when it is free, else the base with the first free number. The counter is
// kept per base: if Sheet and Sheet1 are taken, the result is Sheet2, and the next call starts
// trying at Sheet3.
std::string TSheetNameList::MakeUnique(const std::string& base) {
  std::string name = base;
  int& n = next_[base];
  while (names_.count(name)) name = base + std::to_string(++n);
  names_.insert(name);
  return name;
}

// ---- globals ----

void TWorkbookGlobals::Clear() {
  bof_.reset();
  eof_.reset();
  unlisted_.Clear();
  other_.Clear();
  boundsheets_.Clear();
  sheet_names_.Clear();
  refs_.Clear();
  names_.Clear();
  drawing_group_.reset();
  sst_.Clear();
  xfs_.Clear();
  fonts_.Clear();
  formats_.Clear();
  // These two point into records that other_ owned, so they must not outlive the clearing of that
  // list.
  window1_ = nullptr;
  palette_ = nullptr;
  palette_pos_ = 0;
}

void TWorkbookGlobals::Load(TMemStream& in, std::unique_ptr<TBaseRecord> bof) {
  // A second globals section is refused here, because bof_ is still set from the first.
  // LoadFromStream clears the globals before it starts.
  if (bof_) Raise(Msg::ReadRecords);
  bof_ = std::move(bof);
  bool after_supbook = false;
  for (;;) {
    std::unique_ptr<TBaseRecord> rec = NextRecord(in);
    uint16_t id = rec->Id();
    bool supbook_part = id == rid::kExternName || id == rid::kXCT || id == rid::kCRN;
    // The continue leaves after_supbook set, so a whole run of EXTERNNAME, XCT and CRN records
    // stays with its SUPBOOK in stream order. The first record of another kind ends the run.
    if (after_supbook && supbook_part && refs_.AddToSupBook(rec)) continue;
    after_supbook = id == rid::kSupBook;
    if (IsIgnoredId(id)) continue;
    switch (id) {
      case rid::kBOF:
        Raise(Msg::ReadRecords);
      case rid::kXF:
        // The first XF leaves a placeholder in other_ that marks where the list belongs on saving;
        // later XFs go into the list alone. Fonts and formats work the same way.
        if (xfs_.Empty()) other_.Add(std::make_unique<TSubListRecord>(&xfs_));
        palette_pos_ = other_.Count();
        xfs_.Add(std::move(rec));
        break;
      case rid::kFont:
        if (fonts_.Empty()) other_.Add(std::make_unique<TSubListRecord>(&fonts_));
        fonts_.Add(std::move(rec));
        break;
      case rid::kFormat:
        if (formats_.Empty()) other_.Add(std::make_unique<TSubListRecord>(&formats_));
        formats_.Add(std::move(rec));
        break;
      case rid::kStyle:
        palette_pos_ = other_.Count();
        other_.Add(std::move(rec));
        break;
      case rid::kPalette:
        // other_ owns the record and palette_ merely points at it, so the pointer is taken before
        // the move.
        palette_ = static_cast<TPaletteRecord*>(rec.get());
        other_.Add(std::move(rec));
        break;
      case rid::kBoundSheet: {
        auto* bs = static_cast<TBoundSheetRecord*>(rec.get());
        // Registering the name first makes a duplicate sheet name raise before its BOUNDSHEET is
        // stored.
        sheet_names_.Add(bs->Name());
        boundsheets_.Add(std::move(rec));
        break;
      }
      case rid::kName:
        names_.Add(std::move(rec));
        break;
      case rid::kEOF:
        eof_ = std::move(rec);
        return;
      case rid::kSST:
        // The record's content goes into the string table and the record itself is dropped; saving
        // writes the table anew through sst_.
        sst_.LoadRecord(*rec);
        break;
      case rid::kSupBook:
        refs_.AddSupBook(std::move(rec));
        break;
      case rid::kExternSheet:
        refs_.LoadExternSheet(*rec);
        break;
      case rid::kMsoDrawingGroup:
        // A workbook can have one drawing group. With a drawing factory it supplies the object,
        // otherwise a plain one stands in. Load also gets the stream, so it can read on past this
        // record.
        if (drawing_group_) Raise(Msg::UnsupportedDrawing);
        if (book_.Drawings())
          drawing_group_ = book_.Drawings()->NewDrawingGroup(book_);
        else
          drawing_group_ = std::make_unique<TPlainDrawingGroup>();
        drawing_group_->Load(std::move(rec), in);
        break;
      case rid::kWindow1:
        window1_ = static_cast<TWindow1Record*>(rec.get());
        other_.Add(std::move(rec));
        break;
      default:
        other_.Add(std::move(rec));
    }
  }
}

// The XF, font and format lists are added here separately, though SaveTo writes them through their
// placeholders in other_. Prepare changes the string table, hence the cast, and its result counts
// as the table's size.
size_t TWorkbookGlobals::TotalSize() const {
  CheckLoaded();
  return bof_->TotalSize() + other_.TotalSize() + xfs_.TotalSize() + fonts_.TotalSize() + formats_.TotalSize() +
         boundsheets_.TotalSize() + refs_.TotalSize() + names_.TotalSize() +
         (drawing_group_ ? drawing_group_->TotalSize() : 0) + const_cast<TSST&>(sst_).Prepare() + eof_->TotalSize() +
         UnlistedSize();
}

void TWorkbookGlobals::SaveTo(TMemStream& out) const {
  CheckLoaded();
  bof_->SaveTo(out);
  other_.SaveTo(out);
  boundsheets_.SaveTo(out);
  refs_.SaveTo(out);
  names_.SaveTo(out);
  if (drawing_group_) drawing_group_->SaveTo(out);
  sst_.SaveTo(out);
  eof_->SaveTo(out);
  // Kept sections have their own BOF and EOF, so they go behind the EOF of the globals.
  SaveUnlisted(out);
}

TPaletteRecord& TWorkbookGlobals::EnsurePalette() {
  if (!palette_) {
    auto p = TPaletteRecord::NewDefault();
    palette_ = p.get();
    // The stored position is capped at the list's length. It is 0 when no XF or STYLE was loaded,
    // which puts the palette first.
    other_.Insert(std::min(palette_pos_, other_.Count()), std::move(p));
  }
  return *palette_;
}

// ---- sheets ----

TSheet::TSheet(const TSheet& o) : TBaseSection(), book_(o.book_) {
  // A copied sheet gets its own BOF and EOF. The sections kept behind the source's EOF are not
  // copied, and the derived constructors find their own WINDOW2.
  if (o.bof_) bof_ = o.bof_->Clone();
  if (o.eof_) eof_ = o.eof_->Clone();
}

TWorkSheet::~TWorkSheet() = default;

void TWorkSheet::Clear() {
  bof_.reset();
  eof_.reset();
  unlisted_.Clear();
  head_.Clear();
  tail_.Clear();
  pagebreaks_.Clear();
  colinfo_.Clear();
  cells_.Clear();
  drawing_.reset();
  notes_.Clear();
  ranges_.clear();
  window2_ = nullptr;
  // Uses the same factor of 290 as the DEFCOLWIDTH case in Load: ten characters make 2900, which
  // holds until such a record is read.
  default_col_width_ = 10 * 290;
  default_row_height_ = 255;
}

// One pass sorts the records into the lists that SaveTo writes. Notes and shared formulas are
// settled after the loop, because they may need records that come later in the stream.
void TWorkSheet::Load(TMemStream& in, std::unique_ptr<TBaseRecord> bof) {
  Clear();
  bof_ = std::move(bof);
  TSST& sst = book_.Globals().SST();
  bool in_tail = false;
  TFormulaRecord* last_formula = nullptr;
  // The SHRFMLA records live only until this call returns. By then each formula in shared_users
  // has either been expanded from one of them or been matched to an array.
  std::vector<std::unique_ptr<TShrFmlaRecord>> shared;
  std::vector<TFormulaRecord*> shared_users;
  for (;;) {
    std::unique_ptr<TBaseRecord> rec = NextRecord(in);
    uint16_t id = rec->Id();
    if (IsIgnoredId(id)) continue;
    if (id == rid::kEOF) {
      eof_ = std::move(rec);
      break;
    }
    if (id == rid::kFormula) {
      // The pointer is taken before cells_ gets the record. It serves the STRING record that may
      // follow, and shared_users for the work after the loop.
      last_formula = static_cast<TFormulaRecord*>(rec.get());
      if (last_formula->IsSharedRef()) shared_users.push_back(last_formula);
    } else if (id == rid::kDefColWidth) {
      default_col_width_ = rec->U16(0) * 290;
    } else if (id == rid::kDefRowHeight) {
      default_row_height_ = rec->U16(2);
    } else if (id == rid::kLabelSST) {
      static_cast<TLabelSSTRecord*>(rec.get())->Bind(sst);
    }
    // Cells leave the loop here, otherwise they would fall into the default case and land in head_
    // or tail_.
    if (IsCellId(id)) {
      cells_.AddCell(Downcast<TCellRecord>(std::move(rec)));
      continue;
    }
    switch (id) {
      case rid::kBOF:
        Raise(Msg::ReadRecords);
      case rid::kMsoDrawing:
        // Later MSODRAWING records of the sheet load into the same drawing object.
        if (!drawing_) {
          if (book_.Drawings())
            drawing_ = book_.Drawings()->NewDrawing(book_, *this);
          else
            drawing_ = std::make_unique<TPlainDrawing>();
        }
        drawing_->Load(std::move(rec), in);
        break;
      case rid::kNote:
        if (!book_.Drawings()) Raise(Msg::UnsupportedDrawing);
        notes_.Add(std::move(rec));
        break;
      case rid::kColInfo:
        colinfo_.Load(*rec);
        break;
      case rid::kMulBlank:
      case rid::kMulRK:
        // Split into single cells, so that SetCellValue can later replace or remove one of them
        // without touching its neighbours.
        for (auto& c : static_cast<TMultipleValueRecord&>(*rec).Split()) cells_.AddCell(std::move(c));
        break;
      case rid::kRow:
        cells_.AddRow(Downcast<TRowRecord>(std::move(rec)));
        break;
      case rid::kCondFmt: {
        auto cf = std::make_unique<TCondFmt>();
        // The CF records with the rules follow the CONDFMT in the stream, so the loader needs the
        // stream as well.
        cf->Load(*rec, in);
        ranges_.push_back(std::move(cf));
        break;
      }
      case rid::kMergedCells: {
        auto m = std::make_unique<TMergedCells>();
        m->Load(*rec);
        ranges_.push_back(std::move(m));
        break;
      }
      case rid::kShrFmla:
        shared.push_back(Downcast<TShrFmlaRecord>(std::move(rec)));
        break;
      case rid::kHPageBreak:
        pagebreaks_.Load(*rec);
        break;
      case rid::kString:
        // A STRING record is the cached text result of the formula before it, so one without any
        // earlier formula means a broken stream.
        if (!last_formula) Raise(Msg::ReadRecords);
        last_formula->SetCachedText(static_cast<TStringRecord*>(rec.get())->Text());
        break;
      case rid::kWindow2:
        // WINDOW2 divides the unsorted records: those before it are saved ahead of the cells,
        // WINDOW2 itself and those after it behind the cells and notes.
        in_tail = true;
        window2_ = static_cast<TWindow2Record*>(rec.get());
        tail_.Add(std::move(rec));
        break;
      default:
        (in_tail ? tail_ : head_).Add(std::move(rec));
    }
  }
  if (drawing_) drawing_->BindNotes(notes_);
  // Cells of a shared formula get their own tokens; no SHRFMLA is written back.
  // Cells of an array formula keep their PtgExp: the ARRAY stays with its first cell.
  std::stable_sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) { return a->Key() < b->Key(); });
  // The key packs the first cell as row + column * 65536, to be comparable with SharedKey: row 5,
  // column 2 gives 131077.
  std::map<uint32_t, const TArrayRecord*> arrays;
  for (int r : cells_.FormulaRows())
    for (auto& c : cells_.CellRows()[r].items)
      if (c->Id() == rid::kFormula)
        if (const TArrayRecord* a = static_cast<TFormulaRecord&>(*c).Array()) arrays[a->FirstRow() + a->FirstCol() * 65536u] = a;
  auto inside = [](const TShrFmlaRecord& s, int row, int col) {
    return row >= s.FirstRow() && row <= s.LastRow() && col >= s.FirstCol() && col <= s.LastCol();
  };
  for (TFormulaRecord* f : shared_users) {
    uint32_t key = f->SharedKey();
    // The binary search relies on the sort by key above. The sort is stable, so of several ranges
    // with the same first cell the one loaded first is used.
    auto it = std::lower_bound(shared.begin(), shared.end(), key, [](const auto& s, uint32_t k) { return s->Key() < k; });
    if (it != shared.end() && (*it)->Key() == key) {
      f->ExpandShared(**it);
      continue;
    }
    // A PtgExp that leads to an array formula is left as it is, but the cell must lie within that
    // array's range.
    if (auto a = arrays.find(key); a != arrays.end()) {
      const TArrayRecord& ar = *a->second;
      if (f->Row() < ar.FirstRow() || f->Row() > ar.LastRow() || f->Col() < ar.FirstCol() || f->Col() > ar.LastCol())
        Raise(Msg::SharedFormulaMissing);
      continue;
    }
    // Some writers point the PtgExp into the shared range rather than at its
    // first cell: the range that holds the cell (and that point) is the one.
    const TShrFmlaRecord* found = nullptr;
    // The first range that holds the cell is taken provisionally. The search goes on for one that
    // also holds the point the PtgExp names, and stops there; if none does, the first range
    // stands.
    for (const auto& sf : shared) {
      if (!inside(*sf, f->Row(), f->Col())) continue;
      if (!found || inside(*sf, f->ExpRow(), f->ExpCol())) found = sf.get();
      if (inside(*sf, f->ExpRow(), f->ExpCol())) break;
    }
    if (!found) Raise(Msg::SharedFormulaMissing);
    f->ExpandShared(*found);
  }
}

size_t TWorkSheet::TotalSize() const {
  CheckLoaded();
  size_t n = bof_->TotalSize() + head_.TotalSize() + pagebreaks_.TotalSize() + colinfo_.TotalSize() +
             cells_.TotalSize() + (drawing_ ? drawing_->TotalSize() : 0) + notes_.TotalSize() + tail_.TotalSize() +
             eof_->TotalSize() + UnlistedSize();
  for (const auto& r : ranges_) n += r->TotalSize();
  return n;
}

// Parts are written in this fixed order, whatever their order was on loading; merged cells and
// conditional formats thus come after WINDOW2. A part added here must be added to TotalSize too.
void TWorkSheet::SaveTo(TMemStream& out) const {
  CheckLoaded();
  bof_->SaveTo(out);
  head_.SaveTo(out);
  pagebreaks_.SaveTo(out);
  colinfo_.SaveTo(out);
  cells_.SaveTo(out);
  if (drawing_) drawing_->SaveTo(out);
  notes_.SaveTo(out);
  tail_.SaveTo(out);
  for (const auto& r : ranges_) r->SaveTo(out);
  eof_->SaveTo(out);
  SaveUnlisted(out);
}

TWorkSheet::TWorkSheet(const TWorkSheet& o)
    : TSheet(o),
      head_(o.head_.CloneList()),
      tail_(o.tail_.CloneList()),
      pagebreaks_(o.pagebreaks_),
      colinfo_(o.colinfo_),
      cells_(o.cells_.CloneCells()),
      notes_(o.notes_.CloneList()),
      default_col_width_(o.default_col_width_),
      default_row_height_(o.default_row_height_) {
  // window2_ must point at this sheet's own copy; the source's pointer would make selecting one
  // sheet change the other. Load puts WINDOW2 into tail_, so searching there is enough.
  for (const auto& r : tail_.Items())
    if (r->Id() == rid::kWindow2) window2_ = static_cast<TWindow2Record*>(r.get());
  for (const auto& r : o.ranges_) ranges_.push_back(r->Clone());
  if (o.drawing_) drawing_ = o.drawing_->Clone(*this);
}

std::unique_ptr<TSheet> TWorkSheet::Clone() const { return std::unique_ptr<TSheet>(new TWorkSheet(*this)); }

// The limits are those of a 65536 by 256 grid with zero-based indexes; the casts to 16 bits in the
// setters rely on this check.
void TWorkSheet::CheckRowCol(int row, int col) {
  if (row < 0 || row > 65535) Raise(Msg::InvalidRow, {static_cast<long long>(row)});
  if (col < 0 || col > 255) Raise(Msg::InvalidColumn, {static_cast<long long>(col)});
}

// A position without a cell record is no error: it returns CellValue in its initial state.
TWorkSheet::CellValue TWorkSheet::GetCellValue(int row, int col) {
  CheckRowCol(row, col);
  CellValue v;
  if (TCellRecord* c = cells_.Cell(row, col)) {
    v.value = c->GetValue();
    v.xf = c->XF();
    v.formula = c->IsFormula();
  }
  return v;
}

// A format given for a cell, row or column must be one of the workbook's.
void TWorkSheet::CheckXF(int xf) {
  const int count = static_cast<int>(book_.Globals().XFs().Count());
  if (count > 0 && xf >= count)
    Raise(Msg::IndexOutOfRange, {static_cast<long long>(xf), std::string("XF"), 0LL, static_cast<long long>(count - 1)});
}

// A format a cell would take from its row, its column or its old record may be missing
// from the workbook: writers assume the usual fifteen style formats and point columns
// at XF 15 in a file that has fewer. Readers refuse a cell with such a format, so it
// takes the workbook's first cell format (else its first format) instead. A stream
// without any format (made by hand) has none to choose.
int TWorkSheet::UsableXF(int xf) {
  TBaseRecordList& xfs = book_.Globals().XFs();
  const int count = static_cast<int>(xfs.Count());
  // An index that exists is returned even when it names a style format. With 16 formats, the first
  // 15 of them for styles, 3 stays 3 and 20 becomes 15.
  if (count == 0 || xf < count) return xf;
  for (int i = 0; i < count; ++i)
    if (xfs[i]->DataSize() >= 6 && !(xfs[i]->U16(4) & 0x0004)) return i;  // style flag clear
  return 0;
}

// A format set on the row wins over the column's, and format 0 applies when neither has one.
int TWorkSheet::DefaultFormat(int row, int col) {
  TRowRecord* r = cells_.Row(row);
  if (r && r->HasFormat()) return r->Format();
  if (TColInfo* c = colinfo_.Find(col)) return c->xf;
  return 0;
}

// A negative xf keeps the cell's old format or, for a new cell, takes the row or column default.
// The call ends in a cell replaced, inserted or removed, or in no change to the cells.
void TWorkSheet::SetCellValue(int row, int col, const Variant& value, int xf) {
  // The spreadsheet programs show a tab in a cell as nothing or as a box, running the
  // words on either side together: it goes in as a fixed run of blanks.
  if (value.type() == Variant::kString && value.Str().find('\t') != std::string::npos) {
    std::string text;
    for (char c : value.Str())
      if (c == '\t')
        text.append(kTabBlanks, ' ');
      else
        text += c;
    // The rebuilt text has no tab left, so this second call goes straight on to the storing part.
    return SetCellValue(row, col, Variant::String(std::move(text)), xf);
  }
  CheckRowCol(row, col);
  TSST& sst = book_.Globals().SST();
  if (xf >= 0) CheckXF(xf);
  TRowRecord& rowrec = cells_.EnsureRow(row);
  int def = UsableXF(DefaultFormat(row, col));
  TCellRecordList* list = cells_.CellsOf(row);
  int at = list ? list->Find(col) : -1;
  // Later lines override earlier ones: default, then the old cell's format, then the caller's.
  // With default 20 and an old format 17, a negative xf gives 17 and an xf of 18 gives 18.
  int chosen = def;
  if (at >= 0) chosen = UsableXF(list->items[at]->XF());
  if (xf >= 0) chosen = xf;

  std::unique_ptr<TCellRecord> fresh;
  switch (value.type()) {
    case Variant::kEmpty:
    case Variant::kNull:
      // An empty cell needs a record only to carry a format that differs from its default.
      // Otherwise fresh stays null and an existing cell is erased below.
      if (chosen != def) fresh = NewCell<TBlankRecord>(rid::kBlank, 6, row, col, chosen);
      break;
    case Variant::kString:
      if (value.Str().empty()) {
        if (chosen != def) fresh = NewCell<TBlankRecord>(rid::kBlank, 6, row, col, chosen);
      } else {
        fresh = NewCell<TLabelSSTRecord>(rid::kLabelSST, 10, row, col, chosen);
      }
      break;
    case Variant::kDate:
      // Dates get a string-table cell like text, not a numeric one.
      fresh = NewCell<TLabelSSTRecord>(rid::kLabelSST, 10, row, col, chosen);
      break;
    case Variant::kBool:
      fresh = NewCell<TBoolErrRecord>(rid::kBoolErr, 8, row, col, chosen);
      break;
    default:
      if (value.IsNumber()) {
        uint32_t rk;
        // This is only a test of whether the value fits the shorter RK form; the encoded number is
        // dropped and SetValue fills the record. Other values need the 14-byte NUMBER with its
        // full double.
        if (EncodeRK(value.AsDouble(), &rk))
          fresh = NewCell<TRKRecord>(rid::kRK, 10, row, col, chosen);
        else
          fresh = NewCell<TNumberRecord>(rid::kNumber, 14, row, col, chosen);
      }
  }
  // The value goes in first: a refused value leaves the old cell as it was.
  if (fresh) fresh->SetValue(value, sst);
  // A row without a cell list goes through AddCell. The list pointer is not used after that, and
  // the check further down looks the cell up again.
  if (!list) {
    if (!fresh) return;
    cells_.AddCell(std::move(fresh));
  } else if (at >= 0) {
    if (fresh)
      list->items[at] = std::move(fresh);
    else
      list->items.erase(list->items.begin() + at);
  } else if (fresh) {
    // Inserting at the lower bound keeps the row's cells in column order.
    list->items.insert(list->items.begin() + list->LowerBound(col), std::move(fresh));
  }
  // The row's column span is widened, not narrowed, and its upper end is one past the last column.
  // With a span of 3 to 6, a cell in column 8 makes it 3 to 9; erasing a cell leaves it as it was.
  if (cells_.Cell(row, col)) {
    if (rowrec.LastColPlus1() < col + 1) rowrec.SetLastColPlus1(static_cast<uint16_t>(col + 1));
    if (rowrec.FirstCol() > col) rowrec.SetFirstCol(static_cast<uint16_t>(col));
  }
}

int TWorkSheet::ColumnWidth(int col) {
  CheckRowCol(0, col);
  TColInfo* c = colinfo_.Find(col);
  return c ? c->width : default_col_width_;
}

void TWorkSheet::SetColumnWidth(int col, int width) {
  CheckRowCol(0, col);
  // Ensure gets the width for an entry it has to create; the assignment covers one that already
  // exists.
  colinfo_.Ensure(col, static_cast<uint16_t>(width)).width = static_cast<uint16_t>(width);
}

int TWorkSheet::ColumnFormat(int col) {
  CheckRowCol(0, col);
  TColInfo* c = colinfo_.Find(col);
  return c ? c->xf : 0;
}

void TWorkSheet::SetColumnFormat(int col, int xf) {
  CheckRowCol(0, col);
  CheckXF(xf);
  // A newly created column entry takes the sheet's default width, so setting a format does not
  // change how wide the column is.
  colinfo_.Ensure(col, static_cast<uint16_t>(default_col_width_)).xf = static_cast<uint16_t>(xf);
  // Cells carry their own format, which would win over the column's, so the existing ones have to
  // be changed too. Cells added later get it through DefaultFormat.
  for (size_t r = 0; r < cells_.CellRowSlots(); ++r)
    if (TCellRecord* c = cells_.Cell(static_cast<int>(r), col)) c->SetXF(static_cast<uint16_t>(xf));
}

int TWorkSheet::RowHeight(int row) {
  CheckRowCol(row, 0);
  TRowRecord* r = cells_.Row(row);
  return r ? r->Height() : default_row_height_;
}

void TWorkSheet::SetRowHeight(int row, int height) {
  CheckRowCol(row, 0);
  cells_.EnsureRow(row).SetHeight(static_cast<uint16_t>(height));
}

int TWorkSheet::RowFormat(int row) {
  CheckRowCol(row, 0);
  TRowRecord* r = cells_.Row(row);
  return r && r->HasFormat() ? r->Format() : 0;
}

// Works like SetColumnFormat: the row record serves cells added later, and the existing cells are
// rewritten one by one.
void TWorkSheet::SetRowFormat(int row, int xf) {
  CheckRowCol(row, 0);
  CheckXF(xf);
  cells_.EnsureRow(row).SetFormat(static_cast<uint16_t>(xf));
  if (TCellRecordList* l = cells_.CellsOf(row))
    for (auto& c : l->items) c->SetXF(static_cast<uint16_t>(xf));
}

bool TWorkSheet::AutoRowHeight(int row) {
  CheckRowCol(row, 0);
  TRowRecord* r = cells_.Row(row);
  // A row without a record has no height of its own, so it counts as automatic.
  return !r || !r->CustomHeight();
}

void TWorkSheet::SetAutoRowHeight(int row, bool on) {
  CheckRowCol(row, 0);
  cells_.EnsureRow(row).SetCustomHeight(!on);
}

TRange TWorkSheet::CellMergedBounds(int row, int col) const {
  for (const auto& e : ranges_) {
    // ranges_ also holds conditional formats, whose areas are no merges. A cell outside the merges
    // gets a range of just itself.
    if (!dynamic_cast<const TMergedCells*>(e.get())) continue;
    for (const TRange& r : e->ranges)
      if (row >= r.r1 && row <= r.r2 && col >= r.c1 && col <= r.c2) return r;
  }
  return TRange{static_cast<uint16_t>(row), static_cast<uint16_t>(row), static_cast<uint16_t>(col),
                static_cast<uint16_t>(col)};
}

void TWorkSheet::AddPageBreak(int row) {
  CheckRowCol(row, 0);
  pagebreaks_.Add(row);
}

// ---- chart sheets ----

void TChart::Clear() {
  bof_.reset();
  eof_.reset();
  unlisted_.Clear();
  records_.Clear();
  window2_ = nullptr;
}

// The records stay in one list in stream order, with cells not taken apart. LoadFromStream also
// uses this for sheets of other kinds, which is why string cells are bound here as well.
void TChart::Load(TMemStream& in, std::unique_ptr<TBaseRecord> bof) {
  Clear();
  bof_ = std::move(bof);
  TSST& sst = book_.Globals().SST();
  for (;;) {
    std::unique_ptr<TBaseRecord> rec = NextRecord(in);
    uint16_t id = rec->Id();
    if (IsIgnoredId(id)) continue;
    if (id == rid::kBOF) Raise(Msg::ReadRecords);
    if (id == rid::kEOF) {
      eof_ = std::move(rec);
      return;
    }
    if (id == rid::kWindow2) window2_ = static_cast<TWindow2Record*>(rec.get());
    if (id == rid::kLabelSST) static_cast<TLabelSSTRecord*>(rec.get())->Bind(sst);
    records_.Add(std::move(rec));
  }
}

size_t TChart::TotalSize() const {
  CheckLoaded();
  return bof_->TotalSize() + records_.TotalSize() + eof_->TotalSize() + UnlistedSize();
}

void TChart::SaveTo(TMemStream& out) const {
  CheckLoaded();
  bof_->SaveTo(out);
  records_.SaveTo(out);
  eof_->SaveTo(out);
  SaveUnlisted(out);
}

TChart::TChart(const TChart& o) : TSheet(o), records_(o.records_.CloneList()) {
  // As in the worksheet copy, the pointer has to lead to the cloned WINDOW2 and not to the
  // source's.
  for (const auto& r : records_.Items())
    if (r->Id() == rid::kWindow2) window2_ = static_cast<TWindow2Record*>(r.get());
}

std::unique_ptr<TSheet> TChart::Clone() const { return std::unique_ptr<TSheet>(new TChart(*this)); }

// The pointers are borrowed from the list and last only as long as its records do.
std::vector<TChartAIRecord*> TChartRecordList::ChartAIs() const {
  std::vector<TChartAIRecord*> out;
  for (const auto& r : Items())
    if (r->Id() == rid::kChartAI) out.push_back(static_cast<TChartAIRecord*>(r.get()));
  return out;
}

// ---- workbook ----

TWorkbook::TWorkbook(const TDrawingFactory* drawings)
    : drawings_(drawings), globals_(std::make_unique<TWorkbookGlobals>(*this)) {}

TWorkbook::~TWorkbook() {
  // Cells release their shared strings before the table goes.
  sheets_.clear();
}

void TWorkbook::LoadFromStream(TMemStream& in) {
  sheets_.clear();
  globals_->Clear();
  in.Seek(0);
  uint16_t id, size;
  // at is the stream position of the section's BOF, taken before its header is read, so that it
  // can be compared with BOUNDSHEET offsets. Each section reads up to its own EOF, which leaves
  // the stream at the next BOF.
  for (size_t at = 0; ReadHeader(in, &id, &size); at = in.Position()) {
    std::unique_ptr<TBaseRecord> rec = LoadRecord(in, id, size);
    if (id != rid::kBOF) Raise(Msg::ReadRecords);
    switch (static_cast<TBOFRecord*>(rec.get())->SectionType()) {
      case rid::kSectGlobals:
        globals_->Load(in, std::move(rec));
        break;
      case rid::kSectWorksheet: {
        sheets_.push_back(std::make_unique<TWorkSheet>(*this));
        sheets_.back()->Load(in, std::move(rec));
        break;
      }
      case rid::kSectChart:
        sheets_.push_back(std::make_unique<TChart>(*this));
        sheets_.back()->Load(in, std::move(rec));
        break;
      default: {
        // Sections of other kinds are kept as they are: a sheet (a macro
        // sheet) when the next BOUNDSHEET points at it, else behind the
        // section before it.
        TBaseRecordList& bs = globals_->BoundSheets();
        // Sheets are stored in the order they are read, so their number so far is also the index
        // of the BOUNDSHEET whose section is due next.
        size_t next = sheets_.size();
        if (next < bs.Count() && static_cast<TBoundSheetRecord*>(bs[next])->Offset() == at) {
          sheets_.push_back(std::make_unique<TChart>(*this));
          sheets_.back()->Load(in, std::move(rec));
        } else if (!sheets_.empty()) {
          sheets_.back()->LoadUnlisted(in, std::move(rec), globals_->SST());
        } else if (bs.Count()) {
          globals_->LoadUnlisted(in, std::move(rec), globals_->SST());
        } else {
          Raise(Msg::ReadRecords);
        }
      }
    }
  }
  // Sheets bind string cells to the table while they load, so loading can be closed only after the
  // last section.
  globals_->SST().EndLoad();
  if (globals_->DrawingGroup()) globals_->DrawingGroup()->SortPictureStore();
}

void TWorkbook::LoadFromBytes(std::vector<uint8_t> bytes) {
  TMemStream in(std::move(bytes));
  LoadFromStream(in);
}

void TWorkbook::SaveToStream(TMemStream& out) {
  // Dropping unused strings and adding row records both change sizes, so they must come before the
  // first TotalSize call.
  globals_->SST().RemoveUnused();
  for (auto& s : sheets_)
    if (auto* ws = dynamic_cast<TWorkSheet*>(s.get())) ws->AddMissingRows();
  size_t base = out.Position();
  size_t offset = base + globals_->TotalSize();
  TBaseRecordList& bs = globals_->BoundSheets();
  // BOUNDSHEETs and sheets are paired by index, so their counts must agree before any offset is
  // filled in.
  if (bs.Count() != sheets_.size()) Raise(Msg::ReadRecords);
  std::vector<size_t> starts;
  for (size_t i = 0; i < sheets_.size(); ++i) {
    if (offset > 0xFFFFFFFFu) Raise(Msg::WriteOutput);
    // Offsets must be in place before the globals are written, as the BOUNDSHEETs are part of
    // them. With base 0, globals of 5000 bytes and sheets of 1200 and 800, the starts are 5000 and
    // 6200 and the end is 7000.
    static_cast<TBoundSheetRecord*>(bs[i])->SetOffset(static_cast<uint32_t>(offset));
    starts.push_back(offset);
    offset += sheets_[i]->TotalSize();
  }
  globals_->SaveTo(out);
  for (size_t i = 0; i < sheets_.size(); ++i) {
    // The sizes and the bytes written must agree, or the offsets are wrong.
    if (out.Position() != starts[i]) Raise(Msg::LogicalError);
    sheets_[i]->SaveTo(out);
  }
  if (out.Position() != offset) Raise(Msg::LogicalError);
}

std::vector<uint8_t> TWorkbook::SaveToBytes() {
  TMemStream out;
  SaveToStream(out);
  // The local stream ends here, so its buffer is moved out instead of copied.
  return std::move(out.Bytes());
}

void TWorkbook::CheckSheet(int i) const {
  if (i < 0 || i >= SheetCount())
    Raise(Msg::SheetNumberInvalid, {static_cast<long long>(i), 0LL, static_cast<long long>(SheetCount() - 1)});
}

TSheet& TWorkbook::Sheet(int i) {
  CheckSheet(i);
  return *sheets_[i];
}

TWorkSheet& TWorkbook::WorkSheet(int i) {
  CheckSheet(i);
  // A chart or macro sheet has a valid number but no cells, so it raises the same error as a
  // number out of range.
  auto* ws = dynamic_cast<TWorkSheet*>(sheets_[i].get());
  if (!ws) Raise(Msg::SheetNumberInvalid, {static_cast<long long>(i), 0LL, static_cast<long long>(SheetCount() - 1)});
  return *ws;
}

int TWorkbook::ActiveSheet() const {
  TWindow1Record* w = globals_->Window1();
  if (!w) return 0;
  int a = w->ActiveSheet();
  // WINDOW1 may name a sheet that does not exist; the first sheet is used then.
  return a < SheetCount() ? a : 0;
}

// The old active sheet is looked up before WINDOW1 changes. Deselecting comes first, so choosing
// the sheet that is already active still leaves it selected.
void TWorkbook::SelectSheet(int i) {
  CheckSheet(i);
  int active = ActiveSheet();
  if (active < SheetCount())
    if (TWindow2Record* w2 = sheets_[active]->Window2()) w2->SetSelected(false);
  if (TWindow1Record* w1 = globals_->Window1()) w1->SetActiveSheet(static_cast<uint16_t>(i));
  if (TWindow2Record* w2 = sheets_[i]->Window2()) w2->SetSelected(true);
}

std::string TWorkbook::SheetName(int i) {
  if (i < 0 || i >= static_cast<int>(globals_->BoundSheets().Count()))
    Raise(Msg::SheetNumberInvalid, {static_cast<long long>(i), 0LL, static_cast<long long>(SheetCount() - 1)});
  return globals_->BoundSheet(i).Name();
}

void TWorkbook::SetSheetName(int i, const std::string& name) {
  std::string old = SheetName(i);
  // Without this return, Add would refuse the unchanged name as a duplicate.
  if (old == name) return;
  TSheetNameList& names = globals_->SheetNames();
  // The new name is reserved first, which raises on a clash while the record is still unchanged.
  // The old name is freed only after SetName succeeds; if that throws, the reservation is undone.
  names.Add(name);
  try {
    globals_->BoundSheet(i).SetName(name);
  } catch (...) {
    names.Remove(name);
    throw;
  }
  names.Remove(old);
}

TRowMove TWorkbook::MakeRowMove(int changed_sheet) {
  TRowMove m;
  m.changed_sheet = changed_sheet;
  TReferences* refs = &globals_->References();
  // The callbacks hold a pointer to the reference list in the globals, so the move must not be
  // used beyond the workbook's life. sheet_to_extern can add an entry to that list.
  m.extern_to_sheet = [refs](int i) { return refs->ExternToSheet(i); };
  m.sheet_to_extern = [refs](int s) { return refs->SheetToExtern(s); };
  m.map_extern = true;
  m.map_sheet = true;
  return m;
}

// The arguments are checked before anything changes, and before may equal the sheet count to
// append. The steps then depend on their order: BOUNDSHEETs, references, copied names, shifted
// names, and last the sheets themselves.
void TWorkbook::InsertSheets(int source, int before, int count) {
  int n = SheetCount();
  if (source < 0 || source >= n)
    Raise(Msg::SheetNumberInvalid, {static_cast<long long>(source), 0LL, static_cast<long long>(n - 1)});
  if (before < 0 || before > n)
    Raise(Msg::SheetNumberInvalid, {static_cast<long long>(before), 0LL, static_cast<long long>(n - 1)});
  if (count < 0 || count > 255) Raise(Msg::TooManyEntries, {static_cast<long long>(count), 255LL});
  if (count == 0) return;
  TWorkbookGlobals& g = *globals_;
  TBaseRecordList& bs = g.BoundSheets();
  if (bs.Count() != static_cast<size_t>(n)) Raise(Msg::ReadRecords);
  // Read before the inserts below, which can shift the source's index.
  uint16_t options = g.BoundSheet(source).Options();
  std::string base = MessageText(Msg::SheetBaseName);
  for (int k = 0; k < count; ++k)
    bs.Insert(before + k, TBoundSheetRecord::New(options, g.SheetNames().MakeUnique(base)));

  g.References().SheetsInserted(before, count);
  // From here on the references use the new numbering, so the source needs its new index as well:
  // source 1 with two sheets inserted before 0 becomes 3.
  int moved_source = source >= before ? source + count : source;

  // Names of the source sheet are copied for every new sheet.
  TBaseRecordList copies;
  TBaseRecordList& names = g.Names();
  for (size_t i = 0; i < names.Count(); ++i) {
    auto* nm = static_cast<TNameRecord*>(names[i]);
    int sheet_no = nm->SheetNumber();
    // Names still carry the old numbering at this point, one-based, with 0 for a name of the whole
    // workbook. Such a name belongs to the source if its area refers to it, and that lookup goes
    // through the shifted references.
    bool belongs = sheet_no == source + 1;
    if (sheet_no == 0) {
      int x = nm->AreaExtern();
      belongs = x >= 0 && g.References().ExternToSheet(x) == moved_source;
    }
    if (!belongs) continue;
    for (int k = 0; k < count; ++k) {
      // Copies wait in their own list, so this loop does not meet them and MoveSheet below does
      // not shift them; they already carry their final sheet numbers.
      auto copy = nm->Clone();
      auto* cn = static_cast<TNameRecord*>(copy.get());
      TRowMove m = MakeRowMove(-1);
      m.formula_sheet = moved_source;
      m.dest_sheet = before + k;
      TWalk w;
      w.sheet_copy = true;
      cn->Walk(w, &m);
      // Names count sheets from 1: with before 2, the second copy (k = 1) gets number 4.
      cn->SetSheetNumber(static_cast<uint16_t>(before + k + 1));
      copies.Add(std::move(copy));
    }
  }
  for (size_t i = 0; i < names.Count(); ++i) static_cast<TNameRecord*>(names[i])->MoveSheet(before + 1, count);
  for (auto& c : copies.Items()) names.Add(std::move(c));

  std::vector<std::unique_ptr<TSheet>> clones;
  // The clones are made before any insertion, because inserting can move the source to another
  // index.
  for (int k = 0; k < count; ++k) clones.push_back(sheets_[source]->Clone());
  for (int k = 0; k < count; ++k) {
    sheets_.insert(sheets_.begin() + before + k, std::move(clones[k]));
    // The drawing is told its new index only once the sheet is in place, along with the source's
    // index after the shift.
    if (auto* ws = dynamic_cast<TWorkSheet*>(sheets_[before + k].get()))
      if (ws->Drawing()) ws->Drawing()->SheetCopied(before + k, moved_source);
  }
}

uint32_t TWorkbook::GetColor(int index) {
  // Reading a colour creates no palette record; SetColor adds one through EnsurePalette when the
  // workbook has none.
  if (TPaletteRecord* p = globals_->Palette()) return p->Color(index);
  return DefaultPaletteColor(index);
}

void TWorkbook::SetColor(int index, uint32_t color) { globals_->EnsurePalette().SetColor(index, color); }

}  // namespace gridcore
