#include "drawing_base.h"

#include <cstdio>

namespace gridcore::drawing {

void Raise(const char* text) { throw EDrawingError(text); }

void RaiseF(const char* format, int a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a);
  throw EDrawingError(buf);
}

void RaiseF(const char* format, int a, int b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b);
  throw EDrawingError(buf);
}

void RaiseS(const char* format, const std::string& s) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') { out += s; ++p; }
    else out += *p;
  }
  throw EDrawingError(out);
}

size_t TBiffRecord::TotalSize() const {
  size_t t = 4 + data.size();
  for (auto& c : continues) t += 4 + c.size();
  return t;
}

void TBiffRecord::Save(std::vector<uint8_t>& out) const {
  Append16(out, id);
  Append16(out, uint16_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  for (auto& c : continues) {
    Append16(out, rid::kContinue);
    Append16(out, uint16_t(c.size()));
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
  while (p + 4 <= bytes.size()) {
    uint16_t id = Get16(&bytes[p]);
    uint16_t size = Get16(&bytes[p + 2]);
    if (p + 4 + size > bytes.size()) Raise(msg::kFileInvalid);
    std::vector<uint8_t> data(bytes.begin() + long(p + 4), bytes.begin() + long(p + 4 + size));
    p += 4 + size;
    if (id == rid::kContinue && !out.empty()) out.back().continues.push_back(std::move(data));
    else out.push_back(TBiffRecord{id, std::move(data), {}});
  }
  return out;
}

}  // namespace gridcore::drawing
