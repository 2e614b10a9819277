// TDrawingGroup (the workbook's MSODRAWINGGROUP with the picture store) and
// TDrawing (one sheet's MSODRAWING tree with its OBJ and TXO records): loading,
// saving, row operations and the sheet's pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "escher.h"

namespace gridcore::drawing {

// Picture kinds at the engine's interfaces.
enum class TPictureKind : int { Emf = 0, Wmf = 1, Jpeg = 2, Png = 3, Bitmap = 4, Other = 5 };

class TDrawingGroup {
 public:
  TDrawingGroup();
  ~TDrawingGroup();
  TDrawingGroup(const TDrawingGroup&) = delete;
  TDrawingGroup& operator=(const TDrawingGroup&) = delete;

  // Loads from an MSODRAWINGGROUP record and, where its data goes on, the
  // MSODRAWINGGROUP records after it.
  void Load(std::unique_ptr<TBiffRecord> first, IBiffSource& source);
  void Save(std::vector<uint8_t>& out);
  size_t TotalSize();
  // Puts the picture store in its search order; once the workbook is loaded.
  void SortStore();
  bool HasData() const { return top_ != nullptr; }

  TDrawingGroupState& GroupState() { return gs_; }
  TDrawingState& State() { return ds_; }
  TEscherBStoreRecord* Store() { return gs_.bstore; }
  TEscherRecord* Top() { return top_.get(); }

 private:
  TDrawingGroupState gs_;
  TDrawingState ds_;
  std::unique_ptr<TEscherRecord> top_;
};

class TDrawing {
 public:
  explicit TDrawing(TDrawingGroup& group);
  ~TDrawing();
  TDrawing(const TDrawing&) = delete;
  TDrawing& operator=(const TDrawing&) = delete;

  // Loads from an MSODRAWING record, the records after it taking the OBJ and
  // TXO records (and an embedded chart's section) of its shapes.
  void Load(std::unique_ptr<TBiffRecord> first, IBiffSource& source);
  void Save(std::vector<uint8_t>& out);
  size_t TotalSize();
  bool HasData() const { return top_ != nullptr; }

  // Row operations of the changed sheet. The Check functions throw what the
  // operation would throw and change nothing; callers run them first.
  void CheckInsertAndCopyRows(int first, int last, int count, int destination);
  void InsertAndCopyRows(int first, int last, const TDrawingMove& move, int count, int destination);
  void CheckDeleteRows(int first, int count);
  // Walks the source formulas of embedded charts on copies.
  void CheckFormulas(const TDrawingMove& move);
  void DeleteRows(int first, int count, const TDrawingMove& move);
  // Also for another sheet's row change: then only client data follows.
  void RowsMoved(int first, int delta, const TDrawingMove& move);
  void SheetCopied(int newSheet, int sourceSheet, const TRowMove* move);
  // Replaces this drawing with a copy of another (a cloned sheet).
  void CopyFrom(TDrawing& source);

  // The first client data record with the object id, or null.
  TEscherClientDataRecord* ClientDataByObjectId(uint16_t id);

  // Pictures, numbered from 0 in the order of the property cache.
  size_t PictureCount() const { return ds_.opts.Count(); }
  std::string PictureName(size_t i) const;
  TAnchor PictureAnchor(size_t i) const;
  int PictureFirstRow(size_t i) const { return PictureAnchor(i).row1; }
  // The picture's data, as a file of its kind would hold it.
  TPictureKind ReadPicture(size_t i, std::vector<uint8_t>& out) const;
  void ReplacePicture(size_t i, const std::vector<uint8_t>& data, TPictureKind kind);

  TDrawingState& State() { return ds_; }
  TEscherRecord* Top() { return top_.get(); }

 private:
  TEscherOPTRecord* Picture(size_t i) const;
  bool IsNoteShape(TEscherClientAnchorRecord* a) const;
  TDrawingGroup& group_;
  TDrawingState ds_;
  std::unique_ptr<TEscherRecord> top_;
};

}  // namespace gridcore::drawing
