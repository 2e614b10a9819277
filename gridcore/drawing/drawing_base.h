// BIFF records as the drawing layer sees them: id, data and CONTINUE pieces,
// with a source that hands over the records after the first drawing record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records/record_ids.h"
#include "storage/bytes.h"
#include "storage/errors.h"

namespace gridcore::drawing {


// Largest data part of one BIFF8 record.
inline constexpr size_t kMaxRecordData = 8224;

// One BIFF record with the CONTINUE records that followed it.
struct TBiffRecord {
  uint16_t id = 0;
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> continues;

  // Bytes that Save writes: every header and data part.
  size_t TotalSize() const;
  void Save(std::vector<uint8_t>& out) const;
};

// Where loading takes the records that follow the first drawing record. Next
// gives null at the end of the stream; Peek looks without taking.
class IBiffSource {
 public:
  virtual ~IBiffSource() = default;
  virtual std::unique_ptr<TBiffRecord> Next() = 0;
  virtual const TBiffRecord* Peek() = 0;
};

// An in-memory record list as a source: for tests and for records already read.
class TBiffListSource : public IBiffSource {
 public:
  explicit TBiffListSource(std::vector<TBiffRecord> records) : records_(std::move(records)) {}
  std::unique_ptr<TBiffRecord> Next() override;
  const TBiffRecord* Peek() override;
  size_t Position() const { return pos_; }

 private:
  std::vector<TBiffRecord> records_;
  size_t pos_ = 0;
};

// Splits a BIFF byte stream into records, attaching CONTINUE records to the one before.
std::vector<TBiffRecord> ParseBiffRecords(const std::vector<uint8_t>& bytes);

// Adds a signed amount to a row, clamped to 0..65535.
inline uint16_t ClampRow(long long v) { return uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v); }

}  // namespace gridcore::drawing
