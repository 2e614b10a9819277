/*
 * Reads, edits, copies and writes the tree of Escher records that makes up a drawing. The reader
 * joins the pieces of a drawing record, and containers build children from it, pausing when a
 * client data record waits for its object; the writer splits long output into CONTINUE records.
 * CreateEscherRecord picks the class, and constructors register records in the shared
 * TDrawingState, so a record that leaves the tree must be detached. Copying leaves a mark on each
 * source that leads to its copy, by which rules find copied shapes. Pictures are held by pointer
 * and turned into store positions on saving.
 */
#include "escher.h"

#include <algorithm>
#include <cstring>

#include "notes.h"

namespace gridcore::drawing {

// ---- reader and writer ----

TEscherReader::TEscherReader(std::unique_ptr<TBiffRecord> first, IBiffSource& source, uint16_t recordId)
    : source_(source), recordId_(recordId) {
  Take(std::move(first));
}

// Joins the CONTINUE pieces to the data, so the code above reads one run of bytes and need not
// know where the record was split.
void TEscherReader::Take(std::unique_ptr<TBiffRecord> r) {
  cur_ = std::move(r->data);
  for (auto& c : r->continues) cur_.insert(cur_.end(), c.begin(), c.end());
  pos_ = 0;
  fed_ = false;
}

void TEscherReader::Read(uint8_t* dst, size_t n) {
  // The check comes before any copying, so a failed read leaves the position as it was. A null dst
  // skips n bytes.
  if (n > Remaining()) Raise(Msg::ReadRecords);
  if (dst) std::memcpy(dst, cur_.data() + pos_, n);
  pos_ += n;
}

void TEscherReader::NextRecord() {
  // Peeking first leaves a record of another kind in the source when this fails.
  const TBiffRecord* next = source_.Peek();
  if (!next || next->id != recordId_) Raise(Msg::ReadRecords);
  Take(source_.Next());
}

void TEscherReader::Feed(std::vector<std::vector<uint8_t>> pieces) {
  cur_.clear();
  for (auto& c : pieces) cur_.insert(cur_.end(), c.begin(), c.end());
  pos_ = 0;
  fed_ = true;
}

// Serves headers that are cut by the end of a record: with 3 bytes left of an 8-byte header, those
// 3 are copied, NextRecord brings in the next record and the other 5 come from there. An empty
// record is passed over by the same test.
void TEscherReader::ReadAcross(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (Remaining() == 0) NextRecord();
    size_t take = std::min(n, Remaining());
    Read(dst, take);
    dst += take;
    n -= take;
  }
}

void TEscherWriter::Close() {
  if (!open_) return;
  // The header went out with size 0 because the length was not known yet. start_ is an offset and
  // not a pointer, since out_ may move its storage as it grows.
  PutU16(out_.data() + start_ + 2, uint16_t(used_));
  open_ = false;
}

void TEscherWriter::Bytes(const uint8_t* p, size_t n) {
  while (n > 0) {
    // A record is opened only when there are bytes for it, so a full one is not followed by an
    // empty CONTINUE. Writing 10000 bytes with nothing open gives 8224 under pending_ and 1776 in
    // a CONTINUE. The id is chosen before Close, which resets open_.
    if (!open_ || used_ == kMaxRecordData) {
      uint16_t id = open_ ? rid::kContinue : pending_;
      Close();
      start_ = out_.size();
      AppendU16(out_, id);
      AppendU16(out_, 0);
      open_ = true;
      used_ = 0;
    }
    size_t take = std::min(n, kMaxRecordData - used_);
    out_.insert(out_.end(), p, p + take);
    used_ += take;
    p += take;
    n -= take;
  }
}

void TEscherWriter::Header(const TEscherHeader& h) {
  uint8_t b[8];
  PutU16(b, h.verInst);
  PutU16(b + 2, h.type);
  PutU32(b + 4, uint32_t(h.size));
  Bytes(b, 8);
}

void TEscherWriter::ClientData(const TBaseClientData& data) {
  // Ends the drawing record first; otherwise later drawing bytes would be counted in it although
  // the client's records lie between.
  Close();
  data.Save(out_);
  // Drawing bytes after a client record start a new MSODRAWING.
  pending_ = rid::kMsoDrawing;
}

void TEscherWriter::Finish() { Close(); }

// ---- base record ----

TEscherRecord::TEscherRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
    : h_(h), parent_(parent), ds_(ds), depth_(parent ? parent->depth_ + 1 : 0) {}

std::unique_ptr<TEscherRecord> TEscherRecord::Copy(TDrawingState* target, TEscherContainerRecord* parent,
                                                   int rowOffset) {
  // Clone of a container copies its children too, so their AfterCopy runs before the parent's. The
  // mark is set before AfterCopy and stays until ClearCopyMark. loaded_ and complete_ are taken
  // over because the copy was never read from a stream and could not be saved without them.
  auto n = Clone(target, parent, rowOffset);
  copyMark_ = n.get();
  n->loaded_ = loaded_;
  n->complete_ = complete_;
  n->AfterCopy(*this, rowOffset);
  return n;
}

std::unique_ptr<TEscherRecord> TEscherRecord::Clone(TDrawingState* target, TEscherContainerRecord* parent, int) {
  return std::make_unique<TEscherRecord>(h_, parent, target);
}

void TEscherRecord::Load(TEscherReader&) {}
void TEscherRecord::Save(TEscherWriter& w) {
  if (!FullyLoaded()) Raise(Msg::EscherNotLoaded);
  TEscherHeader h = h_;
  // The size in the header leaves out the header's own 8 bytes and is counted anew at each save: a
  // container without children has TotalSize 8 and writes 0.
  h.size = int32_t(TotalSize() - 8);
  w.Header(h);
}

// loaded_ counts body bytes in a data record and whole finished children in a container. More than
// the header announced means that a child ran past the end of its parent.
bool TEscherRecord::FullyLoaded() const {
  if (h_.size < 0) Raise(Msg::LogicalError);
  if (loaded_ > uint32_t(h_.size)) Raise(Msg::LogicalError);
  return loaded_ == uint32_t(h_.size);
}

void TEscherRecord::AttachClientData(std::unique_ptr<TBaseClientData>) { Raise(Msg::EscherLoad); }

int TEscherRecord::Compare(const TEscherRecord& o) const {
  if (h_.type != o.h_.type) return h_.type < o.h_.type ? -1 : 1;
  if (h_.verInst != o.h_.verInst) return h_.verInst < o.h_.verInst ? -1 : 1;
  if (h_.size != o.h_.size) return h_.size < o.h_.size ? -1 : 1;
  return 0;
}

void TEscherRecord::Detach() {}

// ---- data records ----

TEscherDataRecord::TEscherDataRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
    : TEscherRecord(h, parent, ds) {}

void TEscherDataRecord::Load(TEscherReader& r) {
  if (h_.size < 0) Raise(Msg::EscherLoad);
  // Goes on where the last call stopped, as a body may be spread over several records: of 100
  // bytes with 60 at hand, this call takes 60 and the next one 40.
  size_t want = size_t(h_.size) - loaded_;
  if (want == 0) return;
  if (r.Remaining() == 0) Raise(Msg::EscherLoad);
  size_t take = std::min(want, r.Remaining());
  // The body grows as its bytes arrive, so a lying size costs no memory.
  size_t old = body_.size();
  body_.resize(old + take);
  r.Read(body_.data() + old, take);
  loaded_ += uint32_t(take);
}

void TEscherDataRecord::Save(TEscherWriter& w) {
  TEscherRecord::Save(w);
  w.Bytes(body_.data(), body_.size());
}

void TEscherDataRecord::SetBody(std::vector<uint8_t> b) {
  body_ = std::move(b);
  h_.size = int32_t(body_.size());
  loaded_ = uint32_t(body_.size());
}

int TEscherDataRecord::Compare(const TEscherRecord& o) const {
  int c = TEscherRecord::Compare(o);
  // The cast below needs the same class on both sides, which equal type and version give.
  if (c) return c;
  const auto& ob = static_cast<const TEscherDataRecord&>(o).body_;
  for (size_t i = 0; i < body_.size() && i < ob.size(); ++i)
    if (body_[i] != ob[i]) return body_[i] < ob[i] ? -1 : 1;
  return 0;
}

std::unique_ptr<TEscherRecord> TEscherDataRecord::Clone(TDrawingState* target, TEscherContainerRecord* parent,
                                                        int) {
  // Built by the factory, so the copy has the right class and registers itself in target. Fields
  // that a subclass keeps besides the body are set in its AfterCopy.
  auto n = CreateEscherRecord(h_, parent, target);
  static_cast<TEscherDataRecord&>(*n).body_ = body_;
  return n;
}

// ---- containers ----

TEscherContainerRecord::TEscherContainerRecord(const TEscherHeader& h, TEscherContainerRecord* parent,
                                               TDrawingState* ds)
    : TEscherRecord(h, parent, ds) {}

void TEscherContainerRecord::Load(TEscherReader& r) {
  // Can stop in the middle and be called again with the next record: the state of the last child
  // tells whether to continue that child or to read a new header.
  while (!FullyLoaded() && r.Remaining() > 0) {
    // A record waiting for its OBJ or TXO ends this MSODRAWING.
    if (WaitingClientData()) return;
    if (children_.empty() || children_.back()->FullyLoaded()) {
      uint8_t b[8];
      r.ReadAcross(b, 8);
      TEscherHeader h{GetU16(b), GetU16(b + 2), int32_t(GetU32(b + 4))};
      if (h.size < 0) Raise(Msg::EscherLoad);
      children_.push_back(CreateEscherRecord(h, this, ds_));
    }
    TEscherRecord& last = *children_.back();
    // A header can end with the record; its body then starts in the next one.
    if (!last.FullyLoaded() && r.Remaining() > 0) last.Load(r);
    if (last.FullyLoaded() && !last.complete_) {
      // complete_ lets a child be counted and told Loaded just once, although later calls find it
      // fully loaded again. Its header counts too, so an empty container adds 8.
      last.complete_ = true;
      loaded_ += last.TotalSize();
      last.Loaded();
    }
  }
}

void TEscherContainerRecord::Save(TEscherWriter& w) {
  TEscherRecord::Save(w);
  for (auto& c : children_) c->Save(w);
}

uint32_t TEscherContainerRecord::TotalSize() const {
  uint32_t t = 8;
  for (auto& c : children_) t += c->TotalSize();
  return t;
}

TEscherClientDataRecord* TEscherContainerRecord::WaitingClientData() {
  // Children are read in order and loading stops at a waiting record, so looking at the last child
  // of each level is enough.
  return children_.empty() ? nullptr : children_.back()->WaitingClientData();
}

void TEscherContainerRecord::AttachClientData(std::unique_ptr<TBaseClientData> data) {
  if (children_.empty()) Raise(Msg::EscherLoad);
  children_.back()->AttachClientData(std::move(data));
}

void TEscherContainerRecord::RowsMoved(int first, int delta, bool force, const TDrawingMove& move) {
  for (auto& c : children_) c->RowsMoved(first, delta, force, move);
}

// Marks are plain pointers to the latest copy. Left in place, they would make a later
// CopyAfterRowCopy take an old copy for a new one.
void TEscherContainerRecord::ClearCopyMark() {
  copyMark_ = nullptr;
  for (auto& c : children_) c->ClearCopyMark();
}

TEscherRecord* TEscherContainerRecord::FirstChildOfType(uint16_t type) {
  for (auto& c : children_)
    if (c->Type() == type) return c.get();
  return nullptr;
}

void TEscherContainerRecord::Detach() {
  for (size_t i = children_.size(); i-- > 0;) children_[i]->Detach();
}

void TEscherContainerRecord::Walk(const std::function<void(TEscherRecord&)>& f) {
  f(*this);
  // The size is read again at each step and an index is used, so f may add children at the end,
  // and these are visited as well.
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->Walk(f);
}

// Sizes change by the child's size alone: recounting every child would make
// a long run of shape copies quadratic.
void TEscherContainerRecord::Grow(long long bytes) {
  // Both numbers change together, which keeps FullyLoaded true after an edit. bytes is negative
  // when a child leaves. Containers further up are not touched; Save counts their sizes from the
  // children.
  loaded_ = uint32_t((long long)loaded_ + bytes);
  h_.size = int32_t(loaded_);
}

TEscherRecord* TEscherContainerRecord::Add(std::unique_ptr<TEscherRecord> r) {
  r->SetParent(this);
  Grow(r->TotalSize());
  children_.push_back(std::move(r));
  return children_.back().get();
}

std::unique_ptr<TEscherRecord> TEscherContainerRecord::Release(TEscherRecord* r) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() != r) continue;
    // The child is moved out before erase, which would otherwise destroy it. The caller becomes
    // its owner, and null means that r is not a child here.
    std::unique_ptr<TEscherRecord> out = std::move(*it);
    children_.erase(it);
    Grow(-(long long)out->TotalSize());
    return out;
  }
  return nullptr;
}

void TEscherContainerRecord::RemoveChild(TEscherRecord* r) {
  auto owned = Release(r);
  // Detached after leaving the list but before it is destroyed, so the shared state drops its
  // pointers while the record still exists.
  if (owned && !Destroying()) owned->Detach();
}

void TEscherContainerRecord::SortChildren() {
  std::stable_sort(children_.begin(), children_.end(),
                   [](const auto& a, const auto& b) { return a->Compare(*b) < 0; });
}

std::unique_ptr<TEscherRecord> TEscherContainerRecord::Clone(TDrawingState* target,
                                                             TEscherContainerRecord* parent, int rowOffset) {
  auto n = CreateEscherRecord(h_, parent, target);
  auto& c = static_cast<TEscherContainerRecord&>(*n);
  // Pushed directly and not through Add: the header copied from the source already has the full
  // size, and Add would count the children twice.
  for (auto& child : children_) c.children_.push_back(child->Copy(target, &c, rowOffset));
  return n;
}

TNoteRecord* TEscherSpContainerRecord::BoundNote() {
  for (auto& c : children_)
    if (auto* cd = dynamic_cast<TEscherClientDataRecord*>(c.get()); cd && cd->note) return cd->note;
  return nullptr;
}

TEscherSpgrContainerRecord::TEscherSpgrContainerRecord(const TEscherHeader& h, TEscherContainerRecord* parent,
                                                       TDrawingState* ds)
    : TEscherContainerRecord(h, parent, ds) {
  // A parent is built before its children, so the first group container to arrive is the outermost
  // one. TopShapeOf takes its direct children for whole shapes.
  if (ds->hasCaches && !ds->topGroup) ds->topGroup = this;
}

void TEscherSpgrContainerRecord::Detach() {
  TEscherContainerRecord::Detach();
  // The slot is cleared only by the record that holds it, so detaching an inner group leaves the
  // outer one in place.
  if (ds_->topGroup == this) ds_->topGroup = nullptr;
}

TEscherSolverContainerRecord::TEscherSolverContainerRecord(const TEscherHeader& h, TEscherContainerRecord* parent,
                                                           TDrawingState* ds)
    : TEscherContainerRecord(h, parent, ds) {
  if (ds->solver) Raise(Msg::EscherDupSolver);
  ds->solver = this;
}

void TEscherSolverContainerRecord::Detach() {
  TEscherContainerRecord::Detach();
  if (ds_->solver == this) ds_->solver = nullptr;
}

// ---- picture store ----

TEscherBStoreRecord::TEscherBStoreRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
    : TEscherContainerRecord(h, parent, ds) {
  // The picture store belongs to the drawing group, never to a sheet's drawing.
  if (ds->hasCaches) Raise(Msg::EscherLoad);
  if (ds->group->bstore) Raise(Msg::EscherDupBStore);
  ds->group->bstore = this;
}

void TEscherBStoreRecord::Detach() {
  TEscherContainerRecord::Detach();
  if (ds_->group->bstore == this) ds_->group->bstore = nullptr;
}

// Reordering breaks no link, since shapes hold their pictures by pointer and ask for the position
// when saving. Find depends on this order.
void TEscherBStoreRecord::SortStore() { SortChildren(); }

void TEscherBStoreRecord::Loaded() {
  // The store holds pictures only; its order and searches compare them as such.
  for (auto& c : children_)
    if (!dynamic_cast<TEscherBSERecord*>(c.get())) Raise(Msg::EscherLoad);
  loadedEntries_ = children_.size();
}

// Binary search that needs a sorted store. Without a match, index is the place where inserting
// keeps the order. With one entry below bse and one above, mid 1 sets hi to 1, mid 0 sets lo to 1,
// and index is 1.
bool TEscherBStoreRecord::Find(const TEscherBSERecord& bse, size_t& index) {
  size_t lo = 0, hi = children_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = children_[mid]->Compare(bse);
    if (c == 0) { index = mid; return true; }
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  index = lo;
  return false;
}

void TEscherBStoreRecord::InsertAt(size_t index, std::unique_ptr<TEscherRecord> bse) {
  bse->SetParent(this);
  Grow(bse->TotalSize());
  children_.insert(children_.begin() + long(index), std::move(bse));
}

// Positions count from 1, as property values in shapes do, which leaves 0 free for a picture that
// is not in the store.
uint32_t TEscherBStoreRecord::PositionOf(const TEscherBSERecord* bse) const {
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i].get() == bse) return uint32_t(i + 1);
  return 0;
}

TEscherBSERecord* TEscherBStoreRecord::At(uint32_t position1) {
  if (position1 == 0 || position1 > children_.size()) return nullptr;
  return dynamic_cast<TEscherBSERecord*>(children_[position1 - 1].get());
}

// The instance takes the upper 12 bits of verInst and the version the lower 4: with version 15 and
// 3 pictures the field becomes 0x3F.
void TEscherBStoreRecord::Save(TEscherWriter& w) {
  // The instance counts the entries; a count as read stays as read, since some
  // writers put another number there.
  if (children_.size() != loadedEntries_) h_.verInst = uint16_t((h_.verInst & 0xF) | (children_.size() << 4));
  TEscherContainerRecord::Save(w);
}

TEscherDggRecord::TEscherDggRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
    : TEscherDataRecord(h, parent, ds) {
  if (ds->hasCaches) Raise(Msg::EscherLoad);
  if (ds->group->dgg) Raise(Msg::EscherDupDgg);
  ds->group->dgg = this;
}

void TEscherDggRecord::Detach() {
  if (ds_->group->dgg == this) ds_->group->dgg = nullptr;
}

void TEscherDggRecord::AddDrawing() {
  // Adds one to the number at offset 12; a body too short to hold it stays as it is.
  if (body_.size() >= 16) PutU32(&body_[12], GetU32(&body_[12]) + 1);
}

void TEscherBSERecord::Loaded() {
  // This length puts the bytes that Compare looks at and the reference count at offset 24 inside
  // the body.
  if (body_.size() < 36) Raise(Msg::EscherLoad);
}

int TEscherBSERecord::Compare(const TEscherRecord& o) const {
  const auto& ob = static_cast<const TEscherBSERecord&>(o).body_;
  if (body_.size() != ob.size()) return body_.size() < ob.size() ? -1 : 1;
  if (body_.size() < 19) return 0;
  // Bytes 2 to 18 decide, so two entries for the same picture are equal even when their reference
  // counts at offset 24 differ.
  int c = std::memcmp(body_.data() + 2, ob.data() + 2, 17);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

uint32_t TEscherBSERecord::RefCount() const { return body_.size() >= 28 ? GetU32(&body_[24]) : 0; }
void TEscherBSERecord::SetRefCount(uint32_t v) {
  if (body_.size() >= 28) PutU32(&body_[24], v);
}

void TEscherBSERecord::Gain() {
  // users counts the property records in memory that hold the picture, while the number in the
  // body is the one that is saved.
  ++users;
  SetRefCount(RefCount() + 1);
}

void TEscherBSERecord::Release() {
  if (users > 0) --users;
  if (RefCount() > 0) SetRefCount(RefCount() - 1);
  // The users in memory decide, not the saved count. RemoveChild destroys this very record, so
  // nothing may touch it after this line.
  if (users == 0 && ds_->group->bstore && !Destroying()) ds_->group->bstore->RemoveChild(this);
}

// ---- drawing header and shapes ----

TEscherDgRecord::TEscherDgRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
    : TEscherDataRecord(h, parent, ds) {
  if (ds->dg) Raise(Msg::EscherDupDg);
  ds->dg = this;
}
void TEscherDgRecord::Detach() {
  if (ds_->dg == this) ds_->dg = nullptr;
}
// The shape count is at offset 0 and the last shape id at offset 4. A body under 8 bytes gives 0
// for both and ignores the setters.
uint32_t TEscherDgRecord::ShapeCount() const { return body_.size() >= 8 ? GetU32(&body_[0]) : 0; }
uint32_t TEscherDgRecord::LastShapeId() const { return body_.size() >= 8 ? GetU32(&body_[4]) : 0; }
void TEscherDgRecord::SetShapeCount(uint32_t v) {
  if (body_.size() >= 8) PutU32(&body_[0], v);
}
void TEscherDgRecord::SetLastShapeId(uint32_t v) {
  if (body_.size() >= 8) PutU32(&body_[4], v);
}
TEscherSPRecord::TEscherSPRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
    : TEscherDataRecord(h, parent, ds) {
  if (ds->hasCaches && !dynamic_cast<TEscherSpContainerRecord*>(parent)) Raise(Msg::EscherLoad);
  // The body has not been read at this point, so the shape enters the cache without its id; the
  // order by id is made later, in Sort.
  if (ds->hasCaches) ds->shapes.Add(this);
}

uint32_t TEscherSPRecord::ShapeId() const { return body_.size() >= 4 ? GetU32(&body_[0]) : 0; }
void TEscherSPRecord::SetShapeId(uint32_t id) {
  if (body_.size() >= 4) PutU32(&body_[0], id);
}

void TEscherSPRecord::Detach() {
  if (Destroying()) return;
  // The test for zero keeps the unsigned count from wrapping to a huge number.
  if (ds_->dg && ds_->dg->ShapeCount() > 0) ds_->dg->SetShapeCount(ds_->dg->ShapeCount() - 1);
  if (auto* solver = ds_->solver) {
    const auto& rules = solver->Children();
    // Goes from the back because RemoveChild takes rules out of the list that is being walked.
    for (size_t i = rules.size(); i-- > 0;) {
      auto* rule = dynamic_cast<TRuleRecord*>(rules[i].get());
      if (rule && rule->ShapeRemoved(this)) solver->RemoveChild(rule);
    }
  }
  if (ds_->hasCaches) ds_->shapes.Remove(this);
}

void TEscherSPRecord::AfterCopy(TEscherRecord& source, int) {
  // A copy in another drawing keeps its shape id, while one in the same drawing needs its own:
  // with last id 1030 the copy gets 1031, and the drawing header is brought up to 1031 and one
  // more shape.
  if (source.State() != ds_ || !ds_->dg) return;
  auto& copy = *this;
  uint32_t id = ds_->dg->LastShapeId() + 1;
  ds_->dg->SetLastShapeId(id);
  ds_->dg->SetShapeCount(ds_->dg->ShapeCount() + 1);
  copy.SetShapeId(id);
  // The id changed after the shape entered the cache, so the order by id no longer holds.
  ds_->shapes.Touch();
}

void TEscherShapeCache::Sort() {
  if (sorted_) return;
  std::stable_sort(items_.begin(), items_.end(),
                   [](auto* a, auto* b) { return a->ShapeId() < b->ShapeId(); });
  sorted_ = true;
}

// Sorting waits until a search needs it, so a run of additions costs one sort. Of shapes with the
// same id, the stable sort and lower_bound give the one added first.
TEscherSPRecord* TEscherShapeCache::Find(uint32_t shapeId) {
  Sort();
  auto it = std::lower_bound(items_.begin(), items_.end(), shapeId,
                             [](auto* a, uint32_t id) { return a->ShapeId() < id; });
  return it != items_.end() && (*it)->ShapeId() == shapeId ? *it : nullptr;
}

void TEscherShapeCache::Remove(TEscherSPRecord* r) {
  auto it = std::find(items_.begin(), items_.end(), r);
  // Erasing keeps the order of the rest, so sorted_ need not change.
  if (it != items_.end()) items_.erase(it);
}

// ---- shape properties ----

void TEscherOPTRecord::Loaded() {
  if (!ds_->hasCaches) return;
  // Each of the n entries has a 16-bit property and a 32-bit value. With bit 0x8000 set, the value
  // is the length of data that stands after the last entry, in entry order; complexSum adds up the
  // lengths passed so far.
  size_t n = h_.Instance();
  uint32_t complexSum = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t off = i * 6;
    if (off + 6 > body_.size()) Raise(Msg::EscherLoad);
    uint16_t prop = GetU16(&body_[off]);
    uint32_t value = GetU32(&body_[off + 2]);
    // With 0x4000 alone the value is a picture's position in the store, so the drawing group has
    // to be loaded before the sheets. Position 0 fails like one past the end.
    if (!(prop & 0x8000) && (prop & 0x4000)) {
      TEscherBSERecord* bse = ds_->group && ds_->group->bstore ? ds_->group->bstore->At(value) : nullptr;
      if (!bse) Raise(Msg::EscherLoad);  // a picture position outside the store
      if (pictures.empty()) ds_->opts.Add(this);
      pictures.push_back(bse);
      valueOffsets.push_back(uint32_t(off + 2));
      // Only users goes up, because the reference count in the body was read from the file. For a
      // copy, Gain raises both.
      ++bse->users;
    }
    if ((prop & 0x3FFF) == 0x380) {
      // The length counts the terminating 0 character.
      if (value < 2 || (value & 1)) Raise(Msg::EscherLoad);
      // With 3 entries, 10 bytes of earlier data and value 8, the name starts at 18 + 10 = 28 and
      // has 4 characters, of which the loop keeps 3. The 64-bit sum keeps a huge length from
      // wrapping past the check.
      uint64_t start = uint64_t(n) * 6 + complexSum;
      if (start + value > body_.size()) Raise(Msg::EscherLoad);
      name.clear();
      for (uint32_t k = 0; k + 1 < value / 2; ++k) name.push_back(char16_t(GetU16(&body_[start + 2 * k])));
    }
    if (prop & 0x8000) complexSum += value;
  }
}

void TEscherOPTRecord::Save(TEscherWriter& w) {
  auto* store = ds_->group ? ds_->group->bstore : nullptr;
  // Positions may have shifted through sorting, adding or removing since loading, so each one is
  // looked up from its pointer and written over the old value. Without a store, 0 is written.
  for (size_t i = 0; i < pictures.size(); ++i)
    if (valueOffsets[i] + 4 <= body_.size()) PutU32(&body_[valueOffsets[i]], store ? store->PositionOf(pictures[i]) : 0);
  TEscherDataRecord::Save(w);
}

void TEscherOPTRecord::Detach() {
  if (Destroying()) return;
  // The lists are emptied before the releases, since Release can destroy a picture and no pointer
  // to it should be left here.
  auto pics = std::move(pictures);
  pictures.clear();
  valueOffsets.clear();
  for (auto* p : pics) p->Release();
  if (ds_->hasCaches) ds_->opts.Remove(this);
}

void TEscherOPTRecord::AfterCopy(TEscherRecord& source, int) {
  auto& src = static_cast<TEscherOPTRecord&>(source);
  name = src.name;
  if (!src.State()->hasCaches || src.pictures.empty()) return;
  // The copy points to the same pictures as its source, so both drawings have to share one picture
  // store. valueOffsets stays valid because the body was copied byte for byte.
  pictures = src.pictures;
  valueOffsets = src.valueOffsets;
  if (ds_->hasCaches) ds_->opts.Add(this);
  for (auto* p : pictures) p->Gain();
}

// ---- client anchor ----

TEscherClientAnchorRecord::TEscherClientAnchorRecord(const TEscherHeader& h, TEscherContainerRecord* parent,
                                                     TDrawingState* ds)
    : TEscherDataRecord(h, parent, ds) {
  if (ds->hasCaches && !dynamic_cast<TEscherSpContainerRecord*>(parent)) Raise(Msg::EscherLoad);
  if (ds->hasCaches) ds->anchors.Add(this);
  if (auto* sp = dynamic_cast<TEscherSpContainerRecord*>(parent)) sp->anchor = this;
}

void TEscherClientAnchorRecord::Loaded() {
  // Anchor reads nine 16-bit fields, which take 18 bytes.
  if (ds_->hasCaches && body_.size() < 18) Raise(Msg::EscherLoad);
}

TEscherSpContainerRecord* TEscherClientAnchorRecord::Shape() const {
  return dynamic_cast<TEscherSpContainerRecord*>(parent_);
}

// Field i starts at byte 2 * i. Fields 3 and 7 are the top and bottom rows, 4 and 8 the offsets
// inside those rows.
uint16_t TEscherClientAnchorRecord::Field(int i) const {
  return body_.size() >= size_t(2 * i + 2) ? GetU16(&body_[2 * i]) : 0;
}
void TEscherClientAnchorRecord::SetField(int i, uint16_t v) {
  if (body_.size() >= size_t(2 * i + 2)) PutU16(&body_[2 * i], v);
}

TAnchor TEscherClientAnchorRecord::Anchor() const {
  return {Field(0), Field(1), Field(2), Field(3), Field(4), Field(5), Field(6), Field(7), Field(8)};
}

void TEscherClientAnchorRecord::RowsMoved(int first, int delta, bool force, const TDrawingMove& move) {
  if (!move.ownSheet) return;
  int mode = force ? 2 : Mode();
  long long r1 = Field(3), r2 = Field(7);
  // Holds a row between first and the last row of the sheet. With first 10 and delta -5, row 20
  // goes to 15, but row 12 would go to 7 and lands on 10.
  auto moved = [&](long long row) { return std::min<long long>(65535, std::max<long long>(first, row + delta)); };
  // Each end moves by itself, so the shape can grow or shrink: 3 rows inserted at row 10 turn rows
  // 8 to 12 into 8 to 15. Modes other than 0 and 2 leave the anchor alone.
  if (mode == 0) {
    if (r1 >= first) {
      // The row under this end is gone, so its old offset means nothing and the end goes to the
      // top edge of first.
      if (r1 + delta < first) SetField(4, 0);
      SetField(3, uint16_t(moved(r1)));
    }
    if (r2 >= first) {
      if (r2 + delta < first) SetField(8, 0);
      SetField(7, uint16_t(moved(r2)));
    }
  } else if (mode == 2) {
    // The shape moves as a whole by as much as its top really moved. With first 10 and delta -5,
    // rows 12 to 20 become 10 to 18: the top is held at 10, a step of -2, and the bottom takes the
    // same step.
    if (r1 >= first) {
      long long n1 = moved(r1);
      long long n2 = std::min<long long>(65535, std::max<long long>(n1, r2 + (n1 - r1)));
      SetField(3, uint16_t(n1));
      SetField(7, uint16_t(n2));
    }
  }
}

void TEscherClientAnchorRecord::Detach() {
  if (auto* sp = Shape(); sp && sp->anchor == this) sp->anchor = nullptr;
  if (!Destroying() && ds_->hasCaches) ds_->anchors.Remove(this);
}

void TEscherClientAnchorRecord::AfterCopy(TEscherRecord&, int rowOffset) {
  if (auto* sp = Shape()) sp->anchor = this;
  // Rows stay inside the sheet rather than wrapping to its other end.
  SetField(3, ClampRow(Field(3) + (long long)rowOffset));
  // Each end is held by itself, so a copy near the last row gets shorter: rows 65530 to 65534
  // moved by 3 become 65533 to 65535.
  SetField(7, ClampRow(Field(7) + (long long)rowOffset));
}

// ---- client data ----

TEscherClientDataRecord::TEscherClientDataRecord(const TEscherHeader& h, TEscherContainerRecord* parent,
                                                 TDrawingState* ds)
    : TEscherDataRecord(h, parent, ds) {
  if (ds->hasCaches) ds->objs.Add(this);
}

TEscherClientDataRecord* TEscherClientDataRecord::WaitingClientData() {
  // The record's own body is complete but its object comes in other BIFF records. Containers stop
  // loading on this answer until AttachClientData is called.
  return FullyLoaded() && !data_ ? this : nullptr;
}

void TEscherClientDataRecord::AttachClientData(std::unique_ptr<TBaseClientData> data) {
  // Keeps the highest object id in the drawing, from which a copied object is renumbered.
  if (data->ObjectId() > ds_->maxObjId) ds_->maxObjId = data->ObjectId();
  data_ = std::move(data);
}

void TEscherClientDataRecord::Save(TEscherWriter& w) {
  if (!data_) Raise(Msg::ReadRecords);
  TEscherDataRecord::Save(w);
  w.ClientData(*data_);
}

void TEscherClientDataRecord::RowsMoved(int first, int delta, bool, const TDrawingMove& move) {
  if (data_) data_->RowsMoved(first, delta, move);
}

void TEscherClientDataRecord::Detach() {
  // A note whose shape goes away for another reason no longer has one.
  if (note) note->UnbindShape();
  note = nullptr;
  if (!Destroying() && ds_->hasCaches) ds_->objs.Remove(this);
  data_.reset();
}

void TEscherClientDataRecord::AfterCopy(TEscherRecord& source, int rowOffset) {
  auto& src = static_cast<TEscherClientDataRecord&>(source);
  if (!src.data_) return;
  AttachClientData(src.data_->Clone());
  // Two objects in one drawing need different ids. A copy for another sheet keeps its id, because
  // notes find their shapes by it.
  if (source.State() == ds_) data_->Renumber(ds_->maxObjId);
  data_->RowsMovedInCopy(rowOffset, TDrawingMove{true, ds_->rowMove});
}

// ---- rules ----

TRuleRecord::TRuleRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds, size_t shapes)
    : TEscherDataRecord(h, parent, ds), refs_(shapes, nullptr) {}

void TRuleRecord::Loaded() {
  // A rule id is followed by one shape id per reference, so three shapes need 16 bytes. Resolve,
  // ShapeRemoved and AfterCopy index the body without checking again.
  if (body_.size() < 4 + 4 * refs_.size()) Raise(Msg::EscherLoad);
}

uint32_t TRuleRecord::RuleId() const { return body_.size() >= 4 ? GetU32(&body_[0]) : 0; }

// Has to run after the shapes are loaded, as Find knows only shapes already in the cache. An id
// without a shape leaves a null reference.
void TRuleRecord::Resolve() {
  if (ds_->solver && RuleId() > ds_->solver->maxRuleId) ds_->solver->maxRuleId = RuleId();
  for (size_t i = 0; i < refs_.size(); ++i) refs_[i] = ds_->shapes.Find(GetU32(&body_[4 + 4 * i]));
}

// One shape may stand in several places, so the loop goes on after a match. True means that the
// key shape is gone, and the shape's Detach then removes the whole rule.
bool TRuleRecord::ShapeRemoved(TEscherSPRecord* shape) {
  bool drop = false;
  for (size_t i = 0; i < refs_.size(); ++i) {
    if (refs_[i] != shape) continue;
    refs_[i] = nullptr;
    PutU32(&body_[4 + 4 * i], 0);
    if (i == KeyShape()) drop = true;
  }
  return drop;
}

// Relies on the marks left by copying shapes: a rule is copied only when its key shape was. The
// copy goes into the list that holds this rule, so a caller must not walk that list with
// iterators.
void TRuleRecord::CopyAfterRowCopy() {
  TEscherSPRecord* key = refs_[KeyShape()];
  if (!key || !key->CopyMark() || !parent_) return;
  parent_->Add(Copy(ds_, parent_, 0));
}

void TRuleRecord::AfterCopy(TEscherRecord& source, int) {
  auto& src = static_cast<TRuleRecord&>(source);
  for (size_t i = 0; i < refs_.size(); ++i) {
    TEscherSPRecord* s = src.refs_[i];
    // When a rule joins two shapes and only the first was copied, the new rule refers to the first
    // one's copy and has 0 for the other. A reference that was null in the source keeps its bytes.
    refs_[i] = s ? dynamic_cast<TEscherSPRecord*>(s->CopyMark()) : nullptr;
    if (s) PutU32(&body_[4 + 4 * i], refs_[i] ? refs_[i]->ShapeId() : 0);
  }
  if (auto* solver = src.State()->solver) {
    // With highest rule id 6 the copy gets 8, which is then the highest, so the next copy gets 10.
    solver->maxRuleId += 2;
    PutU32(&body_[0], solver->maxRuleId);
  }
}

// ---- factory ----

std::unique_ptr<TEscherRecord> CreateEscherRecord(const TEscherHeader& h, TEscherContainerRecord* parent,
                                                  TDrawingState* ds) {
  // Some writers give a drawing container version 0: the container types are
  // containers whatever their version, which is written back as it was read.
  bool container_type = h.type >= et::kDggContainer && h.type <= et::kSolverContainer;
  if (h.Version() == 0xF || container_type) {
    // Load, Save and Detach call themselves for each level, so a limit on depth bounds the stack
    // that a deeply nested file can use.
    if (parent && parent->Depth() + 1 > kMaxContainerDepth) Raise(Msg::EscherLoad);
    switch (h.type) {
      case et::kBStore: return std::make_unique<TEscherBStoreRecord>(h, parent, ds);
      case et::kSpgrContainer: return std::make_unique<TEscherSpgrContainerRecord>(h, parent, ds);
      case et::kSpContainer: return std::make_unique<TEscherSpContainerRecord>(h, parent, ds);
      case et::kSolverContainer: return std::make_unique<TEscherSolverContainerRecord>(h, parent, ds);
      default: return std::make_unique<TEscherContainerRecord>(h, parent, ds);
    }
  }
  switch (h.type) {
    case et::kDgg: return std::make_unique<TEscherDggRecord>(h, parent, ds);
    case et::kBSE: return std::make_unique<TEscherBSERecord>(h, parent, ds);
    case et::kDg: return std::make_unique<TEscherDgRecord>(h, parent, ds);
    case et::kSp: return std::make_unique<TEscherSPRecord>(h, parent, ds);
    case et::kOpt: return std::make_unique<TEscherOPTRecord>(h, parent, ds);
    case et::kClientTextbox: return std::make_unique<TEscherClientTextBoxRecord>(h, parent, ds);
    case et::kClientAnchor: return std::make_unique<TEscherClientAnchorRecord>(h, parent, ds);
    case et::kClientData: return std::make_unique<TEscherClientDataRecord>(h, parent, ds);
    case et::kConnectorRule: return std::make_unique<TEscherConnectorRuleRecord>(h, parent, ds);
    case et::kAlignRule: Raise(Msg::NotImplementedRecord, {std::string("Align Rule")});
    case et::kArcRule: return std::make_unique<TEscherArcRuleRecord>(h, parent, ds);
    case et::kCalloutRule: return std::make_unique<TEscherCalloutRuleRecord>(h, parent, ds);
    // Types without a class of their own keep their bytes and are written back as they were read.
    default: return std::make_unique<TEscherDataRecord>(h, parent, ds);
  }
}

// Climbs until the parent is the outermost group, so a record deep in a nested group leads to the
// whole shape around it. The group itself, or a record outside it, runs out of parents and gives
// null.
TEscherContainerRecord* TopShapeOf(TEscherRecord* r) {
  TEscherSpgrContainerRecord* top = r ? r->State()->topGroup : nullptr;
  if (!top) return nullptr;
  while (r && r->Parent() != top) r = r->Parent();
  return dynamic_cast<TEscherContainerRecord*>(r);
}

TEscherRecord* CopyShape(TEscherRecord* r, int rowOffset) {
  TEscherContainerRecord* top = TopShapeOf(r);
  if (!top) Raise(Msg::EscherLoad);
  TEscherSpgrContainerRecord* group = r->State()->topGroup;
  // The whole top shape is copied, even when r is only a part of it. The mark on r then leads to
  // its counterpart in the copy, which the group owns.
  group->Add(top->Copy(r->State(), group, rowOffset));
  return r->CopyMark();
}

}  // namespace gridcore::drawing
