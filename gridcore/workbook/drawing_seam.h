// The seam between the workbook and the drawing layer (MSODRAWINGGROUP,
// MSODRAWING, OBJ/TXO/NOTE objects and the picture store). The workbook holds
// these through the interfaces below and creates them through a factory it is
// given, so the core needs no drawing header. Without a factory a workbook that
// holds drawing records or notes is refused with "The file has an usupported
// drawing record".
#pragma once

#include <cstddef>
#include <memory>

#include "records/record.h"

namespace gridcore {

class TSST;
class TWorkbook;
class TWorkSheet;
struct TRowMove;

// The globals' MSODRAWINGGROUP data and the picture store.
class TDrawingGroup {
 public:
  virtual ~TDrawingGroup() = default;
  // Takes the MSODRAWINGGROUP record read by the globals; may read the records
  // that continue it from the stream.
  virtual void Load(std::unique_ptr<TBaseRecord> first, TMemStream& stream) = 0;
  virtual void SaveTo(TMemStream& out) const = 0;
  virtual size_t TotalSize() const = 0;
  // Run once after the whole workbook stream is loaded.
  virtual void SortPictureStore() = 0;
};

// One sheet's MSODRAWING data with the client data (OBJ, TXO, charts) of its shapes.
class TDrawing {
 public:
  virtual ~TDrawing() = default;
  // Takes an MSODRAWING record read by the sheet; may read the OBJ/TXO/chart
  // records that follow it. Called for each MSODRAWING of the sheet.
  virtual void Load(std::unique_ptr<TBaseRecord> first, TMemStream& stream) = 0;
  virtual void SaveTo(TMemStream& out) const = 0;
  virtual size_t TotalSize() const = 0;
  // A deep copy for a cloned sheet (the owner passes the clone's sheet).
  virtual std::unique_ptr<TDrawing> Clone(TWorkSheet& new_owner) const = 0;
  // Every client data hears that its sheet was copied (new index, source index).
  virtual void SheetCopied(int new_sheet, int source_sheet) = 0;
  // Row moves of the whole workbook: anchors at or after `first` move by `offset`
  // on the changed sheet; chart formulas follow on every sheet.
  virtual void MoveRows(const TRowMove& move, int first, int offset) = 0;
  // Copies of the objects anchored in rows first..last, count times at dest.
  virtual void CopyRows(const TRowMove& move, int first, int last, int dest, int count) = 0;
  // Objects anchored in rows first..first+count-1 go away.
  virtual void DeleteRows(const TRowMove& move, int first, int count) = 0;
  // After the sheet is loaded: NOTE records are bound to their shapes.
  virtual void BindNotes(TBaseRecordList& notes) = 0;
};

// Creates the drawing layer's objects for a workbook being loaded.
class TDrawingFactory {
 public:
  virtual ~TDrawingFactory() = default;
  virtual std::unique_ptr<TDrawingGroup> NewDrawingGroup(TWorkbook& book) const = 0;
  virtual std::unique_ptr<TDrawing> NewDrawing(TWorkbook& book, TWorkSheet& sheet) const = 0;
};

}  // namespace gridcore
