/*
 * Turns BIFF8 records into typed objects whose constructors check lengths, so that later code can
 * read fields at fixed offsets. Records enter through LoadRecord, which calls Create for the
 * class, chains CONTINUE records and attaches a TABLE or ARRAY to the FORMULA before it. Formula
 * tokens are edited in place through WalkTokens, whose token exception the formula, name,
 * condition or chart record turns into a message of its own. Shared-string cells hold a counted
 * reference to a table entry, which Bind sets after loading and SaveTo turns back into an index.
 */
#include "records/records.h"

#include <cmath>
#include <cstring>

#include "workbook/formula.h"
#include "workbook/strings.h"

namespace gridcore {

// ---- row and column records ----

TBaseRowColRecord::TBaseRowColRecord(uint16_t id, const uint8_t* data, size_t size) : TBaseRecord(id, data, size) {
  if (size <= 3) RaiseRecordInvalid(id);
}

void TBaseRowColRecord::MoveRows(int first, int offset, const TRowMove& move) {
  // The record's own row moves only when the change is on its own sheet. With first 5 and offset
  // 2, row 7 becomes 9 and row 4 stays; a row pushed past 65535 raises.
  if (move.changed_sheet != move.formula_sheet) return;
  if (Row() >= first) BoundedAddAt(*this, 0, offset, 65535);
}

void TBaseRowColRecord::SetRow(int row) {
  Need(4);
  PutU16(Data(), static_cast<uint16_t>(row));
}

TCellRecord::TCellRecord(uint16_t id, const uint8_t* data, size_t size, size_t min_size)
    : TBaseRowColRecord(id, data, size) {
  Need(min_size);
}

// Each class needs its own Clone: the inherited one would copy the record as its base class and
// lose the overrides.
std::unique_ptr<TBaseRecord> TCellRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TCellRecord(*this)); }
std::unique_ptr<TBaseRecord> TBlankRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TBlankRecord(*this)); }
std::unique_ptr<TBaseRecord> TNumberRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TNumberRecord(*this)); }
std::unique_ptr<TBaseRecord> TRKRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TRKRecord(*this)); }
std::unique_ptr<TBaseRecord> TBoolErrRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TBoolErrRecord(*this)); }
std::unique_ptr<TBaseRecord> TTableRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TTableRecord(*this)); }
std::unique_ptr<TBaseRecord> TShrFmlaRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TShrFmlaRecord(*this)); }
std::unique_ptr<TBaseRecord> TRowRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TRowRecord(*this)); }
std::unique_ptr<TBaseRecord> TBOFRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TBOFRecord(*this)); }
std::unique_ptr<TBaseRecord> TBoundSheetRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TBoundSheetRecord(*this)); }
std::unique_ptr<TBaseRecord> TWindow1Record::Clone() const { return std::unique_ptr<TBaseRecord>(new TWindow1Record(*this)); }
std::unique_ptr<TBaseRecord> TWindow2Record::Clone() const { return std::unique_ptr<TBaseRecord>(new TWindow2Record(*this)); }
std::unique_ptr<TBaseRecord> TCFRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TCFRecord(*this)); }
std::unique_ptr<TBaseRecord> TChartAIRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TChartAIRecord(*this)); }
std::unique_ptr<TBaseRecord> TStringRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TStringRecord(*this)); }
std::unique_ptr<TBaseRecord> TNameRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TNameRecord(*this)); }
std::unique_ptr<TBaseRecord> TPaletteRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TPaletteRecord(*this)); }

// ---- numbers ----

static void CheckFinite(double x) {
  if (!std::isfinite(x)) Raise(Msg::InvalidCellValue, {FormatDouble(x)});
}

Variant TNumberRecord::GetValue() const { return Variant::Double(GetDouble(Data() + 6)); }

void TNumberRecord::SetValue(const Variant& v, TSST&) {
  double x = v.AsDouble();
  CheckFinite(x);
  PutDouble(Data() + 6, x);
}

// Bit 1 says that the upper 30 bits are a signed integer, otherwise they are the top of a double
// whose other 34 bits are zero; bit 0 divides by 100. So 0x3FF00000 is 1.0, 0x3FF00001 is 0.01 and
// 4000006 is 1000001.
double DecodeRK(uint32_t rk) {
  double d;
  if (rk & 2) {
    // The cast to signed must come before the shift so that negative integers keep their sign.
    d = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&d, &bits, sizeof d);
  }
  return (rk & 1) ? d / 100 : d;
}

// Tries x, then x times 100, each first as a shortened double and then as an integer. 0.01 fails
// as it stands, but 1.0 fits, giving 0x3FF00001; 0.1234 has no form and gives false, leaving *rk
// alone.
bool EncodeRK(double x, uint32_t* rk) {
  if (!std::isfinite(x)) return false;
  for (int mul : {1, 100}) {
    double y = x * mul;
    uint64_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    uint32_t cand = 0;
    bool found = false;
    // The low 34 bits have no room in an RK. When they are zero, the two flag bits of cand come
    // out zero as well.
    if ((bits & 0x3FFFFFFFFull) == 0) {
      cand = static_cast<uint32_t>(bits >> 32);
      found = true;
    } else if (y == std::floor(y) && y >= -536870912.0 && y <= 536870911.0) {
      // The range is that of 30 signed bits, so times 4 cannot overflow and leaves the flag bits
      // free: 1000001 gives 4000004 | 2 = 4000006.
      cand = static_cast<uint32_t>(static_cast<int32_t>(y) * 4) | 2u;
      found = true;
    }
    if (!found) continue;
    if (mul == 100) cand |= 1;
    // Only a form that decodes to the very same double is taken.
    double back = DecodeRK(cand);
    // Equality alone would take 0.0 for -0.0, so the signs are compared too.
    if (back == x && std::signbit(back) == std::signbit(x)) {
      *rk = cand;
      return true;
    }
  }
  return false;
}

Variant TRKRecord::GetValue() const {
  uint32_t rk = GetU32(Data() + 6);
  if ((rk & 2) && !(rk & 1)) return Variant::Int(static_cast<int32_t>(rk) >> 2);
  return Variant::Double(DecodeRK(rk));
}

void TRKRecord::SetValue(const Variant& v, TSST&) {
  double x = v.AsDouble();
  uint32_t rk;
  if (!EncodeRK(x, &rk)) Raise(Msg::InvalidCellValue, {FormatDouble(x)});
  PutU32(Data() + 6, rk);
}

// ---- booleans and errors ----

namespace {
struct ErrCode {
  uint8_t code;
  Msg text;
};
constexpr ErrCode kErrors[] = {{0, Msg::ErrNull},  {7, Msg::ErrDiv0},  {15, Msg::ErrValue}, {23, Msg::ErrRef},
                               {29, Msg::ErrName}, {36, Msg::ErrNum}, {42, Msg::ErrNA}};
}  // namespace

const char* TBoolErrRecord::ErrorText(uint8_t code) {
  for (const auto& e : kErrors)
    if (e.code == code) return MessageText(e.text);
  return MessageText(Msg::ErrNull);
}

Variant TBoolErrRecord::GetValue() const {
  // Byte 7 tells what byte 6 is: an error code when set, a boolean when 0.
  if (Data()[7]) return Variant::String(ErrorText(Data()[6]));
  return Variant::Bool(Data()[6] != 0);
}

void TBoolErrRecord::SetValue(const Variant& v, TSST&) {
  switch (v.type()) {
    case Variant::kNull:
      Raise(Msg::InvalidCellValue, {std::string()});
    case Variant::kString:
      for (const auto& e : kErrors) {
        if (v.Str() == MessageText(e.text)) {
          Data()[6] = e.code;
          Data()[7] = 1;
          return;
        }
      }
      Raise(Msg::InvalidErrorCode, {v.Str()});
    case Variant::kBool:
      Data()[6] = v.AsBool() ? 1 : 0;
      Data()[7] = 0;
      return;
    default:
      Raise(Msg::InvalidCellValue, {v.ToText()});
  }
}

// ---- shared strings in cells ----

TLabelSSTRecord::TLabelSSTRecord(const TLabelSSTRecord& o) : TCellRecord(o), entry_(o.entry_) {
  // The copy takes its own reference, since both destructors will release one.
  if (entry_) TSST::AddRef(entry_);
}

TLabelSSTRecord::~TLabelSSTRecord() {
  if (entry_) TSST::Release(entry_);
}

std::unique_ptr<TBaseRecord> TLabelSSTRecord::Clone() const {
  return std::unique_ptr<TBaseRecord>(new TLabelSSTRecord(*this));
}

void TLabelSSTRecord::SaveTo(TMemStream& out) const {
  uint8_t buf[4 + 10];
  PutU16(buf, Id());
  PutU16(buf + 2, 10);
  std::memcpy(buf + 4, Data(), 10);
  // The index is taken from the entry now, not from the loaded bytes, which may be stale, so
  // entries must have their final index before saving. Offset 10 is the 4-byte header plus 6.
  if (entry_) PutU32(buf + 10, entry_->index);
  out.Write(buf, sizeof buf);
  // Extra bytes beyond the fixed part, if a writer left any, are dropped with
  // the header size above; a LABELSST is exactly 10 bytes.
}

Variant TLabelSSTRecord::GetValue() const {
  return entry_ ? Variant::String(entry_->str.Text()) : Variant::String(std::string());
}

void TLabelSSTRecord::SetValue(const Variant& v, TSST& sst) {
  // The new entry is taken before the old one is released: for equal text both may be the same
  // entry, whose last reference must not go in between. Also, if Add throws, the cell keeps its
  // text.
  const TSSTEntry* fresh = sst.Add(v.type() == Variant::kString ? v.Str() : v.ToText());
  if (entry_) TSST::Release(entry_);
  entry_ = fresh;
}

// Turns the index read from the file into a counted entry, so the shared string table must be
// loaded first. Until then GetValue gives an empty string.
void TLabelSSTRecord::Bind(TSST& sst) {
  const TSSTEntry* e = sst.Bind(GetU32(Data() + 6));
  if (entry_) TSST::Release(entry_);
  entry_ = e;
}

TLabelRecord::TLabelRecord(uint16_t id, const uint8_t* d, size_t n) : TCellRecord(id, d, n, 9) {
  // The string is parsed and dropped, so that one that cannot be read is reported at load and not
  // at the first GetValue.
  TExcelString::ReadAt(*this, 6, 2);
}

std::unique_ptr<TBaseRecord> TLabelRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TLabelRecord(*this)); }

Variant TLabelRecord::GetValue() const { return Variant::String(TExcelString::ReadAt(*this, 6, 2).Text()); }

// ---- formulas ----

TTableRecord::TTableRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) { Need(16); }

// Offsets of the 16-bit row numbers: first and last row of the range, then the row of the input
// cell. A table with two inputs, flag 0x0008, has a second one at 12. Columns are left out, since
// only rows move.
std::vector<size_t> TTableRecord::RowFields() const {
  if (U16(6) & 0x0008) return {0, 2, 8, 12};
  return {0, 2, 8};
}

TShrFmlaRecord::TShrFmlaRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) {
  // The first check makes the token length at 8 readable, the second covers the tokens: length 7
  // needs 17 bytes.
  Need(10);
  Need(10 + static_cast<size_t>(U16(8)));
}

TFormulaRecord::TFormulaRecord(uint16_t id, const uint8_t* d, size_t n) : TCellRecord(id, d, n, 22) {
  Need(22 + static_cast<size_t>(U16(20)));
  uint8_t* p = Data();
  // 0xFFFF in the last two result bytes means that the result is no number; byte 6 then gives the
  // kind and byte 8 the value. A kind not listed leaves result_ empty.
  if (GetU16(p + 12) == 0xFFFF) {
    if (p[6] == 1)
      result_ = Variant::Bool(p[8] != 0);
    else if (p[6] == 2)
      result_ = Variant::String(TBoolErrRecord::ErrorText(p[8]));
    else if (p[6] == 0)
      result_ = Variant::String(std::string());  // the STRING record that follows gives the text
  } else {
    result_ = Variant::Double(GetDouble(p + 6));
  }
  // Written back as an error placeholder with calculate-on-open: readers recalculate.
  std::memset(p + 6, 0, 8);
  // result_ must have been read by now, since this overwrites the file's result with error code 0.
  p[6] = 2;
  PutU16(p + 12, 0xFFFF);
  std::memset(p + 16, 0, 4);
  p[14] |= 0x02;
}

TFormulaRecord::TFormulaRecord(const TFormulaRecord& o) : TCellRecord(o), result_(o.result_) {
  if (o.table_) table_.reset(static_cast<TTableRecord*>(o.table_->Clone().release()));
  if (o.array_) array_.reset(static_cast<TArrayRecord*>(o.array_->Clone().release()));
}

TArrayRecord::TArrayRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) {
  Need(14);
  Need(14 + static_cast<size_t>(U16(12)));
}

std::unique_ptr<TBaseRecord> TArrayRecord::Clone() const { return std::unique_ptr<TBaseRecord>(new TArrayRecord(*this)); }

void TArrayRecord::MoveRows(int first, int offset) {
  // Both ends move on their own, so a change inside the range resizes it: rows 3 to 5 with first 4
  // and offset 2 become 3 to 7.
  for (size_t off : {0, 2})
    if (U16(off) >= first) BoundedAddAt(*this, off, offset, 65535);
}

void TArrayRecord::Walk(const TWalk& w, const TRowMove* move) { WalkTokens(Data() + 14, U16(12), w, move); }

std::unique_ptr<TBaseRecord> TFormulaRecord::Clone() const {
  return std::unique_ptr<TBaseRecord>(new TFormulaRecord(*this));
}

void TFormulaRecord::SaveTo(TMemStream& out) const {
  // ARRAY and TABLE go right after the FORMULA and its chain, where LoadRecord looks for them.
  // TotalSize must add up the same parts.
  SaveChain(out);
  if (array_) array_->SaveTo(out);
  if (table_) table_->SaveTo(out);
}

size_t TFormulaRecord::TotalSize() const {
  return ChainSize() + (array_ ? array_->TotalSize() : 0) + (table_ ? table_->TotalSize() : 0);
}

// True for a formula that is a single 5-byte PtgExp (0x01) after the 22 fixed bytes, the token
// naming the first cell of a shared or array formula by row and column.
bool TFormulaRecord::IsSharedRef() const { return DataSize() == 27 && TokenLength() == 5 && Data()[22] == 0x01; }

// Row in the low and column in the high 16 bits: row 3, column 2 gives 131075. Call it only when
// IsSharedRef holds, as the offsets are not checked here.
uint32_t TFormulaRecord::SharedKey() const { return GetU16(Data() + 23) + GetU16(Data() + 25) * 65536u; }

void TFormulaRecord::ExpandShared(const TShrFmlaRecord& shr) {
  // The SHRFMLA's first 8 bytes are not copied to the cell. One with 7 token bytes has 17, so tail
  // is 9 and the cell record becomes 29 bytes: 20 kept, 2 for the length, 7 tokens.
  size_t tail = shr.DataSize() - 8;  // token length, tokens and extra data
  std::vector<uint8_t> head(Data(), Data() + 20);
  ResizeData(20 + tail);
  std::memcpy(Data(), head.data(), 20);
  std::memcpy(Data() + 20, shr.Data() + 8, tail);
  // The cell no longer refers to a shared formula: [MS-XLS] ties that bit to PtgExp.
  Data()[14] &= static_cast<uint8_t>(~0x08);
  // The shared tokens can give positions relative to the cell that uses them, so they are walked
  // once with this cell's row and column. This must come after the copy, as the walk edits the
  // cell's own tokens.
  TWalk w;
  w.relative_only = true;
  w.shr_row = Row();
  w.shr_col = Col();
  Walk(w, nullptr);
}

void TFormulaRecord::Walk(const TWalk& w, const TRowMove* move) {
  try {
    // A cell of an array formula: its PtgExp follows the cell's row (below),
    // the tokens are the ARRAY's.
    if (IsSharedRef())
      WalkArray(w, move);
    else
      WalkTokens(Tokens(), TokenLength(), w, move);
  } catch (const ETokenException& e) {
    Raise(Msg::FormulaNotSupported, {static_cast<long long>(Row()) + 1, static_cast<long long>(Col()) + 1,
                                     static_cast<long long>(e.TokenId())});
  }
}

void TFormulaRecord::WalkArray(const TWalk& w, const TRowMove* move) {
  if (array_) array_->Walk(w, move);
}

void TFormulaRecord::MoveRows(int first, int offset, const TRowMove& move) {
  // Tokens first: a formula that cannot be walked is reported where it stands.
  TWalk w;
  w.first_row = first;
  w.offset = offset;
  w.relative_only = true;
  // Runs even when another sheet changed, because the tokens may refer to that sheet; the cell's
  // own row is then left alone by the checks below.
  Walk(w, &move);
  TBaseRowColRecord::MoveRows(first, offset, move);
  if (IsSharedRef() && move.changed_sheet == move.formula_sheet) {
    // The row inside PtgExp must follow the first cell it names, or the reference would point at
    // another cell.
    if (ExpRow() >= first) BoundedAddAt(*this, 23, offset, 65535);
    if (array_) array_->MoveRows(first, offset);
  }
  if (table_ && move.changed_sheet == move.formula_sheet)
    for (size_t off : table_->RowFields())
      if (table_->U16(off) >= first) BoundedAddAt(*table_, off, offset, 65535);
}

void TFormulaRecord::SetRow(int row) {
  // Taken before the row is overwritten. From row 4 to row 9 it is 5, the distance given to the
  // token walk and added to the table rows and the array range.
  int distance = row - Row();
  TWalk w;
  w.copy = distance;
  w.relative_only = true;
  Walk(w, nullptr);
  if (table_)
    for (size_t off : table_->RowFields()) BoundedAddAt(*table_, off, distance, 65535);
  if (IsSharedRef()) {
    BoundedAddAt(*this, 23, distance, 65535);
    // With first 0 every row qualifies, so the whole range shifts without changing its height.
    if (array_) array_->MoveRows(0, distance);
  }
  TBaseRowColRecord::SetRow(row);
}

// ---- rows ----

TRowRecord::TRowRecord(uint16_t id, const uint8_t* d, size_t n, bool from_file) : TBaseRowColRecord(id, d, n) {
  Need(16);
  if (from_file) PutU16(Data() + 8, 0);
}

std::unique_ptr<TRowRecord> TRowRecord::New(int row) {
  uint8_t buf[16] = {};
  PutU16(buf, static_cast<uint16_t>(row));
  // Row height is in twentieths of a point, so 255 is 12.75 points.
  PutU16(buf + 6, 255);
  return std::make_unique<TRowRecord>(rid::kRow, buf, 16, false);
}

void TRowRecord::SetHeight(uint16_t h) {
  PutU16(Data() + 6, h);
  Data()[12] |= 0x40;
}

void TRowRecord::SetCustomHeight(bool on) {
  if (on)
    Data()[12] |= 0x40;
  else
    Data()[12] &= static_cast<uint8_t>(~0x40);
}

void TRowRecord::SetFormat(uint16_t xf) {
  Data()[12] |= 0x80;
  Data()[13] |= 0x01;
  // The XF index has 12 bits; the upper 4 bits are kept: 0x100F with xf 0x15 becomes 0x1015.
  PutU16(Data() + 14, static_cast<uint16_t>((GetU16(Data() + 14) & 0xF000) | (xf & 0x0FFF)));
}

// ---- section and sheet records ----

TBOFRecord::TBOFRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) {
  Need(4);
  if (GetU16(Data()) != rid::kBiff8) Raise(Msg::InvalidVersion);
}

TBoundSheetRecord::TBoundSheetRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) {
  Need(8);
  TExcelString::ReadAt(*this, 6, 1);
}

std::unique_ptr<TBoundSheetRecord> TBoundSheetRecord::New(uint16_t options, const std::string& name) {
  uint8_t head[8] = {};
  // The zeroed head reads as an empty name, which satisfies the constructor until SetName puts in
  // the real one.
  PutU16(head + 4, options);
  auto r = std::make_unique<TBoundSheetRecord>(rid::kBoundSheet, head, 8);
  r->SetName(name);
  return r;
}

std::string TBoundSheetRecord::Name() const { return TExcelString::ReadAt(*this, 6, 1).Text(); }

void TBoundSheetRecord::SetName(const std::string& name) {
  std::vector<uint8_t> d(Data(), Data() + 6);
  TExcelString::FromText(name, 1).AppendTo(d);
  SetData(d.data(), d.size());
}

void TWindow1Record::SetActiveSheet(uint16_t s) {
  // Active sheet, first visible tab, number of selected tabs. With the count at 1, just one
  // sheet's WINDOW2 should have its selected bit on.
  PutU16(Data() + 10, s);
  PutU16(Data() + 12, 0);
  PutU16(Data() + 14, 1);
}

// A copied sheet starts unselected; two selected sheets would form a group in which edits go to
// both.
TWindow2Record::TWindow2Record(const TWindow2Record& o) : TBaseRecord(o) { SetSelected(false); }

void TWindow2Record::SetSelected(bool on) {
  uint16_t v = GetU16(Data());
  PutU16(Data(), static_cast<uint16_t>(on ? (v | 0x0200) : (v & ~0x0200)));
}

// ---- formulas in other records ----

TCFRecord::TCFRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) {
  Need(6);
  Need(6 + static_cast<size_t>(U16(2)) + U16(4));
}

void TCFRecord::Walk(const TWalk& w, const TRowMove* move) {
  size_t f1 = U16(2), f2 = U16(4);
  try {
    // The formulas are found from the end, since the formatting before them varies in length: in
    // 40 bytes with f1 5 and f2 3 they start at 32 and 37.
    if (f1) WalkTokens(Data() + DataSize() - f1 - f2, f1, w, move);
    if (f2) WalkTokens(Data() + DataSize() - f2, f2, w, move);
  } catch (const ETokenException& e) {
    Raise(Msg::CondFmtToken, {static_cast<long long>(e.TokenId())});
  }
}

TChartAIRecord::TChartAIRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) {
  Need(8);
  Need(8 + static_cast<size_t>(U16(6)));
}

void TChartAIRecord::Walk(const TWalk& w, const TRowMove* move) {
  size_t len = U16(6);
  if (!len) return;
  try {
    WalkTokens(Data() + 8, len, w, move);
  } catch (const ETokenException& e) {
    Raise(Msg::ChartToken, {static_cast<long long>(e.TokenId())});
  }
}

std::string TStringRecord::Text() const {
  // The text may run on into CONTINUE records, so it is read across the chain.
  TSpanReader in(*this);
  return TExcelString::Read(in, 2).Text();
}

TNameRecord::TNameRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) {
  Need(15);
  Need(TokenOffset() + TokenLength());
}

size_t TNameRecord::TokenOffset() const {
  size_t chars = U8(3);
  // Bit 0 of the string's flag byte means two bytes per character: 4 wide characters put the
  // tokens at 15 + 8 = 23.
  return 15 + chars * ((U8(14) & 1) ? 2 : 1);
}

std::string TNameRecord::Text() const {
  size_t n = U8(3);
  bool wide = U8(14) & 1;
  Need(15 + n * (wide ? 2 : 1));
  if (!wide) return Latin1ToUtf8(Data() + 15, n);
  std::u16string u(n, u'\0');
  for (size_t i = 0; i < n; ++i) u[i] = GetU16(Data() + 15 + 2 * i);
  return Utf16ToUtf8(u);
}

int TNameRecord::AreaExtern() const {
  size_t off = TokenOffset();
  // A PtgArea3d takes 11 bytes: the id, a 2-byte index into EXTERNSHEET and 8 bytes of area. Its
  // three ids are the reference, value and array classes. Only the first token is looked at.
  if (TokenLength() < 11) return -1;
  uint8_t id = Data()[off];
  if (id != 0x3B && id != 0x5B && id != 0x7B) return -1;
  return GetU16(Data() + off + 1);
}

void TNameRecord::Walk(const TWalk& w, const TRowMove* move) {
  try {
    WalkTokens(Data() + TokenOffset(), TokenLength(), w, move);
  } catch (const ETokenException& e) {
    Raise(Msg::NameToken, {Text(), static_cast<long long>(e.TokenId())});
  }
}

void TNameRecord::MoveSheet(int pos, int count) {
  uint16_t s = SheetNumber();
  // 0 marks a name that belongs to the whole workbook, so it has no sheet to follow. With pos 2
  // and count 1, sheet 3 becomes 4; past 251 it raises.
  if (s != 0 && s >= pos) BoundedAddAt(*this, 8, count, 251);
}

// ---- multiple values ----

TMultipleValueRecord::TMultipleValueRecord(uint16_t id, const uint8_t* d, size_t n, size_t fixed, size_t step)
    : TBaseRecord(id, d, n), fixed_(fixed), step_(step) {
  Need(fixed);
}

std::vector<std::unique_ptr<TCellRecord>> TMultipleValueRecord::Split() const {
  std::vector<std::unique_ptr<TCellRecord>> out;
  uint16_t row = U16(0), col = U16(2);
  // Entries start at 4, and fixed_ also counts the last-column field at the end. With fixed_ 6 and
  // step_ 2, a 12-byte record gives n = 0, 1, 2.
  for (size_t n = 0; n * step_ + fixed_ < DataSize(); ++n) {
    if (col + n > 255) RaiseRecordInvalid(Id());
    out.push_back(Entry(row, static_cast<int>(col + n), Data() + 4 + n * step_));
  }
  return out;
}

std::unique_ptr<TCellRecord> TMulBlankRecord::Entry(int row, int col, const uint8_t* e) const {
  return NewCell<TBlankRecord>(rid::kBlank, 6, row, col, GetU16(e));
}

std::unique_ptr<TCellRecord> TMulRKRecord::Entry(int row, int col, const uint8_t* e) const {
  auto c = NewCell<TRKRecord>(rid::kRK, 10, row, col, GetU16(e));
  PutU32(c->Data() + 6, GetU32(e + 2));
  return c;
}

// ---- palette ----

namespace {
// Red is the lowest byte, which saved little-endian gives the order red, green, blue, 0 that
// PALETTE uses: (255, 153, 0) is 0x0099FF.
constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16); }
constexpr uint32_t kDefaultPalette[56] = {
    Rgb(0, 0, 0),       Rgb(255, 255, 255), Rgb(255, 0, 0),     Rgb(0, 255, 0),     Rgb(0, 0, 255),
    Rgb(255, 255, 0),   Rgb(255, 0, 255),   Rgb(0, 255, 255),   Rgb(128, 0, 0),     Rgb(0, 128, 0),
    Rgb(0, 0, 128),     Rgb(128, 128, 0),   Rgb(128, 0, 128),   Rgb(0, 128, 128),   Rgb(192, 192, 192),
    Rgb(128, 128, 128), Rgb(153, 153, 255), Rgb(153, 51, 102),  Rgb(255, 255, 204), Rgb(204, 255, 255),
    Rgb(102, 0, 102),   Rgb(255, 128, 128), Rgb(0, 102, 204),   Rgb(204, 204, 255), Rgb(0, 0, 128),
    Rgb(255, 0, 255),   Rgb(255, 255, 0),   Rgb(0, 255, 255),   Rgb(128, 0, 128),   Rgb(128, 0, 0),
    Rgb(0, 128, 128),   Rgb(0, 0, 255),     Rgb(0, 204, 255),   Rgb(204, 255, 255), Rgb(204, 255, 204),
    Rgb(255, 255, 153), Rgb(153, 204, 255), Rgb(255, 153, 204), Rgb(204, 153, 255), Rgb(255, 204, 153),
    Rgb(51, 102, 255),  Rgb(51, 204, 204),  Rgb(153, 204, 0),   Rgb(255, 204, 0),   Rgb(255, 153, 0),
    Rgb(255, 102, 0),   Rgb(102, 102, 153), Rgb(150, 150, 150), Rgb(0, 51, 102),    Rgb(51, 153, 102),
    Rgb(0, 51, 0),      Rgb(51, 51, 0),     Rgb(153, 51, 0),    Rgb(153, 51, 102),  Rgb(51, 51, 153),
    Rgb(51, 51, 51)};
}  // namespace

uint32_t DefaultPaletteColor(int i) {
  if (i < 0 || i > 55) Raise(Msg::IndexOutOfRange, {static_cast<long long>(i), std::string("Palette index"), 0LL, 55LL});
  return kDefaultPalette[i];
}

std::unique_ptr<TPaletteRecord> TPaletteRecord::NewDefault() {
  std::vector<uint8_t> d;
  AppendU16(d, 56);
  for (uint32_t c : kDefaultPalette) AppendU32(d, c);
  return std::make_unique<TPaletteRecord>(rid::kPalette, d.data(), d.size());
}

int TPaletteRecord::Count() const {
  int n = GetU16(Data());
  int room = static_cast<int>((DataSize() - 2) / 4);
  // Limited to what the data holds: a stored count of 56 in 42 bytes gives (42 - 2) / 4 = 10, so
  // Color and SetColor stay inside the record.
  return n < room ? n : room;
}

uint32_t TPaletteRecord::Color(int i) const {
  int n = Count();
  if (i < 0 || i >= n)
    Raise(Msg::IndexOutOfRange, {static_cast<long long>(i), std::string("Palette Color Index"), 0LL, static_cast<long long>(n - 1)});
  return GetU32(Data() + 2 + 4 * i);
}

void TPaletteRecord::SetColor(int i, uint32_t c) {
  int n = Count();
  if (i < 0 || i >= n) Raise(Msg::TooManyEntries, {static_cast<long long>(i), static_cast<long long>(n - 1)});
  PutU32(Data() + 2 + 4 * i, c);
}

// ---- the reader ----

bool IsIgnoredId(uint16_t id) {
  for (uint16_t x : rid::kIgnored)
    if (x == id) return true;
  return false;
}

// False ends the reading: with fewer than 4 bytes left the position is restored, while on id 0, as
// in padding after the last record, it stays behind the header.
bool ReadHeader(TMemStream& in, uint16_t* id, uint16_t* size) {
  uint8_t h[4];
  size_t pos = in.Position();
  if (in.Read(h, 4) < 4) {
    in.Seek(pos);
    return false;
  }
  *id = GetU16(h);
  *size = GetU16(h + 2);
  return *id != 0;
}

static std::unique_ptr<TBaseRecord> Create(uint16_t id, const uint8_t* d, size_t n) {
  using namespace rid;
  // An ignored record still becomes an object, so its CONTINUE records hang on it and are dropped
  // with it.
  if (IsIgnoredId(id)) return std::make_unique<TIgnoreRecord>(id, d, n);
  switch (id) {
    case kFormula: return std::make_unique<TFormulaRecord>(id, d, n);
    case kFilePass: Raise(Msg::PasswordProtected);
    case kFont: return std::make_unique<TFontRecord>(id, d, n);
    case kXF: return std::make_unique<TXFRecord>(id, d, n);
    case kFormat: return std::make_unique<TFormatRecord>(id, d, n);
    case kContinue: return std::make_unique<TContinueRecord>(d, n);
    case kWindow1: return std::make_unique<TWindow1Record>(id, d, n);
    case kWindow2: return std::make_unique<TWindow2Record>(id, d, n);
    case kDefColWidth: return std::make_unique<TDefColWidthRecord>(id, d, n);
    case kDefRowHeight: return std::make_unique<TDefRowHeightRecord>(id, d, n);
    case kColInfo: return std::make_unique<TColInfoRecord>(id, d, n);
    case kBoundSheet: return std::make_unique<TBoundSheetRecord>(id, d, n);
    case kPalette: return std::make_unique<TPaletteRecord>(id, d, n);
    case kMulRK: return std::make_unique<TMulRKRecord>(id, d, n);
    case kMulBlank: return std::make_unique<TMulBlankRecord>(id, d, n);
    case kMergedCells: return std::make_unique<TCellMergingRecord>(id, d, n);
    case kHPageBreak: return std::make_unique<THPageBreakRecord>(id, d, n);
    case kExternSheet: return std::make_unique<TExternSheetRecord>(id, d, n);
    case kCondFmt: return std::make_unique<TCondFmtRecord>(id, d, n);
    case kSST: return std::make_unique<TSSTRecord>(id, d, n);
    case kLabelSST: return std::make_unique<TLabelSSTRecord>(id, d, n);
    case kCF: return std::make_unique<TCFRecord>(id, d, n);
    case kBlank: return std::make_unique<TBlankRecord>(id, d, n);
    case kNumber: return std::make_unique<TNumberRecord>(id, d, n);
    case kLabel: return std::make_unique<TLabelRecord>(id, d, n);
    case kBoolErr: return std::make_unique<TBoolErrRecord>(id, d, n);
    case kString: return std::make_unique<TStringRecord>(id, d, n);
    case kRow: return std::make_unique<TRowRecord>(id, d, n);
    case kArray: return std::make_unique<TArrayRecord>(id, d, n);
    case kTable: return std::make_unique<TTableRecord>(id, d, n);
    case kRK: return std::make_unique<TRKRecord>(id, d, n);
    case kShrFmla: return std::make_unique<TShrFmlaRecord>(id, d, n);
    case kBOF: return std::make_unique<TBOFRecord>(id, d, n);
    case kChartAI: return std::make_unique<TChartAIRecord>(id, d, n);
    case kName: return std::make_unique<TNameRecord>(id, d, n);
    case kEOF: return std::make_unique<TEOFRecord>(id, d, n);
    case kStyle: return std::make_unique<TStyleRecord>(id, d, n);
    case kSupBook: return std::make_unique<TSupBookRecord>(id, d, n);
    case kDVal: return std::make_unique<TDValRecord>(id, d, n);
    default: return std::make_unique<TBaseRecord>(id, d, n);
  }
}

// The record's data in place in the stream; a short stream is a broken file.
static const uint8_t* ReadData(TMemStream& in, uint16_t size) {
  const uint8_t* p = in.Take(size);
  if (!p) Raise(Msg::ReadRecords);
  return p;
}

// Loads a record together with those that belong to it, by reading each next header and seeking
// back when it belongs to the caller.
std::unique_ptr<TBaseRecord> LoadRecord(TMemStream& in, uint16_t id, uint16_t size) {
  const uint8_t* data = ReadData(in, size);
  std::unique_ptr<TBaseRecord> rec = Create(id, data, size);
  // The chain is read in a loop: a file of a million CONTINUE records must not
  // recurse a million deep.
  TBaseRecord* last = rec.get();
  for (;;) {
    size_t back = in.Position();
    uint8_t h[4];
    if (in.Read(h, 4) < 4) {
      in.Seek(back);
      break;
    }
    uint16_t nid = GetU16(h), nsize = GetU16(h + 2);
    if (nid == rid::kContinue) {
      const uint8_t* cdata = ReadData(in, nsize);
      last->SetContinuation(std::make_unique<TContinueRecord>(cdata, nsize));
      last = last->Continuation();
      continue;
    }
    if (nid == rid::kTable) {
      auto* formula = last == rec.get() ? dynamic_cast<TFormulaRecord*>(rec.get()) : nullptr;
      if (!formula) Raise(Msg::ReadRecords);
      // The nested call goes just one deep: inside it the record is no formula, so a second TABLE
      // raises and an ARRAY is left alone.
      auto table = LoadRecord(in, nid, nsize);
      formula->AttachTable(std::unique_ptr<TTableRecord>(static_cast<TTableRecord*>(table.release())));
      break;
    }
    // An ARRAY follows the FORMULA of its first cell; one elsewhere stays a plain record.
    if (nid == rid::kArray && last == rec.get()) {
      if (auto* formula = dynamic_cast<TFormulaRecord*>(rec.get()); formula && !formula->Array()) {
        auto array = LoadRecord(in, nid, nsize);
        formula->AttachArray(std::unique_ptr<TArrayRecord>(static_cast<TArrayRecord*>(array.release())));
        break;
      }
    }
    // A STRING is checked for its place here and then left in the stream for the caller.
    if (nid == rid::kString) {
      bool ok = last == rec.get() && (dynamic_cast<TFormulaRecord*>(last) || dynamic_cast<TShrFmlaRecord*>(last) ||
                                      dynamic_cast<TTableRecord*>(last) || dynamic_cast<TArrayRecord*>(last));
      if (!ok) Raise(Msg::ReadRecords);
    }
    in.Seek(back);
    break;
  }
  return rec;
}

}  // namespace gridcore
