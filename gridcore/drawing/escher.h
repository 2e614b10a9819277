// The Office drawing record tree of MSODRAWINGGROUP and MSODRAWING records.
// Containers own their children; the drawing state's caches only refer to
// records. Side effects of removing a record (leaving caches, releasing
// pictures, telling the rules, lowering the shape count) run in Detach, never
// in destructors: a destructor only frees memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_data.h"
#include "drawing_base.h"

namespace gridcore::drawing {

class TEscherRecord;
class TEscherContainerRecord;
class TEscherSpContainerRecord;
class TEscherSpgrContainerRecord;
class TEscherSolverContainerRecord;
class TEscherBStoreRecord;
class TEscherBSERecord;
class TEscherDggRecord;
class TEscherDgRecord;
class TEscherSPRecord;
class TEscherOPTRecord;
class TEscherClientAnchorRecord;
class TEscherClientDataRecord;
class TNoteRecord;

namespace et {  // drawing record types
inline constexpr uint16_t kDggContainer = 0xF000;
inline constexpr uint16_t kBStore = 0xF001;
inline constexpr uint16_t kDgContainer = 0xF002;
inline constexpr uint16_t kSpgrContainer = 0xF003;
inline constexpr uint16_t kSpContainer = 0xF004;
inline constexpr uint16_t kSolverContainer = 0xF005;
inline constexpr uint16_t kDgg = 0xF006;
inline constexpr uint16_t kBSE = 0xF007;
inline constexpr uint16_t kDg = 0xF008;
inline constexpr uint16_t kSp = 0xF00A;
inline constexpr uint16_t kOpt = 0xF00B;
inline constexpr uint16_t kClientTextbox = 0xF00D;
inline constexpr uint16_t kClientAnchor = 0xF010;
inline constexpr uint16_t kClientData = 0xF011;
inline constexpr uint16_t kConnectorRule = 0xF012;
inline constexpr uint16_t kAlignRule = 0xF013;
inline constexpr uint16_t kArcRule = 0xF014;
inline constexpr uint16_t kCalloutRule = 0xF017;
}  // namespace et

inline constexpr int kMaxContainerDepth = 64;

struct TEscherHeader {
  uint16_t verInst = 0;  // low 4 bits version, high 12 instance
  uint16_t type = 0;
  int32_t size = 0;  // body length
  uint16_t Version() const { return verInst & 0xF; }
  uint16_t Instance() const { return verInst >> 4; }
};

struct TDrawingGroupState {
  TEscherBStoreRecord* bstore = nullptr;
  TEscherDggRecord* dgg = nullptr;
};

// Sorted-on-demand list of shape records by identifier.
class TEscherShapeCache {
 public:
  void Add(TEscherSPRecord* r) { items_.push_back(r); sorted_ = false; }
  // An identifier changed: sort again before the next search.
  void Touch() { sorted_ = false; }
  void Remove(TEscherSPRecord* r);
  TEscherSPRecord* Find(uint32_t shapeId);
  void Sort();
  const std::vector<TEscherSPRecord*>& Items() const { return items_; }

 private:
  std::vector<TEscherSPRecord*> items_;
  bool sorted_ = true;
};

template <class T>
class TEscherRecordCache {
 public:
  void Add(T* r) { items_.push_back(r); }
  void Remove(T* r) {
    for (size_t i = items_.size(); i-- > 0;)
      if (items_[i] == r) { items_.erase(items_.begin() + long(i)); return; }
  }
  const std::vector<T*>& Items() const { return items_; }
  size_t Count() const { return items_.size(); }

 private:
  std::vector<T*> items_;
};

struct TDrawingState {
  bool destroying = false;
  bool hasCaches = false;  // a sheet's drawing; the drawing group's state has none
  uint16_t maxObjId = 0;
  TDrawingGroupState* group = nullptr;
  TEscherDgRecord* dg = nullptr;
  TEscherSolverContainerRecord* solver = nullptr;
  TEscherSpgrContainerRecord* topGroup = nullptr;
  const TRowMove* rowMove = nullptr;  // the move of the row operation under way
  TEscherRecordCache<TEscherClientAnchorRecord> anchors;
  TEscherRecordCache<TEscherClientDataRecord> objs;
  TEscherShapeCache shapes;
  TEscherRecordCache<TEscherOPTRecord> opts;
};

// Byte source over the data of consecutive BIFF records that carry drawing data.
class TEscherReader {
 public:
  TEscherReader(std::unique_ptr<TBiffRecord> first, IBiffSource& source, uint16_t recordId);
  size_t Remaining() const { return cur_.size() - pos_; }
  // Reads n bytes from the current record; more than it holds is an error.
  void Read(uint8_t* dst, size_t n);
  // Reads n bytes, going on into following records of the drawing's id.
  void ReadAcross(uint8_t* dst, size_t n);
  // Moves to the next record, which must be of the drawing's id.
  void NextRecord();
  // Goes on with drawing data that CONTINUE records after a client record held.
  void Feed(std::vector<std::vector<uint8_t>> pieces);
  // The current data is what Feed gave, not a record's.
  bool Fed() const { return fed_; }
  IBiffSource& Source() { return source_; }

 private:
  void Take(std::unique_ptr<TBiffRecord> r);
  IBiffSource& source_;
  uint16_t recordId_;
  std::vector<uint8_t> cur_;  // data and continuations of the current record
  size_t pos_ = 0;
  bool fed_ = false;
};

// Writes drawing bytes as BIFF records: a record of the pending id, then
// CONTINUE records of at most 8224 bytes; client records go in between.
class TEscherWriter {
 public:
  TEscherWriter(std::vector<uint8_t>& out, uint16_t recordId) : out_(out), pending_(recordId) {}
  void Bytes(const uint8_t* p, size_t n);
  void Header(const TEscherHeader& h);
  void ClientData(const TBaseClientData& data);
  void Finish();

 private:
  void Close();
  std::vector<uint8_t>& out_;
  uint16_t pending_;
  bool open_ = false;
  size_t start_ = 0;  // offset of the open record's header
  size_t used_ = 0;   // data bytes in the open record
};

class TEscherRecord {
 public:
  TEscherRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  virtual ~TEscherRecord() = default;
  TEscherRecord(const TEscherRecord&) = delete;
  TEscherRecord& operator=(const TEscherRecord&) = delete;

  // A copy in the target drawing under the given parent; rows move by rowOffset.
  std::unique_ptr<TEscherRecord> Copy(TDrawingState* target, TEscherContainerRecord* parent, int rowOffset);
  virtual void Loaded() {}
  virtual void Load(TEscherReader& r);
  virtual void Save(TEscherWriter& w);
  virtual uint32_t TotalSize() const { return 8; }
  bool FullyLoaded() const;
  virtual TEscherClientDataRecord* WaitingClientData() { return nullptr; }
  virtual void AttachClientData(std::unique_ptr<TBaseClientData> data);
  virtual void RowsMoved(int first, int delta, bool force, const TDrawingMove& move) {}
  virtual void ClearCopyMark() { copyMark_ = nullptr; }
  virtual TEscherRecord* FirstChildOfType(uint16_t type) { return nullptr; }
  virtual int Compare(const TEscherRecord& o) const;
  // The side effects of removal for this record and everything under it.
  virtual void Detach();
  // Calls f on this record and every descendant.
  virtual void Walk(const std::function<void(TEscherRecord&)>& f) { f(*this); }

  const TEscherHeader& Header() const { return h_; }
  uint16_t Type() const { return h_.type; }
  TEscherContainerRecord* Parent() const { return parent_; }
  void SetParent(TEscherContainerRecord* p) { parent_ = p; }
  TDrawingState* State() const { return ds_; }
  TEscherRecord* CopyMark() const { return copyMark_; }
  uint32_t LoadedSize() const { return loaded_; }
  int Depth() const { return depth_; }

 protected:
  // The class-specific part of Copy: a new record of the same class.
  virtual std::unique_ptr<TEscherRecord> Clone(TDrawingState* target, TEscherContainerRecord* parent, int rowOffset);
  // Runs after the copy is built and its children copied.
  virtual void AfterCopy(TEscherRecord& source, int rowOffset) {}
  bool Destroying() const { return ds_->destroying; }

  TEscherHeader h_;
  TEscherContainerRecord* parent_;
  TDrawingState* ds_;
  uint32_t loaded_ = 0;
  TEscherRecord* copyMark_ = nullptr;
  int depth_ = 0;
  bool complete_ = false;  // counted in its container and its loaded operation run

  friend class TEscherContainerRecord;
};

// Creates the record class of the loader's table.
std::unique_ptr<TEscherRecord> CreateEscherRecord(const TEscherHeader& h, TEscherContainerRecord* parent,
                                                  TDrawingState* ds);

class TEscherDataRecord : public TEscherRecord {
 public:
  TEscherDataRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Load(TEscherReader& r) override;
  void Save(TEscherWriter& w) override;
  uint32_t TotalSize() const override { return 8 + uint32_t(body_.size()); }
  int Compare(const TEscherRecord& o) const override;
  std::vector<uint8_t>& Body() { return body_; }
  const std::vector<uint8_t>& Body() const { return body_; }
  void SetBody(std::vector<uint8_t> b);

 protected:
  std::unique_ptr<TEscherRecord> Clone(TDrawingState* target, TEscherContainerRecord* parent, int rowOffset) override;
  std::vector<uint8_t> body_;
};

class TEscherContainerRecord : public TEscherRecord {
 public:
  TEscherContainerRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Load(TEscherReader& r) override;
  void Save(TEscherWriter& w) override;
  uint32_t TotalSize() const override;
  TEscherClientDataRecord* WaitingClientData() override;
  void AttachClientData(std::unique_ptr<TBaseClientData> data) override;
  void RowsMoved(int first, int delta, bool force, const TDrawingMove& move) override;
  void ClearCopyMark() override;
  TEscherRecord* FirstChildOfType(uint16_t type) override;
  void Detach() override;
  void Walk(const std::function<void(TEscherRecord&)>& f) override;

  TEscherRecord* Add(std::unique_ptr<TEscherRecord> r);
  // Detaches and frees a child; the caller has made every check first.
  void RemoveChild(TEscherRecord* r);
  std::unique_ptr<TEscherRecord> Release(TEscherRecord* r);
  const std::vector<std::unique_ptr<TEscherRecord>>& Children() const { return children_; }
  void SortChildren();

 protected:
  void Grow(long long bytes);
  std::unique_ptr<TEscherRecord> Clone(TDrawingState* target, TEscherContainerRecord* parent, int rowOffset) override;
  std::vector<std::unique_ptr<TEscherRecord>> children_;
};

class TEscherSpContainerRecord : public TEscherContainerRecord {
 public:
  using TEscherContainerRecord::TEscherContainerRecord;
  TEscherClientAnchorRecord* anchor = nullptr;
  // The note bound to a client data record of this shape, if any.
  TNoteRecord* BoundNote();

 protected:
};

class TEscherSpgrContainerRecord : public TEscherContainerRecord {
 public:
  TEscherSpgrContainerRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Detach() override;

 protected:
};

class TEscherSolverContainerRecord : public TEscherContainerRecord {
 public:
  TEscherSolverContainerRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Detach() override;
  uint32_t maxRuleId = 0;

 protected:
};

class TEscherBStoreRecord : public TEscherContainerRecord {
 public:
  TEscherBStoreRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Detach() override;
  // Sorts by the picture comparison; the instance follows the entry count.
  void SortStore();
  // Halving search: the equal entry, or where it would stand.
  bool Find(const TEscherBSERecord& bse, size_t& index);
  void InsertAt(size_t index, std::unique_ptr<TEscherRecord> bse);
  // 1-based position of an entry, 0 when it is not in the store.
  uint32_t PositionOf(const TEscherBSERecord* bse) const;
  TEscherBSERecord* At(uint32_t position1);
  void Loaded() override;
  void Save(TEscherWriter& w) override;

 private:
  size_t loadedEntries_ = 0;
};

class TEscherDggRecord : public TEscherDataRecord {
 public:
  TEscherDggRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Detach() override;
  void AddDrawing();
};

class TEscherBSERecord : public TEscherDataRecord {
 public:
  using TEscherDataRecord::TEscherDataRecord;
  void Loaded() override;
  int Compare(const TEscherRecord& o) const override;
  uint32_t RefCount() const;
  void SetRefCount(uint32_t v);
  // Property records that refer to this picture now. Decides its removal, not
  // the count from the file, which can be too low.
  uint32_t users = 0;
  void Gain();
  // Releases one user; at no users the entry leaves the store and is freed.
  void Release();
};

class TEscherDgRecord : public TEscherDataRecord {
 public:
  TEscherDgRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Detach() override;
  uint32_t ShapeCount() const;
  uint32_t LastShapeId() const;
  void SetShapeCount(uint32_t v);
  void SetLastShapeId(uint32_t v);

 protected:
};

class TEscherSPRecord : public TEscherDataRecord {
 public:
  TEscherSPRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Detach() override;
  uint32_t ShapeId() const;
  void SetShapeId(uint32_t id);

 protected:
  void AfterCopy(TEscherRecord& source, int rowOffset) override;
};

class TEscherOPTRecord : public TEscherDataRecord {
 public:
  using TEscherDataRecord::TEscherDataRecord;
  void Loaded() override;
  void Save(TEscherWriter& w) override;
  void Detach() override;
  std::vector<TEscherBSERecord*> pictures;
  std::vector<uint32_t> valueOffsets;
  std::u16string name;

 protected:
  void AfterCopy(TEscherRecord& source, int rowOffset) override;
};

struct TAnchor {
  uint16_t flags = 0, col1 = 0, dx1 = 0, row1 = 0, dy1 = 0, col2 = 0, dx2 = 0, row2 = 0, dy2 = 0;
};

class TEscherClientAnchorRecord : public TEscherDataRecord {
 public:
  TEscherClientAnchorRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  void Loaded() override;
  void RowsMoved(int first, int delta, bool force, const TDrawingMove& move) override;
  void Detach() override;
  TAnchor Anchor() const;
  int Mode() const { return Anchor().flags & 3; }
  uint16_t FirstRow() const { return Anchor().row1; }
  uint16_t LastRow() const { return Anchor().row2; }
  TEscherSpContainerRecord* Shape() const;

 protected:
  void AfterCopy(TEscherRecord& source, int rowOffset) override;
  uint16_t Field(int i) const;  // i-th 16-bit field, 0 when the body is short
  void SetField(int i, uint16_t v);
};

class TEscherClientDataRecord : public TEscherDataRecord {
 public:
  TEscherClientDataRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds);
  TEscherClientDataRecord* WaitingClientData() override;
  void AttachClientData(std::unique_ptr<TBaseClientData> data) override;
  void Save(TEscherWriter& w) override;
  void RowsMoved(int first, int delta, bool force, const TDrawingMove& move) override;
  void Detach() override;
  // The client record class this record waits for.
  virtual uint16_t AwaitedClass() const { return rid::kObj; }
  uint16_t ObjectId() const { return data_ ? data_->ObjectId() : 0; }
  TBaseClientData* Data() const { return data_.get(); }
  TNoteRecord* note = nullptr;  // the note bound to this shape's data

 protected:
  void AfterCopy(TEscherRecord& source, int rowOffset) override;
  std::unique_ptr<TBaseClientData> data_;
};

class TEscherClientTextBoxRecord : public TEscherClientDataRecord {
 public:
  using TEscherClientDataRecord::TEscherClientDataRecord;
  uint16_t AwaitedClass() const override { return rid::kTXO; }
  TTXO* Txo() const { return dynamic_cast<TTXO*>(data_.get()); }
};

class TEscherSolverContainerRecord;

class TRuleRecord : public TEscherDataRecord {
 public:
  TRuleRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds, size_t shapes);
  void Loaded() override;
  // Drops references to the shape; true when the rule is to be dropped.
  bool ShapeRemoved(TEscherSPRecord* shape);
  void Resolve();
  // Copies the rule into its container when its key shape was copied.
  void CopyAfterRowCopy();
  uint32_t RuleId() const;
  TEscherSPRecord* ShapeRef(size_t i) const { return refs_[i]; }

 protected:
  virtual size_t KeyShape() const = 0;  // the shape whose loss drops the rule
  void AfterCopy(TEscherRecord& source, int rowOffset) override;
  std::vector<TEscherSPRecord*> refs_;
};

class TEscherConnectorRuleRecord : public TRuleRecord {
 public:
  TEscherConnectorRuleRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
      : TRuleRecord(h, parent, ds, 3) {}

 protected:
  size_t KeyShape() const override { return 2; }  // shape C, the connector
};

class TEscherArcRuleRecord : public TRuleRecord {
 public:
  TEscherArcRuleRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
      : TRuleRecord(h, parent, ds, 1) {}

 protected:
  size_t KeyShape() const override { return 0; }
};

class TEscherCalloutRuleRecord : public TRuleRecord {
 public:
  TEscherCalloutRuleRecord(const TEscherHeader& h, TEscherContainerRecord* parent, TDrawingState* ds)
      : TRuleRecord(h, parent, ds, 1) {}

 protected:
  size_t KeyShape() const override { return 0; }
};

// The shape container under the top shape group that holds r; null when r
// does not stand under it.
TEscherContainerRecord* TopShapeOf(TEscherRecord* r);

// Copies the shape that holds r into its own drawing, rows moved by rowOffset,
// adds it to the top shape group and gives r's copy. Without a top shape
// group, or for a record outside it: "Error loading Escher record".
TEscherRecord* CopyShape(TEscherRecord* r, int rowOffset);

}  // namespace gridcore::drawing
