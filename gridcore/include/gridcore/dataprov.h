// gridcore/dataprov.h: the data-provider interfaces through which a report hands its
// rows to the generator. The reporting library implements them, gridcore calls them.
//
// COM-shaped but plain C++: HRESULT results (success while the top bit is clear),
// GUID interface identifiers, reference counts starting at 0 (the creating function's
// QueryInterface takes the first reference, the last Release deletes the object).
// Methods are declared in their table order: "slot n" is the n-th virtual method,
// counting QueryInterface, AddRef and Release as 0 to 2. Texts are UTF-8; an output
// string is assigned by the callee and left empty on failure. No exception crosses a
// method in either direction. Header-only and self-contained.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#if __has_include(<gridcore/variant.h>)
#include <gridcore/variant.h>
#define GRIDCORE_HAS_VARIANT 1
#endif

namespace gridcore {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID IID_IDataProv = {0x9EE8DBD9, 0x9596, 0x49B9, {0x98, 0x3D, 0x9D, 0x5B, 0xCF, 0x75, 0x74, 0xBD}};
constexpr GUID IID_IDataSet = {0x050865B1, 0x100F, 0x4043, {0x87, 0x9B, 0x52, 0x4D, 0xCC, 0xBF, 0x5F, 0x1E}};
constexpr GUID IID_IMultiDataProv = {0x57574C70, 0x9224, 0x4B36, {0x93, 0xE8, 0xE5, 0xE5, 0x2B, 0x82, 0x9E, 0xBA}};
constexpr GUID IID_IGenErrorSink = {0x1F6CAEEB, 0x680F, 0x4465, {0xA3, 0x77, 0xE4, 0x02, 0xC3, 0x0A, 0x09, 0x1C}};

#ifndef GRIDCORE_HAS_VARIANT
// The typed value of a field. The providers' subset of gridcore's value type (same
// names), for builds of this header without the engine's own.
class Variant {
 public:
  enum Type : uint16_t { kEmpty = 0, kI4 = 3, kR8 = 5, kDate = 7, kString = 8 };
  Variant() = default;
  static Variant Empty() { return Variant(); }
  static Variant Int(int64_t v, Type t = kI4) {
    Variant x(t);
    x.i_ = v;
    return x;
  }
  static Variant Double(double v, Type t = kR8) {
    Variant x(t);
    x.d_ = v;
    return x;
  }
  // Days since 1899-12-30; the fraction is the time of day.
  static Variant Date(double days) { return Double(days, kDate); }
  static Variant String(std::string s) {
    Variant x(kString);
    x.s_ = std::move(s);
    return x;
  }
  Type type() const { return type_; }
  bool IsEmpty() const { return type_ == kEmpty; }
  const std::string& Str() const { return s_; }
  int64_t Int() const { return i_; }
  double Real() const { return d_; }

 private:
  explicit Variant(Type t) : type_(t) {}
  Type type_ = kEmpty;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};
#endif

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;  // 0
  virtual uint32_t AddRef() = 0;                                    // 1
  virtual uint32_t Release() = 0;                                   // 2

 protected:
  ~IUnknown() = default;
};

// One level of report rows with the report's paths and parameters.
class IDataProv : public IUnknown {
 public:
  virtual HRESULT FieldCount(int32_t* count) = 0;                                    // 3
  virtual HRESULT ColumnWidth(int32_t index, int32_t* width) = 0;                    // 4
  virtual HRESULT Reserved() = 0;                                                    // 5
  virtual HRESULT RecordCount(int32_t* count) = 0;                                   // 6
  // index 0..count-1: the name; -1-k: the caption of column k.
  virtual HRESULT FieldName(int32_t index, std::string* name) = 0;                   // 7
  virtual HRESULT BodyName(std::string* name) = 0;                                   // 8
  virtual HRESULT TemplatePath(std::string* path) = 0;                               // 9
  virtual HRESULT OutputPath(std::string* path) = 0;                                 // 10
  virtual HRESULT ValueText(const std::string& field, std::string* value) = 0;       // 11
  virtual HRESULT NextRow() = 0;                                                     // 12
  virtual HRESULT Parameter(const std::string& name, std::string* value) = 0;        // 13
  virtual HRESULT FirstRow() = 0;                                                    // 14
  virtual HRESULT LastRow() = 0;                                                     // 15
  virtual HRESULT TypedValue(const std::string& field, Variant* value) = 0;          // 16

 protected:
  ~IDataProv() = default;
};

// A named data set: a grouping level, a chart series, the list of data sets.
class IDataSet : public IUnknown {
 public:
  virtual HRESULT FieldCount(int32_t* count) = 0;                                    // 3
  virtual HRESULT ColumnWidth(int32_t index, int32_t* width) = 0;                    // 4
  virtual HRESULT Reserved() = 0;                                                    // 5
  virtual HRESULT RecordCount(int32_t* count) = 0;                                   // 6
  virtual HRESULT FieldName(int32_t index, std::string* name) = 0;                   // 7
  virtual HRESULT SetName(std::string* name) = 0;                                    // 8
  virtual HRESULT ValueText(const std::string& field, std::string* value) = 0;       // 9
  virtual HRESULT NextRow() = 0;                                                     // 10
  virtual HRESULT Reserved2() = 0;                                                   // 11
  virtual HRESULT FirstRow() = 0;                                                    // 12
  virtual HRESULT LastRow() = 0;                                                     // 13
  virtual HRESULT TypedValue(const std::string& field, Variant* value) = 0;          // 14

 protected:
  ~IDataSet() = default;
};

// A provider with named data sets beside its own rows.
class IMultiDataProv : public IUnknown {
 public:
  // The data set of that name with one reference for the caller; E_NOINTERFACE and a
  // null pointer for an unknown name.
  virtual HRESULT Child(const std::string& name, IDataSet** out) = 0;                // 3

 protected:
  ~IMultiDataProv() = default;
};

// Receives the failure of a generation; the message stays the caller's.
class IGenErrorSink : public IUnknown {
 public:
  virtual HRESULT Error(HRESULT code, int32_t helpContext, const std::string& message) = 0;  // 3

 protected:
  ~IGenErrorSink() = default;
};

// Holds one reference; releases it when it goes.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  // Takes over a reference the caller already holds.
  explicit RefPtr(T* p) : p_(p) {}
  RefPtr(const RefPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RefPtr() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: drops the held reference first.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

}  // namespace gridcore
