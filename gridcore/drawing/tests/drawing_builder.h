// Test-only builder of drawing record trees and the BIFF records that carry
// them, written apart from the drawing layer's own writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drawing_base.h"

namespace gridcore::drawing::test {

using Bytes = std::vector<uint8_t>;

inline void Le16(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
inline void Le32(Bytes& b, uint32_t v) { Le16(b, v & 0xFFFF); Le16(b, v >> 16); }

// One drawing record; a container when kids are given. Client records follow
// the record in the BIFF stream.
struct ENode {
  uint16_t verInst = 0;
  uint16_t type = 0;
  Bytes body;
  std::vector<ENode> kids;
  std::vector<TBiffRecord> client;
  bool container = false;
};

inline ENode Atom(uint16_t type, uint16_t instance, Bytes body, uint16_t version = 0) {
  ENode n;
  n.verInst = uint16_t(version | (instance << 4));
  n.type = type;
  n.body = std::move(body);
  return n;
}

inline ENode Cont(uint16_t type, std::vector<ENode> kids, uint16_t instance = 0) {
  ENode n;
  n.verInst = uint16_t(0xF | (instance << 4));
  n.type = type;
  n.kids = std::move(kids);
  n.container = true;
  return n;
}

inline size_t BodySize(const ENode& n) {
  if (!n.container) return n.body.size();
  size_t s = 0;
  for (auto& k : n.kids) s += 8 + BodySize(k);
  return s;
}

// The tree as byte runs, cut after every record that has client records.
struct Segment {
  Bytes drawing;
  std::vector<TBiffRecord> client;
};

inline void Flatten(const ENode& n, std::vector<Segment>& out) {
  if (out.empty()) out.emplace_back();
  Bytes& d = out.back().drawing;
  Le16(d, n.verInst);
  Le16(d, n.type);
  Le32(d, uint32_t(BodySize(n)));
  if (n.container) {
    for (auto& k : n.kids) Flatten(k, out);
  } else {
    d.insert(d.end(), n.body.begin(), n.body.end());
  }
  if (!n.client.empty()) {
    out.back().client = n.client;
    out.emplace_back();
  }
}

// All drawing bytes of a tree, without BIFF headers.
inline Bytes TreeBytes(const ENode& n) {
  std::vector<Segment> segs;
  Flatten(n, segs);
  Bytes all;
  for (auto& s : segs) all.insert(all.end(), s.drawing.begin(), s.drawing.end());
  return all;
}

// A sheet drawing as MSODRAWING records with the client records between them.
inline std::vector<TBiffRecord> SheetRecords(const ENode& dg) {
  std::vector<Segment> segs;
  Flatten(dg, segs);
  std::vector<TBiffRecord> out;
  for (auto& s : segs) {
    if (!s.drawing.empty()) out.push_back(TBiffRecord{rid::kMsoDrawing, s.drawing, {}});
    for (auto& c : s.client) out.push_back(c);
  }
  return out;
}

// The drawing data of records of one id, headers left out.
inline Bytes DrawingData(const std::vector<TBiffRecord>& recs, uint16_t id) {
  Bytes all;
  for (auto& r : recs) {
    if (r.id != id) continue;
    all.insert(all.end(), r.data.begin(), r.data.end());
    for (auto& c : r.continues) all.insert(all.end(), c.begin(), c.end());
  }
  return all;
}

// ---- records ----

inline ENode Dg(uint16_t drawingId, uint32_t count, uint32_t lastId) {
  Bytes b;
  Le32(b, count);
  Le32(b, lastId);
  return Atom(0xF008, drawingId, b);
}

inline ENode Sp(uint32_t id, uint32_t flags = 0xA00, uint16_t shapeType = 75) {
  Bytes b;
  Le32(b, id);
  Le32(b, flags);
  return Atom(0xF00A, shapeType, b, 2);
}

struct Prop {
  uint16_t id;
  uint32_t value;
  Bytes complex;
};

inline ENode Opt(const std::vector<Prop>& props) {
  Bytes b, tail;
  for (auto& p : props) {
    Le16(b, p.id);
    Le32(b, p.value);
    tail.insert(tail.end(), p.complex.begin(), p.complex.end());
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return Atom(0xF00B, uint16_t(props.size()), b, 3);
}

inline Prop NameProp(const std::u16string& name) {
  Bytes c;
  for (char16_t ch : name) Le16(c, ch);
  Le16(c, 0);
  return Prop{0xC380, uint32_t(c.size()), c};
}

inline Prop PictureProp(uint32_t position) { return Prop{0x4104, position, {}}; }

inline ENode Anchor(uint16_t mode, uint16_t row1, uint16_t row2, uint16_t col1 = 1, uint16_t col2 = 3) {
  Bytes b;
  for (uint16_t v : {mode, col1, uint16_t(0), row1, uint16_t(100), col2, uint16_t(0), row2, uint16_t(200)})
    Le16(b, v);
  return Atom(0xF010, 0, b);
}

// OBJ: common object data (object type and id), further sub-records, end.
inline TBiffRecord Obj(uint16_t objType, uint16_t objId, const Bytes& extra = {}) {
  Bytes d;
  Le16(d, 21);
  Le16(d, 18);
  Le16(d, objType);
  Le16(d, objId);
  Le16(d, 0x6011);
  for (int i = 0; i < 12; ++i) d.push_back(0);
  d.insert(d.end(), extra.begin(), extra.end());
  Le32(d, 0);  // end
  return TBiffRecord{rid::kObj, d, {}};
}

inline ENode ClientData(TBiffRecord obj) {
  ENode n = Atom(0xF011, 0, {});
  n.client.push_back(std::move(obj));
  return n;
}

// TXO with an 8-bit text and the two formatting runs.
inline TBiffRecord Txo(const std::string& text) {
  Bytes d(18, 0);
  d[10] = uint8_t(text.size());
  d[11] = uint8_t(text.size() >> 8);
  d[12] = text.empty() ? 0 : 16;
  TBiffRecord r{rid::kTXO, d, {}};
  if (!text.empty()) {
    Bytes c{0};
    c.insert(c.end(), text.begin(), text.end());
    r.continues.push_back(c);
    Bytes runs(16, 0);
    runs[8] = uint8_t(text.size());
    r.continues.push_back(runs);
  }
  return r;
}

inline ENode ClientTextBox(TBiffRecord txo) {
  ENode n = Atom(0xF00D, 0, {});
  n.client.push_back(std::move(txo));
  return n;
}

inline TBiffRecord Note(uint16_t row, uint16_t col, uint16_t objId) {
  Bytes d;
  Le16(d, row);
  Le16(d, col);
  Le16(d, 0);
  Le16(d, objId);
  Le16(d, 1);  // author "A", 8-bit
  d.push_back(0);
  d.push_back('A');
  d.push_back(0);
  return TBiffRecord{rid::kNote, d, {}};
}

// A picture shape: properties with a store position, anchor, OBJ.
inline ENode PictureShape(uint32_t spid, uint16_t objId, uint32_t position, uint16_t mode, uint16_t row1,
                          uint16_t row2, const std::u16string& name = u"") {
  std::vector<Prop> props{PictureProp(position)};
  if (!name.empty()) props.push_back(NameProp(name));
  return Cont(0xF004, {Sp(spid, 0xA00, 75), Opt(props), Anchor(mode, row1, row2), ClientData(Obj(8, objId))});
}

// A note's shape: text box with its TXO, anchored in the given mode.
inline ENode NoteShape(uint32_t spid, uint16_t objId, uint16_t mode, uint16_t row1, uint16_t row2,
                       const std::string& text) {
  return Cont(0xF004, {Sp(spid, 0xA00, 202), Opt({Prop{0x0080, 0, {}}}), Anchor(mode, row1, row2),
                       ClientData(Obj(25, objId)), ClientTextBox(Txo(text))});
}

inline ENode GroupShape(uint32_t spid) {
  return Cont(0xF004, {Atom(0xF009, 0, Bytes(16, 0), 1), Sp(spid, 5, 0)});
}

inline ENode ConnectorRule(uint32_t ruleId, uint32_t a, uint32_t b, uint32_t c) {
  Bytes d;
  for (uint32_t v : {ruleId, a, b, c, 0u, 0u}) Le32(d, v);
  return Atom(0xF012, 0, d, 1);
}

inline ENode ArcRule(uint32_t ruleId, uint32_t s) {
  Bytes d;
  Le32(d, ruleId);
  Le32(d, s);
  return Atom(0xF014, 0, d, 0);
}

// A BSE holding a blip of the given type with the data after a 16-byte id and tag.
inline ENode Bse(uint8_t blipType, uint16_t blipRecord, uint16_t blipInstance, const Bytes& digest16,
                 const Bytes& data, uint32_t refCount) {
  Bytes blip(digest16);
  blip.push_back(0xFF);
  blip.insert(blip.end(), data.begin(), data.end());
  Bytes b;
  b.push_back(blipType);
  b.push_back(4);
  b.insert(b.end(), digest16.begin(), digest16.end());
  Le16(b, 0xFF);
  Le32(b, uint32_t(blip.size() + 8));
  Le32(b, refCount);
  Le32(b, 0);
  for (int i = 0; i < 4; ++i) b.push_back(0);
  Le16(b, uint16_t(blipInstance << 4));
  Le16(b, blipRecord);
  Le32(b, uint32_t(blip.size()));
  b.insert(b.end(), blip.begin(), blip.end());
  return Atom(0xF007, blipType, b, 2);
}

inline ENode Dgg(uint32_t maxSpid, uint32_t drawings) {
  Bytes b;
  Le32(b, maxSpid);
  Le32(b, 2);
  Le32(b, 4);
  Le32(b, drawings);
  Le32(b, 1);
  Le32(b, 4);
  return Atom(0xF006, 0, b);
}

inline ENode DrawingGroupTree(std::vector<ENode> bses) {
  uint16_t n = uint16_t(bses.size());
  std::vector<ENode> kids{Dgg(1028, 1)};
  if (!bses.empty()) kids.push_back(Cont(0xF001, std::move(bses), n));
  return Cont(0xF000, std::move(kids));
}

// The drawing group's bytes cut into MSODRAWINGGROUP records at the given
// offsets; CONTINUE pieces where asked.
inline std::vector<TBiffRecord> GroupRecords(const Bytes& all, const std::vector<size_t>& cuts,
                                             const std::vector<bool>& asContinue) {
  std::vector<TBiffRecord> out;
  size_t start = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : all.size();
    Bytes piece(all.begin() + long(start), all.begin() + long(end));
    if (i > 0 && asContinue[i - 1]) out.back().continues.push_back(piece);
    else out.push_back(TBiffRecord{rid::kMsoDrawingGroup, piece, {}});
    start = end;
  }
  return out;
}

}  // namespace gridcore::drawing::test
