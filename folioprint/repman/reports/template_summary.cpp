// repman/reports/template_summary.cpp: "rlSummary1".
#include "repman/reports/template_summary.h"

#include <basekit/sqlfuncs.h>
#include <basekit/sqlw.h>
#include <basekit/wserror.h>

#include <sqlite3.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "repman/data_level.h"
#include "repman/folioprint_rep.h"
#include "repman/prov_chart.h"
#include "repman/rep_error.h"
#include "repman/rep_man.h"
#include "repman/reports/group_summary.h"

namespace folioprint {

using gridcore::E_FAIL;
using gridcore::E_INVALIDARG;
using gridcore::E_NOINTERFACE;
using gridcore::E_NOTIMPL;

// Runs a stored template query and turns its result into either a drawn table with three charts or
// a spreadsheet. CTemplateQuery steps through the query once, gathering rows, columns and totals,
// and both routes work from what it gathered. The drawn route measures while reading, then draws
// from the gathered rows through small row adapters. The spreadsheet route lends the gathered data
// through the run context's object map, and the body provider and its child data sets pick it up
// in Bind, so settings and objects must be in place before a Bind call.
std::string templateCellText(char kind, const std::string& text) {
  char buf[128];
  switch (kind) {
    case 'd':
      // Durations and dates arrive as whole numbers in text form; strtol gives 0 for an empty or
      // non-numeric text, so such a cell is formatted as zero rather than rejected.
      sqlw::PrintDuration(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)), buf, sizeof buf);
      return buf;
    case 'm':
      return ToMoney(std::strtod(text.c_str(), nullptr));
    case 't':
      sqlw::PrintCurFmtDateTime(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)), buf, sizeof buf, false);
      return buf;
    default:
      return text;
  }
}

// Formats one totals cell by its column type. Only aggregate 'g' divides the combined sum by the
// count; other aggregates print the stored value as it is. A type outside the cases gives an empty
// text.
std::string templateTotalText(const CTotalsCell& cell) {
  // A count of zero or less becomes 1, which keeps the divisions below defined for a cell that
  // combined nothing.
  const int n = cell.count > 0 ? cell.count : 1;
  const bool average = cell.aggregate == 'g';
  // Integer division drops the remainder: a sum of 125 over 2 rows prints as 62. The money average
  // below keeps its fraction until ToMoney formats it.
  const long long integer = average ? cell.integer / n : cell.integer;
  const double money = average ? cell.money / n : cell.money;
  char buf[128];
  switch (cell.type) {
    case 'c': return cell.text;
    case 'n': std::snprintf(buf, sizeof buf, "%lld", integer); return buf;
    case 'm': return ToMoney(money);
    case 'd': sqlw::PrintDuration(static_cast<int32_t>(integer), buf, sizeof buf); return buf;
    case 't': sqlw::PrintCurFmtDateTime(static_cast<int32_t>(integer), buf, sizeof buf, false); return buf;
    default: return {};
  }
}

namespace {

// The query object: the compiled template query, the rows gathered so far with their
// columns, and the totals.
struct CTemplateQuery {
  sqlw::SQLQuery query;
  CTemplateDataSet data;
  std::vector<CTotalsCell> totals;
  // True while the query stands on a row that read() accepted.
  bool hasRow = false;

  // Steps to the next result row and gathers it; false when reading ends.
  bool read(CFieldCatalogue& catalogue) {
    // Everything below reads the row the query now stands on, so gathering and totalling must
    // finish before the next step.
    hasRow = query.SQLNext();
    if (!hasRow) return false;
    // The column list is resolved once, on the first row; later rows find the fields filled and
    // skip the lookup.
    if (data.fields.empty() && data.rows.empty() &&
        gridcore::Failed(columnList(catalogue, query, &data.fields))) {
      hasRow = false;  // a result column the catalogue does not hold: nothing is gathered
      return false;
    }
    std::vector<std::string> row;
    rowSnapshot(query, &row);
    // A money column gives the sum of the stored costs: its row keeps it rounded up to
    // the cent, as the sheet and the charts show it; the totals combine the sums.
    // A sum over no stored cost stays one blank, as to_money gives it.
    for (size_t i = 0; i < row.size() && i < data.fields.size(); ++i)
      if (data.fields[i]->kind == 'm')
        row[i] = query.SQLValue(static_cast<int>(i)) ? ToMoney(std::strtod(row[i].c_str(), nullptr)) : " ";
    // A row is kept only when it has one text per field, so readers of the gathered rows can use a
    // field's index for its cell.
    if (row.size() == data.fields.size()) data.rows.push_back(std::move(row));
    // The totals take their values from the query, not from the row just stored, so the rounding
    // of money cells above does not add up across rows.
    combineTotals(totals, query, data.fields);
    return true;
  }
};

// Shared range check of the row adapters: 0 for a valid index, E_INVALIDARG otherwise. With a
// count of 0 no index passes.
int checkColumn(int column, int count) { return column >= 0 && column < count ? 0 : E_INVALIDARG; }

// The current result row; with heading set, the catalogue captions of its columns.
class CQueryRow : public CLayoutRow {
public:
  // Holds references only, so the query and catalogue must outlive the row. Two of these over the
  // same query, one heading and one not, both follow its current position.
  CQueryRow(CTemplateQuery& q, CFieldCatalogue& catalogue, bool heading)
      : q_(q), catalogue_(catalogue), heading_(heading) {}
  int text(int c, std::string* out) override {
    if (const int hr = checkColumn(c, count())) return hr;
    // The first letter of a result column's name is its kind, so the names in the template's SQL
    // decide how cells are formatted. A missing name counts as kind 0, which leaves the text
    // unchanged.
    const char* name = q_.query.SQLName(c);
    if (heading_) return catalogue_.caption(name ? name : "", out);
    const char* v = q_.query.SQLValue(c);
    *out = templateCellText(name ? name[0] : 0, v ? v : "");
    return 0;
  }
  int kind(int c, char* out) override {
    if (const int hr = checkColumn(c, count())) return hr;
    const char* name = q_.query.SQLName(c);
    *out = heading_ ? 's' : (name ? name[0] : 0);
    return 0;
  }
  int count() override { return q_.query.SQLColCount(); }
  int widthSpec(int c, int* number, char* letter) override {
    if (const int hr = checkColumn(c, count())) return hr;
    const char* name = q_.query.SQLName(c);
    // Label columns, whose names begin with 's', ask for 100 with '%' instead of a catalogue
    // width; other columns need a catalogue entry and take its width with 'p'.
    if (name && name[0] == 's') {
      *number = 100, *letter = '%';
      return 0;
    }
    const CFieldEntry* e = nullptr;
    // Only a negative result is a failure here, and it leaves number and letter untouched.
    if (const int hr = catalogue_.entry(name ? name : "", &e); hr < 0) return hr;
    *number = e->width, *letter = 'p';
    return 0;
  }

private:
  CTemplateQuery& q_;
  CFieldCatalogue& catalogue_;
  bool heading_;
};

// One gathered row, or with no row the column captions.
class CGatheredRow : public CLayoutRow {
public:
  // The row is borrowed, not copied: it must stay in place while this adapter is in use. A null
  // row selects the captions.
  CGatheredRow(const CTemplateDataSet& data, const std::vector<std::string>* row) : data_(data), row_(row) {}
  int text(int c, std::string* out) override {
    if (data_.fields.empty()) return E_NOINTERFACE;
    if (const int hr = checkColumn(c, count())) return hr;
    // Captions are plain texts, which is why kind() reports 's' for them whatever the column
    // holds.
    if (!row_) {
      *out = data_.fields[c]->caption;
      return 0;
    }
    // Guards the cell access separately, because the range check above compares with the number of
    // fields, not with the length of this row.
    if (row_->size() <= static_cast<size_t>(c)) return E_NOINTERFACE;
    *out = templateCellText(data_.fields[c]->kind, (*row_)[c]);
    return 0;
  }
  int kind(int c, char* out) override {
    if (data_.fields.empty()) return E_NOINTERFACE;
    if (const int hr = checkColumn(c, count())) return hr;
    *out = row_ ? data_.fields[c]->kind : 's';
    return 0;
  }
  int count() override { return static_cast<int>(data_.fields.size()); }
  int widthSpec(int c, int* number, char* letter) override {
    if (data_.fields.empty()) return E_NOINTERFACE;
    if (const int hr = checkColumn(c, count())) return hr;
    *number = data_.fields[c]->width, *letter = 'p';
    return 0;
  }

private:
  const CTemplateDataSet& data_;
  const std::vector<std::string>* row_;
};

// Presents the combined totals as a table row. It gives no width of its own, and without cells
// text and kind fail with E_FAIL.
class CTotalsLayoutRow : public CLayoutRow {
public:
  explicit CTotalsLayoutRow(const std::vector<CTotalsCell>& cells) : cells_(cells) {}
  int text(int c, std::string* out) override {
    if (cells_.empty()) return E_FAIL;
    if (const int hr = checkColumn(c, count())) return hr;
    *out = cells_[c].type == 's' ? std::string() : templateTotalText(cells_[c]);
    return 0;
  }
  int kind(int c, char* out) override {
    if (cells_.empty()) return E_FAIL;
    if (const int hr = checkColumn(c, count())) return hr;
    *out = 0;
    return 0;
  }
  int count() override { return static_cast<int>(cells_.size()); }
  int widthSpec(int, int*, char*) override { return E_NOTIMPL; }

private:
  const std::vector<CTotalsCell>& cells_;
};

// ---- the spreadsheet route ----

using gridcore::E_ABORT;
using gridcore::E_POINTER;
using gridcore::RefPtr;
using gridcore::IDataProv;
using gridcore::IDataSet;
using gridcore::IGenErrorSink;
using gridcore::IMultiDataProv;
using gridcore::S_OK;
using gridcore::Variant;

// A column's width in the sheet's units.
int32_t sheetWidth(const CFieldEntry* e) { return e ? e->width * 7 / 4 : 0; }

// A text typed by a kind letter: "d" seconds as days, "m" money, "n" a count.
Variant typedText(char kind, const std::string& text, bool realSeconds) {
  switch (kind) {
    case 'd':
      // There are 86400 seconds in a day, so "129600" becomes 1.5. With realSeconds a fraction
      // survives, as in "90.5"; without it the text is cut to 90 before the division.
      return Variant::Date((realSeconds ? std::strtod(text.c_str(), nullptr)
                                        : static_cast<double>(std::strtoll(text.c_str(), nullptr, 10))) /
                           86400.0);
    case 'm': return Variant::Double(std::strtod(text.c_str(), nullptr));
    case 'n': return Variant::Int(static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)));
    // Kinds without a case, 't' among them, go out as the gathered text.
    default: return Variant::String(text);
  }
}

// What every bound object reads from the run context.
struct CBoundData {
  CRepContext* ctx = nullptr;
  CDBHolder* holder = nullptr;
  const CTemplateDataSet* data = nullptr;
  std::map<std::string, int> index;  // column key (or joined keys) to column

  // Takes the gathered data from the object map and indexes its columns by key. The context and
  // data pointers are stored before the checks, so after E_NOINTERFACE (data without columns)
  // paths and parameters can still be asked for. When two columns share a key, the later one wins.
  HRESULT bind(CDBHolder* h, CRepContext* c, bool needReport) {
    holder = h, ctx = c;
    // The object map carries untyped pointers: whatever is stored under "dataSet" must be a
    // CTemplateDataSet, and it is borrowed for as long as this binding is used.
    data = c ? static_cast<const CTemplateDataSet*>(c->object("dataSet")) : nullptr;
    if (!data || (needReport && !c->object("thisRep"))) return E_INVALIDARG;
    if (data->fields.empty()) return E_NOINTERFACE;
    index.clear();
    for (size_t i = 0; i < data->fields.size(); ++i) index[data->fields[i]->key] = static_cast<int>(i);
    return S_OK;
  }
  int32_t columns() const { return data ? static_cast<int32_t>(data->fields.size()) : 0; }
  HRESULT width(int32_t i, int32_t* out) const {
    if (!out) return E_POINTER;
    *out = 0;
    if (!data || data->fields.empty()) return E_NOINTERFACE;
    if (i < 0 || i >= columns()) return E_INVALIDARG;
    *out = sheetWidth(data->fields[i]);
    return S_OK;
  }
  // A run setting takes precedence over a report parameter of the same name. An empty value counts
  // as absent in both places and ends in E_FAIL.
  HRESULT parameter(const std::string& name, std::string* value) const {
    if (!value) return E_POINTER;
    value->clear();
    if (!ctx) return E_FAIL;
    std::string v = ctx->setting(name);
    if (v.empty()) v = ctx->parameter(name);
    if (v.empty()) return E_FAIL;
    *value = std::move(v);
    return S_OK;
  }
};

HRESULT logError(const std::string& message) {
  CRepMan::log(message);
  return S_OK;
}

// "__DataSets__": the names of the other data sets, copied at bind.
class CListDataSet : public TComObject<IDataSet, IDataLevel> {
public:
  HRESULT FieldCount(int32_t* n) override { return n ? (*n = 1, S_OK) : E_POINTER; }
  HRESULT ColumnWidth(int32_t, int32_t* w) override { return w ? (*w = 0, S_OK) : E_POINTER; }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RecordCount(int32_t* n) override { return n ? (*n = static_cast<int32_t>(names_.size()), S_OK) : E_POINTER; }
  HRESULT FieldName(int32_t, std::string* name) override { return name ? (*name = "Name", S_OK) : E_POINTER; }
  HRESULT SetName(std::string* name) override { return name ? (*name = "__DataSets__", S_OK) : E_POINTER; }
  HRESULT ValueText(const std::string&, std::string*) override { return E_NOTIMPL; }
  // Moves the position up to one past the last name and fails only from there. With four names
  // four calls succeed; after the fourth, TypedValue gives E_ABORT. The first name is therefore
  // read before the first step.
  HRESULT NextRow() override {
    if (at_ >= names_.size()) return E_FAIL;
    ++at_;
    return S_OK;
  }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT FirstRow() override { return at_ = 0, S_OK; }
  HRESULT LastRow() override { return at_ = names_.empty() ? 0 : names_.size() - 1, S_OK; }
  HRESULT TypedValue(const std::string&, Variant* v) override {
    if (!v) return E_POINTER;
    if (at_ >= names_.size()) return E_ABORT;
    *v = Variant::String(names_[at_]);
    return S_OK;
  }
  // Child() must have put the name array and the count into the context beforehand. The strings
  // are copied because the array is taken out of the object map right after this call.
  HRESULT Bind(CDBHolder*, CRepContext* ctx) override {
    const auto* names = ctx ? static_cast<const std::vector<std::string>*>(ctx->object("__DataSetNames__")) : nullptr;
    if (!names) return E_INVALIDARG;
    const long n = std::strtol(ctx->setting("__nDataSets__").c_str(), nullptr, 10);
    // Bounded by both the count setting and the array, so a count that is too large cannot read
    // past the end; a missing or non-numeric count gives no names.
    for (long i = 0; i < n && i < static_cast<long>(names->size()); ++i) names_.push_back((*names)[i]);
    return S_OK;
  }
  HRESULT Unbind() override { return E_NOTIMPL; }

private:
  std::vector<std::string> names_;
  size_t at_ = 0;
};

// "FieldsNames" or "FieldsExTypes": one record giving each column's aggregate letter.
class CColumnDataSet : public TComObject<IDataSet, IDataLevel, IGenErrorSink> {
public:
  HRESULT FieldCount(int32_t* n) override { return n ? (*n = b_.columns(), S_OK) : E_POINTER; }
  HRESULT ColumnWidth(int32_t i, int32_t* w) override { return b_.width(i, w); }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RecordCount(int32_t* n) override { return n ? (*n = 1, S_OK) : E_POINTER; }
  HRESULT FieldName(int32_t i, std::string* name) override {
    if (!name) return E_POINTER;
    // A negative index encodes a column as -1 - i, so -1 is column 0 and -2 is column 1. In this
    // set both forms give the key.
    const int32_t k = i < 0 ? -1 - i : i;
    if (k >= b_.columns()) return E_NOINTERFACE;
    *name = b_.data->fields[k]->key;
    return S_OK;
  }
  HRESULT SetName(std::string* name) override { return name ? (*name = name_, S_OK) : E_POINTER; }
  HRESULT ValueText(const std::string&, std::string*) override { return E_NOTIMPL; }
  // The single record needs no position, so stepping and rewinding just succeed; a reader has to
  // stop by RecordCount, not by a failing step.
  HRESULT NextRow() override { return S_OK; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT FirstRow() override { return S_OK; }
  HRESULT LastRow() override { return S_OK; }
  HRESULT TypedValue(const std::string& field, Variant* v) override {
    if (!v) return E_POINTER;
    const auto at = b_.index.find(field);
    if (at == b_.index.end()) return E_NOINTERFACE;
    if (at->second >= b_.columns()) return E_INVALIDARG;
    // A label column has no aggregate: it gives the digit 0, a character every reader
    // shows (a NUL would come out as nothing or "?").
    const char aggregate = b_.data->fields[at->second]->aggregate;
    *v = Variant::String(std::string(1, aggregate ? aggregate : '0'));
    return S_OK;
  }
  HRESULT Bind(CDBHolder* holder, CRepContext* ctx) override {
    const HRESULT hr = b_.bind(holder, ctx, false);
    // Child() writes this setting just before the bind, and it is copied here because the next
    // child set overwrites it.
    if (ctx) name_ = ctx->setting("__SetName__");
    return hr;
  }
  HRESULT Unbind() override { return E_NOTIMPL; }
  HRESULT Error(HRESULT, int32_t, const std::string& message) override { return logError(message); }

private:
  CBoundData b_;
  std::string name_;
};

// "ChartCosts", "ChartCounts", "ChartDurations": the label columns as chart column 0,
// then each value column of the set's kind.
class CChartDataSet : public TComObject<IDataSet, IDataLevel, IGenErrorSink> {
public:
  HRESULT FieldCount(int32_t* n) override { return n ? (*n = static_cast<int32_t>(chart_.size()), S_OK) : E_POINTER; }
  HRESULT ColumnWidth(int32_t i, int32_t* w) override {
    if (!w) return E_POINTER;
    *w = 0;
    // A hidden chart set accepts an index beyond its columns and answers with width 0; a visible
    // one rejects it.
    if (i < 0 || i >= static_cast<int32_t>(chart_.size())) return hidden_ ? S_OK : E_INVALIDARG;
    *w = hidden_ ? 10 : (chart_[i].empty() ? 0 : sheetWidth(b_.data->fields[chart_[i][0]]));
    return S_OK;
  }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RecordCount(int32_t* n) override {
    return n ? (*n = b_.data ? static_cast<int32_t>(b_.data->rows.size()) : 0, S_OK) : E_POINTER;
  }
  // A non-negative index gives the keys and a negative one the captions. For chart column 0 these
  // are the names of all label columns joined by blanks, and TypedValue accepts the joined keys as
  // a field name.
  HRESULT FieldName(int32_t i, std::string* name) override {
    if (!name) return E_POINTER;
    const int32_t k = i < 0 ? -1 - i : i;
    if (k >= static_cast<int32_t>(chart_.size())) return E_NOINTERFACE;
    *name = joined(chart_[k], i < 0);
    return S_OK;
  }
  HRESULT SetName(std::string* name) override { return name ? (*name = name_, S_OK) : E_POINTER; }
  HRESULT ValueText(const std::string&, std::string*) override { return E_NOTIMPL; }
  HRESULT NextRow() override {
    if (!b_.data || at_ >= b_.data->rows.size()) return E_INVALIDARG;
    ++at_;
    return S_OK;
  }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT FirstRow() override { return at_ = 0, S_OK; }
  HRESULT LastRow() override {
    at_ = b_.data && !b_.data->rows.empty() ? b_.data->rows.size() - 1 : 0;
    return S_OK;
  }
  HRESULT TypedValue(const std::string& field, Variant* v) override {
    if (!v) return E_POINTER;
    const auto at = names_.find(field);
    if (at == names_.end()) return E_NOINTERFACE;
    const std::vector<int>& cols = chart_[at->second];
    // Past the last row, or for column 0 when the data has no labels, the value is an empty text
    // with S_OK, unlike the body, which fails outside its rows.
    if (!b_.data || at_ >= b_.data->rows.size() || cols.empty()) {
      *v = Variant::String("");
      return S_OK;
    }
    std::string text;
    // Label texts are joined in column order, so "North" and "Sales" become "North Sales"; a value
    // column has a single part. The kind of the last part decides the type of the result.
    for (size_t k = 0; k < cols.size(); ++k) text += (k ? " " : "") + b_.data->rows[at_][cols[k]];
    *v = typedText(b_.data->fields[cols.back()]->kind, text, true);
    return S_OK;
  }
  // Builds the mapping from chart columns to data columns. It relies on the settings
  // "__SetName__", "__Hidden__" and "__Type__" that Child() writes before binding.
  HRESULT Bind(CDBHolder* holder, CRepContext* ctx) override {
    const HRESULT hr = b_.bind(holder, ctx, true);
    if (gridcore::Failed(hr)) return hr;
    name_ = ctx->setting("__SetName__");
    hidden_ = strcasecmp(ctx->setting("__Hidden__").c_str(), "1") == 0;
    const std::string type = ctx->setting("__Type__");
    const char letter = type.empty() ? 0 : type[0];
    // Chart column 0 is reserved for the labels even if there are none, so value columns start at
    // 1 wherever they stand in the data.
    chart_.assign(1, {});
    names_.clear();
    for (size_t i = 0; i < b_.data->fields.size(); ++i) {
      const CFieldEntry* f = b_.data->fields[i];
      if (f->aggregate != 0) {
        // An empty type setting lets value columns of every kind through; otherwise only those of
        // the set's kind get a chart column.
        if (letter && f->kind != letter) continue;
        chart_.push_back({static_cast<int>(i)});
        names_[f->key] = static_cast<int>(chart_.size() - 1);
      } else {
        chart_[0].push_back(static_cast<int>(i));
        // Any single label key leads to the joined labels, and so does each growing prefix: keys
        // "sA" and "sB" register "sA", "sB" and "sA sB", all for column 0.
        names_[f->key] = 0;
        names_[joined(chart_[0], false)] = 0;
      }
    }
    return S_OK;
  }
  HRESULT Unbind() override { return E_NOTIMPL; }
  HRESULT Error(HRESULT, int32_t, const std::string& message) override { return logError(message); }

private:
  std::string joined(const std::vector<int>& cols, bool captions) const {
    std::string out;
    for (size_t k = 0; k < cols.size(); ++k) {
      const CFieldEntry* f = b_.data->fields[cols[k]];
      out += (k ? " " : "") + (captions ? f->caption : f->key);
    }
    return out;
  }

  CBoundData b_;
  // Per chart column, the indexes of the data columns it shows.
  std::vector<std::vector<int>> chart_;
  // Maps field names to an index into chart_, not to a data column.
  std::map<std::string, int> names_;
  std::string name_;
  bool hidden_ = false;
  size_t at_ = 0;
};

// The names "__DataSets__" lists. Each one needs a matching branch in CRlSummaryProv::Child, which
// would otherwise answer E_NOINTERFACE for it.
const std::vector<std::string> kDataSetNames = {"FieldsNames", "ChartCosts", "ChartCounts", "ChartDurations"};

// The body ("ReportBodyEx") over the gathered rows, with the named data sets.
class CRlSummaryProv : public TComObject<IDataProv, IDataLevel, IGenErrorSink, IMultiDataProv> {
public:
  HRESULT FieldCount(int32_t* n) override { return n ? (*n = b_.columns(), S_OK) : E_POINTER; }
  HRESULT ColumnWidth(int32_t i, int32_t* w) override { return b_.width(i, w); }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT RecordCount(int32_t* n) override {
    return n ? (*n = b_.data ? static_cast<int32_t>(b_.data->rows.size()) : 0, S_OK) : E_POINTER;
  }
  HRESULT FieldName(int32_t i, std::string* name) override {
    if (!name) return E_POINTER;
    const int32_t k = i < 0 ? -1 - i : i;
    if (k >= b_.columns()) return E_NOINTERFACE;
    *name = i < 0 ? b_.data->fields[k]->caption : b_.data->fields[k]->key;
    return S_OK;
  }
  HRESULT BodyName(std::string* name) override { return name ? (*name = "ReportBodyEx", S_OK) : E_POINTER; }
  // Both paths are worked out on request from the bound context, so they fail with E_FAIL before
  // Bind.
  HRESULT TemplatePath(std::string* path) override { return checkedPath(path, spreadsheetTemplatePath); }
  HRESULT OutputPath(std::string* path) override { return checkedPath(path, spreadsheetOutputPath); }
  HRESULT ValueText(const std::string&, std::string*) override { return E_NOTIMPL; }
  HRESULT NextRow() override {
    if (!b_.data || at_ >= b_.data->rows.size()) return E_INVALIDARG;
    ++at_;
    return S_OK;
  }
  HRESULT Parameter(const std::string& name, std::string* value) override { return b_.parameter(name, value); }
  HRESULT FirstRow() override { return at_ = 0, S_OK; }
  HRESULT LastRow() override {
    at_ = b_.data && !b_.data->rows.empty() ? b_.data->rows.size() - 1 : 0;
    return S_OK;
  }
  // Reading has a side effect: each value is remembered to blank repeated labels, so cells must be
  // read row by row and from left to right. For rows (A, x), (A, y), (B, y) the sheet gets A, x,
  // then an empty cell and y, then B and y again, because the change to B clears what was
  // remembered to its right.
  HRESULT TypedValue(const std::string& field, Variant* v) override {
    if (!v) return E_POINTER;
    *v = Variant();
    const auto at = b_.index.find(field);
    if (at == b_.index.end()) return E_NOINTERFACE;
    if (!b_.data || at_ >= b_.data->rows.size()) return E_INVALIDARG;
    const size_t c = static_cast<size_t>(at->second);
    const std::string& text = b_.data->rows[at_][c];
    const char kind = b_.data->fields[c]->kind;
    // Sized on use; new entries are empty, so the first non-empty label of a column is never taken
    // for a repeat.
    remembered_.resize(b_.data->fields.size());
    // A label that repeats the row above is empty until a column to its left changes.
    if (kind == 's' && text == remembered_[c]) {
      *v = Variant::String("");
      return S_OK;
    }
    remembered_[c] = text;
    for (size_t k = c + 1; k < remembered_.size(); ++k) remembered_[k].clear();
    *v = typedText(kind, text, false);
    return S_OK;
  }

  // Creates a child data set by name, passes it its options through context settings and binds it
  // to the same data. The order matters: settings first, then Bind, then cleanup, since the
  // settings are shared by the child sets.
  HRESULT Child(const std::string& name, IDataSet** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!b_.ctx) return E_FAIL;
    CRepContext& ctx = *b_.ctx;
    void* raw = nullptr;
    HRESULT hr;
    if (name == "__DataSets__") {
      hr = createObject<CListDataSet>(gridcore::IID_IUnknown, &raw);
      ctx.setSetting("__nDataSets__", std::to_string(kDataSetNames.size()));
      // The map takes a non-const pointer, hence the cast; CListDataSet reads the array back as
      // const.
      ctx.setObject("__DataSetNames__", const_cast<std::vector<std::string>*>(&kDataSetNames));
    } else if (name == "FieldsNames" || name == "FieldsExTypes") {
      hr = createObject<CColumnDataSet>(gridcore::IID_IUnknown, &raw);
      ctx.setSetting("__SetName__", name);
    } else if (name == "ChartCosts" || name == "ChartCounts" || name == "ChartDurations") {
      hr = createObject<CChartDataSet>(gridcore::IID_IUnknown, &raw);
      ctx.setSetting("__SetName__", name);
      ctx.setSetting("__Hidden__", "1");
      // The kind letter that CChartDataSet filters by: costs are money, counts are numbers,
      // durations are seconds.
      ctx.setSetting("__Type__", name == "ChartCosts" ? "m" : name == "ChartCounts" ? "n" : "d");
    } else {
      return E_NOINTERFACE;
    }
    if (gridcore::Failed(hr)) return hr;
    RefPtr<gridcore::IUnknown> child(static_cast<gridcore::IUnknown*>(raw));
    RefPtr<IDataLevel> level;
    hr = child->QueryInterface(IID_IDataLevel, level.putVoid());
    if (!gridcore::Failed(hr)) hr = level->Bind(b_.holder, b_.ctx);
    // The names were copied by the bind; the array is not kept beyond this call.
    ctx.removeObject("__DataSetNames__");
    // Runs even when the bind failed, so the hidden flag does not carry over to whatever reads the
    // setting next.
    if (name.rfind("Chart", 0) == 0) ctx.setSetting("__Hidden__", "0");
    if (gridcore::Failed(hr)) return hr;
    // The caller receives its own reference to the set; the local one is released on return.
    return child->QueryInterface(gridcore::IID_IDataSet, reinterpret_cast<void**>(out));
  }

  HRESULT Bind(CDBHolder* holder, CRepContext* ctx) override { return b_.bind(holder, ctx, true); }
  HRESULT Unbind() override { return E_NOTIMPL; }
  HRESULT Error(HRESULT, int32_t, const std::string& message) override { return logError(message); }

private:
  // Turns a CRepError from the path functions into a logged E_INVALIDARG, so that it does not pass
  // through the interface call as an exception. The result is empty on failure.
  HRESULT checkedPath(std::string* path, std::string (*make)(const CRepContext&)) {
    if (!path) return E_POINTER;
    path->clear();
    if (!b_.ctx) return E_FAIL;
    try {
      *path = make(*b_.ctx);
    } catch (const rl::CRepError& e) {
      CRepMan::log(e.getMessage());
      return E_INVALIDARG;
    }
    return S_OK;
  }

  CBoundData b_;
  size_t at_ = 0;
  std::vector<std::string> remembered_;
};

// The catalogue entries of the columns a query names, read from the compiled statement
// (a query without rows names them too); none when one is not in the catalogue.
void emptyResultColumns(sqlw::SQLDB& db, const std::string& sql, CFieldCatalogue& catalogue,
                        std::vector<const CFieldEntry*>* out) {
  out->clear();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
    // SQLite accepts a null statement here, so one call covers both a failed compile and an SQL
    // text without a statement.
    sqlite3_finalize(stmt);
    return;
  }
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const CFieldEntry* e = nullptr;
    const char* name = sqlite3_column_name(stmt, i);
    if (!name || gridcore::Failed(catalogue.entry(name, &e))) {
      // All or nothing: a partial list would shift the remaining columns against the query's own
      // order.
      out->clear();
      break;
    }
    out->push_back(e);
  }
  sqlite3_finalize(stmt);
}

// Hands the gathered rows to the generator and erases what it lent through the
// object map once the generator is done.
void runTemplateSpreadsheet(CFolioprintRep& rep, CTemplateDataSet& data, CDBHolder& holder, CRepContext& ctx) {
  const std::string output = spreadsheetOutputPath(ctx);
  // Called only for the CRepError it can raise; the path itself is fetched again through the
  // provider. A failure here leaves before anything is lent or the old output is removed.
  spreadsheetTemplatePath(ctx);
  const SpreadsheetGenerator generate = spreadsheetGenerator();
  if (!generate) throw rl::CRepError(E_NOTIMPL, "GRIDCORE generator is not available");
  // The destructor takes the lent pointers back on every way out, including the throws below.
  // Being declared before the provider pointers, it is also destroyed after them.
  struct Erase {
    CRepContext& ctx;
    ~Erase() {
      for (const char* key : {"thisRep", "dataSet", "__DataSetNames__"}) ctx.removeObject(key);
    }
  } erase{ctx};
  void* raw = nullptr;
  HRESULT hr = createObject<CRlSummaryProv>(gridcore::IID_IUnknown, &raw);
  if (gridcore::Failed(hr)) throw rl::CRepError(hr, "GRIDCORE report: Generation failed");
  RefPtr<gridcore::IUnknown> prov(static_cast<gridcore::IUnknown*>(raw));
  RefPtr<IDataLevel> level;
  hr = prov->QueryInterface(IID_IDataLevel, level.putVoid());
  if (gridcore::Failed(hr)) throw rl::CRepError(hr, "GRIDCORE report: Generation failed");
  // Both objects must be in the map before Bind, which returns E_INVALIDARG without them.
  ctx.setObject("thisRep", &rep);
  ctx.setObject("dataSet", &data);
  hr = level->Bind(&holder, &ctx);
  level.reset();
  // E_NOINTERFACE means only that the data has no columns; the generator still runs and sees a
  // body with no fields.
  if (gridcore::Failed(hr) && hr != E_NOINTERFACE) throw rl::CRepError(hr, "GRIDCORE report: Generation failed");
  // The generator never overwrites; a second run of the same report wants the new file.
  std::error_code ec;
  // The error code overload does not throw, so a file that does not exist yet is no obstacle.
  std::filesystem::remove(output, ec);
  RefPtr<IDataProv> body;
  prov->QueryInterface(gridcore::IID_IDataProv, body.putVoid());
  hr = generate(body.get());
  // The provider holds pointers to the context and the data, so its references are dropped before
  // the outcome is judged and before those pointers leave the map.
  body.reset();
  prov.reset();
  if (gridcore::Failed(hr)) throw rl::CRepError(hr, "GRIDCORE report: Generation failed");
}

class CTemplateSummaryReport : public CFolioprintRep {
public:
  using CFolioprintRep::CFolioprintRep;

  std::string caption(int, int) override { return {}; }
  void drawColumnHeader() override {}  // the table draws its own heading row
  std::string reportTitle() override { return ctx_->parameter("ReportCaption"); }
  // The table's columns are known only from the query result, so no fixed columns or heading lines
  // are reported here; lines may be null.
  int columnCount(int* lines) override {
    if (lines) *lines = 0;
    return 0;
  }
  int columnWidth(int) override { return 0; }

  // Chooses the route after compiling the query. The drawn route works in two passes: it measures
  // the heading, the rows and the totals while reading, then draws from the gathered copy once the
  // widths are settled, as the query has been read to its end by then.
  void generate(CDBHolder& holder) override {
    sqlw::SQLDB& main = *holder.database();
    // Declared before the query object because the gathered fields point at entries obtained from
    // the catalogue; it is thus destroyed after them.
    CFieldCatalogue catalogue(ctx_);
    CTemplateQuery q{sqlw::SQLQuery(&main), {}, {}, false};
    const std::string sql = buildQuery(main, catalogue);
    compileOne(q.query, sql);
    if (ctx_->spreadsheetRoute()) {
      while (q.read(catalogue)) {
      }
      // No row named the columns: the sheet still wants them, for its headings and sets.
      if (q.data.fields.empty()) emptyResultColumns(main, sql, catalogue, &q.data.fields);
      runTemplateSpreadsheet(*this, q.data, holder, *ctx_);
      q.query.Close();
      return;
    }
    if (q.read(catalogue)) {
      CQueryRow heading(q, catalogue, true), current(q, catalogue, false);
      measureHeading(heading);
      // The first row was already read by the condition above, so it is measured before the next
      // step. The adapter follows the query, and each pass sees the new row without being rebuilt.
      do measureRow(current);
      while (q.read(catalogue));
      CTotalsLayoutRow totals(q.totals);
      // The totals are measured in bold to match the bold they are drawn in; measuring them in
      // regular type could leave their columns too narrow.
      bold(true);
      measureRow(totals);
      regular();
      // Must come after the last measurement and before the first drawing, since heading, rows and
      // totals share the same widths.
      balanceWidths();
      CGatheredRow captions(q.data, nullptr);
      drawHeadingRow(captions);
      for (const auto& row : q.data.rows) {
        CGatheredRow body(q.data, &row);
        drawWrappedRow(body);
      }
      ruleBold(true);
      drawWrappedRow(totals);
      ruleRegular();
    }
    // The charts are requested even when no row was read; the last argument picks the columns by
    // kind letter.
    drawDataSetChart("# of Calls Summary", &q.data, doc_.get(), 'n');
    drawDataSetChart("Cost Summary", &q.data, doc_.get(), 'm');
    drawDataSetChart("Duration Summary", &q.data, doc_.get(), 'd');
    q.query.Close();
  }

private:
  // The stored template's query with the page's filter; CWSError when the template
  // cannot be loaded or built.
  std::string buildQuery(sqlw::SQLDB& main, CFieldCatalogue& catalogue) {
    CTemplateStore store(&main, catalogue);
    std::string sql;
    HRESULT hr = store.load(ctx_->parameter("RTempID"));
    if (!gridcore::Failed(hr)) hr = store.applyUserOverrides(*ctx_);
    if (!gridcore::Failed(hr)) hr = store.buildSQL(&sql);
    if (gridcore::Failed(hr)) throw CWSError(hr, "Failed to build query for the report.");
    return insertFilter(sql, ctx_->parameter("where"));
  }
};

}  // namespace

// Returns a new report that is not kept here, so deleting it falls to the caller.
CFolioprintRep* createRlSummary1(CRepContext* ctx, CRepParamHolder* holder) {
  return new CTemplateSummaryReport(ctx, holder);
}

}  // namespace folioprint
