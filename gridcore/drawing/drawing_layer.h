// The drawing layer behind the workbook's drawing seam: a factory that the
// workbook is given, the workbook's drawing group and each sheet's drawing
// with its notes.
#pragma once

#include <memory>

#include "drawing.h"
#include "notes.h"
#include "workbook/drawing_seam.h"

namespace gridcore::drawing {

class TDrawingLayerFactory : public gridcore::TDrawingFactory {
 public:
  std::unique_ptr<gridcore::TDrawingGroup> NewDrawingGroup(TWorkbook& book) const override;
  std::unique_ptr<gridcore::TDrawing> NewDrawing(TWorkbook& book, TWorkSheet& sheet) const override;
};

// The one factory; it holds no state.
const TDrawingLayerFactory& DrawingLayer();

class TWorkbookDrawingGroup : public gridcore::TDrawingGroup {
 public:
  void Load(std::unique_ptr<TBaseRecord> first, TMemStream& stream) override;
  void SaveTo(TMemStream& out) const override;
  size_t TotalSize() const override;
  void SortPictureStore() override { group_->SortStore(); }
  drawing::TDrawingGroup& Group() const { return *group_; }

 private:
  std::unique_ptr<drawing::TDrawingGroup> group_ = std::make_unique<drawing::TDrawingGroup>();
};

class TSheetDrawing : public gridcore::TDrawing {
 public:
  TSheetDrawing(TWorkbook& book, TWorkSheet& sheet);
  ~TSheetDrawing() override;

  void Load(std::unique_ptr<TBaseRecord> first, TMemStream& stream) override;
  void SaveTo(TMemStream& out) const override;
  size_t TotalSize() const override;
  std::unique_ptr<gridcore::TDrawing> Clone(TWorkSheet& new_owner) const override;
  void SheetCopied(int new_sheet, int source_sheet) override;
  void MoveRows(const TRowMove& move, int first, int offset) override;
  void CopyRows(const TRowMove& move, int first, int last, int dest, int count) override;
  void DeleteRows(const TRowMove& move, int first, int count) override;
  void BindNotes(TBaseRecordList& notes) override;

  // Throw what CopyRows and DeleteRows would throw, changing nothing.
  void CheckCopyRows(const TRowMove& move, int first, int last, int dest, int count);
  void CheckDeleteRows(int first, int count);

  drawing::TDrawing& Drawing() const { return *drawing_; }
  TNoteList& Notes() const { return *notes_; }
  // Removes note i of the list, with its shape, from the sheet.
  void RemoveNote(size_t i);

 private:
  // The sheet's NOTE list holds stand-ins that save the notes kept here.
  void SyncNotes();
  // Takes over NOTE records added to the sheet's list since the last sync.
  void AdoptNotes();
  TWorkbook& book_;
  TWorkSheet& sheet_;
  std::unique_ptr<drawing::TDrawingGroup> ownGroup_;  // when the workbook has none
  std::unique_ptr<drawing::TDrawing> drawing_;
  std::unique_ptr<TNoteList> notes_ = std::make_unique<TNoteList>();
};

// The drawing layer's view of a sheet, or null when the sheet has no drawing of ours.
TSheetDrawing* SheetDrawingOf(TWorkSheet& sheet);

}  // namespace gridcore::drawing
