/*
 * Stores a record's bytes with its chain of CONTINUE records, and copies, sizes and saves the two
 * as one unit. The U and SetU accessors go through Need, so a short record raises instead of being
 * read past its end. TSpanReader walks the same chain to read values that cross record borders.
 * SaveChain and ChainSize must stay in step, because a record's announced size has to equal the
 * bytes it writes.
 */
#include "records/record.h"

#include <cstring>

namespace gridcore {

// Emptying first spares Resize from carrying old bytes into a new buffer. p must not point into
// this object's own buffer, which is zeroed or freed before the copy.
void TRecordBytes::Assign(const uint8_t* p, size_t n) {
  Resize(0);
  Resize(n);
  if (n) std::memcpy(data(), p, n);
}

void TRecordBytes::Resize(size_t n) {
  // A larger buffer is allocated at exactly n bytes, and pointers from data() go stale then;
  // shrinking keeps the buffer. From 10 bytes inline, 14 stays inline with 4 bytes zeroed, 30
  // moves to the heap.
  if (n > cap_) {
    uint8_t* fresh = new uint8_t[n]();
    if (size_) std::memcpy(fresh, data(), size_);
    delete[] heap_;
    heap_ = fresh;
    cap_ = static_cast<uint32_t>(n);
  } else if (n > size_) {
    std::memset(data() + size_, 0, n - size_);
  }
  size_ = static_cast<uint32_t>(n);
}

TBaseRecord::TBaseRecord(uint16_t id, const uint8_t* data, size_t size) : id_(id), data_(data, size) {}

TBaseRecord::TBaseRecord(const TBaseRecord& other) : id_(other.id_), data_(other.data_) {
  // The chain is cloned link by link: a long chain must not recurse.
  TBaseRecord* tail = this;
  for (const TContinueRecord* c = other.cont_.get(); c; c = c->cont_.get()) {
    tail->cont_ = std::make_unique<TContinueRecord>(c->Data(), c->DataSize());
    tail = tail->cont_.get();
  }
}

TBaseRecord::~TBaseRecord() {
  // Unlink the chain first so that freeing it does not recurse.
  std::unique_ptr<TContinueRecord> c = std::move(cont_);
  while (c) {
    std::unique_ptr<TContinueRecord> next = std::move(c->cont_);
    c.reset();
    c = std::move(next);
  }
}

std::unique_ptr<TBaseRecord> TBaseRecord::Clone() const {
  return std::unique_ptr<TBaseRecord>(new TBaseRecord(*this));
}

void TBaseRecord::SaveChain(TMemStream& out) const {
  for (const TBaseRecord* r = this; r; r = r->cont_.get()) {
    out.WriteU16(r->id_);
    out.WriteU16(static_cast<uint16_t>(r->data_.size()));
    out.Write(r->data_.data(), r->data_.size());
  }
}

size_t TBaseRecord::ChainSize() const {
  size_t n = 0;
  // 4 is the header: 10 data bytes with a 6-byte continuation give 14 + 10 = 24.
  for (const TBaseRecord* r = this; r; r = r->cont_.get()) n += 4 + r->data_.size();
  return n;
}

void TBaseRecord::SaveTo(TMemStream& out) const { SaveChain(out); }
size_t TBaseRecord::TotalSize() const { return ChainSize(); }

size_t TBaseRecord::DataSizeWithCont() const {
  size_t n = 0;
  for (const TBaseRecord* r = this; r; r = r->cont_.get()) n += r->data_.size();
  return n;
}

void TBaseRecord::SetData(const uint8_t* p, size_t n) {
  // The size field in a record header has 16 bits, and SaveChain casts to it without a check.
  if (n > 0xFFFF) Raise(Msg::WriteOutput);
  data_.Assign(p, n);
}

void TBaseRecord::ResizeData(size_t n) {
  if (n > 0xFFFF) Raise(Msg::WriteOutput);
  data_.Resize(n);
}

void TBaseRecord::SetContinuation(std::unique_ptr<TContinueRecord> c) {
  if (cont_) Raise(Msg::MoreThanOneContinue);
  cont_ = std::move(c);
}

std::unique_ptr<TContinueRecord> TBaseRecord::TakeContinuation() { return std::move(cont_); }

TBaseRecord* TBaseRecord::ChainTail() {
  TBaseRecord* r = this;
  while (r->cont_) r = r->cont_.get();
  return r;
}

void TBaseRecord::Need(size_t bytes) const {
  if (data_.size() < bytes) RaiseRecordInvalid(id_);
}
uint8_t TBaseRecord::U8(size_t off) const {
  Need(off + 1);
  return data_.data()[off];
}
uint16_t TBaseRecord::U16(size_t off) const {
  Need(off + 2);
  return GetU16(data_.data() + off);
}
uint32_t TBaseRecord::U32(size_t off) const {
  Need(off + 4);
  return GetU32(data_.data() + off);
}
void TBaseRecord::SetU8(size_t off, uint8_t v) {
  Need(off + 1);
  data_.data()[off] = v;
}
void TBaseRecord::SetU16(size_t off, uint16_t v) {
  Need(off + 2);
  PutU16(data_.data() + off, v);
}
void TBaseRecord::SetU32(size_t off, uint32_t v) {
  Need(off + 4);
  PutU32(data_.data() + off, v);
}

std::unique_ptr<TBaseRecord> TContinueRecord::Clone() const {
  return std::unique_ptr<TBaseRecord>(new TContinueRecord(*this));
}

std::unique_ptr<TBaseRecord> TIgnoreRecord::Clone() const {
  return std::unique_ptr<TBaseRecord>(new TIgnoreRecord(*this));
}

std::unique_ptr<TBaseRecord> TSubListRecord::Clone() const {
  // The copy refers to the same list, which must outlive both records.
  return std::make_unique<TSubListRecord>(list_);
}

size_t TBaseRecordList::TotalSize() const {
  size_t n = 0;
  for (const auto& r : items_) n += r->TotalSize();
  return n;
}

void TBaseRecordList::SaveTo(TMemStream& out) const {
  for (const auto& r : items_) r->SaveTo(out);
}

TBaseRecordList TBaseRecordList::CloneList() const {
  TBaseRecordList l;
  l.items_.reserve(items_.size());
  for (const auto& r : items_) l.items_.push_back(r->Clone());
  return l;
}

uint16_t BoundedAdd(uint16_t value, int amount, int max) {
  // The sum is taken in a wider type so that it does not wrap at 16 bits before the check: 65530 +
  // 10 with max 65535 raises, naming 65540.
  long v = static_cast<long>(value) + amount;
  if (v < 0 || v > max) Raise(Msg::TooManyEntries, {static_cast<long long>(v), static_cast<long long>(max)});
  return static_cast<uint16_t>(v);
}

void BoundedAddAt(TBaseRecord& r, size_t off, int amount, int max) {
  // A raise comes before the write, so the field keeps its old value.
  r.SetU16(off, BoundedAdd(r.U16(off), amount, max));
}

uint16_t ClampedAdd(uint16_t value, int amount, int lo, int max) {
  long v = static_cast<long>(value) + amount;
  if (v < lo) v = lo;
  if (v > max) v = max;
  return static_cast<uint16_t>(v);
}

// Each pass copies what the current record still has, up to n. With 4 bytes left and 10 wanted it
// takes 4, moves to the continuation and takes 6; empty continuations are passed over.
void TSpanReader::Read(void* dst, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  while (n) {
    // Reading itself stops at a record's end, so this catches a start position beyond the data.
    if (pos_ > rec_->DataSize()) Raise(Msg::ReadRecord);
    if (pos_ == rec_->DataSize()) {
      if (!NextRecord()) Raise(Msg::ReadRecord);
      continue;
    }
    size_t take = rec_->DataSize() - pos_;
    if (take > n) take = n;
    if (out) {
      std::memcpy(out, rec_->Data() + pos_, take);
      out += take;
    }
    pos_ += take;
    n -= take;
  }
}

uint8_t TSpanReader::U8() {
  uint8_t b;
  Read(&b, 1);
  return b;
}
uint16_t TSpanReader::U16() {
  uint8_t b[2];
  Read(b, 2);
  return GetU16(b);
}
uint32_t TSpanReader::U32() {
  uint8_t b[4];
  Read(b, 4);
  return GetU32(b);
}

bool TSpanReader::NextRecord() {
  const TBaseRecord* next = rec_->Continuation();
  if (!next) return false;
  rec_ = next;
  pos_ = 0;
  return true;
}

size_t TSpanReader::LeftInChain() const {
  size_t n = LeftInRecord();
  for (const TBaseRecord* r = rec_->Continuation(); r; r = r->Continuation()) n += r->DataSize();
  return n;
}

void TBreakList::Add(size_t position, size_t size) {
  // Sizes 10, 20 and 30 give totals 0, 10 and 30.
  size_t total = entries_.empty() ? 0 : entries_.back().total + entries_.back().size;
  entries_.push_back({position, size, total});
}

const TBreakList::Entry& TBreakList::At(size_t i) const {
  if (i >= entries_.size()) Raise(Msg::LogicalError);
  return entries_[i];
}

size_t TBreakList::Position() const { return At(cursor_).position; }
// Looks one entry ahead, so it raises already when the cursor is on the last entry.
size_t TBreakList::NextSize() const { return At(cursor_ + 1).size; }
size_t TBreakList::StreamPosition() const {
  const Entry& e = At(cursor_);
  // With zero_ 100 and the cursor on the second entry, at position 5 after a first one of size 10,
  // this is 100 + 5 + 10 + 4 = 119.
  return zero_ + e.position + e.total + 4 * cursor_;
}

}  // namespace gridcore
