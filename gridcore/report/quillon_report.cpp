/*
 * Turns a spreadsheet template into a finished report. Run opens the template, copies its active
 * sheet once for each further page record and has FillSheet fill the sheets in turn. Bands take
 * two passes over the same records: Expand makes the rows and Fill writes them, so both must step
 * and rewind the data sets alike. The cells are parsed into cache_ before the first pass moves any
 * row. Whole-set tags met while writing are only queued in blocks_, and FillBlocks grows them once
 * the bands are done.
 */
#include "report/quillon_report.h"

#include <algorithm>
#include <cmath>

#include "adapter/quillon_import.h"
#include "storage/errors.h"

namespace gridcore {

namespace {

constexpr const char* kDeleteRow = "...delete row...";
constexpr const char* kPageBreak = "...page break...";
constexpr int kMaxSheets = 250;
constexpr long long kSheetRows = 65536;

// Copies of a band or a block that would run past the sheet's last row: said in the
// words the spreadsheet reports use for the same limit, before the row engine refuses
// the call with its own message about invalid arguments.
void CheckRowsFit(int dest, long long copies, int height) {
  // copies is a long long so that the product is computed in 64 bits and cannot wrap before the
  // comparison.
  if (dest + copies * height > kSheetRows) throw EExcelException("the report needs more rows than a sheet holds");
}

// Columns of template row 1 that hold the formats of whole-data-set blocks.
constexpr int kFmtText = 27, kFmtHeader = 29, kFmtMoneyCell = 30, kFmtDateCell = 31, kFmtMoneyCol = 32,
              kFmtDateCol = 33, kFmtIntCell = 34, kFmtIntCol = 35;

std::string AfterSheetPrefix(const std::string& name) {
  size_t bang = name.find('!');
  return bang == std::string::npos ? name : name.substr(bang + 1);
}

// Data set names of a band name: every piece before a "__".
std::vector<std::string> BandSetNames(const std::string& rest) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Text after the last "__" is dropped: "Orders__Lines__x" gives Lines and Orders. A name with no
  // closing "__" gives an empty list, which BandCount turns into zero copies.
  for (;;) {
    size_t end = rest.find("__", pos);
    if (end == std::string::npos) break;
    out.push_back(rest.substr(pos, end - pos));
    pos = end + 2;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string StripCR(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// A value as the cell receives it: dates as their number.
Variant CellReady(const Variant& v) {
  if (v.type() == Variant::kDate) return Variant::Double(v.AsDouble());
  return v;
}

}  // namespace

TCustomQuillonReport::~TCustomQuillonReport() = default;

void TCustomQuillonReport::SetConstant(const std::string& name, const Variant& value) {
  // The list stays sorted by name without regard to case, so the search yields either the entry to
  // overwrite or the place to insert.
  auto at = std::lower_bound(constants_.begin(), constants_.end(), name, [](const TQlnProp& p, const std::string& n) {
    return std::lexicographical_compare(p.name.begin(), p.name.end(), n.begin(), n.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) < std::tolower(static_cast<unsigned char>(b));
    });
  });
  if (at != constants_.end() && SameText(at->name, name))
    at->value = value;
  else
    constants_.insert(at, TQlnProp{name, value});
}

// Text of no known tag shape comes back as Plain, while a well-formed tag naming an unknown field,
// property or constant raises here, before any row has been grown if the tag is in a band cell.
TCustomQuillonReport::TTag TCustomQuillonReport::ParseTag(const std::string& text) {
  TTag t;
  t.text = text;
  if (text.rfind("##", 0) == 0) {
    size_t mid = text.find("##", 2);
    if (mid == std::string::npos) return t;
    std::string set = text.substr(2, mid - 2);
    size_t end = text.find("##", mid + 2);
    // The field name ends at a third "##" if there is one: "##Orders##Photo##PNG" gives set Orders
    // and field Photo, and WriteRow reads the PNG part itself.
    std::string field = text.substr(mid + 2, end == std::string::npos ? std::string::npos : end - mid - 2);
    t.name = set;
    // The set is not looked up here; FillBlocks does that and raises if it is missing.
    if (field == "*") {
      t.kind = TTag::FullSet;
      return t;
    }
    IXlsDataSet* ds = FindDataSet(set);
    if (!ds) RaiseText("Can\xd2\x91t find the dataset %s", set);
    t.field = &ds->FieldByName(field);
    t.kind = TTag::Field;
    return t;
  }
  if (text.rfind("#.", 0) == 0) {
    // "#.Total#." has no index, since nothing follows the closing mark; "#.Total#.3#." counts one.
    size_t end = text.find("#.", 2);
    t.name = text.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    // Indexes after the name, each closed by "#.".
    for (size_t p = end; p != std::string::npos && p + 2 < text.size(); p = text.find("#.", p + 2)) ++t.dims;
    // The probe only proves that the name exists. Its value is dropped, and PropertyValue reads it
    // again for each cell written.
    bool constant = std::any_of(constants_.begin(), constants_.end(), [&](const TQlnProp& c) { return SameText(c.name, t.name); });
    Variant probe;
    if (!constant && !GetProperty(t.name, probe))
      RaiseText("Property \"%s\" has not been defined or is not published", t.name);
    t.kind = constant ? TTag::Constant : TTag::Property;
    return t;
  }
  return t;
}

Variant TCustomQuillonReport::PropertyValue(const std::string& name, size_t dims) {
  Variant v;
  bool found = false;
  for (auto& c : constants_)
    if (SameText(c.name, name)) {
      v = c.value;
      found = true;
    }
  if (!found && !GetProperty(name, v)) RaiseText("Property \"%s\" has not been defined or is not published", name);
  // No property of this system is an array: any index is one dimension too many.
  if (dims > 0) throw EExcelException("The property \"" + name + "\" has only 0 dimensions");
  return v;
}

Variant TCustomQuillonReport::TagValue(TTag& tag, int row, int col) {
  Variant v;
  switch (tag.kind) {
    case TTag::Plain:
      return Variant::String(tag.text);
    case TTag::Constant:
    case TTag::Property:
      v = PropertyValue(tag.name, tag.dims);
      break;
    case TTag::Field: {
      IXlsDataSet& ds = tag.field->DataSet();
      // In a band with sets of 3 and 5 records, the shorter set is at its end for the last two
      // copies, and its cells stay empty there.
      if (ds.Eof()) break;
      if (tag.field->IsDate())
        v = Variant::Double(tag.field->AsFloat());
      else if (tag.field->IsText())
        v = Variant::String(StripCR(tag.field->Value().ToText()));
      else
        v = tag.field->Value();
      break;
    }
    case TTag::FullSet:
      // The row recorded is the output row, not the template row. The tag's own cell is written
      // empty for now and later receives the first caption.
      blocks_.push_back(TFullDataSet{tag.name, row, col});
      break;
  }
  if (OnGetCellValue) OnGetCellValue(tag.text, v);
  return v;
}

// Picks the topmost band within lo and hi, and of those starting on the same row the longest, so
// an enclosing band is found before the ones inside it: of 3-10, 3-5 and 12-14 it takes 3-10. The
// skip pair keeps a band from being found as its own sub-band.
bool TCustomQuillonReport::FindBand(int lo, int hi, int skip_first, int skip_last, TExcelBand& out) {
  bool found = false;
  int n = file_->NamedRangeCount();
  for (int i = 1; i <= n; ++i) {
    std::string name = AfterSheetPrefix(file_->RangeName(i));
    if (name.rfind("__", 0) != 0) continue;
    if (file_->RangeSheet(i) != file_->ActiveSheet()) continue;
    int r1 = file_->RangeFirstRow(i), r2 = file_->RangeLastRow(i);
    if (r1 < 1 || r1 > r2 || r1 < lo || r2 > hi || (r1 == skip_first && r2 == skip_last)) continue;
    if (found && (r1 > out.first || (r1 == out.first && r2 < out.last))) continue;
    out = TExcelBand();
    out.first = r1;
    out.last = r2;
    out.range = i;
    out.names = BandSetNames(name.substr(2));
    found = true;
  }
  if (found)
    for (auto& nm : out.names)
      if (IXlsDataSet* ds = FindDataSet(nm)) out.datasets.push_back(ds);
  return found;
}

// Collects sub-bands in row order and without overlap, as Expand and Fill need when they walk the
// rows downwards. For a parent of rows 3-10 holding 4-5 and 7-8, lo goes 3, 6, 9 and the search
// then ends. FindBand resets sub on each hit, so reusing it after the move is fine.
void TCustomQuillonReport::FindSubBands(TExcelBand& band) {
  int lo = band.first;
  TExcelBand sub;
  while (lo <= band.last && FindBand(lo, band.last, band.first, band.last, sub)) {
    FindSubBands(sub);
    lo = sub.last + 1;
    band.subs.push_back(std::move(sub));
  }
}

void TCustomQuillonReport::CacheCells(const TExcelBand& band) {
  cache_.clear();
  int c1 = file_->WindowFirstColumn();
  int c2 = c1 + std::max(0, file_->RangeLastCol(band.range) - file_->RangeFirstCol(band.range));
  for (int r = band.first; r <= band.last; ++r) {
    int cells = file_->CellCountInRow(r);
    for (int k = 1; k <= cells; ++k) {
      int c = file_->ColumnOfCell(r, k);
      // Formula cells stay out of the cache, so WriteRow never overwrites them with a value.
      if (c < c1 || c > c2 || file_->IsFormulaCell(r, c)) continue;
      TCachedCell cell;
      cell.row = r;
      cell.col = c;
      cell.value = file_->GetCellValueX(r, c, &cell.xf);
      if (cell.value.type() == Variant::kString) cell.tag = ParseTag(cell.value.Str());
      cache_.push_back(std::move(cell));
    }
  }
}

int TCustomQuillonReport::BandCount(const TExcelBand& band) {
  if (band.names.empty()) return 0;
  // A name that matches no data set guarantees one copy, so a band can be printed once without any
  // records. Otherwise the longest set decides: 3 and 5 records give 5.
  int count = band.datasets.size() < band.names.size() ? 1 : 0;
  for (IXlsDataSet* ds : band.datasets) count = std::max(count, ds->RecordCount());
  return count;
}

// Makes the rows for one band and returns how many it now takes. start is where the band stands in
// the growing sheet, while band.first and the sub-band rows keep their template numbers.
int TCustomQuillonReport::Expand(TExcelBand& band, int start) {
  int height = band.last - band.first + 1;
  int count = BandCount(band);
  if (count == 0) {
    file_->DeleteRows(start, height);
    return 0;
  }
  // The band is copied before its sub-bands grow, so each copy holds them at template size and the
  // loop below can expand each for its own record.
  if (count >= 2) {
    CheckRowsFit(start + height, count - 1, height);
    file_->InsertAndCopyRows(start, start + height - 1, start + height, count - 1, true);
  }
  int total = count * height;
  if (!band.subs.empty()) {
    total = 0;
    int pos = start;
    // Example: band rows 3-6 with a sub-band on row 4, two records, and 2 and 3 sub-records. The
    // first copy takes 1 + 2 + 2 rows, moving pos from 3 to 8; the second takes 1 + 3 + 2, moving
    // it to 14, so the total is 11.
    for (int rec = 0; rec < count; ++rec) {
      int tmpl = band.first;
      for (auto& sub : band.subs) {
        pos += sub.first - tmpl;
        pos += Expand(sub, pos);
        tmpl = sub.last + 1;
      }
      pos += band.last + 1 - tmpl;
      // Stepping the parent's sets lets sub-band sets linked to them report the count for the next
      // record.
      for (IXlsDataSet* ds : band.datasets)
        if (!ds->Eof()) ds->Next();
    }
    total = pos - start;
  }
  // Fill reads the same records again, so the sets are put back to the start.
  for (IXlsDataSet* ds : band.datasets) ds->First();
  return total;
}

// Writes one output row from the cached cells of its template row. Notes and pictures are not
// cached; their tags are parsed from the output row itself.
void TCustomQuillonReport::WriteRow(int tmpl_row, int out) {
  for (auto& cell : cache_) {
    if (cell.row != tmpl_row) continue;
    Variant v = cell.tag.kind == TTag::Plain ? cell.value : TagValue(cell.tag, out, cell.col);
    file_->SetCellValueX(out, cell.col, CellReady(v), cell.xf);
  }
  for (int k = file_->NotesInRow(out) - 1; k >= 0; --k) {
    std::string text = file_->NoteText(out, k);
    TTag tag = ParseTag(text);
    if (tag.kind == TTag::Plain) continue;
    std::string v = CellText(TagValue(tag, out, 0));
    if (v != text) file_->SetNoteText(out, k, v);
  }
  for (int k = 0; k < file_->PicturesInRow(out); ++k) {
    std::string name = file_->PictureName(out, k);
    TTag tag = ParseTag(name);
    if (tag.kind == TTag::Plain) continue;
    Variant v = TagValue(tag, out, 0);
    // A string value is used byte for byte as the picture's data.
    std::string data = v.type() == Variant::kString ? v.Str() : CellText(v);
    if (data == name) continue;
    // The picture type is whatever follows the last "##", in any case. Without a third part that
    // is the field name, which ends in the invalid type error below.
    size_t mark = name.rfind("##");
    if (mark == std::string::npos) mark = name.rfind("#.");
    std::string kind = name.substr(mark + 2);
    for (char& ch : kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    TPictureType type;
    if (kind == "EMF") type = TPictureType::Emf;
    else if (kind == "WMF") type = TPictureType::Wmf;
    else if (kind == "JPEG") type = TPictureType::Jpeg;
    else if (kind == "PNG") type = TPictureType::Png;
    else RaiseText("Drawing type \"%s\" invalid", kind);
    file_->SetPictureData(out, k, std::vector<uint8_t>(data.begin(), data.end()), type);
  }
}

// Second pass: walks the template rows and writes each to the next output row. out is shared
// through the recursion, so it must advance by exactly the rows Expand made.
void TCustomQuillonReport::Fill(TExcelBand& band, int& out, bool sub) {
  if (BandCount(band) == 0) return;  // its rows went in the first pass
  // A sub-band starts over for every record of its parent, as in the first pass.
  if (sub)
    for (IXlsDataSet* ds : band.datasets) ds->First();
  auto any_left = [&] {
    return std::any_of(band.datasets.begin(), band.datasets.end(), [](IXlsDataSet* d) { return !d->Eof(); });
  };
  // The body runs at least once, which serves a band whose single copy comes from an unmatched
  // name and not from records.
  do {
    int t = band.first;
    size_t next_sub = 0;
    while (t <= band.last) {
      // The sub-band's template rows are skipped here whatever it wrote. If it was empty, out
      // stays put, because Expand deleted those rows.
      if (next_sub < band.subs.size() && band.subs[next_sub].first == t) {
        Fill(band.subs[next_sub], out, true);
        t = band.subs[next_sub].last + 1;
        ++next_sub;
        continue;
      }
      WriteRow(t, out);
      ++out;
      ++t;
    }
    for (IXlsDataSet* ds : band.datasets)
      if (!ds->Eof()) ds->Next();
  } while (!cancelled_ && any_left());
}

void TCustomQuillonReport::FillBlocks() {
  // Growing a block moves what lies below it, so blocks are handled from the top down and the rows
  // of later ones corrected as it goes.
  std::stable_sort(blocks_.begin(), blocks_.end(),
                   [](const TFullDataSet& a, const TFullDataSet& b) { return a.row < b.row; });
  for (size_t b = 0; b < blocks_.size() && !cancelled_; ++b) {
    TFullDataSet blk = blocks_[b];
    IXlsDataSet* ds = FindDataSet(blk.tag);
    if (!ds) RaiseText("Can\xd2\x91t find the dataset %s", blk.tag);
    int count = ds->RecordCount();
    ds->First();
    IColumnInfo* ci = ds->ColumnInfo();
    int fields = ds->FieldCount();
    int r = blk.row, c = blk.col;
    // A block has two template rows: r for the captions and r + 1 for data. With no records only
    // the data row goes, and the captions are still written.
    if (count == 0) {
      file_->DeleteRows(r + 1, 1);
    } else {
      if (ci) {
        int xf;
        auto fmt = [&](int col) {
          file_->GetCellValueX(1, col, &xf);
          return xf;
        };
        for (int k = 0; k < fields; ++k) {
          std::string name = ds->FieldByIndex(k).DisplayName();
          int col_fmt = -1, cell_fmt;
          // The formats depend on the first letter of the display name, in lower case only, apart
          // from the two full names tested here.
          if (name == "clCost" || (!name.empty() && name[0] == 'm')) {
            col_fmt = fmt(kFmtMoneyCol);
            cell_fmt = fmt(kFmtMoneyCell);
          } else if (name == "clDuration" || (!name.empty() && name[0] == 'd')) {
            col_fmt = fmt(kFmtDateCol);
            cell_fmt = fmt(kFmtDateCell);
          } else if (!name.empty() && name[0] == 'n') {
            col_fmt = fmt(kFmtIntCol);
            cell_fmt = fmt(kFmtIntCell);
          } else {
            cell_fmt = fmt(kFmtText);
          }
          if (col_fmt >= 0) file_->SetColumnFormat(c + k, col_fmt);
          // The format is set on the first data row before that row is copied below, so the copies
          // start from a formatted row.
          if (cell_fmt >= 0) file_->SetCellValueX(r + 1, c + k, Variant(), cell_fmt);
          int head = fmt(kFmtHeader);
          if (head >= 0) file_->SetCellValueX(r, c + k, file_->GetCellValue(r, c + k), head);
        }
      }
      if (count >= 2) {
        CheckRowsFit(r + 2, count - 1, 1);
        file_->InsertAndCopyRows(r + 1, r + 1, r + 2, count - 1, false);
      }
    }
    // Four records add three rows, one adds none, and an empty set takes one away.
    int shift = count == 0 ? -1 : count - 1;
    for (size_t later = b + 1; later < blocks_.size(); ++later)
      if (blocks_[later].row > r) blocks_[later].row += shift;
    for (int k = 0; k < fields; ++k) {
      std::string caption;
      if (ci) {
        // A width of 100 becomes 3660; the clamp keeps the result within 0 to 65535.
        double w = std::round(ci->ColumnWidth(k) * 36.6);
        file_->SetColumnWidth(c + k, static_cast<int>(std::clamp(w, 0.0, 65535.0)));
        caption = ci->ColumnCaption(k);
      } else {
        caption = ds->FieldByIndex(k).DisplayName();
      }
      file_->SetCellValue(r, c + k, Variant::String(caption));
    }
    for (int i = 0; i < count && !cancelled_; ++i) {
      for (int k = 0; k < fields; ++k) {
        IXlsField& f = ds->FieldByIndex(k);
        Variant v = f.IsText() ? Variant::String(StripCR(f.Value().ToText())) : f.Value();
        file_->SetCellValue(r + 1 + i, c + k, CellReady(v));
      }
      ds->Next();
    }
  }
}

void TCustomQuillonReport::FillSheet() {
  // Both lists hold row numbers of the sheet filled before, so they must not carry over.
  blocks_.clear();
  cache_.clear();
  TExcelBand top;
  // Just one outermost band is taken per sheet, so any other band has to lie inside it to be
  // filled.
  if (FindBand(1, 65536, -1, -1, top)) {
    FindSubBands(top);
    file_->SetWindowFromRange(top.range);
    // This needs the window set just above, for its first column, and must precede Expand, which
    // moves the template rows.
    CacheCells(top);
    Expand(top, top.first);
    file_->BuildRowPictures();
    int out = top.first;
    Fill(top, out, false);
  }
  FillBlocks();
  // Row deletion waits until the blocks are written, since they are placed by row number.
  file_->DeleteMarkedRows(kDeleteRow);
  file_->MakePageBreaks(kPageBreak);
}

void TCustomQuillonReport::Run() {
  if (!Adapter) throw EExcelException(kNoAdapter);
  // A Cancel made before Run is therefore forgotten; only one made during the run, such as from a
  // hook, counts.
  cancelled_ = false;
  file_ = Adapter->NewFile();
  try {
    file_->Connect();
    file_->OpenFile(Template);
    if (OnBeforeGenerateWorkbook) OnBeforeGenerateWorkbook();
    IXlsDataSet* pages = PagesDataSet();
    if (pages) {
      // The template's own sheet serves the first record, so 5 page records need 4 copies.
      int copies = pages->RecordCount() - 1;
      if (copies > 0) {
        if (file_->SheetCount() + copies > kMaxSheets)
          throw EExcelException("Trying to insert more sheets than the maximum allowed");
        file_->InsertAndCopySheets(file_->ActiveSheet(), file_->ActiveSheet(), copies);
      }
      pages->First();
    }
    // The copied sheet is filled from the first page record, each copy from the next
    // one, whose value also names it.
    int source = file_->ActiveSheet();
    for (int sheet = 1; sheet <= file_->SheetCount() && !cancelled_; ++sheet) {
      if (OnBeforeGeneratePage) OnBeforeGeneratePage(sheet);
      if (file_->IsWorkSheet(sheet)) {
        file_->SelectSheet(sheet);
        FillSheet();
      }
      if (OnAfterGeneratePage) OnAfterGeneratePage(sheet);
      // The page set moves on only after the sheet is filled, so its fields give that sheet's
      // record during FillSheet. Sheets before the copied one use up no record.
      if (pages && sheet >= source && !pages->Eof()) {
        if (sheet > source) {
          file_->SetActiveSheet(sheet);
          file_->SetActiveSheetName(CellText(pages->FieldByName(PagesDataField).Value()));
        }
        pages->Next();
      }
    }
    file_->SelectSheet(1);
    if (OnAfterGenerateWorkbook) OnAfterGenerateWorkbook();
    // A cancelled run also comes through here and is closed in the normal way, just without
    // saving.
    if (!cancelled_) file_->Save(FileName, nullptr, OnGetOutStream, OnGetFilename);
    if (AutoClose) file_->CloseFile();
  } catch (...) {
    // Errors while closing are swallowed so that the caller gets the exception that stopped the
    // run.
    try {
      file_->CloseFile();
      file_->Disconnect();
    } catch (...) {
    }
    file_.reset();
    throw;
  }
  file_->Disconnect();
  file_.reset();
}

}  // namespace gridcore
