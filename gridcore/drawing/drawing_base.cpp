/*
 * Splits a BIFF byte stream into records with their CONTINUE pieces, writes them back in the same
 * layout, and hands out a list's records one by one, moving each out so that it can be taken once.
 */
#include "drawing_base.h"

namespace gridcore::drawing {

size_t TBiffRecord::TotalSize() const {
  size_t t = 4 + data.size();
  for (auto& c : continues) t += 4 + c.size();
  return t;
}

void TBiffRecord::Save(std::vector<uint8_t>& out) const {
  AppendU16(out, id);
  AppendU16(out, uint16_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  for (auto& c : continues) {
    AppendU16(out, rid::kContinue);
    AppendU16(out, uint16_t(c.size()));
    out.insert(out.end(), c.begin(), c.end());
  }
}

std::unique_ptr<TBiffRecord> TBiffListSource::Next() {
  if (pos_ >= records_.size()) return nullptr;
  return std::make_unique<TBiffRecord>(std::move(records_[pos_++]));
}

const TBiffRecord* TBiffListSource::Peek() { return pos_ < records_.size() ? &records_[pos_] : nullptr; }

std::vector<TBiffRecord> ParseBiffRecords(const std::vector<uint8_t>& bytes) {
  std::vector<TBiffRecord> out;
  size_t p = 0;
  // One to three bytes left at the end are too few for a header and end the loop without an error.
  while (p + 4 <= bytes.size()) {
    uint16_t id = GetU16(&bytes[p]);
    uint16_t size = GetU16(&bytes[p + 2]);
    if (p + 4 + size > bytes.size()) Raise(Msg::ReadRecords);
    std::vector<uint8_t> data(bytes.begin() + long(p + 4), bytes.begin() + long(p + 4 + size));
    p += 4 + size;
    // A CONTINUE at the very start has no record to join and stands as its own.
    if (id == rid::kContinue && !out.empty()) out.back().continues.push_back(std::move(data));
    else out.push_back(TBiffRecord{id, std::move(data), {}});
  }
  return out;
}

}  // namespace gridcore::drawing
