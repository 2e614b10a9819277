// repman/data_level.cpp: the generic two-level spreadsheet provider and its route.
#include "repman/data_level.h"

#include <basekit/sqlfuncs.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#ifdef FOLIOPRINT_WITH_GRIDCORE
#include <gridcore/gridcore.h>
#endif

namespace folioprint {

using namespace gridcore;

namespace {

#ifdef FOLIOPRINT_WITH_GRIDCORE
// Feeds a two-level report to a spreadsheet generator that pulls rows through interfaces.
// runSpreadsheetRoute creates a provider and binds it; Bind fills the first level's private
// database through the report's spec, steps to its first row and binds the child set to that row.
// Each later NextRow of the provider binds the child again, with the current first-level cursor
// passed through the context entry "l1". Provider and child share one failure record, which the
// route checks after binding and again after generating.
SpreadsheetGenerator g_generator = gridcoreGenerate;
#else
SpreadsheetGenerator g_generator = nullptr;
#endif

}  // namespace

// Each message is logged but only the first is kept, so later errors that follow from it don't
// hide the cause.
void CLevelFailure::record(const std::string& message) {
  CRepMan::log(message);
  if (text.empty()) text = message;
}

// ---- CLevelCursor ----

CLevelCursor::CLevelCursor() {
  db.Open(":memory:", 2);
  // SQL functions live on the connection that registered them.
  db.initEx();
}

// hasRow_ follows the query, so value() turns empty once the rows run out.
bool CLevelCursor::next() {
  hasRow_ = query_.SQLNext();
  return hasRow_;
}

std::string CLevelCursor::value(const std::string& name) const {
  if (!hasRow_) return {};
  const char* v = query_.SQLValue(name.c_str());
  return v ? v : "";
}

int CLevelCursor::count(const char* table) {
  // A separate query, so counting does not move the read-back query.
  sqlw::SQLQuery q(&db);
  q.SQLCompile((std::string("select count(*) from ") + table).c_str());
  const int n = q.SQLNext() && q.SQLValue(0) ? std::atoi(q.SQLValue(0)) : 0;
  q.Close();
  return n;
}

void CLevelCursor::readBack(const std::string& sql) {
  // No row is current until next() is called, even if the previous query stood on one.
  hasRow_ = false;
  query_.SQLCompile(sql.c_str());
}

std::string levelValue(const CLevelCursor* level, const CLevelSpec& spec, const std::string& field, bool second) {
  return level ? spec.valueText(*level, field, second) : std::string();
}

std::string CLevelSpec::valueText(const CLevelCursor& level, const std::string& field, bool) const {
  // COST is tested before isDuration, so it prints as money even if a report also lists it as a
  // duration. Text that is not a number counts as 0.
  const std::string text = level.value(field);
  // A group's cost is the sum of its stored costs, shown rounded as every amount is.
  if (field == "COST") return ToMoney(std::strtod(text.c_str(), nullptr));
  if (!isDuration(field)) return text;
  char buf[256];
  sqlw::PrintDuration(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)), buf, sizeof buf);
  return buf;
}

std::string levelFieldName(const std::vector<std::string>& f, int32_t index) {
  // With two fields, indexes 0 and 1 give names, while -1 and 2 give "UNK".
  return index >= 0 && index < static_cast<int32_t>(f.size()) ? f[index] : "UNK";
}

// ---- CLevelSet ----

CLevelSet::CLevelSet(const CLevelSpec& spec, std::shared_ptr<CLevelFailure> failure)
    : spec_(spec), failure_(std::move(failure)) {}

HRESULT CLevelSet::FieldCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = static_cast<int32_t>(spec_.secondFields().size());
  return S_OK;
}

HRESULT CLevelSet::ColumnWidth(int32_t, int32_t* width) {
  if (width) *width = 0;
  return E_NOTIMPL;
}

HRESULT CLevelSet::RecordCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = records_;
  return S_OK;
}

HRESULT CLevelSet::FieldName(int32_t index, std::string* name) {
  if (!name) return E_POINTER;
  *name = levelFieldName(spec_.secondFields(), index);
  return S_OK;
}

HRESULT CLevelSet::SetName(std::string* name) {
  if (!name) return E_POINTER;
  *name = "SubBody1";
  return S_OK;
}

HRESULT CLevelSet::ValueText(const std::string& field, std::string* value) {
  if (!value) return E_POINTER;
  return guarded(*failure_, [&] {
    *value = levelValue(level_.get(), spec_, field, true);
    return S_OK;
  });
}

HRESULT CLevelSet::TypedValue(const std::string& field, Variant* value) {
  if (!value) return E_POINTER;
  std::string text;
  // Goes through ValueText, so the cell has the same formatting as the text form and durations and
  // amounts arrive as strings. A failure there has already been recorded.
  const HRESULT hr = ValueText(field, &text);
  if (Failed(hr)) return hr;
  *value = Variant::String(std::move(text));
  return S_OK;
}

HRESULT CLevelSet::NextRow() {
  // E_ABORT means no more rows, or no bound level; an exception gives E_FAIL instead.
  return guarded(*failure_, [&] { return level_ && level_->next() ? S_OK : E_ABORT; });
}

HRESULT CLevelSet::Bind(CDBHolder* holder, CRepContext* ctx) {
  return guarded(*failure_, [&] {
    ctx_ = ctx;
    // The provider must have stored its cursor under "l1" before this call; the second level is
    // filled from that cursor's current row.
    parent_ = ctx ? static_cast<CLevelCursor*>(ctx->object("l1")) : nullptr;
    if (!parent_) throw rl::CRepError(0, "No 1st level group provided.");
    main_ = holder ? holder->database() : nullptr;
    if (!main_) throw rl::CRepError(E_INVALIDARG, "No database provided.");
    // The old rows go first, so a fill that throws leaves the set empty with a count of 0, not
    // showing the previous group's rows.
    level_.reset();
    records_ = 0;
    auto level = std::make_unique<CLevelCursor>();
    spec_.fillSecond(*level, parent_, *main_, *ctx_);
    const int n = spec_.secondCount(*level);
    level_ = std::move(level);
    // Steps onto the first row at once, so values can be read right after Bind and the first
    // NextRow moves to the second row. Without a row the count is 0, whatever secondCount gave.
    records_ = level_->next() ? n : 0;
    return S_OK;
  });
}

HRESULT CLevelSet::Unbind() {
  level_.reset();
  records_ = 0;
  return S_OK;
}

// ---- CLevelProv ----

CLevelProv::CLevelProv(const CLevelSpec& spec) : spec_(spec), failure_(std::make_shared<CLevelFailure>()) {}

CLevelProv::~CLevelProv() { dropLevel(); }

void CLevelProv::dropLevel() {
  if (child_) {
    IDataSet* child = std::exchange(child_, nullptr);
    // Release returns the remaining count, so this pair reads it. If only the provider holds the
    // set, it goes 1, 2, 1 and the final Release deletes it; with one other holder it goes 2, 3, 2
    // and the set is unbound first.
    child->AddRef();
    if (child->Release() > 1) {
      // Someone else still holds the set: free its rows now.
      IDataLevel* level = nullptr;
      if (Succeeded(child->QueryInterface(IID_IDataLevel, reinterpret_cast<void**>(&level)))) {
        level->Unbind();
        level->Release();
      }
    }
    child->Release();
  }
  level_.reset();
}

HRESULT CLevelProv::FieldCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = static_cast<int32_t>(spec_.fields().size());
  return S_OK;
}

HRESULT CLevelProv::ColumnWidth(int32_t, int32_t* width) {
  if (width) *width = 0;
  return E_NOTIMPL;
}

HRESULT CLevelProv::RecordCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = records_;
  return S_OK;
}

HRESULT CLevelProv::FieldName(int32_t index, std::string* name) {
  if (!name) return E_POINTER;
  *name = levelFieldName(spec_.fields(), index);
  return S_OK;
}

HRESULT CLevelProv::BodyName(std::string* name) {
  if (!name) return E_POINTER;
  *name = "ReportBody";
  return S_OK;
}

HRESULT CLevelProv::TemplatePath(std::string* path) {
  if (!path) return E_POINTER;
  path->clear();
  return guarded(*failure_, [&] {
    // There is no context before Bind, and this case returns E_FAIL without recording a failure.
    if (!ctx_) return E_FAIL;
    *path = spreadsheetTemplatePath(*ctx_);
    return S_OK;
  });
}

HRESULT CLevelProv::OutputPath(std::string* path) {
  if (!path) return E_POINTER;
  path->clear();
  return guarded(*failure_, [&] {
    if (!ctx_) return E_FAIL;
    *path = spreadsheetOutputPath(*ctx_);
    return S_OK;
  });
}

HRESULT CLevelProv::ValueText(const std::string& field, std::string* value) {
  if (!value) return E_POINTER;
  return guarded(*failure_, [&] {
    *value = levelValue(level_.get(), spec_, field, false);
    return S_OK;
  });
}

HRESULT CLevelProv::NextRow() {
  return guarded(*failure_, [&] {
    if (!level_ || !level_->next()) return E_ABORT;
    if (child_) {
      IDataLevel* level = nullptr;
      if (Succeeded(child_->QueryInterface(IID_IDataLevel, reinterpret_cast<void**>(&level)))) {
        // Must come before the child's Bind, which looks the parent up under this name.
        ctx_->setObject("l1", level_.get());
        const HRESULT hr = level->Bind(holder_, ctx_);
        level->Release();
        // The first level has already advanced here, so a failed child stops the walk on the new
        // row.
        if (Failed(hr)) return hr;
      }
    }
    return S_OK;
  });
}

HRESULT CLevelProv::Parameter(const std::string& name, std::string* value) {
  if (!value) return E_POINTER;
  value->clear();
  if (!ctx_) return E_FAIL;
  std::string v = ctx_->setting(name);
  // A setting wins over a run parameter of the same name, and an empty value counts as missing in
  // both.
  if (v.empty()) v = ctx_->parameter(name);
  if (v.empty()) return E_FAIL;
  *value = std::move(v);
  return S_OK;
}

// Rewinds by filling both levels again from the database, which also restores the first row as
// current.
HRESULT CLevelProv::FirstRow() { return Bind(holder_, ctx_); }

HRESULT CLevelProv::Child(const std::string& name, IDataSet** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!equalsNoCase(name, "SubBody1") || !child_) return E_NOINTERFACE;
  // The caller gets its own reference and must release it.
  child_->AddRef();
  *out = child_;
  return S_OK;
}

HRESULT CLevelProv::Error(HRESULT, int32_t, const std::string& message) {
  // Errors reported by the generator join the same record, so the route raises them even if the
  // generator returns success.
  failure_->record(message);
  return S_OK;
}

HRESULT CLevelProv::bindChild() {
  // The set is created once, holding the reference that createObject took, and is reused by later
  // binds. If it can't be created, the provider still binds, without a second level.
  if (!child_) {
    void* p = nullptr;
    if (Failed(createObject<CLevelSet>(IID_IDataSet, &p, spec_, failure_))) return S_OK;
    child_ = static_cast<IDataSet*>(p);
  }
  IDataLevel* level = nullptr;
  if (Failed(child_->QueryInterface(IID_IDataLevel, reinterpret_cast<void**>(&level)))) return S_OK;
  ctx_->setObject("l1", level_.get());
  const HRESULT hr = level->Bind(holder_, ctx_);
  level->Release();
  return hr;
}

HRESULT CLevelProv::Bind(CDBHolder* holder, CRepContext* ctx) {
  return guarded(*failure_, [&] {
    // The child stays: the generator holds it from before its first-row call, and
    // bindChild binds it anew to the new first level.
    level_.reset();
    // Kept for FirstRow and NextRow, which bind again with the same pair; both objects must
    // outlive the provider's use.
    holder_ = holder;
    ctx_ = ctx;
    records_ = 0;
    sqlw::SQLDB* main = holder ? holder->database() : nullptr;
    if (!main || !ctx) throw rl::CRepError(E_INVALIDARG, "No database provided.");
    auto level = std::make_unique<CLevelCursor>();
    spec_.fillFirst(*level, *main, *ctx);
    const int n = spec_.firstCount(*level);
    level_ = std::move(level);
    // Must precede bindChild, because the child is filled from the current first-level row.
    records_ = level_->next() ? n : 0;
    return bindChild();
  });
}

// ---- the route ----

std::string spreadsheetOutputPath(const CRepContext& ctx) {
  std::string path = pathUnderRoot(ctx.setting("WebRoot"), ctx.parameter("ReportDestFile"), ".pdf", "Report file");
  // pathUnderRoot was asked for a ".pdf" ending, so exactly four characters are cut: "a.pdf"
  // becomes "a.xls".
  return path.substr(0, path.size() - 4) + ".xls";
}

std::string spreadsheetTemplatePath(const CRepContext& ctx) {
  return pathUnderRoot(ctx.setting("WebRoot"), ctx.parameter("TemplateFile"), nullptr, "Template file");
}

void setSpreadsheetGenerator(SpreadsheetGenerator generator) { g_generator = generator; }

SpreadsheetGenerator spreadsheetGenerator() { return g_generator; }

void runSpreadsheetRoute(HRESULT (*create)(const GUID&, void**), CDBHolder& holder, CRepContext& ctx) {
  const std::string output = spreadsheetOutputPath(ctx);
  // Called only for its check: a bad template path raises here, before a provider exists or the
  // old output is removed.
  spreadsheetTemplatePath(ctx);
  if (!g_generator) throw rl::CRepError(E_NOTIMPL, "GRIDCORE generator is not available");
  void* p = nullptr;
  HRESULT hr = create(IID_IUnknown, &p);
  if (Failed(hr)) throw rl::CRepError(hr, "GRIDCORE report: Generation failed");
  // Asking for IUnknown gives the first interface in the list, IDataProv. The untyped pointer must
  // return to that type before the downcast, since the bases lie at different offsets.
  RefPtr<CLevelProv> prov(static_cast<CLevelProv*>(static_cast<IDataProv*>(p)));
  struct EraseLevel {
    CRepContext& ctx;
    // "l1" is a plain pointer to the provider's cursor, so the entry is removed on every way out,
    // exceptions included.
    ~EraseLevel() { ctx.removeObject("l1"); }
  } eraseLevel{ctx};
  IDataLevel* level = nullptr;
  hr = prov->QueryInterface(IID_IDataLevel, reinterpret_cast<void**>(&level));
  if (Failed(hr)) throw rl::CRepError(hr, "GRIDCORE report: Generation failed");
  level->Bind(&holder, &ctx);
  level->Release();
  if (!prov->failure().empty()) throw rl::CRepError(E_FAIL, prov->failure());
  // The generator never overwrites; a second run of the same report wants the new file.
  std::error_code ec;
  // With an error code this does not throw, and a file that isn't there is no error.
  std::filesystem::remove(output, ec);
  hr = g_generator(static_cast<IDataProv*>(prov.get()));
  // Copied because the text belongs to the provider, which is released on the next line.
  const std::string failure = prov->failure();
  prov.reset();
  // The recorded text is raised first, as it says more than the general message for a failed
  // result.
  if (!failure.empty()) throw rl::CRepError(E_FAIL, failure);
  if (Failed(hr)) throw rl::CRepError(hr, "GRIDCORE report: Generation failed");
}

}  // namespace folioprint
