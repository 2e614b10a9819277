#include "drawing_layer.h"

#include "workbook/workbook.h"

namespace gridcore::drawing {

namespace {

TBiffRecord ToBiff(const TBaseRecord& r) {
  TBiffRecord b;
  b.id = r.Id();
  b.data.assign(r.Data(), r.Data() + r.DataSize());
  for (const TBaseRecord* c = r.Continuation(); c; c = c->Continuation())
    b.continues.emplace_back(c->Data(), c->Data() + c->DataSize());
  return b;
}

// The records after the first drawing record, read from the section's stream.
// A record looked at but not taken is given back to the stream.
class TStreamSource : public IBiffSource {
 public:
  explicit TStreamSource(TMemStream& in) : in_(in) {}
  ~TStreamSource() override {
    // Peek has moved the stream past the record, so it goes back to where that record began and
    // the caller reads it next.
    if (peeked_) in_.Seek(peekPos_);
  }
  std::unique_ptr<TBiffRecord> Next() override {
    // Moving out leaves peeked_ null, so the next Peek or Next reads a fresh record.
    if (peeked_) return std::move(peeked_);
    return Read();
  }
  const TBiffRecord* Peek() override {
    if (!peeked_) {
      peekPos_ = in_.Position();
      peeked_ = Read();
    }
    return peeked_.get();
  }

 private:
  std::unique_ptr<TBiffRecord> Read() {
    uint16_t id, size;
    if (!ReadHeader(in_, &id, &size)) return nullptr;
    return std::make_unique<TBiffRecord>(ToBiff(*LoadRecord(in_, id, size)));
  }
  TMemStream& in_;
  std::unique_ptr<TBiffRecord> peeked_;
  size_t peekPos_ = 0;
};

// Stands in the sheet's NOTE list for a note kept by the drawing layer, with a
// copy of its data as it was at the last sync, for readers of the list.
class TNoteStandIn : public TBaseRecord {
 public:
  explicit TNoteStandIn(const TNoteRecord& note)
      : TBaseRecord(rid::kNote, note.Record().data.data(), note.Record().data.size()), note_(note) {}
  std::unique_ptr<TBaseRecord> Clone() const override {
    const TBiffRecord& r = note_.Record();
    return std::make_unique<TBaseRecord>(r.id, r.data.data(), r.data.size());
  }
  // Saving asks the note itself and not the copy in the base, so changes since the last sync are
  // written.
  void SaveTo(TMemStream& out) const override {
    std::vector<uint8_t> b;
    note_.Record().Save(b);
    out.Write(b.data(), b.size());
  }
  size_t TotalSize() const override { return note_.Record().TotalSize(); }

 private:
  const TNoteRecord& note_;
};

// The result keeps a pointer to move, so it must not outlive the caller's move. With changed_sheet
// 2 and formula_sheet 3, ownSheet is false and anchors stay put.
TDrawingMove MoveOf(const TRowMove& move) { return TDrawingMove{move.changed_sheet == move.formula_sheet, &move}; }

}  // namespace

std::unique_ptr<gridcore::TDrawingGroup> TDrawingLayerFactory::NewDrawingGroup(TWorkbook&) const {
  return std::make_unique<TWorkbookDrawingGroup>();
}

std::unique_ptr<gridcore::TDrawing> TDrawingLayerFactory::NewDrawing(TWorkbook& book, TWorkSheet& sheet) const {
  return std::make_unique<TSheetDrawing>(book, sheet);
}

const TDrawingLayerFactory& DrawingLayer() {
  static const TDrawingLayerFactory factory;
  return factory;
}

// ---- drawing group ----

void TWorkbookDrawingGroup::Load(std::unique_ptr<TBaseRecord> first, TMemStream& stream) {
  TStreamSource src(stream);
  group_->Load(std::make_unique<TBiffRecord>(ToBiff(*first)), src);
}

void TWorkbookDrawingGroup::SaveTo(TMemStream& out) const {
  std::vector<uint8_t> b;
  group_->Save(b);
  out.Write(b.data(), b.size());
}

size_t TWorkbookDrawingGroup::TotalSize() const { return group_->TotalSize(); }

// ---- sheet drawing ----

TSheetDrawing::TSheetDrawing(TWorkbook& book, TWorkSheet& sheet) : book_(book), sheet_(sheet) {
  // Sheets share the workbook's group and with it the picture store; when that group is missing or
  // of another type, the sheet keeps one of its own.
  auto* g = dynamic_cast<TWorkbookDrawingGroup*>(book.Globals().DrawingGroup());
  if (!g) ownGroup_ = std::make_unique<drawing::TDrawingGroup>();
  drawing_ = std::make_unique<drawing::TDrawing>(g ? g->Group() : *ownGroup_);
}

TSheetDrawing::~TSheetDrawing() {
  // The notes go before the drawing that their shapes live in.
  notes_.reset();
  drawing_.reset();
}

void TSheetDrawing::Load(std::unique_ptr<TBaseRecord> first, TMemStream& stream) {
  TStreamSource src(stream);
  drawing_->Load(std::make_unique<TBiffRecord>(ToBiff(*first)), src);
}

void TSheetDrawing::SaveTo(TMemStream& out) const {
  std::vector<uint8_t> b;
  drawing_->Save(b);
  out.Write(b.data(), b.size());
}

size_t TSheetDrawing::TotalSize() const { return drawing_->TotalSize(); }

std::unique_ptr<gridcore::TDrawing> TSheetDrawing::Clone(TWorkSheet& new_owner) const {
  auto n = std::make_unique<TSheetDrawing>(book_, new_owner);
  // Shapes are copied first because BindNotes ties the notes to the new drawing.
  n->drawing_->CopyFrom(*drawing_);
  // The owner's notes were cloned as plain records; object ids stay in a sheet copy.
  n->BindNotes(new_owner.Notes());
  return n;
}

void TSheetDrawing::SheetCopied(int new_sheet, int source_sheet) {
  TRowMove m = book_.MakeRowMove(-1);
  m.formula_sheet = source_sheet;
  m.dest_sheet = new_sheet;
  drawing_->SheetCopied(new_sheet, source_sheet, &m);
}

void TSheetDrawing::MoveRows(const TRowMove& move, int first, int offset) {
  // Must come before SyncNotes, which clears the sheet's list along with any NOTE not yet taken
  // over.
  AdoptNotes();
  TDrawingMove m = MoveOf(move);
  drawing_->RowsMoved(first, offset, m);
  if (m.ownSheet) {
    notes_->MoveRows(first, offset, m);
    SyncNotes();
  }
}

void TSheetDrawing::CheckCopyRows(const TRowMove& move, int first, int last, int dest, int count) {
  AdoptNotes();
  drawing_->CheckInsertAndCopyRows(first, last, count, dest);
  drawing_->CheckFormulas(MoveOf(move));
  notes_->CheckInsertAndCopyRows(first, last, dest, count);
}

void TSheetDrawing::CopyRows(const TRowMove& move, int first, int last, int dest, int count) {
  TDrawingMove m = MoveOf(move);
  drawing_->InsertAndCopyRows(first, last, m, count, dest);
  notes_->InsertAndCopyRows(first, last, dest, count, m);
  SyncNotes();
}

// SyncNotes fills the sheet's list in the order of notes_, so after a sync i is the same position
// in both.
void TSheetDrawing::RemoveNote(size_t i) {
  notes_->Remove(i);
  SyncNotes();
}

void TSheetDrawing::CheckDeleteRows(int first, int count) {
  AdoptNotes();
  drawing_->CheckDeleteRows(first, count);
  notes_->CheckDeleteRows(first, count);
}

void TSheetDrawing::DeleteRows(const TRowMove& move, int first, int count) {
  TDrawingMove m = MoveOf(move);
  drawing_->DeleteRows(first, count, m);
  notes_->DeleteRows(first, count, m);
  SyncNotes();
}

void TSheetDrawing::BindNotes(TBaseRecordList& notes) {
  notes_ = std::make_unique<TNoteList>();
  for (auto& r : notes.Items()) notes_->Add(std::make_unique<TNoteRecord>(ToBiff(*r)));
  notes_->Bind(*drawing_);
  SyncNotes();
}

void TSheetDrawing::AdoptNotes() {
  std::vector<std::unique_ptr<TNoteRecord>> adopted;
  for (auto& r : sheet_.Notes().Items())
    if (!dynamic_cast<TNoteStandIn*>(r.get())) adopted.push_back(std::make_unique<TNoteRecord>(ToBiff(*r)));
  if (adopted.empty()) return;
  for (auto& n : adopted) {
    n->BindShape(drawing_->ClientDataByObjectId(n->ObjectId()));
    notes_->Add(std::move(n));
  }
  SyncNotes();
}

void TSheetDrawing::SyncNotes() {
  TBaseRecordList& list = sheet_.Notes();
  list.Clear();
  for (size_t i = 0; i < notes_->Count(); ++i) list.Add(std::make_unique<TNoteStandIn>(notes_->At(i)));
}

TSheetDrawing* SheetDrawingOf(TWorkSheet& sheet) { return dynamic_cast<TSheetDrawing*>(sheet.Drawing()); }

}  // namespace gridcore::drawing
