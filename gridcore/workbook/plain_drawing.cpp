/*
 * Accepts drawing records only when a scan of their OfficeArt data finds no real content, and then
 * keeps them unchanged. Both Load methods run IsShapelessDrawing before they take the record, so
 * the lists hold only records that passed.
 */
#include "workbook/plain_drawing.h"

#include <vector>

namespace gridcore {

namespace {

// OfficeArt record types that mean content.
constexpr uint16_t kBStoreContainer = 0xF001;
constexpr uint16_t kFSP = 0xF00A;
constexpr uint16_t kClientTextbox = 0xF00D;
constexpr uint16_t kClientAnchor = 0xF010;
constexpr uint16_t kClientData = 0xF011;
constexpr uint16_t kPatriarchFlag = 0x0004;

bool Shapeless(const std::vector<uint8_t>& d) {
  // Containers (version 0xF) are entered; atoms are stepped over.
  size_t p = 0;
  // Each OfficeArt record opens with 8 bytes: version and instance, type, length.
  while (p + 8 <= d.size()) {
    uint16_t verinst = GetU16(&d[p]);
    uint16_t type = GetU16(&d[p + 2]);
    uint32_t len = GetU32(&d[p + 4]);
    bool container = (verinst & 0x0F) == 0x0F;
    if (type == kClientTextbox || type == kClientAnchor || type == kClientData) return false;
    // The instance, in the upper 12 bits, counts the store's entries; an empty store passes.
    if (type == kBStoreContainer && (verinst >> 4) != 0) return false;
    if (type == kFSP) {
      // The shape's flags follow its 4-byte id, at bytes 12 to 15 counted from the header.
      if (p + 16 > d.size()) return false;
      if (!(GetU32(&d[p + 12]) & kPatriarchFlag)) return false;
    }
    if (container) {
      p += 8;
    } else {
      if (len > d.size() - p - 8) return false;
      p += 8 + len;
    }
  }
  // A leftover of 1 to 7 bytes is no full header and fails; empty data passes.
  return p == d.size();
}

}  // namespace

bool IsShapelessDrawing(const TBaseRecord& r) {
  std::vector<uint8_t> d;
  // An OfficeArt record may cross a CONTINUE border, so the chain is joined before the scan.
  for (const TBaseRecord* x = &r; x; x = x->Continuation()) d.insert(d.end(), x->Data(), x->Data() + x->DataSize());
  return Shapeless(d);
}

void TPlainDrawingGroup::Load(std::unique_ptr<TBaseRecord> first, TMemStream&) {
  if (!IsShapelessDrawing(*first)) Raise(Msg::UnsupportedDrawing);
  records_.Add(std::move(first));
}

void TPlainDrawing::Load(std::unique_ptr<TBaseRecord> first, TMemStream&) {
  if (!IsShapelessDrawing(*first)) Raise(Msg::UnsupportedDrawing);
  records_.Add(std::move(first));
}

std::unique_ptr<TDrawing> TPlainDrawing::Clone(TWorkSheet&) const {
  auto c = std::make_unique<TPlainDrawing>();
  c->records_ = records_.CloneList();
  return c;
}

void TPlainDrawing::BindNotes(TBaseRecordList& notes) {
  // A note needs a shape: a sheet with notes has real drawings.
  if (!notes.Empty()) Raise(Msg::UnsupportedDrawing);
}

}  // namespace gridcore
