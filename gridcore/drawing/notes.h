// Cell notes (NOTE records). A note's shape, with its text box, lives in the
// sheet's drawing; the note alone moves, copies and removes that shape, and
// the drawing layer's own row steps leave it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_data.h"
#include "drawing_base.h"

namespace gridcore::drawing {

class TDrawing;
class TEscherClientDataRecord;

class TNoteRecord {
 public:
  // The record must hold row, column, options and object id.
  explicit TNoteRecord(TBiffRecord record);
  ~TNoteRecord();
  TNoteRecord(const TNoteRecord&) = delete;
  TNoteRecord& operator=(const TNoteRecord&) = delete;

  uint16_t Row() const { return GetU16(&rec_.data[0]); }
  uint16_t Col() const { return GetU16(&rec_.data[2]); }
  uint16_t ObjectId() const { return GetU16(&rec_.data[6]); }
  const TBiffRecord& Record() const { return rec_; }

  TEscherClientDataRecord* Shape() const { return shape_; }
  void BindShape(TEscherClientDataRecord* shape);
  void UnbindShape() { shape_ = nullptr; }

  // The text of the shape's text box; empty without shape or text box.
  std::string Text() const;
  void SetText(const std::string& utf8);

  // Throws what the operations below would throw, changing nothing.
  void CheckCopy() const;
  void CheckRemove() const;
  // A copy of the note at another row, with a copy of its shape moved as far.
  std::unique_ptr<TNoteRecord> CopyToRow(uint16_t row) const;
  // Moves the note when it stands at or below first, and its shape with it.
  void MoveRows(int first, int delta, const TDrawingMove& move);
  // Removes the note's shape from the drawing.
  void RemoveShape();

 private:
  void SetRow(uint16_t row) { PutU16(&rec_.data[0], row); }
  TBiffRecord rec_;
  TEscherClientDataRecord* shape_ = nullptr;
};

// The notes of a sheet, in row order.
class TNoteList {
 public:
  void Add(std::unique_ptr<TNoteRecord> note);
  // Binds every note to the client data of its object id.
  void Bind(TDrawing& drawing);
  size_t Count() const { return notes_.size(); }
  TNoteRecord& At(size_t i) { return *notes_[i]; }
  TNoteRecord* Find(uint16_t row, uint16_t col);
  // Removes note i with its shape.
  void Remove(size_t i);

  void CheckInsertAndCopyRows(int first, int last, int destination, int count) const;
  void InsertAndCopyRows(int first, int last, int destination, int count, const TDrawingMove& move);
  void CheckDeleteRows(int first, int count) const;
  void DeleteRows(int first, int count, const TDrawingMove& move);
  void MoveRows(int first, int delta, const TDrawingMove& move);

  void Save(std::vector<uint8_t>& out) const;
  size_t TotalSize() const;

 private:
  void Sort();
  std::vector<std::unique_ptr<TNoteRecord>> notes_;
};

}  // namespace gridcore::drawing
