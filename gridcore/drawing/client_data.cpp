/*
 * Keeps the records that hang on a drawing's shapes, OBJ with an optional embedded chart and TXO
 * with its text, and converts text between UTF-8 and UTF-16. Load takes over a record already read
 * and, for a chart, pulls the section that follows from the source. While the drawing is still
 * incomplete, the loader then calls TakeDrawingData, which splits off the CONTINUE data that
 * belongs to the drawing, so that Save does not write it again here. Row and sheet changes reach
 * only the chart's formulas, through WalkChart, and CheckChart tries the same walk on a copy.
 */
#include "client_data.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "records/records.h"

namespace gridcore::drawing {

// ---- UTF conversion ----

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
    // impossible lead.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      // Only one byte is skipped, so decoding resumes at the next one. E2 82 at the end of the
      // string thus gives two U+FFFD, one per byte.
      ++i;
    } else {
      cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      bool ok = true;
      for (size_t k = 1; k < len; ++k) {
        unsigned char d = s[i + k];
        if ((d & 0xC0) != 0x80) { ok = false; break; }
        cp = (cp << 6) | (d & 0x3F);
      }
      // Indexed by length, this is the smallest code point that needs that many bytes. It rejects
      // overlong forms: C0 80 decodes to 0, below 0x80. Surrogate values are refused as well.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) { cp = 0xFFFD; ++i; }
      else i += len;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // Only a high surrogate directly followed by a low one forms a pair and uses up two units; a
    // lone surrogate falls through to U+FFFD.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// ---- OBJ ----

namespace {
constexpr uint16_t kCommonObjectData = 21;
constexpr uint16_t kChartObject = 5;
constexpr uint16_t kPictFormula = 9;  // sub-record of an embedded OLE object
}  // namespace

// The id sits at offset 6, behind the first sub-record's kind, size and object type words. Without
// a record the result is 0.
uint16_t TMsObj::ObjectId() const { return obj_ && obj_->data.size() >= 8 ? GetU16(&obj_->data[6]) : 0; }

void TMsObj::SetObjectId(uint16_t id) {
  if (obj_ && obj_->data.size() >= 8) PutU16(&obj_->data[6], id);
}

// The counter is raised before use, so it holds the last id given out: from 5 the object gets 6
// and the counter stays at 6.
void TMsObj::Renumber(uint16_t& counter) {
  ++counter;
  SetObjectId(counter);
}

// The type word has this meaning only if the first sub-record is the common object data; otherwise
// 0 stands for unknown.
uint16_t TMsObj::ObjectType() const {
  if (!obj_ || obj_->data.size() < 6 || GetU16(&obj_->data[0]) != kCommonObjectData) return 0;
  return GetU16(&obj_->data[4]);
}

void TMsObj::Clear() {
  obj_.reset();
  chart_.clear();
  embeddedOle_ = false;
}

void TMsObj::CheckClone() const {
  if (embeddedOle_) Raise(Msg::CantCopyOle);
}

// The copy's embeddedOle_ can keep its default of false, because CheckClone has already thrown for
// an object where it is set.
std::unique_ptr<TBaseClientData> TMsObj::Clone() const {
  CheckClone();
  auto n = std::make_unique<TMsObj>();
  if (obj_) n->obj_ = std::make_unique<TBiffRecord>(*obj_);
  n->chart_ = chart_;
  return n;
}

// The eight-byte minimum covers the type and id words. The record is stored before the type is
// asked for, since ObjectType reads obj_.
void TMsObj::Load(std::unique_ptr<TBiffRecord> record, IBiffSource& source) {
  if (record->data.size() < 8) RaiseRecordInvalid(record->id);
  obj_ = std::move(record);
  if (ObjectType() == kChartObject) {
    // Peek leaves the record in the source, so one that does not open a chart is not consumed.
    const TBiffRecord* next = source.Peek();
    if (!next || next->id != rid::kBOF) Raise(Msg::ReadRecords);
    int depth = 0;
    // Charts may nest BOF..EOF sections, so the loop ends at the EOF that matches the first BOF.
    // The depth starts at 0, hence the test after the body.
    do {
      auto r = source.Next();
      if (!r) Raise(Msg::ReadRecords);
      if (r->id == rid::kBOF) ++depth;
      if (r->id == rid::kEOF) --depth;
      chart_.push_back(std::move(*r));
    } while (depth > 0);
  }
  // Sub-records: kind and size words, ending at kind 0 or at a size past the data.
  const auto& d = obj_->data;
  size_t p = 0;
  while (p + 4 <= d.size()) {
    uint16_t kind = GetU16(&d[p]);
    uint16_t size = GetU16(&d[p + 2]);
    if (kind == 0 || p + 4 + size > d.size()) break;
    if (kind == kPictFormula) embeddedOle_ = true;
    p += 4 + size;
  }
}

// An OBJ record has no data of its own beyond one record, nor an EOF: whatever
// continues them is drawing data.
std::vector<std::vector<uint8_t>> TMsObj::TakeDrawingData() {
  if (!obj_) return {};
  // The exchange leaves the record's own list empty; otherwise Save would write these bytes here
  // and again as part of the drawing.
  auto data = std::exchange(obj_->continues, {});
  // After an embedded chart the drawing goes on behind its EOF.
  if (!chart_.empty())
    for (auto& c : std::exchange(chart_.back().continues, {})) data.push_back(std::move(c));
  return data;
}

void TMsObj::Save(std::vector<uint8_t>& out) const {
  if (!obj_) Raise(Msg::ReadRecords);
  obj_->Save(out);
  for (auto& r : chart_) r.Save(out);
}

size_t TMsObj::TotalSize() const {
  if (!obj_) Raise(Msg::ReadRecords);
  size_t t = obj_->TotalSize();
  for (auto& r : chart_) t += r.TotalSize();
  return t;
}

// Only the chart's AI records are walked. The result is copied back into the record's data, whose
// length may have changed.
void TMsObj::WalkChart(const TWalk& walk, const TRowMove* move) {
  for (auto& r : chart_) {
    if (r.id != rid::kChartAI) continue;
    TChartAIRecord ai(r.id, r.data.data(), r.data.size());
    ai.Walk(walk, move);
    r.data.assign(ai.Data(), ai.Data() + ai.DataSize());
  }
}

// The probe needs no OBJ record, as WalkChart touches only chart_. An exception from the walk
// passes to the caller while this object stays unchanged.
void TMsObj::CheckChart(const TDrawingMove& move) const {
  TMsObj probe;
  probe.chart_ = chart_;
  TWalk w;
  w.first_row = 0;
  probe.WalkChart(w, move.rowMove);
}

void TMsObj::RowsMovedInCopy(int distance, const TDrawingMove& move) {
  TWalk w;
  w.copy = distance;
  WalkChart(w, move.rowMove);
}

// A negative delta stands for deleted rows.
void TMsObj::RowsMoved(int first, int delta, const TDrawingMove& move) {
  TWalk w;
  w.first_row = first;
  w.offset = delta;
  WalkChart(w, move.rowMove);
}

void TMsObj::SheetCopied(int, int, const TDrawingMove& move) {
  TWalk w;
  w.sheet_copy = true;
  WalkChart(w, move.rowMove);
}

// ---- TXO ----

namespace {
constexpr size_t kTxoCountOffset = 10;
constexpr size_t kTxoRunsOffset = 12;
constexpr size_t kRunsSize = 16;  // two formatting runs of 8 bytes
}  // namespace

std::unique_ptr<TBaseClientData> TTXO::Clone() const {
  auto n = std::make_unique<TTXO>();
  if (txo_) n->txo_ = std::make_unique<TBiffRecord>(*txo_);
  return n;
}

// Fourteen bytes cover the character count at 10 and the run size at 12, which later methods read.
// Only the first CONTINUE's option byte is checked here; TakeDrawingData checks the later ones it
// passes.
void TTXO::Load(std::unique_ptr<TBiffRecord> record, IBiffSource&) {
  if (record->data.size() < kTxoRunsOffset + 2) RaiseRecordInvalid(record->id);
  uint16_t count = GetU16(&record->data[kTxoCountOffset]);
  if (count != 0 && !record->continues.empty()) {
    const auto& c = record->continues.front();
    if (c.empty() || c[0] > 1) Raise(Msg::ReadRecords);
  }
  txo_ = std::move(record);
}

// The text's CONTINUE records (each led by its option byte) and then those of
// the formatting runs belong to the TXO; any after them carry drawing data.
std::vector<std::vector<uint8_t>> TTXO::TakeDrawingData() {
  if (!txo_) return {};
  auto& conts = txo_->continues;
  size_t count = GetU16(&txo_->data[kTxoCountOffset]);
  size_t runs = count ? GetU16(&txo_->data[kTxoRunsOffset]) : 0;
  size_t i = 0, chars = 0;
  // The count is in characters: an 11-byte CONTINUE holds 10 of them with option 0, but 5 with
  // option 1.
  while (chars < count && i < conts.size()) {
    const auto& c = conts[i++];
    if (c.empty() || c[0] > 1) Raise(Msg::ReadRecords);
    chars += (c.size() - 1) / (c[0] == 1 ? 2 : 1);
  }
  // Runs are measured in bytes, without an option byte, and whole records are taken until their
  // size is reached.
  for (size_t got = 0; got < runs && i < conts.size(); ++i) got += conts[i].size();
  std::vector<std::vector<uint8_t>> rest(std::make_move_iterator(conts.begin() + long(i)),
                                         std::make_move_iterator(conts.end()));
  conts.erase(conts.begin() + long(i), conts.end());
  return rest;
}

void TTXO::Save(std::vector<uint8_t>& out) const {
  if (!txo_) Raise(Msg::ReadRecords);
  txo_->Save(out);
}

size_t TTXO::TotalSize() const {
  if (!txo_) Raise(Msg::ReadRecords);
  return txo_->TotalSize();
}

// Characters are gathered from the records first and converted together, so a surrogate pair split
// between two records still becomes one character. A bad option byte ends the text instead of
// throwing.
std::string TTXO::Text() const {
  if (!txo_ || txo_->data.size() < kTxoCountOffset + 2) return {};
  size_t count = GetU16(&txo_->data[kTxoCountOffset]);
  std::u16string chars;
  // Each CONTINUE that carries characters begins with its own option byte.
  for (const auto& c : txo_->continues) {
    if (chars.size() >= count) break;
    if (c.empty() || c[0] > 1) break;
    bool wide = c[0] == 1;
    size_t p = 1;
    while (chars.size() < count && p + (wide ? 2 : 1) <= c.size()) {
      chars.push_back(wide ? char16_t(GetU16(&c[p])) : char16_t(c[p]));
      p += wide ? 2 : 1;
    }
  }
  return Utf16ToUtf8(chars);
}

void TTXO::SetText(const std::string& utf8) {
  if (!txo_) return;
  std::u16string chars = Utf8ToUtf16(utf8);
  // The count field has 16 bits and counts UTF-16 units, so a character beyond U+FFFF counts
  // twice. The check comes before any change, so the old text survives the exception.
  if (chars.size() > 65535) Raise(Msg::InvalidString);
  auto& d = txo_->data;
  PutU16(&d[kTxoCountOffset], uint16_t(chars.size()));
  PutU16(&d[kTxoRunsOffset], chars.empty() ? 0 : kRunsSize);
  txo_->continues.clear();
  if (chars.empty()) return;
  // One character above 255 makes the whole text wide.
  bool wide = std::any_of(chars.begin(), chars.end(), [](char16_t c) { return c > 255; });
  // One CONTINUE holds 8224 bytes: the option byte and as many whole characters as fit.
  size_t perRecord = wide ? (kMaxRecordData - 1) / 2 : kMaxRecordData - 1;
  for (size_t i = 0; i < chars.size(); i += perRecord) {
    std::vector<uint8_t> c{uint8_t(wide ? 1 : 0)};
    for (size_t k = i; k < std::min(chars.size(), i + perRecord); ++k) {
      if (wide) AppendU16(c, chars[k]);
      else c.push_back(uint8_t(chars[k]));
    }
    txo_->continues.push_back(std::move(c));
  }
  // The first run starts at character 0 and the second at the end of the text, both with font
  // index 0.
  std::vector<uint8_t> runs(kRunsSize, 0);
  PutU16(&runs[8], uint16_t(chars.size()));
  txo_->continues.push_back(std::move(runs));
}

}  // namespace gridcore::drawing
