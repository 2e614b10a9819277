// Client data of drawing shapes: the OBJ record (with an embedded chart's
// BOF..EOF section) and the TXO record of a text box with its CONTINUE records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drawing_base.h"
#include "workbook/formula.h"

namespace gridcore::drawing {

// What a row move needs beyond rows: whether the sheet walked is the changed
// one (only then do anchors move), and the workbook's move description for
// the source formulas of embedded charts.
struct TDrawingMove {
  bool ownSheet = true;
  const TRowMove* rowMove = nullptr;
};

class TBaseClientData {
 public:
  virtual ~TBaseClientData() = default;
  virtual uint16_t ObjectId() const { return 0; }
  virtual void SetObjectId(uint16_t) {}
  // Takes the next id of the running counter.
  virtual void Renumber(uint16_t& counter) {}
  virtual void Clear() = 0;
  virtual std::unique_ptr<TBaseClientData> Clone() const = 0;
  // Takes the client record that the drawing layer read; may read more from the source.
  virtual void Load(std::unique_ptr<TBiffRecord> record, IBiffSource& source) = 0;
  virtual void Save(std::vector<uint8_t>& out) const = 0;
  virtual size_t TotalSize() const = 0;
  virtual void RowsMovedInCopy(int distance, const TDrawingMove& move) {}
  virtual void RowsMoved(int first, int delta, const TDrawingMove& move) {}
  virtual void SheetCopied(int newSheet, int sourceSheet, const TDrawingMove& move) {}
  virtual uint16_t RecordClass() const = 0;
  // Throws what Clone would throw, changing nothing.
  virtual void CheckClone() const {}
  // Throws what a walk of its formulas would throw, changing nothing.
  virtual void CheckFormulas(const TDrawingMove& move) const {}
  // CONTINUE records after the client record that carry the drawing's data
  // rather than its own (Excel continues a long drawing so); taken away from it.
  virtual std::vector<std::vector<uint8_t>> TakeDrawingData() { return {}; }
};

class TMsObj : public TBaseClientData {
 public:
  uint16_t ObjectId() const override;
  void SetObjectId(uint16_t id) override;
  void Renumber(uint16_t& counter) override;
  void Clear() override;
  std::unique_ptr<TBaseClientData> Clone() const override;
  void Load(std::unique_ptr<TBiffRecord> record, IBiffSource& source) override;
  void Save(std::vector<uint8_t>& out) const override;
  size_t TotalSize() const override;
  void RowsMovedInCopy(int distance, const TDrawingMove& move) override;
  void RowsMoved(int first, int delta, const TDrawingMove& move) override;
  void SheetCopied(int newSheet, int sourceSheet, const TDrawingMove& move) override;
  uint16_t RecordClass() const override { return rid::kObj; }
  void CheckClone() const override;
  void CheckFormulas(const TDrawingMove& move) const override { CheckChart(move); }
  std::vector<std::vector<uint8_t>> TakeDrawingData() override;

  bool EmbeddedOle() const { return embeddedOle_; }
  // Object type of the common object data (25 note, 5 chart, 8 picture, 6 text box).
  uint16_t ObjectType() const;
  const std::vector<TBiffRecord>& Chart() const { return chart_; }
  // Walks the chart's formulas on a copy, raising what a real walk would.
  void CheckChart(const TDrawingMove& move) const;

 private:
  void WalkChart(const TWalk& walk, const TRowMove* move);
  std::unique_ptr<TBiffRecord> obj_;
  std::vector<TBiffRecord> chart_;  // BOF..EOF of an embedded chart, or empty
  bool embeddedOle_ = false;
};

class TTXO : public TBaseClientData {
 public:
  void Clear() override { txo_.reset(); }
  std::unique_ptr<TBaseClientData> Clone() const override;
  void Load(std::unique_ptr<TBiffRecord> record, IBiffSource& source) override;
  void Save(std::vector<uint8_t>& out) const override;
  size_t TotalSize() const override;
  uint16_t RecordClass() const override { return rid::kTXO; }
  std::vector<std::vector<uint8_t>> TakeDrawingData() override;

  // The text as UTF-8.
  std::string Text() const;
  void SetText(const std::string& utf8);
  const TBiffRecord* Record() const { return txo_.get(); }

 private:
  std::unique_ptr<TBiffRecord> txo_;
};

// UTF-8 <-> UTF-16 at the BIFF border (invalid input becomes U+FFFD).
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace gridcore::drawing
