// The record classes that the engine reads or changes. Every field parsed from
// a record is checked against its data: a short record raises
// "Record with ID 0x%x is invalid".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gridcore/variant.h"
#include "records/record.h"

namespace gridcore {

class TSST;
struct TSSTEntry;
struct TRowMove;

// Records that begin with row and column.
class TBaseRowColRecord : public TBaseRecord {
 public:
  TBaseRowColRecord(uint16_t id, const uint8_t* data, size_t size);
  uint16_t Row() const { return GetU16(Data()); }
  uint16_t Col() const { return GetU16(Data() + 2); }
  // Adds offset to the row when the move's changed sheet is the walked sheet and
  // the row is at or after first (bounded, maximum 65535).
  virtual void MoveRows(int first, int offset, const TRowMove& move);
  virtual void SetRow(int row);

 protected:
  TBaseRowColRecord(const TBaseRowColRecord&) = default;
};

class TCellRecord : public TBaseRowColRecord {
 public:
  // min_size: the fixed part of the record's class.
  TCellRecord(uint16_t id, const uint8_t* data, size_t size, size_t min_size = 6);
  std::unique_ptr<TBaseRecord> Clone() const override;
  uint16_t XF() const { return GetU16(Data() + 4); }
  void SetXF(uint16_t xf) { PutU16(Data() + 4, xf); }
  void SetCol(uint16_t c) { PutU16(Data() + 2, c); }
  virtual Variant GetValue() const { return Variant(); }
  virtual void SetValue(const Variant&, TSST&) {}
  virtual bool IsFormula() const { return false; }

 protected:
  TCellRecord(const TCellRecord&) = default;
};

// A zero-filled cell record of the class's size with row, column and XF.
template <class T>
std::unique_ptr<T> NewCell(uint16_t id, size_t size, int row, int col, int xf) {
  uint8_t buf[16] = {};
  PutU16(buf, static_cast<uint16_t>(row));
  PutU16(buf + 2, static_cast<uint16_t>(col));
  PutU16(buf + 4, static_cast<uint16_t>(xf));
  return std::make_unique<T>(id, buf, size);
}

class TBlankRecord : public TCellRecord {
 public:
  TBlankRecord(uint16_t id, const uint8_t* d, size_t n) : TCellRecord(id, d, n, 6) {}
  std::unique_ptr<TBaseRecord> Clone() const override;

 protected:
  TBlankRecord(const TBlankRecord&) = default;
};

class TNumberRecord : public TCellRecord {
 public:
  TNumberRecord(uint16_t id, const uint8_t* d, size_t n) : TCellRecord(id, d, n, 14) {}
  std::unique_ptr<TBaseRecord> Clone() const override;
  Variant GetValue() const override;
  void SetValue(const Variant& v, TSST&) override;

 protected:
  TNumberRecord(const TNumberRecord&) = default;
};

// RK numbers.
bool EncodeRK(double x, uint32_t* rk);
double DecodeRK(uint32_t rk);

class TRKRecord : public TCellRecord {
 public:
  TRKRecord(uint16_t id, const uint8_t* d, size_t n) : TCellRecord(id, d, n, 10) {}
  std::unique_ptr<TBaseRecord> Clone() const override;
  Variant GetValue() const override;
  void SetValue(const Variant& v, TSST&) override;

 protected:
  TRKRecord(const TRKRecord&) = default;
};

class TBoolErrRecord : public TCellRecord {
 public:
  TBoolErrRecord(uint16_t id, const uint8_t* d, size_t n) : TCellRecord(id, d, n, 8) {}
  std::unique_ptr<TBaseRecord> Clone() const override;
  Variant GetValue() const override;
  void SetValue(const Variant& v, TSST&) override;
  static const char* ErrorText(uint8_t code);

 protected:
  TBoolErrRecord(const TBoolErrRecord&) = default;
};

class TLabelSSTRecord : public TCellRecord {
 public:
  TLabelSSTRecord(uint16_t id, const uint8_t* d, size_t n) : TCellRecord(id, d, n, 10) {}
  ~TLabelSSTRecord() override;
  std::unique_ptr<TBaseRecord> Clone() const override;
  void SaveTo(TMemStream& out) const override;
  size_t TotalSize() const override { return 14; }
  Variant GetValue() const override;
  void SetValue(const Variant& v, TSST& sst) override;
  // Loading: binds the file's index to its entry.
  void Bind(TSST& sst);
  const TSSTEntry* Entry() const { return entry_; }

 protected:
  TLabelSSTRecord(const TLabelSSTRecord& o);

 private:
  const TSSTEntry* entry_ = nullptr;
};

// A text cell with its own string (LABEL), as older writers make them: a cell
// like the others, so that it moves with its row.
class TLabelRecord : public TCellRecord {
 public:
  TLabelRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  Variant GetValue() const override;

 protected:
  TLabelRecord(const TLabelRecord&) = default;
};

class TTableRecord : public TBaseRecord {
 public:
  TTableRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  // Offsets of the rows that move with the table: its range and its input
  // cells; the second input cell only in a two-input table (flag 0x0008), since
  // writers leave anything there otherwise. The flags themselves stay.
  std::vector<size_t> RowFields() const;

 protected:
  TTableRecord(const TTableRecord&) = default;
};

// An array formula (ARRAY, saved right after the FORMULA of its first cell):
// the range it covers and its tokens. The cells of the range hold a PtgExp
// that points at the first cell.
class TArrayRecord : public TBaseRecord {
 public:
  TArrayRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  uint16_t FirstRow() const { return GetU16(Data()); }
  uint16_t LastRow() const { return GetU16(Data() + 2); }
  uint8_t FirstCol() const { return Data()[4]; }
  uint8_t LastCol() const { return Data()[5]; }
  // Both rows move when at or after first (bounded, maximum 65535).
  void MoveRows(int first, int offset);
  void Walk(const struct TWalk& w, const TRowMove* move);

 protected:
  TArrayRecord(const TArrayRecord&) = default;
};

class TFormulaRecord : public TCellRecord {
 public:
  TFormulaRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  void SaveTo(TMemStream& out) const override;
  size_t TotalSize() const override;
  Variant GetValue() const override { return result_; }
  bool IsFormula() const override { return true; }
  void SetCachedText(std::string s) { result_ = Variant::String(std::move(s)); }

  uint16_t TokenLength() const { return GetU16(Data() + 20); }
  uint8_t* Tokens() { return Data() + 22; }
  // A cell of a shared or array formula: its tokens are one PtgExp.
  bool IsSharedRef() const;
  uint32_t SharedKey() const;
  uint16_t ExpRow() const { return GetU16(Data() + 23); }
  uint16_t ExpCol() const { return GetU16(Data() + 25); }
  // Takes the shared formula's tokens and expands them for this cell.
  void ExpandShared(const class TShrFmlaRecord& shr);
  // Walks the tokens; an unknown token raises the formula's place message.
  void Walk(const struct TWalk& w, const TRowMove* move);
  void MoveRows(int first, int offset, const TRowMove& move) override;
  // A copied formula: relative rows move with the copy.
  void SetRow(int row) override;
  void AttachTable(std::unique_ptr<TTableRecord> t) { table_ = std::move(t); }
  TTableRecord* Table() const { return table_.get(); }
  void AttachArray(std::unique_ptr<TArrayRecord> a) { array_ = std::move(a); }
  TArrayRecord* Array() const { return array_.get(); }

 protected:
  TFormulaRecord(const TFormulaRecord& o);

 private:
  void WalkArray(const struct TWalk& w, const TRowMove* move);
  Variant result_;
  std::unique_ptr<TTableRecord> table_;
  std::unique_ptr<TArrayRecord> array_;
};

class TShrFmlaRecord : public TBaseRecord {
 public:
  TShrFmlaRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  uint32_t Key() const { return GetU16(Data()) + GetU8At(4) * 65536u; }
  uint16_t FirstRow() const { return GetU16(Data()); }
  uint16_t LastRow() const { return GetU16(Data() + 2); }
  uint8_t FirstCol() const { return GetU8At(4); }
  uint8_t LastCol() const { return GetU8At(5); }

 protected:
  TShrFmlaRecord(const TShrFmlaRecord&) = default;

 private:
  uint8_t GetU8At(size_t off) const { return Data()[off]; }
};

class TRowRecord : public TBaseRowColRecord {
 public:
  TRowRecord(uint16_t id, const uint8_t* d, size_t n, bool from_file = true);
  static std::unique_ptr<TRowRecord> New(int row);
  std::unique_ptr<TBaseRecord> Clone() const override;
  uint16_t FirstCol() const { return GetU16(Data() + 2); }
  uint16_t LastColPlus1() const { return GetU16(Data() + 4); }
  void SetFirstCol(uint16_t c) { PutU16(Data() + 2, c); }
  void SetLastColPlus1(uint16_t c) { PutU16(Data() + 4, c); }
  uint16_t Height() const { return GetU16(Data() + 6); }
  void SetHeight(uint16_t h);
  bool CustomHeight() const { return Data()[12] & 0x40; }
  void SetCustomHeight(bool on);
  bool HasFormat() const { return Data()[12] & 0x80; }
  uint16_t Format() const { return GetU16(Data() + 14) & 0x0FFF; }
  void SetFormat(uint16_t xf);

 protected:
  TRowRecord(const TRowRecord&) = default;
};

class TBOFRecord : public TBaseRecord {
 public:
  TBOFRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  uint16_t SectionType() const { return GetU16(Data() + 2); }

 protected:
  TBOFRecord(const TBOFRecord&) = default;
};

class TBoundSheetRecord : public TBaseRecord {
 public:
  TBoundSheetRecord(uint16_t id, const uint8_t* d, size_t n);
  static std::unique_ptr<TBoundSheetRecord> New(uint16_t options, const std::string& name);
  std::unique_ptr<TBaseRecord> Clone() const override;
  uint32_t Offset() const { return GetU32(Data()); }
  void SetOffset(uint32_t v) { PutU32(Data(), v); }
  uint16_t Options() const { return GetU16(Data() + 4); }
  std::string Name() const;
  void SetName(const std::string& name);

 protected:
  TBoundSheetRecord(const TBoundSheetRecord&) = default;
};

class TWindow1Record : public TBaseRecord {
 public:
  TWindow1Record(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) { Need(18); }
  std::unique_ptr<TBaseRecord> Clone() const override;
  uint16_t ActiveSheet() const { return GetU16(Data() + 10); }
  void SetActiveSheet(uint16_t s);

 protected:
  TWindow1Record(const TWindow1Record&) = default;
};

class TWindow2Record : public TBaseRecord {
 public:
  TWindow2Record(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) { Need(10); }
  std::unique_ptr<TBaseRecord> Clone() const override;
  bool Selected() const { return GetU16(Data()) & 0x0200; }
  void SetSelected(bool on);

 protected:
  TWindow2Record(const TWindow2Record& o);
};

class TCFRecord : public TBaseRecord {
 public:
  TCFRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  // Walks formula 1 and formula 2; unknown tokens raise "Bad Conditional format...".
  void Walk(const struct TWalk& w, const TRowMove* move);

 protected:
  TCFRecord(const TCFRecord&) = default;
};

class TChartAIRecord : public TBaseRecord {
 public:
  TChartAIRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  void Walk(const struct TWalk& w, const TRowMove* move);

 protected:
  TChartAIRecord(const TChartAIRecord&) = default;
};

// The cached text of the formula before it; never written back.
class TStringRecord : public TBaseRecord {
 public:
  TStringRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) {}
  std::unique_ptr<TBaseRecord> Clone() const override;
  void SaveTo(TMemStream&) const override {}
  size_t TotalSize() const override { return 0; }
  std::string Text() const;

 protected:
  TStringRecord(const TStringRecord&) = default;
};

class TNameRecord : public TBaseRecord {
 public:
  TNameRecord(uint16_t id, const uint8_t* d, size_t n);
  std::unique_ptr<TBaseRecord> Clone() const override;
  uint16_t SheetNumber() const { return GetU16(Data() + 8); }
  void SetSheetNumber(uint16_t s) { PutU16(Data() + 8, s); }
  std::string Text() const;
  size_t TokenOffset() const;
  uint16_t TokenLength() const { return GetU16(Data() + 4); }
  // The first token's 3D area, or -1 in every field.
  int AreaExtern() const;
  void Walk(const struct TWalk& w, const TRowMove* move);
  // Sheet number at or after pos grows by count (maximum 251).
  void MoveSheet(int pos, int count);

 protected:
  TNameRecord(const TNameRecord&) = default;
};

class TPaletteRecord : public TBaseRecord {
 public:
  TPaletteRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) { Need(2); }
  static std::unique_ptr<TPaletteRecord> NewDefault();
  std::unique_ptr<TBaseRecord> Clone() const override;
  // The count, bounded by the colours the data holds.
  int Count() const;
  uint32_t Color(int i) const;
  void SetColor(int i, uint32_t c);

 protected:
  TPaletteRecord(const TPaletteRecord&) = default;
};

// Records whose fixed part (Min bytes) is checked on load and which are
// otherwise kept verbatim or read by the lists that own them.
template <uint16_t Id, size_t Min>
class TKnownRecord : public TBaseRecord {
 public:
  TKnownRecord(uint16_t id, const uint8_t* d, size_t n) : TBaseRecord(id, d, n) { Need(Min); }
  std::unique_ptr<TBaseRecord> Clone() const override {
    return std::unique_ptr<TBaseRecord>(new TKnownRecord(*this));
  }

 protected:
  TKnownRecord(const TKnownRecord&) = default;
};

using TEOFRecord = TKnownRecord<rid::kEOF, 0>;
using TFontRecord = TKnownRecord<rid::kFont, 16>;
using TXFRecord = TKnownRecord<rid::kXF, 20>;
using TFormatRecord = TKnownRecord<rid::kFormat, 5>;
using TStyleRecord = TKnownRecord<rid::kStyle, 0>;
using TDefColWidthRecord = TKnownRecord<rid::kDefColWidth, 2>;
using TDefRowHeightRecord = TKnownRecord<rid::kDefRowHeight, 4>;
using TColInfoRecord = TKnownRecord<rid::kColInfo, 10>;
using TCellMergingRecord = TKnownRecord<rid::kMergedCells, 2>;
using THPageBreakRecord = TKnownRecord<rid::kHPageBreak, 2>;
using TExternSheetRecord = TKnownRecord<rid::kExternSheet, 2>;
using TSupBookRecord = TKnownRecord<rid::kSupBook, 0>;
using TCondFmtRecord = TKnownRecord<rid::kCondFmt, 14>;
using TSSTRecord = TKnownRecord<rid::kSST, 8>;
using TDValRecord = TKnownRecord<rid::kDVal, 0>;

// MULBLANK and MULRK: first row, first column, one entry per column and a
// last-column word. They exist only while a sheet loads and are split into
// single cells.
class TMultipleValueRecord : public TBaseRecord {
 public:
  TMultipleValueRecord(uint16_t id, const uint8_t* d, size_t n, size_t fixed, size_t step);
  // The single cells; entries that run past column 255 raise "Record with ID 0x%x is invalid".
  std::vector<std::unique_ptr<TCellRecord>> Split() const;

 private:
  virtual std::unique_ptr<TCellRecord> Entry(int row, int col, const uint8_t* e) const = 0;
  size_t fixed_, step_;
};

class TMulBlankRecord : public TMultipleValueRecord {
 public:
  TMulBlankRecord(uint16_t id, const uint8_t* d, size_t n) : TMultipleValueRecord(id, d, n, 6, 2) {}

 private:
  std::unique_ptr<TCellRecord> Entry(int row, int col, const uint8_t* e) const override;
};

class TMulRKRecord : public TMultipleValueRecord {
 public:
  TMulRKRecord(uint16_t id, const uint8_t* d, size_t n) : TMultipleValueRecord(id, d, n, 10, 6) {}

 private:
  std::unique_ptr<TCellRecord> Entry(int row, int col, const uint8_t* e) const override;
};

// The record factory: the caller has read the 4 header bytes. Reads the data,
// creates the record by id and attaches its CONTINUE chain and a TABLE.
std::unique_ptr<TBaseRecord> LoadRecord(TMemStream& in, uint16_t id, uint16_t size);
// Reads the next header; false at the end of the stream or at a record id 0.
bool ReadHeader(TMemStream& in, uint16_t* id, uint16_t* size);
bool IsIgnoredId(uint16_t id);
// Colour i (0..55) of the BIFF8 default palette (colour indexes 8..63).
uint32_t DefaultPaletteColor(int i);

}  // namespace gridcore
