/*
 * Loads, saves and edits the Escher trees of the workbook's drawing group and of single sheets. A
 * tree is read from a chain of records; in a sheet's tree, loading pauses wherever a shape waits
 * for its OBJ or TXO record, takes that from the source and goes on. The sheet's TDrawingState
 * holds lists of anchors, client data and picture properties, and the row and picture operations
 * work through these lists rather than searching the tree. Sheets share the group's state, above
 * all the picture store, so the group must outlive its drawings. The Check functions have to run
 * before the matching change, which can throw halfway.
 */
#include "drawing.h"

#include <algorithm>

#include "md5.h"
#include "notes.h"

namespace gridcore::drawing {

namespace {

// Reads the eight-byte header and creates the root, which has no parent; its body is loaded by the
// caller. A size with the top bit set turns negative as int32_t and is refused.
std::unique_ptr<TEscherRecord> ReadTop(TEscherReader& reader, TDrawingState& ds) {
  uint8_t b[8];
  reader.ReadAcross(b, 8);
  TEscherHeader h{GetU16(b), GetU16(b + 2), int32_t(GetU32(b + 4))};
  if (h.size < 0) Raise(Msg::EscherLoad);
  return CreateEscherRecord(h, nullptr, &ds);
}

void SaveTree(TEscherRecord& top, std::vector<uint8_t>& out, uint16_t recordId) {
  TEscherWriter w(out, recordId);
  top.Save(w);
  w.Finish();
}

// Per kind: blip type, blip record type, blip instance.
struct TKindInfo {
  TPictureKind kind;
  uint8_t blipType;
  uint16_t recordType;
  uint16_t instance;
};
constexpr TKindInfo kKinds[] = {
    {TPictureKind::Emf, 2, 0xF01A, 0x3D4},    {TPictureKind::Wmf, 3, 0xF01B, 0x216},
    {TPictureKind::Jpeg, 5, 0xF01D, 0x46A},   {TPictureKind::Png, 6, 0xF01E, 0x6E0},
    {TPictureKind::Bitmap, 7, 0xF01F, 0x7A8}, {TPictureKind::Other, 1, 0xF019, 0},
};

const TKindInfo& KindInfo(TPictureKind k) {
  for (auto& i : kKinds)
    if (i.kind == k) return i;
  // The last table entry must remain the one for Other, as it serves kinds that are not found.
  return kKinds[5];
}

TPictureKind KindOfBlipType(uint8_t t) {
  for (auto& i : kKinds)
    if (i.blipType == t) return i.kind;
  return TPictureKind::Other;
}

bool HasTagByte(TPictureKind k) {
  return k == TPictureKind::Jpeg || k == TPictureKind::Png || k == TPictureKind::Bitmap;
}
bool IsMetafile(TPictureKind k) { return k == TPictureKind::Emf || k == TPictureKind::Wmf; }

constexpr size_t kBseFixed = 36;  // BSE body before its blip record
constexpr size_t kMetafileHeader = 34;

}  // namespace

// ---- drawing group ----

TDrawingGroup::TDrawingGroup() { ds_.group = &gs_; }

// The flag is set before the members go: top_ is declared last, so the tree is destroyed first,
// while both states still exist.
TDrawingGroup::~TDrawingGroup() { ds_.destroying = true; }

void TDrawingGroup::Load(std::unique_ptr<TBiffRecord> first, IBiffSource& source) {
  // An object loads once; a second group record chain is an error rather than a replacement.
  if (top_) Raise(Msg::ReadRecords);
  TEscherReader reader(std::move(first), source, rid::kMsoDrawingGroup);
  top_ = ReadTop(reader, ds_);
  while (!top_->FullyLoaded()) {
    if (reader.Remaining() == 0) reader.NextRecord();
    size_t before = reader.Remaining();
    top_->Load(reader);
    // Client data has no place in the drawing group.
    if (reader.Remaining() == before) Raise(Msg::EscherLoad);
  }
  top_->Loaded();
}

void TDrawingGroup::Save(std::vector<uint8_t>& out) {
  if (top_) SaveTree(*top_, out, rid::kMsoDrawingGroup);
}

// The size comes from a full save into a scratch buffer, so it includes the record headers that
// splitting adds, at the cost of a save.
size_t TDrawingGroup::TotalSize() {
  std::vector<uint8_t> scratch;
  Save(scratch);
  return scratch.size();
}

void TDrawingGroup::SortStore() {
  if (gs_.bstore) gs_.bstore->SortStore();
}

// ---- sheet drawing ----

TDrawing::TDrawing(TDrawingGroup& group) : group_(group) {
  ds_.group = &group.GroupState();
  ds_.hasCaches = true;
}

TDrawing::~TDrawing() { ds_.destroying = true; }

void TDrawing::Load(std::unique_ptr<TBiffRecord> first, IBiffSource& source) {
  if (top_) Raise(Msg::ReadRecords);
  TEscherReader reader(std::move(first), source, rid::kMsoDrawing);
  top_ = ReadTop(reader, ds_);
  for (;;) {
    if (TEscherClientDataRecord* waiting = top_->WaitingClientData()) {
      // The client record stands between drawing records, so the bytes read so far must be used up
      // when a shape starts waiting.
      if (reader.Remaining() != 0) Raise(Msg::ReadRecords);
      std::unique_ptr<TBiffRecord> rec = source.Next();
      if (!rec) Raise(Msg::ReadRecords);
      if (rec->id != waiting->AwaitedClass()) Raise(Msg::UnsupportedDrawing);
      std::unique_ptr<TBaseClientData> data;
      if (rec->id == rid::kObj) data = std::make_unique<TMsObj>();
      else data = std::make_unique<TTXO>();
      data->Load(std::move(rec), source);
      // Ownership passes to the tree on the next line; this pointer keeps the object reachable for
      // TakeDrawingData.
      TBaseClientData* attached = data.get();
      top_->AttachClientData(std::move(data));
      // While the drawing goes on, CONTINUE records behind its client record carry
      // it; saved again, that data goes into MSODRAWING records as usual. Once the
      // drawing is whole they stay the client record's own.
      if (!top_->FullyLoaded()) {
        std::vector<std::vector<uint8_t>> more = attached->TakeDrawingData();
        if (!more.empty()) reader.Feed(std::move(more));
      }
      continue;
    }
    if (top_->FullyLoaded()) {
      // Bytes carried behind a client record that the drawing does not take would be
      // lost on save.
      if (reader.Fed() && reader.Remaining() != 0) Raise(Msg::ReadRecords);
      break;
    }
    if (reader.Remaining() == 0) reader.NextRecord();
    size_t before = reader.Remaining();
    top_->Load(reader);
    // Using no bytes is fine if the pass ended at a shape that now waits or completed the tree;
    // otherwise the loop would not end.
    if (reader.Remaining() == before && !top_->WaitingClientData() && !top_->FullyLoaded())
      Raise(Msg::EscherLoad);
  }
  top_->Loaded();
  // The shapes are sorted before the solver's rules are resolved; CopyFrom keeps the same order.
  ds_.shapes.Sort();
  if (ds_.solver)
    for (auto& r : ds_.solver->Children())
      if (auto* rule = dynamic_cast<TRuleRecord*>(r.get())) rule->Resolve();
}

void TDrawing::Save(std::vector<uint8_t>& out) {
  if (top_) SaveTree(*top_, out, rid::kMsoDrawing);
}

size_t TDrawing::TotalSize() {
  std::vector<uint8_t> scratch;
  Save(scratch);
  return scratch.size();
}

bool TDrawing::IsNoteShape(TEscherClientAnchorRecord* a) const {
  auto* sp = a->Shape();
  return sp && sp->BoundNote();
}

// Anchors move only on the changed sheet, but chart formulas on other sheets can refer to it, so
// the client data is told in either case. Note shapes are left out of the anchor moves.
void TDrawing::RowsMoved(int first, int delta, const TDrawingMove& move) {
  if (!top_) return;
  const TDrawingMove& m = move;
  if (m.ownSheet)
    for (auto* a : ds_.anchors.Items())
      if (!IsNoteShape(a)) a->RowsMoved(first, delta, false, m);
  for (auto* cd : ds_.objs.Items()) cd->RowsMoved(first, delta, false, m);
}

// Selects shapes as InsertAndCopyRows does, but by their present rows, since nothing has moved
// yet. The whole shape is walked because an uncopyable OLE object may sit deep inside a group.
void TDrawing::CheckInsertAndCopyRows(int first, int last, int count, int destination) {
  if (!top_ || count <= 0) return;
  for (auto* a : ds_.anchors.Items()) {
    if (a->Mode() == 1 || a->Mode() == 3 || IsNoteShape(a)) continue;
    if (a->FirstRow() < first || a->LastRow() > last) continue;
    TEscherContainerRecord* shape = TopShapeOf(a);
    if (!shape) Raise(Msg::EscherLoad);
    shape->Walk([](TEscherRecord& r) {
      if (auto* cd = dynamic_cast<TEscherClientDataRecord*>(&r); cd && cd->Data()) cd->Data()->CheckClone();
    });
  }
}

// First makes room by moving what lies at or below the destination, then copies the shapes that
// lie wholly inside the source block, once per repetition.
void TDrawing::InsertAndCopyRows(int first, int last, const TDrawingMove& move, int count, int destination) {
  if (!top_ || count <= 0) return;
  int rows = last - first + 1;
  int inserted = count * rows;
  RowsMoved(destination, inserted, move);
  ds_.rowMove = move.rowMove;
  // The source block itself moves if it lies at or below the destination. Rows 5 to 6 inserted
  // twice at 3 make four new rows, so the block is now at 9, and the copies are shifted by 3 - 9 =
  // -6 and 5 - 9 = -4.
  int block = first < destination ? first : first + inserted;
  for (int k = 0; k < count; ++k) {
    top_->ClearCopyMark();
    // The list is copied, so anchors that join the cache during the copying do not disturb the
    // loop.
    std::vector<TEscherClientAnchorRecord*> anchors = ds_.anchors.Items();
    for (auto* a : anchors) {
      if (a->Mode() == 1 || a->Mode() == 3 || IsNoteShape(a)) continue;
      if (a->FirstRow() < block || a->LastRow() > block + rows - 1) continue;
      CopyShape(a, destination + k * rows - block);
    }
    if (ds_.solver) {
      // The rules are collected beforehand, as copying a rule may add to the children being
      // iterated.
      std::vector<TRuleRecord*> rules;
      for (auto& r : ds_.solver->Children())
        if (auto* rule = dynamic_cast<TRuleRecord*>(r.get())) rules.push_back(rule);
      for (auto* rule : rules) rule->CopyAfterRowCopy();
    }
  }
  ds_.rowMove = nullptr;
}

// DeleteRows can remove shapes only from the top group, so a shape due for removal without such a
// group is reported here, before anything changes.
void TDrawing::CheckDeleteRows(int first, int count) {
  if (!top_ || count <= 0) return;
  for (auto* a : ds_.anchors.Items()) {
    if (a->Mode() != 0 || IsNoteShape(a)) continue;
    // The sum is formed in long long, since first + count could overflow an int.
    if (a->FirstRow() >= first && a->LastRow() <= (long long)first + count - 1 && !ds_.topGroup)
      Raise(Msg::EscherLoad);
  }
}

void TDrawing::CheckFormulas(const TDrawingMove& move) {
  for (auto* cd : ds_.objs.Items())
    if (cd->Data()) cd->Data()->CheckFormulas(move);
}

void TDrawing::DeleteRows(int first, int count, const TDrawingMove& move) {
  if (!top_ || count <= 0) return;
  // Removing one shape can take several anchors out of the list, so the index goes backwards and
  // is brought back into range. If a removal at index 4 leaves 3 of 5 anchors, the next step finds
  // 3 out of range, resets to 3 and continues at 2.
  size_t i = ds_.anchors.Count();
  while (i > 0) {
    if (--i >= ds_.anchors.Count()) {
      i = ds_.anchors.Count();
      continue;
    }
    TEscherClientAnchorRecord* a = ds_.anchors.Items()[i];
    if (a->Mode() != 0 || IsNoteShape(a)) continue;
    if (a->FirstRow() < first || a->LastRow() > (long long)first + count - 1) continue;
    if (!ds_.topGroup) Raise(Msg::EscherLoad);
    // A shape outside the top shape group stays.
    if (TEscherContainerRecord* shape = TopShapeOf(a)) ds_.topGroup->RemoveChild(shape);
  }
  // This comes after the removals, which compare anchors with the rows as they were before the
  // deletion.
  RowsMoved(first, -count, move);
}

void TDrawing::SheetCopied(int newSheet, int sourceSheet, const TRowMove* move) {
  TDrawingMove m{true, move};
  for (auto* cd : ds_.objs.Items())
    if (cd->Data()) cd->Data()->SheetCopied(newSheet, sourceSheet, m);
}

void TDrawing::CopyFrom(TDrawing& source) {
  // The old tree is torn down with the flag set, as in the destructor. Only then is the state
  // replaced, which also clears the flag and the group pointer that is set again below.
  ds_.destroying = true;
  top_.reset();
  ds_ = TDrawingState{};
  ds_.group = &group_.GroupState();
  ds_.hasCaches = source.ds_.hasCaches;
  if (!source.top_) return;
  source.top_->ClearCopyMark();
  top_ = source.top_->Copy(&ds_, nullptr, 0);
  ds_.shapes.Sort();
  // The rule counter must not fall below the source's, so that ids given out later do not repeat
  // copied ones.
  if (ds_.solver && source.ds_.solver)
    ds_.solver->maxRuleId = std::max(ds_.solver->maxRuleId, source.ds_.solver->maxRuleId);
  if (ds_.solver)
    for (auto& r : ds_.solver->Children())
      if (auto* rule = dynamic_cast<TRuleRecord*>(r.get())) rule->Resolve();
  if (auto* dgg = group_.GroupState().dgg) dgg->AddDrawing();
}

TEscherClientDataRecord* TDrawing::ClientDataByObjectId(uint16_t id) {
  // The class is compared too, because a TXO reports object id 0 and would otherwise match a
  // search for 0.
  for (auto* cd : ds_.objs.Items())
    if (cd->AwaitedClass() == rid::kObj && cd->ObjectId() == id) return cd;
  return nullptr;
}

// ---- pictures ----

TEscherOPTRecord* TDrawing::Picture(size_t i) const {
  if (i >= ds_.opts.Count()) Raise(Msg::EscherProcess);
  return ds_.opts.Items()[i];
}

std::string TDrawing::PictureName(size_t i) const { return Utf16ToUtf8(Picture(i)->name); }

// A picture whose property record is not directly in a shape container, or has no anchor there,
// gives a default anchor instead of an error.
TAnchor TDrawing::PictureAnchor(size_t i) const {
  auto* sp = dynamic_cast<TEscherSpContainerRecord*>(Picture(i)->Parent());
  if (!ds_.topGroup || !sp || !sp->anchor) return {};
  return sp->anchor->Anchor();
}

TPictureKind TDrawing::ReadPicture(size_t i, std::vector<uint8_t>& out) const {
  TEscherOPTRecord* opt = Picture(i);
  if (opt->pictures.size() != 1) Raise(Msg::EscherProcess);
  const auto& body = opt->pictures[0]->Body();
  TPictureKind kind = KindOfBlipType(body[0]);
  if (body.size() < kBseFixed + 8) Raise(Msg::EscherProcess);
  // A blip instance one above its kind's carries a second 16-byte identifier.
  uint16_t instance = GetU16(&body[kBseFixed]) >> 4;
  // A PNG with instance 0x6E0 starts its data at 36 + 8 + 16 + 1 = 61; with 0x6E1 the second
  // identifier moves that to 77.
  size_t skip = kBseFixed + 8 + 16 + ((instance & 1) ? 16 : 0) + (HasTagByte(kind) ? 1 : 0);
  if (skip > body.size()) Raise(Msg::EscherProcess);
  out.clear();
  if (kind == TPictureKind::Bitmap) {
    out.assign(14, 0);
    out[0] = 'B';
    out[1] = 'M';
  }
  out.insert(out.end(), body.begin() + long(skip), body.end());
  return kind;
}

// Builds a complete store entry for the new data, then uses an equal one from the store or inserts
// it, and finally repoints the picture. Other pictures that share the old entry keep it.
void TDrawing::ReplacePicture(size_t i, const std::vector<uint8_t>& data, TPictureKind kind) {
  TEscherOPTRecord* opt = Picture(i);
  if (opt->pictures.size() != 1) Raise(Msg::EscherProcess);
  TEscherBStoreRecord* store = group_.Store();
  if (!store) Raise(Msg::EscherProcess);
  const TKindInfo& info = KindInfo(kind);

  TMd5Stream md5;
  md5.Write(data.data(), data.size());
  auto digest = md5.Digest();

  std::vector<uint8_t> blip(digest.begin(), digest.end());
  if (HasTagByte(kind)) {
    blip.push_back(0xFF);
    blip.insert(blip.end(), data.begin(), data.end());
  } else if (IsMetafile(kind)) {
    // Metafile header: sizes, empty bounds and no compression (0xFE), then the data.
    std::vector<uint8_t> mh(kMetafileHeader, 0);
    PutU32(&mh[0], uint32_t(data.size()));
    PutU32(&mh[28], uint32_t(data.size()));
    mh[32] = 0xFE;
    mh[33] = 0xFE;
    blip.insert(blip.end(), mh.begin(), mh.end());
    blip.insert(blip.end(), data.begin(), data.end());
  }

  std::vector<uint8_t> body(kBseFixed, 0);
  body[0] = info.blipType;
  body[1] = 4;
  std::copy(digest.begin(), digest.end(), body.begin() + 2);
  PutU16(&body[18], 0xFF);
  // This size covers the blip record with its eight-byte header, which the next three lines
  // append.
  PutU32(&body[20], uint32_t(blip.size() + 8));
  // The instance fills the upper twelve bits, so 0x6E0 is stored as 0x6E00; ReadPicture shifts it
  // back.
  AppendU16(body, uint16_t(info.instance << 4));
  AppendU16(body, info.recordType);
  AppendU32(body, uint32_t(blip.size()));
  body.insert(body.end(), blip.begin(), blip.end());
  if (body.size() != blip.size() + 44) Raise(Msg::LogicalError);

  // The entry's instance is the blip type above version 2, which gives 0x62 for a PNG.
  TEscherHeader h{uint16_t(2 | (info.blipType << 4)), et::kBSE, int32_t(body.size())};
  auto made = std::make_unique<TEscherBSERecord>(h, store, &group_.State());
  made->SetBody(std::move(body));

  TEscherBSERecord* chosen;
  size_t index = 0;
  // When nothing equal is found, index tells where the entry belongs, so inserting there keeps the
  // store in search order. When one is found, the new entry is dropped.
  if (store->Find(*made, index)) {
    chosen = dynamic_cast<TEscherBSERecord*>(store->Children()[index].get());
  } else {
    chosen = made.get();
    store->InsertAt(index, std::move(made));
  }
  TEscherBSERecord* old = opt->pictures[0];
  // Replacing a picture with the same data changes no use count. Otherwise the new entry gains a
  // user, and the old one loses it only after the picture no longer points to it.
  if (chosen == old) return;
  chosen->Gain();
  opt->pictures[0] = chosen;
  old->Release();
}

}  // namespace gridcore::drawing
