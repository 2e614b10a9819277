// What the drawing layer needs of the engine core: the engine's messages and
// exception, the little-endian helpers, and BIFF records as the drawing layer
// sees them (id, data, CONTINUE pieces). Kept in one header so that wiring the
// layer to the core's own types touches one place.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace gridcore::drawing {

// Message texts, exactly as callers and users see them.
namespace msg {
inline constexpr const char* kFileInvalid = "Error reading Excel records. File invalid";
inline constexpr const char* kWriteFailed = "Error writing output file";
inline constexpr const char* kTooMany = "Too many entries for this kind of record (%d out of a maximum of %d)";
inline constexpr const char* kUnsupportedDrawing = "The file has an usupported drawing record";
inline constexpr const char* kBadInsertArgs = "Ivalid arguments to call InsertAndCopyRows";
inline constexpr const char* kNotFullyLoaded = "Escher record is not fully loaded";
inline constexpr const char* kEscherLoad = "Error loading Escher record";
inline constexpr const char* kDupBStore = "Error loading Escher record. Duplicated BStore";
inline constexpr const char* kDupDg = "Error loading Escher record. Duplicated Dg";
inline constexpr const char* kDupDgg = "Error loading Escher record. Duplicated Dgg";
inline constexpr const char* kDupSolver = "Error loading Escher record. Duplicated Solver container";
inline constexpr const char* kEscherProcess = "Error processing Escher record";
inline constexpr const char* kLogical = "Quillon: Logical Error";
inline constexpr const char* kCopyOle = "Can't copy OLE objects embedded on a sheet";
inline constexpr const char* kInvalidString = "Invalid String record";
inline constexpr const char* kNotImplemented = "This file has a not implemented kind of record: %s";
inline constexpr const char* kInvalidRow = "Invalid Row (%d)";
inline constexpr const char* kRecordInvalid = "Record with ID 0x%x is invalid";
}  // namespace msg

// The engine's exception as the drawing layer raises it: a finished message text.
class EDrawingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Raise(const char* text);
[[noreturn]] void RaiseF(const char* format, int a);
[[noreturn]] void RaiseF(const char* format, int a, int b);
[[noreturn]] void RaiseS(const char* format, const std::string& s);

// Little-endian helpers over byte vectors; the caller has checked the bounds.
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void Append16(std::vector<uint8_t>& out, uint16_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); }
inline void Append32(std::vector<uint8_t>& out, uint32_t v) { Append16(out, uint16_t(v)); Append16(out, uint16_t(v >> 16)); }

// BIFF record ids the drawing layer reads or writes.
namespace rid {
inline constexpr uint16_t kEof = 0x000A;
inline constexpr uint16_t kNote = 0x001C;
inline constexpr uint16_t kContinue = 0x003C;
inline constexpr uint16_t kObj = 0x005D;
inline constexpr uint16_t kDrawingGroup = 0x00EB;
inline constexpr uint16_t kDrawing = 0x00EC;
inline constexpr uint16_t kTxo = 0x01B6;
inline constexpr uint16_t kBof = 0x0809;
inline constexpr uint16_t kChartAI = 0x1051;
}  // namespace rid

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
