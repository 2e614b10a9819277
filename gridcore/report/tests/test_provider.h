// Providers for the generator's tests: reference-counted objects that serve
// rows of text, counting their references and keeping the errors they hear.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "gridcore/dataprov.h"

namespace gctest {

using namespace gridcore;

using Rows = std::vector<std::vector<std::string>>;

// The rows, fields and cursor of a provider or a data set.
struct TestTable {
  // FieldName reaches captions through negative indices; Text searches fields alone. Each row
  // needs a cell for every field, because Text indexes the row by the field's position.
  std::vector<std::string> fields, captions;
  std::vector<int32_t> widths;
  Rows rows;
  // Any value but -1000 is reported as it stands, so a test can announce a count that disagrees
  // with rows.
  int32_t count = -1000;  // record count; rows.size() when left
  // Index of the current row; rows.size() means past the end, where Text answers E_ABORT.
  int cursor = 0;
  bool typed_ok = false;  // typed values answer S_OK with the text
  bool first_ok = true;

  HRESULT FieldCount(int32_t* n) {
    *n = static_cast<int32_t>(fields.size());
    return S_OK;
  }
  HRESULT ColumnWidth(int32_t i, int32_t* w) {
    // The bound is the length of widths, not of fields, so a field without a width answers
    // E_INVALIDARG.
    if (i < 0 || i >= static_cast<int32_t>(widths.size())) return E_INVALIDARG;
    *w = widths[i];
    return S_OK;
  }
  HRESULT RecordCount(int32_t* n) {
    *n = count == -1000 ? static_cast<int32_t>(rows.size()) : count;
    return S_OK;
  }
  HRESULT FieldName(int32_t i, std::string* out) {
    // Negative indices select captions: -1 gives captions[0] and -3 gives captions[2].
    if (i < 0) {
      size_t k = static_cast<size_t>(-1 - i);
      if (k >= captions.size()) return E_INVALIDARG;
      *out = captions[k];
      return S_OK;
    }
    if (i >= static_cast<int32_t>(fields.size())) return E_INVALIDARG;
    *out = fields[i];
    return S_OK;
  }
  HRESULT Text(const std::string& field, std::string* out) {
    // The end of the rows is tested before the name, so an unknown field past the end answers
    // E_ABORT, not E_NOINTERFACE. With duplicate field names the first one wins.
    if (cursor >= static_cast<int>(rows.size())) return E_ABORT;
    for (size_t k = 0; k < fields.size(); ++k)
      if (fields[k] == field) {
        *out = rows[cursor][k];
        return S_OK;
      }
    return E_NOINTERFACE;
  }
  HRESULT Typed(const std::string& field, Variant* out) {
    // With typed_ok off, this answer comes before any lookup, even past the end. Otherwise the
    // errors of Text pass through and out is left alone.
    if (!typed_ok) return E_NOTIMPL;
    std::string s;
    HRESULT hr = Text(field, &s);
    if (hr == S_OK) *out = Variant::String(s);
    return hr;
  }
  HRESULT Next() {
    // With three rows, two calls succeed and the third parks the cursor at 3 with E_ABORT; further
    // calls stay there. An empty table fails at once with the cursor at 0.
    if (cursor + 1 >= static_cast<int>(rows.size())) {
      cursor = static_cast<int>(rows.size());
      return E_ABORT;
    }
    ++cursor;
    return S_OK;
  }
  // Succeeds on an empty table too; the following Text call is what reports the end.
  HRESULT First() {
    if (!first_ok) return E_NOTIMPL;
    cursor = 0;
    return S_OK;
  }
};

// A data set that can act as the detail side of a master table. Calls that depend on the rows run
// Sync first, so the set follows the master without being told that it moved.
class TestSet : public IDataSet {
 public:
  std::string name;
  TestTable t;
  int refs = 1;
  // With a master: the rows are per_master[master cursor], from the first on a change.
  const TestTable* master = nullptr;
  std::vector<Rows> per_master;
  // No cursor set by Next or First is -1, so the first Sync with a master loads its rows.
  int seen = -1;
  // Swaps in the rows for the master's current position and rewinds; a position beyond per_master
  // gives an empty set. The fields stay the same, which is why FieldCount and FieldName need no
  // Sync. A master that moves away and back between two calls goes unnoticed, and the cursor is
  // kept.
  void Sync() {
    if (!master || master->cursor == seen) return;
    seen = master->cursor;
    t.rows = seen < static_cast<int>(per_master.size()) ? per_master[seen] : Rows();
    t.cursor = 0;
  }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDataSet) {
      *out = static_cast<IDataSet*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }  // owned by the test
  HRESULT FieldCount(int32_t* n) override { return t.FieldCount(n); }
  HRESULT ColumnWidth(int32_t i, int32_t* w) override { return t.ColumnWidth(i, w); }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RecordCount(int32_t* n) override {
    Sync();
    return t.RecordCount(n);
  }
  HRESULT FieldName(int32_t i, std::string* s) override { return t.FieldName(i, s); }
  HRESULT SetName(std::string* s) override {
    *s = name;
    return S_OK;
  }
  HRESULT ValueText(const std::string& f, std::string* v) override {
    Sync();
    return t.Text(f, v);
  }
  HRESULT NextRow() override {
    // After a master change this rewinds to row 0 and Next then steps to row 1, so row 0 has to be
    // read before NextRow is called.
    Sync();
    return t.Next();
  }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT FirstRow() override {
    Sync();
    return t.First();
  }
  HRESULT LastRow() override { return E_NOTIMPL; }
  HRESULT TypedValue(const std::string& f, Variant* v) override {
    Sync();
    return t.Typed(f, v);
  }
};

// One object behind three interfaces. The multi and sink switches make QueryInterface deny an
// interface the class does implement, so a test can play a simpler provider.
class TestProv : public IDataProv, public IMultiDataProv, public IGenErrorSink {
 public:
  std::string body = "ReportBody", tmpl, output, caption;
  bool has_caption = false, multi = false, sink = true;
  TestTable t;
  // Borrowed pointers: the sets must be non-null and outlive the provider, since Child
  // dereferences them and nothing here deletes them.
  std::map<std::string, TestSet*> children;
  std::vector<std::string> errors;
  int refs = 1;

  // Goes through the same base as QueryInterface does for IID_IUnknown, so both give the same
  // pointer.
  IUnknown* Unknown() { return static_cast<IDataProv*>(this); }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDataProv)
      *out = static_cast<IDataProv*>(this);
    else if (iid == IID_IMultiDataProv && multi)
      *out = static_cast<IMultiDataProv*>(this);
    else if (iid == IID_IGenErrorSink && sink)
      *out = static_cast<IGenErrorSink*>(this);
    // A null here means an unknown or switched-off interface; no reference is taken then.
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT FieldCount(int32_t* n) override { return t.FieldCount(n); }
  HRESULT ColumnWidth(int32_t i, int32_t* w) override { return t.ColumnWidth(i, w); }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RecordCount(int32_t* n) override { return t.RecordCount(n); }
  HRESULT FieldName(int32_t i, std::string* s) override { return t.FieldName(i, s); }
  HRESULT BodyName(std::string* s) override {
    *s = body;
    return S_OK;
  }
  HRESULT TemplatePath(std::string* s) override {
    *s = tmpl;
    return S_OK;
  }
  HRESULT OutputPath(std::string* s) override {
    *s = output;
    return S_OK;
  }
  HRESULT ValueText(const std::string& f, std::string* v) override { return t.Text(f, v); }
  HRESULT NextRow() override { return t.Next(); }
  HRESULT Parameter(const std::string& name, std::string* v) override {
    // has_caption separates a missing caption from one that is present but empty.
    if (name != "ReportCaption" || !has_caption) return E_INVALIDARG;
    *v = caption;
    return S_OK;
  }
  HRESULT FirstRow() override { return t.First(); }
  HRESULT LastRow() override { return E_NOTIMPL; }
  HRESULT TypedValue(const std::string& f, Variant* v) override { return t.Typed(f, v); }
  HRESULT Child(const std::string& name, IDataSet** out) override {
    *out = nullptr;
    auto it = children.find(name);
    if (it == children.end()) return E_NOINTERFACE;
    // The reference added here belongs to the caller, who balances it with Release.
    it->second->AddRef();
    *out = it->second;
    return S_OK;
  }
  HRESULT Error(HRESULT code, int32_t, const std::string& message) override {
    // A code other than E_FAIL leaves a mark in the text: "x" is kept as "x" for E_FAIL and as
    // "?x" for anything else.
    errors.push_back((code == E_FAIL ? "" : "?") + message);
    return S_OK;
  }
};

}  // namespace gctest
