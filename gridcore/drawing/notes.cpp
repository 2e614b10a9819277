/*
 * Keeps a sheet's cell notes in step with the drawing shapes that show them. A note and its
 * shape's client data record point at each other, and BindShape, RemoveShape and the destructor
 * keep both ends consistent. Row operations move, copy or remove the note together with the whole
 * top-level shape around it. The Check methods change nothing and belong before the matching
 * operation, which can raise with part of the notes already changed.
 */
#include "notes.h"

#include <algorithm>

#include "drawing.h"
#include "escher.h"

namespace gridcore::drawing {

namespace {
constexpr int kMaxRow = 65535;

// The text box is a sibling of the client data record, so the search goes through their common
// shape container.
TEscherClientTextBoxRecord* TextBoxOf(TEscherClientDataRecord* shape) {
  if (!shape || !shape->Parent()) return nullptr;
  return dynamic_cast<TEscherClientTextBoxRecord*>(shape->Parent()->FirstChildOfType(et::kClientTextbox));
}
}  // namespace

// Eight bytes reach through the object id at offset 6, which CopyToRow overwrites.
TNoteRecord::TNoteRecord(TBiffRecord record) : rec_(std::move(record)) {
  if (rec_.data.size() < 8) RaiseRecordInvalid(rec_.id);
}

TNoteRecord::~TNoteRecord() {
  if (shape_ && shape_->note == this) shape_->note = nullptr;
}

void TNoteRecord::BindShape(TEscherClientDataRecord* shape) {
  // One note per shape: a second note with the same object id stays without one.
  if (shape && shape->note && shape->note != this) shape = nullptr;
  // The old shape lets go first; rebinding to the same shape just sets the pointer again.
  if (shape_ && shape_->note == this) shape_->note = nullptr;
  shape_ = shape;
  if (shape_) shape_->note = this;
}

std::string TNoteRecord::Text() const {
  auto* tb = TextBoxOf(shape_);
  return tb && tb->Txo() ? tb->Txo()->Text() : std::string();
}

void TNoteRecord::SetText(const std::string& utf8) {
  auto* tb = TextBoxOf(shape_);
  if (tb && tb->Txo()) tb->Txo()->SetText(utf8);
}

// CopyShape copies the whole top-level shape, so all client data under it is checked, not just
// this note's.
void TNoteRecord::CheckCopy() const {
  if (!shape_) return;
  auto* top = TopShapeOf(shape_);
  if (!top) Raise(Msg::EscherLoad);
  top->Walk([](TEscherRecord& r) {
    if (auto* cd = dynamic_cast<TEscherClientDataRecord*>(&r); cd && cd->Data()) cd->Data()->CheckClone();
  });
}

void TNoteRecord::CheckRemove() const {
  if (shape_ && !TopShapeOf(shape_)) Raise(Msg::EscherLoad);
}

// The shape moves by the row difference: a note copied from row 5 to row 12 shifts its anchors by
// 7.
std::unique_ptr<TNoteRecord> TNoteRecord::CopyToRow(uint16_t row) const {
  auto n = std::make_unique<TNoteRecord>(rec_);
  n->SetRow(row);
  if (shape_) {
    auto* copy = dynamic_cast<TEscherClientDataRecord*>(CopyShape(shape_, int(row) - int(Row())));
    if (!copy) Raise(Msg::EscherLoad);
    n->BindShape(copy);
    // The copied record still carries the source's object id; Bind looks shapes up by this id, so
    // it must name the new shape.
    PutU16(&n->rec_.data[6], copy->ObjectId());
  }
  return n;
}

void TNoteRecord::MoveRows(int first, int delta, const TDrawingMove& move) {
  if (Row() < first) return;
  long long row = (long long)Row() + delta;
  if (row < 0 || row > kMaxRow) Raise(Msg::TooManyEntries, {(long long)(int(row)), (long long)kMaxRow});
  SetRow(uint16_t(row));
  // The note's shape follows as a mode-2 anchor, whatever its own mode.
  if (shape_)
    if (auto* top = TopShapeOf(shape_)) top->RowsMoved(first, delta, true, move);
}

void TNoteRecord::RemoveShape() {
  if (!shape_) return;
  TEscherContainerRecord* top = TopShapeOf(shape_);
  if (!top) Raise(Msg::EscherLoad);
  // Both pointers are cleared before RemoveChild frees the shape; afterwards the destructor would
  // write to freed memory.
  shape_->note = nullptr;
  shape_ = nullptr;
  top->Parent()->RemoveChild(top);
}

void TNoteList::Sort() {
  std::stable_sort(notes_.begin(), notes_.end(), [](const auto& a, const auto& b) {
    return a->Row() != b->Row() ? a->Row() < b->Row() : a->Col() < b->Col();
  });
}

void TNoteList::Add(std::unique_ptr<TNoteRecord> note) {
  notes_.push_back(std::move(note));
  Sort();
}

void TNoteList::Bind(TDrawing& drawing) {
  for (auto& n : notes_) n->BindShape(drawing.ClientDataByObjectId(n->ObjectId()));
}

TNoteRecord* TNoteList::Find(uint16_t row, uint16_t col) {
  for (auto& n : notes_)
    if (n->Row() == row && n->Col() == col) return n.get();
  return nullptr;
}

// RemoveShape can raise, so it runs before the erase and a failure keeps the note listed.
void TNoteList::Remove(size_t i) {
  notes_[i]->RemoveShape();
  notes_.erase(notes_.begin() + long(i));
}

void TNoteList::CheckInsertAndCopyRows(int first, int last, int destination, int count) const {
  // For rows 2 to 4 copied 3 times this is 9, so a note at row 65530 at or below the destination
  // would land on 65539 and raises.
  long long inserted = (long long)count * (last - first + 1);
  for (auto& n : notes_) {
    if (n->Row() >= destination && n->Row() + inserted > kMaxRow)
      Raise(Msg::TooManyEntries, {(long long)(int(std::min<long long>(n->Row() + inserted, INT32_MAX))), (long long)kMaxRow});
    if (count > 0 && n->Row() >= first && n->Row() <= last) n->CheckCopy();
  }
}

// Example: rows 10 to 11 copied twice to row 5 insert 4 rows, so a source note from row 11 is now
// at 15, and its copies go to rows 6 and 8.
void TNoteList::InsertAndCopyRows(int first, int last, int destination, int count, const TDrawingMove& move) {
  int rows = last - first + 1;
  int inserted = count * rows;
  MoveRows(destination, inserted, move);
  // A block at or below the destination has moved down by the inserted rows.
  int shift = first >= destination ? inserted : 0;
  std::vector<TNoteRecord*> sources;
  for (auto& n : notes_)
    if (n->Row() >= first + shift && n->Row() <= last + shift) sources.push_back(n.get());
  // Copies stay apart until every one has been made, then join the list and are sorted in.
  std::vector<std::unique_ptr<TNoteRecord>> copies;
  for (int k = 0; k < count; ++k)
    for (auto* src : sources)
      copies.push_back(src->CopyToRow(uint16_t(destination + k * rows + (src->Row() - first - shift))));
  for (auto& c : copies) notes_.push_back(std::move(c));
  Sort();
}

void TNoteList::CheckDeleteRows(int first, int count) const {
  for (auto& n : notes_)
    if (n->Row() >= first && n->Row() < (long long)first + count) n->CheckRemove();
}

void TNoteList::DeleteRows(int first, int count, const TDrawingMove& move) {
  // Runs backwards so that an erase doesn't shift entries still to be visited.
  for (size_t i = notes_.size(); i-- > 0;) {
    auto& n = notes_[i];
    if (n->Row() < first || n->Row() >= (long long)first + count) continue;
    n->RemoveShape();
    notes_.erase(notes_.begin() + long(i));
  }
  // Notes left at or after first stood below the deleted block, so none lands above first:
  // deleting 3 rows at 10 takes row 13 to 10.
  MoveRows(first, -count, move);
}

void TNoteList::MoveRows(int first, int delta, const TDrawingMove& move) {
  for (auto& n : notes_) n->MoveRows(first, delta, move);
}

void TNoteList::Save(std::vector<uint8_t>& out) const {
  for (auto& n : notes_) n->Record().Save(out);
}

size_t TNoteList::TotalSize() const {
  size_t t = 0;
  for (auto& n : notes_) t += n->Record().TotalSize();
  return t;
}

}  // namespace gridcore::drawing
