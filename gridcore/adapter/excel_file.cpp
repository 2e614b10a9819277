/*
 * Puts a 1-based spreadsheet interface over a 0-based workbook: calls on cells, rows and columns
 * find the active worksheet through Sheet(), shift their indexes by one and pass on to it. Connect
 * creates the workbook, OpenFile loads a template into it from the adapter's store or from disk,
 * edits follow, and Save joins the new workbook bytes with the storages kept from the template.
 * The calls share the active sheet number, a column window that the W calls add to their column,
 * and a row-to-picture index that BuildRowPictures must fill before pictures can be reached by
 * row.
 */
#include "adapter/excel_file.h"

#include <sys/stat.h>

#include <algorithm>

#include "drawing_layer.h"
#include "records/records.h"
#include "storage/errors.h"
#include "workbook/formats.h"
#include "workbook/workbook.h"

namespace gridcore {

namespace {

// A directory or a path that stat cannot reach counts as no file, so the caller goes on to its
// next candidate.
bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Jpeg shares the default branch with values outside the enum, so a kind added to TPictureType
// needs its own case here.
drawing::TPictureKind DrawingKind(TPictureType t) {
  switch (t) {
    case TPictureType::Emf: return drawing::TPictureKind::Emf;
    case TPictureType::Wmf: return drawing::TPictureKind::Wmf;
    case TPictureType::Png: return drawing::TPictureKind::Png;
    default: return drawing::TPictureKind::Jpeg;
  }
}

}  // namespace

std::string FindFileWithDefaultExt(const std::string& path) {
  if (!path.empty()) {
    // A bare name stays relative: the working directory only, never a search path.
    if (IsFile(path)) return path;
    // Only the last path component decides whether an extension is present: "v1.2/book" has a dot
    // in its directory but still gets ".xls" tried, while "book.old" does not.
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.find('.') == std::string::npos && IsFile(path + ".xls")) return path + ".xls";
  }
  // An empty path lands here too, without touching the disk.
  throw EExcelException("Can't find the file \"" + path + "\"");
}

std::string CellText(const Variant& v) {
  switch (v.type()) {
    case Variant::kBool: return v.AsBool() ? "TRUE" : "FALSE";
    case Variant::kDate: return FormatDate(v.AsDouble());
    case Variant::kString: return v.Str();
    case Variant::kEmpty: case Variant::kNull: return "";
    // Types without a case of their own are read as a double and formatted as a number.
    default: return FormatDouble(v.AsDouble());
  }
}

// ---- row pictures index ----

void TRowComments::Add(int row, int picture) {
  // Binary search for the first entry not below row. With entries 3 and 7, adding 5 stops at 7 and
  // inserts before it, which keeps the order; adding 7 finds the entry and only appends to its
  // list.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), row, [](const Entry& e, int r) { return e.row < r; });
  if (it == rows_.end() || it->row != row) it = rows_.insert(it, Entry{row, {}});
  it->pictures.push_back(picture);
}

const std::vector<int>& TRowComments::Pictures(int row) const {
  // The static empty list lets the method return a reference for rows without pictures as well.
  static const std::vector<int> kNone;
  auto it = std::lower_bound(rows_.begin(), rows_.end(), row, [](const Entry& e, int r) { return e.row < r; });
  return it != rows_.end() && it->row == row ? it->pictures : kNone;
}

// ---- adapter ----

std::unique_ptr<TExcelFile> TXLSAdapter::NewFile() { return std::make_unique<TXLSFile>(*this); }

TXLSFile::TXLSFile(TXLSAdapter& adapter) : adapter_(adapter) {}
// Defined here, where TWorkbook is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
TXLSFile::~TXLSFile() = default;

// For operations that make no sense without a workbook: raises before Connect and after
// Disconnect, where Sheet() would return null.
TWorkbook& TXLSFile::Workbook() {
  if (!book_) Raise(Msg::LogicalError);
  return *book_;
}

TWorkSheet* TXLSFile::Sheet() {
  // active_ is 0 until a file is opened, so the lower bound also covers a workbook that is
  // connected but not loaded.
  if (!book_ || active_ < 1 || active_ > book_->SheetCount()) return nullptr;
  if (!book_->IsWorkSheet(active_ - 1)) return nullptr;
  return &book_->WorkSheet(active_ - 1);
}

// ---- cells ----

Variant TXLSFile::GetCellValue(int row, int col) {
  // GetCellValueX writes through the pointer unconditionally, so it needs a real target even
  // though the format is dropped here.
  int xf;
  return GetCellValueX(row, col, &xf);
}

// Passes -1 as the format index, the same number GetCellValueX reports when there is no worksheet.
void TXLSFile::SetCellValue(int row, int col, const Variant& v) { SetCellValueX(row, col, v, -1); }

Variant TXLSFile::GetCellValueX(int row, int col, int* xf) {
  *xf = -1;
  TWorkSheet* s = Sheet();
  if (!s) return Variant();
  auto cv = s->GetCellValue(row - 1, col - 1);
  *xf = cv.xf;
  return cv.value;
}

bool TXLSFile::IsFormulaCell(int row, int col) {
  TWorkSheet* s = Sheet();
  return s && s->GetCellValue(row - 1, col - 1).formula;
}

// Without a worksheet the write is dropped silently.
void TXLSFile::SetCellValueX(int row, int col, const Variant& v, int xf) {
  if (TWorkSheet* s = Sheet()) s->SetCellValue(row - 1, col - 1, v, xf);
}

// In the window, column 0 is the window's first column.
Variant TXLSFile::GetCellValueW(int row, int col) { return GetCellValue(row, col + col_offset_ + 1); }
// col_offset_ is 0-based and the cell calls are 1-based, hence the extra 1: with the window
// starting at column C, col_offset_ is 2 and window column 0 becomes column 3.
Variant TXLSFile::GetCellValueXW(int row, int col, int* xf) { return GetCellValueX(row, col + col_offset_ + 1, xf); }
void TXLSFile::SetCellValueW(int row, int col, const Variant& v) { SetCellValue(row, col + col_offset_ + 1, v); }
void TXLSFile::SetCellValueXW(int row, int col, const Variant& v, int xf) {
  SetCellValueX(row, col + col_offset_ + 1, v, xf);
}

// ---- notes and pictures ----

std::vector<size_t> TXLSFile::NotesOf(int row) {
  std::vector<size_t> out;
  TWorkSheet* s = Sheet();
  auto* d = s ? drawing::SheetDrawingOf(*s) : nullptr;
  if (!d) return out;
  // Walks all notes of the sheet, whose rows are 0-based: row 5 matches notes with Row() 4. The
  // results index the whole note list, not the row.
  for (size_t i = 0; i < d->Notes().Count(); ++i)
    if (d->Notes().At(i).Row() == row - 1) out.push_back(i);
  return out;
}

int TXLSFile::NotesInRow(int row) { return static_cast<int>(NotesOf(row).size()); }

std::string TXLSFile::NoteText(int row, int k) {
  auto idx = NotesOf(row);
  if (k < 0 || k >= static_cast<int>(idx.size())) Raise(Msg::LogicalError);
  // Neither pointer can be null here: without a sheet or a drawing NotesOf returns an empty list,
  // and the check above has raised for any k.
  return drawing::SheetDrawingOf(*Sheet())->Notes().At(idx[k]).Text();
}

void TXLSFile::SetNoteText(int row, int k, const std::string& text) {
  auto idx = NotesOf(row);
  if (k < 0 || k >= static_cast<int>(idx.size())) Raise(Msg::LogicalError);
  auto* d = drawing::SheetDrawingOf(*Sheet());
  // Empty text removes the note instead of blanking it. The row's list is rebuilt on each call, so
  // k counts the notes as they stand at that moment.
  if (text.empty())
    d->RemoveNote(idx[k]);
  else
    d->Notes().At(idx[k]).SetText(text);
}

int TXLSFile::PicturesInRow(int row) {
  TWorkSheet* s = Sheet();
  auto* d = s ? drawing::SheetDrawingOf(*s) : nullptr;
  if (!d) return 0;
  // Row 0 asks for the whole sheet and is answered by the drawing itself; other rows depend on the
  // index from BuildRowPictures and give 0 before it has run.
  if (row == 0) return static_cast<int>(d->Drawing().PictureCount());
  return static_cast<int>(row_pictures_.Pictures(row).size());
}

std::string TXLSFile::PictureName(int row, int k) {
  const auto& p = row_pictures_.Pictures(row);
  TWorkSheet* s = Sheet();
  auto* d = s ? drawing::SheetDrawingOf(*s) : nullptr;
  if (!d || k < 0 || k >= static_cast<int>(p.size())) Raise(Msg::LogicalError);
  // k counts within the row, p[k] within the drawing: if the row holds pictures 2 and 5, k = 1
  // names picture 5.
  return d->Drawing().PictureName(p[k]);
}

void TXLSFile::SetPictureData(int row, int k, const std::vector<uint8_t>& data, TPictureType kind) {
  const auto& p = row_pictures_.Pictures(row);
  TWorkSheet* s = Sheet();
  auto* d = s ? drawing::SheetDrawingOf(*s) : nullptr;
  if (!d || k < 0 || k >= static_cast<int>(p.size())) Raise(Msg::LogicalError);
  // Swaps the image under the same picture number, and the row index is left as it is.
  d->Drawing().ReplacePicture(p[k], data, DrawingKind(kind));
}

void TXLSFile::AddPicture(int, int, const std::vector<uint8_t>&, TPictureType) {
  // The drawing layer places no new shapes; templates carry their pictures.
  Raise(Msg::LogicalError);
}

// Files each picture of the active sheet under its first row only, so a picture spanning rows 5 to
// 9 is found at row 5. The index does not follow later sheet switches or row moves; call this
// again after them.
void TXLSFile::BuildRowPictures() {
  row_pictures_.Clear();
  TWorkSheet* s = Sheet();
  auto* d = s ? drawing::SheetDrawingOf(*s) : nullptr;
  if (!d) return;
  for (size_t i = 0; i < d->Drawing().PictureCount(); ++i)
    row_pictures_.Add(d->Drawing().PictureFirstRow(i) + 1, static_cast<int>(i));
}

// ---- names ----

TNameRecord* TXLSFile::Name(int i) {
  TBaseRecordList& names = Workbook().Globals().Names();
  // Checked before the cast and the 0-based access, so i = 0 and i = Count() + 1 both raise.
  if (i < 1 || i > static_cast<int>(names.Count())) Raise(Msg::LogicalError);
  return static_cast<TNameRecord*>(names[i - 1]);
}

TXLSFile::TArea TXLSFile::NameArea(int i) {
  TNameRecord* n = Name(i);
  TArea a;
  // A negative result means the name holds no usable area; the area then keeps its -1 fields,
  // which the Range calls turn into 0.
  int x = n->AreaExtern();
  if (x < 0) return a;
  // PtgArea3d: ixti, first row, last row, first column, last column.
  const uint8_t* p = n->Data() + n->TokenOffset() + 1;
  // x already is the extern index, so the first two bytes at p are skipped and the fields start at
  // p + 2.
  a.sheet = Workbook().Globals().References().ExternToSheet(x);
  a.r1 = GetU16(p + 2);
  a.r2 = GetU16(p + 4);
  // The upper bits of a BIFF8 column word hold the relative flags; the mask leaves the column, so
  // 0xC003 gives 3.
  a.c1 = GetU16(p + 6) & 0xFF;
  a.c2 = GetU16(p + 8) & 0xFF;
  return a;
}

int TXLSFile::NamedRangeCount() { return static_cast<int>(Workbook().Globals().Names().Count()); }
std::string TXLSFile::RangeName(int i) { return Name(i)->Text(); }
// The area is decoded again on each call. A stored first row of 4 is reported as 5, and a name
// without an area as 0.
int TXLSFile::RangeFirstRow(int i) { return NameArea(i).r1 + 1; }
int TXLSFile::RangeLastRow(int i) { return NameArea(i).r2 + 1; }
int TXLSFile::RangeFirstCol(int i) { return NameArea(i).c1 + 1; }
int TXLSFile::RangeLastCol(int i) { return NameArea(i).c2 + 1; }
int TXLSFile::RangeSheet(int i) { return NameArea(i).sheet + 1; }

void TXLSFile::SetWindowFromRange(int i) {
  TArea a = NameArea(i);
  // A name without an area gives -1 and is clamped to 0, which leaves a window of just the first
  // column.
  col_offset_ = a.c1 < 0 ? 0 : a.c1;
  last_col_ = a.c2 < 0 ? 0 : a.c2;
}

// ---- sheets ----

void TXLSFile::SetActiveSheet(int sheet) {
  // Without a workbook SheetCount() is 0, so any number is refused. The message receives the
  // number and the allowed range.
  if (sheet < 1 || sheet > SheetCount())
    Raise(Msg::SheetNumberInvalid, {static_cast<long long>(sheet), 1LL, static_cast<long long>(SheetCount())});
  active_ = sheet;
}

std::string TXLSFile::ActiveSheetName() { return Workbook().SheetName(active_ - 1); }
void TXLSFile::SetActiveSheetName(const std::string& name) { Workbook().SetSheetName(active_ - 1, name); }
// Only first is shifted; after goes through unchanged, since the 1-based number of a sheet equals
// the 0-based position right behind it.
void TXLSFile::InsertAndCopySheets(int first, int after, int count) { Workbook().InsertSheets(first - 1, after, count); }
int TXLSFile::SheetCount() { return book_ ? book_->SheetCount() : 0; }

// Also passes the choice to the workbook, which SetActiveSheet does not. active_ follows last, so
// it stays unchanged if the workbook throws.
void TXLSFile::SelectSheet(int sheet) {
  Workbook().SelectSheet(sheet - 1);
  active_ = sheet;
}

bool TXLSFile::IsWorkSheet(int sheet) {
  // SheetCount() is 0 without a workbook, so the range test also guards the use of book_.
  return sheet >= 1 && sheet <= SheetCount() && book_->IsWorkSheet(sheet - 1);
}

// ---- rows and columns ----

int TXLSFile::ColumnWidth(int col) { TWorkSheet* s = Sheet(); return s ? s->ColumnWidth(col - 1) : 0; }
int TXLSFile::RowHeight(int row) { TWorkSheet* s = Sheet(); return s ? s->RowHeight(row - 1) : 0; }
void TXLSFile::SetColumnWidth(int col, int width) { if (TWorkSheet* s = Sheet()) s->SetColumnWidth(col - 1, width); }
void TXLSFile::SetRowHeight(int row, int height) { if (TWorkSheet* s = Sheet()) s->SetRowHeight(row - 1, height); }
// The defaults fall back to 10 here and 255 below, not to the 0 that ColumnWidth and RowHeight
// return without a worksheet.
int TXLSFile::DefaultColWidth() { TWorkSheet* s = Sheet(); return s ? s->DefaultColWidth() : 10; }
int TXLSFile::DefaultRowHeight() { TWorkSheet* s = Sheet(); return s ? s->DefaultRowHeight() : 255; }
bool TXLSFile::AutoRowHeight(int row) { TWorkSheet* s = Sheet(); return s ? s->AutoRowHeight(row - 1) : true; }
void TXLSFile::SetAutoRowHeight(int row, bool on) { if (TWorkSheet* s = Sheet()) s->SetAutoRowHeight(row - 1, on); }
int TXLSFile::ColumnFormat(int col) { TWorkSheet* s = Sheet(); return s ? s->ColumnFormat(col - 1) : 0; }
void TXLSFile::SetColumnFormat(int col, int xf) { if (TWorkSheet* s = Sheet()) s->SetColumnFormat(col - 1, xf); }

int TXLSFile::ColumnOptions(int col) {
  TWorkSheet* s = Sheet();
  if (!s) return 0;
  // Looks up without creating, so reading the options of a column with no record gives 0 and adds
  // nothing.
  TColInfo* c = s->ColInfo().Find(col - 1);
  return c ? c->options : 0;
}

void TXLSFile::SetColumnOptions(int col, int options) {
  TWorkSheet* s = Sheet();
  if (!s) return;
  // Ensure is given the width the column has now, so that setting options does not bring in a
  // different one. Only the low 16 bits of options are kept.
  s->ColInfo().Ensure(col - 1, static_cast<uint16_t>(s->ColumnWidth(col - 1))).options =
      static_cast<uint16_t>(options);
}

// Only the low seven bits of the index count, so 0x87 addresses the same color as 0x07; SetColor
// masks alike.
uint32_t TXLSFile::Color(int index) { return Workbook().GetColor(index & 0x7F); }
void TXLSFile::SetColor(int index, uint32_t rgb) { Workbook().SetColor(index & 0x7F, rgb); }

// Follows the chain from the cell format to its font and number format and flattens all of it into
// one struct.
TFormatInfo TXLSFile::FormatInfo(int xf) {
  TWorkbookGlobals& g = Workbook().Globals();
  TXFInfo x = GetXF(g, xf);
  TFontInfo f = GetFont(g, x.font);
  TFormatInfo r;
  r.font_name = f.name;
  r.font_height = f.height;
  r.font_color = f.color;
  // The font keeps underline apart from its style bits; it is folded in as bit 5, so bold with
  // underline gives 0x21.
  r.font_style = f.style | (f.underline ? 0x20 : 0);
  // Both arrays must list the sides in the order TFormatInfo promises: left, right, top, bottom.
  int styles[4] = {x.border_left, x.border_right, x.border_top, x.border_bottom};
  int colors[4] = {x.color_left, x.color_right, x.color_top, x.color_bottom};
  std::copy(styles, styles + 4, r.border_style);
  std::copy(colors, colors + 4, r.border_color);
  r.pattern = x.pattern;
  r.pattern_fore = x.pattern_fore;
  r.pattern_back = x.pattern_back;
  r.number_format = GetFormatString(g, x.format);
  r.halign = x.halign;
  r.valign = x.valign;
  r.wrap = x.wrap;
  return r;
}

int TXLSFile::FormatCount() { return XFCount(Workbook().Globals()); }

bool TXLSFile::ShowGridLines() {
  TWorkSheet* s = Sheet();
  if (!s || !s->Window2()) return true;
  // The first word of the WINDOW2 record holds the view flags, with grid lines at 0x0002.
  return GetU16(s->Window2()->Data()) & 0x0002;
}

void TXLSFile::SetShowGridLines(bool on) {
  TWorkSheet* s = Sheet();
  if (!s || !s->Window2()) return;
  uint8_t* d = s->Window2()->Data();
  // Changes that one bit and keeps the other view flags: switching off turns 0x06B6 into 0x06B4.
  PutU16(d, static_cast<uint16_t>(on ? (GetU16(d) | 0x0002) : (GetU16(d) & ~0x0002)));
}

void TXLSFile::CellMergedBounds(int row, int col, int* r1, int* c1, int* r2, int* c2) {
  TWorkSheet* s = Sheet();
  if (!s) {
    *r1 = *r2 = row;
    *c1 = *c2 = col;
    return;
  }
  TRange r = s->CellMergedBounds(row - 1, col - 1);
  *r1 = r.r1 + 1;
  *r2 = r.r2 + 1;
  *c1 = r.c1 + 1;
  *c2 = r.c2 + 1;
}

int TXLSFile::RowCount() {
  TWorkSheet* s = Sheet();
  // Slots are numbered from 0, so their count is also the 1-based number of the last one; rows
  // without cells in between are included.
  return s ? static_cast<int>(s->Cells().CellRowSlots()) : 0;
}

int TXLSFile::MaxUsedColumn() {
  TWorkSheet* s = Sheet();
  if (!s) return 0;
  // Looks at every cell rather than the last of each row, since a row's list may be unsorted. The
  // cost grows with the cells on the sheet, so keep it out of loops.
  int m = 0;
  for (auto& row : s->Cells().CellRows())
    for (auto& c : row.items) m = std::max(m, static_cast<int>(c->Col()) + 1);
  return m;
}

bool TXLSFile::IsEmptyRow(int row) { return CellCountInRow(row) == 0; }

int TXLSFile::CellCountInRow(int row) {
  TWorkSheet* s = Sheet();
  TCellRecordList* l = s ? s->Cells().CellsOf(row - 1) : nullptr;
  return l ? static_cast<int>(l->items.size()) : 0;
}

int TXLSFile::ColumnOfCell(int row, int k) {
  TWorkSheet* s = Sheet();
  TCellRecordList* l = s ? s->Cells().CellsOf(row - 1) : nullptr;
  if (!l || k < 1 || k > static_cast<int>(l->items.size())) return 0;
  // Needed so that k counts from the left: with cells in B and D, k = 2 gives 0-based column 3,
  // returned as 4.
  l->Sort();
  return l->items[k - 1]->Col() + 1;
}

int TXLSFile::IndexOfColumn(int row, int col) {
  TWorkSheet* s = Sheet();
  TCellRecordList* l = s ? s->Cells().CellsOf(row - 1) : nullptr;
  if (!l) return 0;
  int at = l->Find(col - 1);
  // The reverse of ColumnOfCell: a position from 1, or 0 when the row has no cell in that column.
  return at < 0 ? 0 : at + 1;
}

int TXLSFile::ColumnsInWindow(int row) {
  // Within the used rows the width is the same for each row: a window over 0-based columns 2 to 5
  // gives 4.
  if (row < 1 || row > RowCount()) return 0;
  return last_col_ - col_offset_ + 1;
}

void TXLSFile::InsertAndCopyRows(int first, int last, int dest, int count, bool formulas_only) {
  // Sheet() is null for a chart sheet and for no workbook, so Workbook() below cannot raise.
  if (!Sheet()) return;
  Workbook().InsertAndCopyRows(active_ - 1, first - 1, last - 1, dest - 1, count, formulas_only);
}

void TXLSFile::DeleteRows(int first, int count) {
  if (!Sheet()) return;
  Workbook().DeleteRows(active_ - 1, first - 1, count);
}

std::vector<int> TXLSFile::MarkedRows(const std::string& mark) {
  std::vector<int> out;
  TWorkSheet* s = Sheet();
  if (!s) return out;
  // Runs from the last row up so that callers can delete as they go: with marks at 3 and 7,
  // removing 7 first leaves 3 in place.
  for (int r = static_cast<int>(s->Cells().CellRowSlots()) - 1; r >= 0; --r) {
    TCellRecord* c = s->Cells().Cell(r, 0);
    if (!c) continue;
    Variant v = c->GetValue();
    // The text must match exactly, and a number or boolean never counts as a mark.
    if (v.type() == Variant::kString && v.Str() == mark) out.push_back(r);
  }
  return out;
}

void TXLSFile::DeleteMarkedRows(const std::string& mark) {
  for (int r : MarkedRows(mark)) {
    // The try sits inside the loop, so an engine error costs one row only; other exception types
    // end the whole run.
    try {
      Workbook().DeleteRows(active_ - 1, r, 1);
    } catch (const EEngineException&) {
      // A row that cannot go stays; the others still do.
    }
  }
}

void TXLSFile::MakePageBreaks(const std::string& mark) {
  // May be null, but then MarkedRows returns no rows and the loop does not run.
  TWorkSheet* s = Sheet();
  for (int r : MarkedRows(mark)) {
    s->AddPageBreak(r);
    // The row stays, so its mark is cleared to keep it out of the output. Rows are 0-based here
    // and go straight to the worksheet.
    s->SetCellValue(r, 0, Variant(), -1);
  }
}

// ---- file ----

void TXLSFile::Connect() { book_ = std::make_unique<TWorkbook>(&drawing::DrawingLayer()); }

// Drops the workbook, the kept storages, the picture index and the window; another Connect is
// needed before the next OpenFile.
void TXLSFile::Disconnect() {
  book_.reset();
  storages_.clear();
  row_pictures_.Clear();
  col_offset_ = last_col_ = 0;
}

void TXLSFile::OpenFile(const std::string& path) {
  storages_.clear();
  // The store is asked first, with the path exactly as given; disk lookup and the ".xls" default
  // apply only when there is no store or it has no match.
  if (!adapter_.TemplateStore || !adapter_.TemplateStore->Find(path, storages_))
    storages_ = LoadTemplate(FindFileWithDefaultExt(path));
  // The storages stay in storages_ after the workbook stream is read, because Save composes the
  // output from them.
  const TXlsStorage& wb = FindStream(storages_, U16(MessageText(Msg::WorkbookStream)));
  Workbook().LoadFromBytes(wb.stream);
  // The workbook counts sheets from 0. The sheet active in the file becomes the target of the
  // calls that follow.
  active_ = Workbook().ActiveSheet() + 1;
}

void TXLSFile::Save(const std::string& name, TMemStream* stream, const TGetOutStream& get_stream,
                    const TGetFilename& get_filename) {
  // The full output is built before any hook runs, so a failure here leaves the target untouched.
  std::vector<uint8_t> bytes = ComposeXls(storages_, Workbook().SaveToBytes());
  // A stream passed in wins and the hook is not asked. If the hook returns null, the save goes on
  // to a file.
  if (!stream && get_stream) stream = get_stream();
  if (stream) {
    stream->Write(bytes.data(), bytes.size());
    return;
  }
  // A copy, because the hook may rewrite the name in place.
  std::string file = name;
  if (get_filename) get_filename(file);
  // The exclusive create refuses an existing file with the "Can't write" message.
  WriteFileExclusive(file, bytes);
}

}  // namespace gridcore
