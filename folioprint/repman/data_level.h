// repman/data_level.h: the spreadsheet providers' object model: reference-counted
// objects answering QueryInterface from one constant table, the level-binding
// interface IDataLevel, the level cursor over a private in-memory database, and one
// generic two-level provider that each report's thin provider types specialise.
//
// No exception leaves an interface method: a failure is logged through the report
// manager, remembered in the provider and answered E_FAIL; the spreadsheet route
// raises the remembered text once the generator returns.
#pragma once

#include <gridcore/dataprov.h>

#include <basekit/sqlw.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "repman/folioprint_rep.h"
#include "repman/rep_context.h"
#include "repman/rep_error.h"
#include "repman/rep_man.h"

namespace folioprint {

using gridcore::GUID;
using gridcore::HRESULT;

constexpr GUID IID_IDataLevel = {0xDE886714, 0xD366, 0x4940, {0x9D, 0xE2, 0x7B, 0x1E, 0xDB, 0x3C, 0x5E, 0x60}};

/// Binds one level of a provider to the report's database and run context.
class IDataLevel : public gridcore::IUnknown {
public:
  virtual HRESULT Bind(CDBHolder* holder, CRepContext* ctx) = 0;  // 3
  virtual HRESULT Unbind() = 0;                                   // 4

protected:
  ~IDataLevel() = default;
};

template <class I>
constexpr const GUID& iidOf();
template <> constexpr const GUID& iidOf<gridcore::IDataProv>() { return gridcore::IID_IDataProv; }
template <> constexpr const GUID& iidOf<gridcore::IDataSet>() { return gridcore::IID_IDataSet; }
template <> constexpr const GUID& iidOf<gridcore::IMultiDataProv>() { return gridcore::IID_IMultiDataProv; }
template <> constexpr const GUID& iidOf<gridcore::IGenErrorSink>() { return gridcore::IID_IGenErrorSink; }
template <> constexpr const GUID& iidOf<IDataLevel>() { return IID_IDataLevel; }

/// Reference counting and QueryInterface for an object implementing the interfaces I,
/// answered from one constant table in the order of I (IUnknown gives the first).
/// The count starts at 0; the last Release deletes the object.
template <class... I>
class TComObject : public I... {
public:
  virtual ~TComObject() = default;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return gridcore::E_POINTER;
    *out = nullptr;
    struct Entry {
      const GUID* iid;
      void* (*cast)(TComObject*);
      uint32_t (*addRef)(void*);
    };
    static const Entry kMap[] = {{&iidOf<I>(), [](TComObject* s) -> void* { return static_cast<I*>(s); },
                                  [](void* p) { return static_cast<I*>(p)->AddRef(); }}...};
    for (const Entry& e : kMap) {
      if (iid == gridcore::IID_IUnknown || *e.iid == iid) {
        *out = e.cast(this);
        e.addRef(*out);
        return gridcore::S_OK;
      }
    }
    return gridcore::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs_); }
  uint32_t Release() override {
    const int32_t n = --refs_;
    if (n == 0) delete this;
    return static_cast<uint32_t>(n);
  }

private:
  int32_t refs_ = 0;
};

/// Creates T and queries it for iid, which takes the first reference; a failed query
/// frees the object at once.
template <class T, class... Args>
HRESULT createObject(const GUID& iid, void** out, Args&&... args) {
  if (!out) return gridcore::E_POINTER;
  *out = nullptr;
  T* obj = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!obj) return gridcore::E_OUTOFMEMORY;
  const HRESULT hr = obj->QueryInterface(iid, out);
  if (gridcore::Failed(hr)) delete obj;
  return hr;
}

/// One grouping level's rows: a private ":memory:" database with the level's table and
/// one read-back query over it.
class CLevelCursor {
public:
  CLevelCursor();
  bool next();
  bool hasRow() const { return hasRow_; }
  /// The named column of the current row; empty without a row or such a column.
  std::string value(const std::string& name) const;
  /// Runs "select count(*) from <table>".
  int count(const char* table);
  void readBack(const std::string& sql);

  sqlw::SQLDB db;

private:
  sqlw::SQLQuery query_{&db};
  bool hasRow_ = false;
};

/// What a report gives its two-level provider: field lists, fills and duration fields.
class CLevelSpec {
public:
  virtual ~CLevelSpec() = default;
  virtual const std::vector<std::string>& fields() const = 0;
  /// The second level's fields; the first level's unless a report lists its own.
  virtual const std::vector<std::string>& secondFields() const { return fields(); }
  virtual bool isDuration(const std::string& field) const = 0;
  /// A field's text on the first (second false) or second level; by default the
  /// column's text, durations printed as durations.
  virtual std::string valueText(const CLevelCursor& level, const std::string& field, bool second) const;
  virtual void fillFirst(CLevelCursor& level, sqlw::SQLDB& main, CRepContext& ctx) const = 0;
  virtual int firstCount(CLevelCursor& level) const = 0;
  virtual void fillSecond(CLevelCursor& level, CLevelCursor* parent, sqlw::SQLDB& main, CRepContext& ctx) const = 0;
  virtual int secondCount(CLevelCursor& level) const = 0;
};

/// Where a provider and its data sets remember their first failure.
struct CLevelFailure {
  std::string text;
  void record(const std::string& message);
};

/// Runs f; an exception becomes a logged, remembered failure and E_FAIL.
template <class F>
HRESULT guarded(CLevelFailure& failure, F f) noexcept {
  try {
    return f();
  } catch (const rl::CRepError& e) {
    failure.record(e.getMessage());
  } catch (sqlw::CSQLError& e) {
    failure.record(e.getDescriptionEx());
  } catch (const std::exception& e) {
    failure.record(e.what());
  } catch (...) {
    failure.record("Unhandled exception in a spreadsheet data provider.");
  }
  return gridcore::E_FAIL;
}

/// The value of a field of a level's current row as the provider gives it.
std::string levelValue(const CLevelCursor* level, const CLevelSpec& spec, const std::string& field, bool second);
/// The field name at index, "UNK" outside the list.
std::string levelFieldName(const std::vector<std::string>& fields, int32_t index);

/// The second level ("SubBody1").
class CLevelSet : public TComObject<gridcore::IDataSet, IDataLevel> {
public:
  CLevelSet(const CLevelSpec& spec, std::shared_ptr<CLevelFailure> failure);

  HRESULT FieldCount(int32_t* count) override;
  HRESULT ColumnWidth(int32_t index, int32_t* width) override;
  HRESULT Reserved() override { return gridcore::E_NOTIMPL; }
  HRESULT RecordCount(int32_t* count) override;
  HRESULT FieldName(int32_t index, std::string* name) override;
  HRESULT SetName(std::string* name) override;
  HRESULT ValueText(const std::string& field, std::string* value) override;
  HRESULT NextRow() override;
  HRESULT Reserved2() override { return gridcore::E_NOTIMPL; }
  HRESULT FirstRow() override { return gridcore::E_NOTIMPL; }
  HRESULT LastRow() override { return gridcore::E_NOTIMPL; }
  /// The set's own row as text, so that the generator fills second-level cells from
  /// the second level and not from the provider's row.
  HRESULT TypedValue(const std::string& field, gridcore::Variant* value) override;

  HRESULT Bind(CDBHolder* holder, CRepContext* ctx) override;
  HRESULT Unbind() override;

private:
  const CLevelSpec& spec_;
  std::shared_ptr<CLevelFailure> failure_;
  int32_t records_ = 0;
  CRepContext* ctx_ = nullptr;
  std::unique_ptr<CLevelCursor> level_;
  CLevelCursor* parent_ = nullptr;
  sqlw::SQLDB* main_ = nullptr;
};

/// The first level ("ReportBody") with its child set.
class CLevelProv : public TComObject<gridcore::IDataProv, gridcore::IMultiDataProv, IDataLevel, gridcore::IGenErrorSink> {
public:
  explicit CLevelProv(const CLevelSpec& spec);
  ~CLevelProv() override;

  HRESULT FieldCount(int32_t* count) override;
  HRESULT ColumnWidth(int32_t index, int32_t* width) override;
  HRESULT Reserved() override { return gridcore::E_NOTIMPL; }
  HRESULT RecordCount(int32_t* count) override;
  HRESULT FieldName(int32_t index, std::string* name) override;
  HRESULT BodyName(std::string* name) override;
  HRESULT TemplatePath(std::string* path) override;
  HRESULT OutputPath(std::string* path) override;
  HRESULT ValueText(const std::string& field, std::string* value) override;
  HRESULT NextRow() override;
  HRESULT Parameter(const std::string& name, std::string* value) override;
  HRESULT FirstRow() override;
  HRESULT LastRow() override { return gridcore::E_NOTIMPL; }
  HRESULT TypedValue(const std::string&, gridcore::Variant*) override { return gridcore::E_NOTIMPL; }

  HRESULT Child(const std::string& name, gridcore::IDataSet** out) override;

  HRESULT Bind(CDBHolder* holder, CRepContext* ctx) override;
  HRESULT Unbind() override { return gridcore::E_NOTIMPL; }

  HRESULT Error(HRESULT code, int32_t helpContext, const std::string& message) override;

  /// The first failure of this provider or its sets; empty when none.
  const std::string& failure() const { return failure_->text; }

private:
  void dropLevel();
  HRESULT bindChild();

  const CLevelSpec& spec_;
  std::shared_ptr<CLevelFailure> failure_;
  int32_t records_ = 0;
  CRepContext* ctx_ = nullptr;
  std::unique_ptr<CLevelCursor> level_;
  gridcore::IDataSet* child_ = nullptr;
  CDBHolder* holder_ = nullptr;
};

/// Output path of the spreadsheet route: the checked "ReportDestFile" with its final
/// ".pdf" (any case) replaced by ".xls".
std::string spreadsheetOutputPath(const CRepContext& ctx);
/// Template path: "TemplateFile" under "WebRoot", checked.
std::string spreadsheetTemplatePath(const CRepContext& ctx);

/// The generator the spreadsheet route hands its provider to.
using SpreadsheetGenerator = HRESULT (*)(gridcore::IUnknown* provider);
/// gridcoreGenerate when gridcore is built with its generator; null makes the route
/// fail with "GRIDCORE generator is not available". Tests put their own in.
void setSpreadsheetGenerator(SpreadsheetGenerator generator);
SpreadsheetGenerator spreadsheetGenerator();

/// The spreadsheet route of a report: provider created, bound, handed to the
/// generator, released; every failure raised as rl::CRepError.
void runSpreadsheetRoute(HRESULT (*create)(const GUID&, void**), CDBHolder& holder, CRepContext& ctx);

}  // namespace folioprint
