// The record base class, its continuation chain, record lists, the bounded adds
// and the reader of data that spans CONTINUE records.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "records/record_ids.h"
#include "storage/bytes.h"
#include "storage/errors.h"

namespace gridcore {

// Record data with room for the small cell records inline, so that a cell costs
// one allocation (the record object), not two.
class TRecordBytes {
 public:
  TRecordBytes() = default;
  TRecordBytes(const uint8_t* p, size_t n) { Assign(p, n); }
  TRecordBytes(const TRecordBytes& o) { Assign(o.data(), o.size()); }
  TRecordBytes& operator=(const TRecordBytes& o) {
    if (this != &o) Assign(o.data(), o.size());
    return *this;
  }
  ~TRecordBytes() {
    if (heap_) delete[] heap_;
  }

  uint8_t* data() { return heap_ ? heap_ : inline_; }
  const uint8_t* data() const { return heap_ ? heap_ : inline_; }
  size_t size() const { return size_; }
  void Assign(const uint8_t* p, size_t n);
  // New bytes are zero.
  void Resize(size_t n);

 private:
  static constexpr size_t kInline = 16;
  uint8_t* heap_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
  uint8_t inline_[kInline] = {};
};

class TContinueRecord;

class TBaseRecord {
 public:
  TBaseRecord(uint16_t id, const uint8_t* data, size_t size);
  virtual ~TBaseRecord();
  TBaseRecord& operator=(const TBaseRecord&) = delete;

  // A new record of the same class with a copy of the data and of the chain.
  virtual std::unique_ptr<TBaseRecord> Clone() const;
  // Header and data, then the continuation chain.
  virtual void SaveTo(TMemStream& out) const;
  // Exactly the bytes SaveTo writes.
  virtual size_t TotalSize() const;
  // Data of this record and its continuations, without headers.
  size_t DataSizeWithCont() const;

  uint16_t Id() const { return id_; }
  const uint8_t* Data() const { return data_.data(); }
  uint8_t* Data() { return data_.data(); }
  size_t DataSize() const { return data_.size(); }
  void SetData(const uint8_t* p, size_t n);
  void ResizeData(size_t n);

  TContinueRecord* Continuation() const { return cont_.get(); }
  // Raises when the record already has one.
  void SetContinuation(std::unique_ptr<TContinueRecord> c);
  std::unique_ptr<TContinueRecord> TakeContinuation();
  // The last record of the chain (this record when it has none).
  TBaseRecord* ChainTail();

  // Field access checked against the data: a short record raises
  // "Record with ID 0x%x is invalid".
  void Need(size_t bytes) const;
  uint8_t U8(size_t off) const;
  uint16_t U16(size_t off) const;
  uint32_t U32(size_t off) const;
  void SetU8(size_t off, uint8_t v);
  void SetU16(size_t off, uint16_t v);
  void SetU32(size_t off, uint32_t v);

 protected:
  // Copies id and data and clones the continuation chain (iteratively).
  TBaseRecord(const TBaseRecord& other);
  void SaveChain(TMemStream& out) const;
  size_t ChainSize() const;

  uint16_t id_;
  TRecordBytes data_;
  std::unique_ptr<TContinueRecord> cont_;
};

class TContinueRecord : public TBaseRecord {
 public:
  TContinueRecord(const uint8_t* data, size_t size) : TBaseRecord(rid::kContinue, data, size) {}
  std::unique_ptr<TBaseRecord> Clone() const override;

 protected:
  TContinueRecord(const TContinueRecord& o) = default;
};

// Records that are dropped: nothing saved, size 0.
class TIgnoreRecord : public TBaseRecord {
 public:
  using TBaseRecord::TBaseRecord;
  std::unique_ptr<TBaseRecord> Clone() const override;
  void SaveTo(TMemStream&) const override {}
  size_t TotalSize() const override { return 0; }

 protected:
  TIgnoreRecord(const TIgnoreRecord& o) = default;
};

// An owning list of objects.
template <class T>
using TBaseList = std::vector<std::unique_ptr<T>>;

// An owning list of records. Sizes are summed when asked, so a record that
// changes its size is always counted right.
class TBaseRecordList {
 public:
  TBaseRecordList() = default;
  TBaseRecordList(TBaseRecordList&&) = default;
  TBaseRecordList& operator=(TBaseRecordList&&) = default;

  size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  TBaseRecord* operator[](size_t i) const { return items_[i].get(); }
  void Add(std::unique_ptr<TBaseRecord> r) { items_.push_back(std::move(r)); }
  void Insert(size_t i, std::unique_ptr<TBaseRecord> r) { items_.insert(items_.begin() + i, std::move(r)); }
  std::unique_ptr<TBaseRecord> Take(size_t i) {
    auto r = std::move(items_[i]);
    items_.erase(items_.begin() + i);
    return r;
  }
  void Delete(size_t i) { items_.erase(items_.begin() + i); }
  void Clear() { items_.clear(); }
  size_t TotalSize() const;
  void SaveTo(TMemStream& out) const;
  // Deep copy of every record.
  TBaseRecordList CloneList() const;
  std::vector<std::unique_ptr<TBaseRecord>>& Items() { return items_; }
  const std::vector<std::unique_ptr<TBaseRecord>>& Items() const { return items_; }

 private:
  std::vector<std::unique_ptr<TBaseRecord>> items_;
};

// Stands in a record list where a list kept elsewhere (XF, FONT, FORMAT) is saved.
class TSubListRecord : public TBaseRecord {
 public:
  explicit TSubListRecord(const TBaseRecordList* list) : TBaseRecord(0, nullptr, 0), list_(list) {}
  std::unique_ptr<TBaseRecord> Clone() const override;
  void SaveTo(TMemStream& out) const override { list_->SaveTo(out); }
  size_t TotalSize() const override { return 0; }
  const TBaseRecordList* List() const { return list_; }

 private:
  const TBaseRecordList* list_;
};

// Bounded adds: a signed amount added to a 16-bit value of a record.
// The checked form raises "Too many entries ..." below 0 or above max.
uint16_t BoundedAdd(uint16_t value, int amount, int max);
void BoundedAddAt(TBaseRecord& r, size_t off, int amount, int max);
// The clamping form limits the result to [lo, max] without error.
uint16_t ClampedAdd(uint16_t value, int amount, int lo, int max);

// Reads data of a record that may continue in its CONTINUE chain. The position
// is inside the current record; crossing its end moves to the next one.
class TSpanReader {
 public:
  TSpanReader(const TBaseRecord& r, size_t pos = 0) : rec_(&r), pos_(pos) {}
  // Copies n bytes (dst may be null to skip). "Error reading record" when the chain ends.
  void Read(void* dst, size_t n);
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  // True when the reader stands at the end of a record with a continuation following.
  bool AtRecordEnd() const { return pos_ >= rec_->DataSize(); }
  // Moves to the next record of the chain; false at the end of the chain.
  bool NextRecord();
  // Bytes left in the current record and the whole chain after the position.
  size_t LeftInRecord() const { return pos_ < rec_->DataSize() ? rec_->DataSize() - pos_ : 0; }
  size_t LeftInChain() const;

 private:
  const TBaseRecord* rec_;
  size_t pos_;
};

// Positions of record breaks in long data split over several records.
class TBreakList {
 public:
  struct Entry {
    size_t position;
    size_t size;
    size_t total;  // sizes of all entries before this one
  };
  void Add(size_t position, size_t size);
  void SetZeroPosition(size_t p) { zero_ = p; }
  void SetCursor(size_t c) { cursor_ = c; }
  size_t Cursor() const { return cursor_; }
  size_t Count() const { return entries_.size(); }
  // Raise "Quillon: Logical Error" when the cursor is outside the list.
  size_t Position() const;
  size_t NextSize() const;
  // The entry's position plus the running total plus 4 bytes per header passed.
  size_t StreamPosition() const;

 private:
  const Entry& At(size_t i) const;
  std::vector<Entry> entries_;
  size_t zero_ = 0;
  size_t cursor_ = 0;
};

}  // namespace gridcore
