// Drawing records without shapes. LibreOffice writes an MSODRAWINGGROUP and one
// MSODRAWING per sheet that hold only the empty containers and the patriarch
// group; they carry nothing to edit, so without a drawing layer they are kept
// verbatim. Anything with real shapes, pictures or client data is refused with
// "The file has an usupported drawing record".
#pragma once

#include "workbook/drawing_seam.h"

namespace gridcore {

// True when the OfficeArt data of the record chain holds no shape but the
// patriarch, no client data and no picture store entry.
bool IsShapelessDrawing(const TBaseRecord& r);

class TPlainDrawingGroup : public TDrawingGroup {
 public:
  void Load(std::unique_ptr<TBaseRecord> first, TMemStream& stream) override;
  void SaveTo(TMemStream& out) const override { records_.SaveTo(out); }
  size_t TotalSize() const override { return records_.TotalSize(); }
  void SortPictureStore() override {}

 private:
  TBaseRecordList records_;
};

class TPlainDrawing : public TDrawing {
 public:
  void Load(std::unique_ptr<TBaseRecord> first, TMemStream& stream) override;
  void SaveTo(TMemStream& out) const override { records_.SaveTo(out); }
  size_t TotalSize() const override { return records_.TotalSize(); }
  std::unique_ptr<TDrawing> Clone(TWorkSheet&) const override;
  void SheetCopied(int, int) override {}
  void MoveRows(const TRowMove&, int, int) override {}
  void CopyRows(const TRowMove&, int, int, int, int) override {}
  void DeleteRows(const TRowMove&, int, int) override {}
  void BindNotes(TBaseRecordList& notes) override;

 private:
  TBaseRecordList records_;
};

}  // namespace gridcore
