// A workbook's drawing group and one sheet's drawing and notes, loaded from
// builder records as a sheet loader would hand them over.
#pragma once

#include <gtest/gtest.h>

#include "drawing.h"
#include "drawing_builder.h"
#include "notes.h"

namespace gridcore::drawing::test {

struct SheetFixture {
  TDrawingGroup group;
  TDrawing drawing{group};
  TNoteList notes;

  void LoadGroup(const ENode& tree) { LoadGroupRecords(GroupRecords(TreeBytes(tree), {}, {})); }

  void LoadGroupRecords(std::vector<TBiffRecord> recs) {
    TBiffListSource src(std::move(recs));
    group.Load(src.Next(), src);
  }

  // Loads the drawing and the NOTE records after it; the store is sorted last,
  // as after a whole workbook.
  void LoadSheet(const ENode& dg, const std::vector<TBiffRecord>& noteRecs = {}) {
    auto recs = SheetRecords(dg);
    for (auto& n : noteRecs) recs.push_back(n);
    TBiffListSource src(std::move(recs));
    drawing.Load(src.Next(), src);
    while (auto r = src.Next()) {
      if (r->id == rid::kNote) notes.Add(std::make_unique<TNoteRecord>(std::move(*r)));
    }
    notes.Bind(drawing);
    group.SortStore();
  }

  std::vector<TBiffRecord> SavedSheet() {
    std::vector<uint8_t> out;
    drawing.Save(out);
    notes.Save(out);
    return ParseBiffRecords(out);
  }

  TEscherBSERecord* Bse(size_t i) { return group.Store()->At(uint32_t(i + 1)); }
  size_t StoreSize() { return group.Store() ? group.Store()->Children().size() : 0; }

  std::vector<TEscherSPRecord*> Shapes() {
    drawing.State().shapes.Sort();
    return drawing.State().shapes.Items();
  }
  std::vector<uint32_t> ShapeIds() {
    std::vector<uint32_t> ids;
    for (auto* s : Shapes()) ids.push_back(s->ShapeId());
    return ids;
  }
  std::vector<uint16_t> ObjIds() {
    std::vector<uint16_t> ids;
    for (auto* c : drawing.State().objs.Items()) ids.push_back(c->ObjectId());
    return ids;
  }
  // Anchors (first row, last row) in cache order.
  std::vector<std::pair<int, int>> AnchorRows() {
    std::vector<std::pair<int, int>> rows;
    for (auto* a : drawing.State().anchors.Items()) rows.push_back({a->FirstRow(), a->LastRow()});
    return rows;
  }
};

inline Bytes Digest(uint8_t seed) {
  Bytes d(16);
  for (int i = 0; i < 16; ++i) d[i] = uint8_t(seed + i);
  return d;
}

inline Bytes Data(size_t n, uint8_t seed) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(seed + i * 7);
  return d;
}

inline ENode JpegBse(uint8_t seed, uint32_t refs, size_t size = 40) {
  return Bse(5, 0xF01D, 0x46A, Digest(seed), Data(size, seed), refs);
}

}  // namespace gridcore::drawing::test
