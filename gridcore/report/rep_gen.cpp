/*
 * Builds memory tables that hold column names and fetch counts and values from a provider through
 * event hooks, then lets the report engine pull from those tables by name. Generate tries a module
 * with several tables first, falls back to one with the body table alone, runs it and turns an
 * exception into a result code and a message for the provider's sink. Each bound table has a
 * position kept here beside the provider's cursor; -1 means the last step forward failed, and
 * fields then read as a fixed text. The hooks hold plain references, so they are valid only while
 * their module lives.
 */
#include "report/rep_gen.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "storage/errors.h"

namespace gridcore {

namespace {

// Goes into the cell as an ordinary value, so a record count above the provider's real rows gives
// rows of this text and the run still succeeds.
constexpr const char* kAfterEnd = "after end of data";
constexpr const char* kTypedBody = "ReportBodyEx";

// Changes ASCII letters only; the bytes of UTF-8 sequences pass through, and the locale plays no
// part.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Takes any char value, while the C library's isdigit is undefined for negative ones.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A table bound to a provider or a data set: answers IColumnInfo from it.
template <class Source>
class TBoundTable : public TQlnMemTable {
 public:
  TBoundTable(std::string name, RefPtr<Source> src) : TQlnMemTable(std::move(name)), src_(std::move(src)) {}
  IColumnInfo* ColumnInfo() override { return &info_; }
  Source& Src() { return *src_.get(); }
  int position = 0;  // the data set's own position for "after end of data"

 private:
  // Keeps a reference back to its table, so a TBoundTable must stay at one address: a copy's info_
  // would still answer from the old table.
  struct Info : IColumnInfo {
    explicit Info(TBoundTable& t) : t(t) {}
    int ColumnWidth(int index) override {
      int32_t w = 0;
      return Succeeded(t.src_->ColumnWidth(index, &w)) ? w : 0;
    }
    std::string ColumnCaption(int index) override {
      std::string s;
      // Names and captions share FieldName: index i >= 0 asks for a name and -1 - i for the
      // caption, so column 0 asks for -1 and column 2 for -3.
      return Succeeded(t.src_->FieldName(-1 - index, &s)) ? s : std::string();
    }
    TBoundTable& t;
  };
  RefPtr<Source> src_;
  Info info_{*this};
};

using TQlnMemTableEx = TBoundTable<IDataProv>;
using TQlnMemTableEx2 = TBoundTable<IDataSet>;

[[noreturn]] void RaiseFirst() { throw EExcelException("First method is not supported."); }
[[noreturn]] void RaiseLast() { throw EExcelException("Last method is not supported."); }

template <class Source>
void AddColumns(TQlnMemTable& t, Source& src) {
  int32_t n = 0;
  if (Failed(src.FieldCount(&n))) n = 0;
  for (int32_t i = 0; i < n; ++i) {
    std::string name;
    // A column whose name can't be read is still added, so that table index i keeps meaning
    // provider field i for widths and captions.
    if (Failed(src.FieldName(i, &name))) name.clear();
    t.AddColumn(name);
  }
}

template <class Source>
void CountEvent(TQlnMemTable& t, Source& src) {
  // Clamps to zero: a failed call or a count such as -7 gives an empty table.
  t.OnRecordCount = [&src](TQlnMemTable&, int& n) {
    int32_t c = 0;
    n = Succeeded(src.RecordCount(&c)) && c > 0 ? c : 0;
  };
}

}  // namespace

// ---- strict readers ----

std::optional<double> ReadDecimal(const std::string& text) {
  // The scan checks the grammar before from_chars converts, since from_chars alone would take
  // "nan" and "inf" and would stop quietly at trailing text.
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so ".5" and "5." pass and "." does not.
  size_t digits = 0;
  while (i < n && IsDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp = 0;
    while (i < n && IsDigit(text[i])) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars reads a minus sign but not a plus. text[0] exists here because at least one digit
  // was found.
  const char* b = text.data() + (text[0] == '+' ? 1 : 0);
  double v = 0;
  auto r = std::from_chars(b, text.data() + n, v);
  // Catches what the grammar lets through, such as "1e999", which is out of range for a double.
  if (r.ec != std::errc() || r.ptr != text.data() + n || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int32_t> ReadInt32(const std::string& text) {
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == n) return std::nullopt;
  // Without this scan "+-5" would pass, since the plus is skipped below and from_chars would
  // accept the minus.
  for (size_t k = i; k < n; ++k)
    if (!IsDigit(text[k])) return std::nullopt;
  const char* b = text.data() + (text[0] == '+' ? 1 : 0);
  int32_t v = 0;
  auto r = std::from_chars(b, text.data() + n, v);
  if (r.ec != std::errc() || r.ptr != text.data() + n) return std::nullopt;
  return v;
}

std::optional<double> ReadTimeOfDay(const std::string& text) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0, n = text.size();
  while (count < 3) {
    // A part takes at most two digits, so stoi can't overflow, and "123:00" fails on the 3 where a
    // colon must stand.
    size_t start = i;
    while (i < n && IsDigit(text[i]) && i - start < 2) ++i;
    if (i == start) return std::nullopt;
    parts[count++] = std::stoi(text.substr(start, i - start));
    if (count > 1 && i - start != 2) return std::nullopt;  // minutes and seconds take two digits
    if (i == n) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
  }
  if (i != n || count < 2) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  // "01:02:03" gives 3600 + 120 + 3 = 3723 seconds, divided by the 86400 of a day.
  return (parts[0] * 3600 + parts[1] * 60 + parts[2]) / 86400.0;
}

Variant ConvertByName(const std::string& field, const std::string& text) {
  // The first letter is compared with its case, so "Duration" stays text. A refused text leaves
  // the chain and reaches the last return unchanged, spaces included.
  if (!field.empty() && field[0] == 'd') {
    // The text counts seconds, rounded to whole ones with halves away from zero: "89.5" becomes 90
    // / 86400 of a day.
    if (auto v = ReadDecimal(text)) return Variant::Double(std::round(*v) / 86400.0);
  } else if (field == "clDuration") {
    if (auto v = ReadTimeOfDay(text)) return Variant::Double(*v);
  } else if ((!field.empty() && field[0] == 'm') || field == "clCost") {
    if (auto v = ReadDecimal(text)) return Variant::Double(*v);
  } else if (!field.empty() && field[0] == 'n') {
    if (auto v = ReadInt32(text)) return Variant::Int(*v);
  }
  return Variant::String(text);
}

std::string FormatCurrentDate(std::time_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // localtime_r fills the caller's struct, so generations on several threads don't share a buffer.
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %02d %04d %02d:%02d:%02d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---- data module ----

TRepGen::TRepGen(RefPtr<IDataProv> prov, const TGenOptions& opt) : prov_(std::move(prov)) {
  // The parameter was moved into prov_ above and is empty by now, so the provider is reached
  // through the member.
  IDataProv& p = *prov_.get();
  std::string body;
  if (Failed(p.BodyName(&body))) body.clear();
  // The body name alone, matched exactly, turns on conversion of the body's texts and the table
  // that answers widths and captions.
  typed_ = body == kTypedBody;
  std::unique_ptr<TQlnMemTable> table;
  if (typed_)
    table = std::make_unique<TQlnMemTableEx>(body, prov_);
  else
    table = std::make_unique<TQlnMemTable>(body);
  body_ = &AddTable(std::move(table));
  body_->OnValue = [this](TQlnMemTable&, const std::string& field, Variant& v, int) {
    v = FieldValue(
        field, position_, typed_, [this](const std::string& f, Variant* out) { return prov_->TypedValue(f, out); },
        [this](const std::string& f, std::string* out) { return prov_->ValueText(f, out); });
  };
  CountEvent(*body_, p);
  // With one row and a count of two, the second record finds NextRow failing, and position_ goes
  // from 0 to -1.
  body_->OnNext = [this](TQlnMemTable&) { position_ = Succeeded(prov_->NextRow()) ? position_ + 1 : -1; };
  body_->OnFirst = [this](TQlnMemTable&) {
    if (Failed(prov_->FirstRow())) RaiseFirst();
    position_ = 0;
  };
  body_->OnLast = [this](TQlnMemTable&) {
    if (Failed(prov_->LastRow())) RaiseLast();
  };
  AddColumns(*body_, p);

  report_.Adapter = &adapter_;
  report_.DataModule = this;
  if (Failed(p.TemplatePath(&report_.Template))) report_.Template.clear();
  if (Failed(p.OutputPath(&report_.FileName))) report_.FileName.clear();
  position_ = 0;
  report_name_ = Variant::String("Custom Report");
  // Taken once, so each CurrentDate tag of the run shows the same time.
  current_date_ = Variant::String(FormatCurrentDate(opt.clock ? opt.clock() : std::time(nullptr)));
  std::string caption;
  // Compares with S_OK itself, so other success codes keep the default name.
  if (p.Parameter("ReportCaption", &caption) == S_OK) report_name_ = Variant::String(caption);
}

TRepGen::~TRepGen() = default;

Variant TRepGen::FieldValue(const std::string& field, int position, bool typed,
                            const std::function<HRESULT(const std::string&, Variant*)>& value,
                            const std::function<HRESULT(const std::string&, std::string*)>& text) {
  if (position == -1) return Variant::String(kAfterEnd);
  Variant v;
  // A typed value that succeeds is returned as it is, even a string in typed mode; only the text
  // fallback below goes through ConvertByName.
  if (Succeeded(value(field, &v))) return v;
  std::string s;
  if (Failed(text(field, &s))) s.clear();
  return typed ? ConvertByName(field, s) : Variant::String(s);
}

TQlnMemTable& TRepGen::AddTable(std::unique_ptr<TQlnMemTable> t) {
  TQlnMemTable& ref = *t;
  // std::move is only a cast, so t can still be read for the key. A table already stored under the
  // same lower-case name is replaced and destroyed.
  components_[Lower(t->Name())] = std::move(t);
  return ref;
}

bool TRepGen::HasComponent(const std::string& name) const { return components_.count(Lower(name)) != 0; }

IXlsDataSet* TRepGen::FindDataSet(const std::string& name) {
  auto it = components_.find(Lower(name));
  return it == components_.end() ? nullptr : it->second.get();
}

bool TRepGen::GetProperty(const std::string& name, Variant& out) {
  if (SameText(name, "ReportName")) {
    out = report_name_;
    return true;
  }
  if (SameText(name, "CurrentDate")) {
    out = current_date_;
    return true;
  }
  return false;
}

// ---- multi-level ----

TMultiRepGen::TMultiRepGen(RefPtr<IMultiDataProv> multi, RefPtr<IDataProv> prov, const TGenOptions& opt)
    : TRepGen(std::move(prov), opt) {
  RefPtr<IDataSet> list;
  // A provider that offers the list is taken this way even when the list turns out empty; SubBody1
  // is then not asked for.
  if (Succeeded(multi->Child("__DataSets__", list.put())) && list) {
    LoadDataSets(*multi.get(), *list.get());
    return;
  }
  // Generate catches this exception and builds the one-level module, so the message does not reach
  // the sink.
  if (Failed(multi->Child("SubBody1", child_.put())) || !child_)
    throw EExcelException("No data provider for 2nd grouping level");
  BuildSecondLevel();
}

void TMultiRepGen::LoadDataSets(IMultiDataProv& multi, IDataSet& list) {
  int32_t count = 0;
  if (Failed(list.RecordCount(&count)) || Failed(list.FirstRow())) return;
  for (int32_t i = 0; i < count; ++i) {
    Variant name;
    if (Succeeded(list.TypedValue("Name", &name))) {
      std::string text = name.ToText();
      RefPtr<IDataSet> set;
      // Skips names that give no set, repeated names and the body's own name, in either case of
      // letters.
      if (Succeeded(multi.Child(text, set.put())) && set && !HasComponent(text)) AddDataSetTable(std::move(set));
    }
    list.NextRow();
  }
}

void TMultiRepGen::AddDataSetTable(RefPtr<IDataSet> set) {
  std::string name;
  if (Failed(set->SetName(&name))) name.clear();
  auto owned = std::make_unique<TQlnMemTableEx2>(name, std::move(set));
  TQlnMemTableEx2& t = *owned;
  // The set was moved into the table, so it is reached from there; t and src stay valid after
  // AddTable because the table keeps its address.
  IDataSet& src = t.Src();
  AddColumns(t, src);
  AddTable(std::move(owned));
  t.OnValue = [this, &t, &src](TQlnMemTable&, const std::string& field, Variant& v, int) {
    v = FieldValue(
        field, t.position, true, [&src](const std::string& f, Variant* out) { return src.TypedValue(f, out); },
        [&src](const std::string& f, std::string* out) { return src.ValueText(f, out); });
  };
  CountEvent(t, src);
  t.OnNext = [&t, &src](TQlnMemTable&) { t.position = Succeeded(src.NextRow()) ? t.position + 1 : -1; };
  t.OnFirst = [&t, &src](TQlnMemTable&) {
    if (Failed(src.FirstRow())) RaiseFirst();
    t.position = 0;
  };
  t.OnLast = [&src](TQlnMemTable&) {
    if (Failed(src.LastRow())) RaiseLast();
  };
}

void TMultiRepGen::BuildSecondLevel() {
  IDataSet& child = *child_.get();
  std::string name;
  if (Failed(child.SetName(&name))) name.clear();
  TQlnMemTable& t = AddTable(std::make_unique<TQlnMemTable>(name));
  AddColumns(t, child);
  t.OnValue = [this, &child](TQlnMemTable&, const std::string& field, Variant& v, int) {
    v = FieldValue(
        field, child_position_, typed_, [&child](const std::string& f, Variant* out) { return child.TypedValue(f, out); },
        [this](const std::string& f, std::string* out) { return prov_->ValueText(f, out); });
  };
  CountEvent(t, child);
  t.OnNext = [this, &child](TQlnMemTable&) {
    child_position_ = Succeeded(child.NextRow()) ? child_position_ + 1 : -1;
  };
  // The body's first handler is copied before it is replaced, and the new one calls it to move the
  // main row.
  auto body_next = body_->OnNext;
  body_->OnNext = [this, body_next, &t](TQlnMemTable& self) {
    body_next(self);
    // No OnFirst is set on t, so this rewinds only the table; the child set must stand on its
    // first row once the main provider has moved. Resetting child_position_ clears the -1 left by
    // the group before.
    t.First();
    child_position_ = 0;
  };
  child_position_ = 0;
}

// ---- entry ----

namespace {

void ReportFailure(IUnknown* provider, const std::string& message) {
  try {
    RefPtr<IGenErrorSink> sink;
    if (Succeeded(provider->QueryInterface(IID_IGenErrorSink, sink.putVoid())) && sink)
      sink->Error(E_FAIL, 0, message);
  } catch (...) {
  }
}

RefPtr<IDataProv> QueryDataProv(IUnknown* provider) {
  RefPtr<IDataProv> prov;
  if (Failed(provider->QueryInterface(IID_IDataProv, prov.putVoid())) || !prov)
    throw EExcelException("Interface not supported");
  return prov;
}

}  // namespace

HRESULT Generate(IUnknown* provider, const TGenOptions& opt) {
  if (!provider) return E_FAIL;
  // Held to the end, so the sink can still be asked after a failed module has let go of its
  // references.
  provider->AddRef();
  HRESULT hr = E_FAIL;
  std::unique_ptr<TRepGen> gen;
  try {
    {
      // The inner scope releases this reference before the report runs.
      RefPtr<IMultiDataProv> multi;
      if (Succeeded(provider->QueryInterface(IID_IMultiDataProv, multi.putVoid())) && multi) {
        try {
          gen = std::make_unique<TMultiRepGen>(multi, QueryDataProv(provider), opt);
        } catch (...) {
          // Nothing is reported here; if the provider also lacks IDataProv, the second attempt
          // throws again and the outer handler reports it.
          gen.reset();  // one level instead
        }
      }
    }
    if (!gen) gen = std::make_unique<TRepGen>(QueryDataProv(provider), opt);
    gen->Run();
    hr = S_OK;
  } catch (const std::exception& e) {
    ReportFailure(provider, e.what());
  } catch (...) {
    ReportFailure(provider, MessageText(Msg::LogicalError));
  }
  try {
    // The module must let go of the provider before the Release below, which may be the last.
    gen.reset();
  } catch (...) {
  }
  provider->Release();
  return hr;
}

}  // namespace gridcore
