/*
 * Supplies the rows that report fields read, from one of two sources. While OnValue is bound,
 * values and the count come from the owner's events and position_ is the cursor; otherwise rows
 * come from the list in stored_ picked by the master field's current text, and each list has its
 * own cursor in cursors_. Fields keep a reference to their table and no data, so moving the table
 * changes what its fields return.
 */
#include "report/mem_table.h"

#include <cstdio>

#include "storage/errors.h"

namespace gridcore {

// Only ASCII letters are folded; all other bytes must match exactly, so the result does not depend
// on the locale.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void RaiseText(const char* format, const std::string& arg) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += arg;
      ++p;
    } else {
      out += *p;
    }
  }
  throw EExcelException(out);
}

class TQlnMemTable::TField : public IXlsField {
 public:
  TField(TQlnMemTable& table, int index, std::string name) : table_(table), index_(index), name_(std::move(name)) {}
  Variant Value() override {
    if (!table_.OnValue) return table_.StoredValue(index_);
    Variant v;
    table_.OnValue(table_, name_, v, table_.position_);
    return v;
  }
  IXlsDataSet& DataSet() override { return table_; }
  // The type comes from the current row's value, so it can differ from row to row.
  bool IsDate() override { return Value().type() == Variant::kDate; }
  bool IsText() override { return false; }
  double AsFloat() override { return Value().AsDouble(); }
  std::string DisplayName() override { return name_; }
  const std::string& Name() const { return name_; }
  int Index() const { return index_; }

 private:
  TQlnMemTable& table_;
  int index_;
  std::string name_;
};

TQlnMemTable::TQlnMemTable(std::string name) : name_(std::move(name)) {}
TQlnMemTable::~TQlnMemTable() = default;

void TQlnMemTable::AddColumn(const std::string& name) {
  // Empty names may repeat; such columns are told apart by index.
  for (auto& f : fields_)
    if (!name.empty() && SameText(f->Name(), name)) RaiseText("Duplicated Field Name: \"%s\"", name);
  fields_.push_back(std::make_unique<TField>(*this, static_cast<int>(fields_.size()), name));
}

const std::string& TQlnMemTable::ColumnName(int index) const { return fields_.at(index)->Name(); }

IXlsField& TQlnMemTable::FieldByIndex(int index) {
  if (index < 0 || index >= static_cast<int>(fields_.size())) Raise(Msg::LogicalError);
  return *fields_[index];
}

IXlsField& TQlnMemTable::FieldByName(const std::string& name) {
  for (auto& f : fields_)
    if (SameText(f->Name(), name)) return *f;
  RaiseText("Field not found: \"%s\"", name);
}

int TQlnMemTable::RecordCount() {
  if (!OnValue) return static_cast<int>(Stored().size());
  int n = 0;
  if (OnRecordCount) OnRecordCount(*this, n);
  return n < 0 ? 0 : n;
}

bool TQlnMemTable::Eof() {
  // A key met for the first time gets cursor 0, so a new master record starts its list at the top.
  if (!OnValue) return cursors_[MasterKey()] >= static_cast<int>(Stored().size());
  return position_ >= RecordCount();
}

void TQlnMemTable::First() {
  position_ = 0;
  if (!OnValue) cursors_[MasterKey()] = 0;
  if (OnFirst) OnFirst(*this);
}

void TQlnMemTable::Next() {
  ++position_;
  if (!OnValue) ++cursors_[MasterKey()];
  if (OnNext) OnNext(*this);
}

void TQlnMemTable::Last() {
  int n = RecordCount();
  // An empty table gives 0, which Eof still reports as the end.
  position_ = n < 1 ? 0 : n - 1;
  if (!OnValue) cursors_[MasterKey()] = position_;
  if (OnLast) OnLast(*this);
}

void TQlnMemTable::SetMaster(IXlsDataSet* master, const std::string& field) {
  master_field_ = master ? &master->FieldByName(field) : nullptr;
}

void TQlnMemTable::AppendRecord(const std::string& master_value, std::vector<Variant> values) {
  // Short rows are padded with empty values and long ones cut. A row keeps this width, so columns
  // must be added before records: StoredValue indexes the row by column.
  values.resize(fields_.size());
  stored_[master_value].push_back(std::move(values));
}

std::string TQlnMemTable::MasterKey() { return master_field_ ? master_field_->Value().ToText() : std::string(); }

Variant TQlnMemTable::StoredValue(int column) {
  auto& list = Stored();
  int at = cursors_[MasterKey()];
  if (at < 0 || at >= static_cast<int>(list.size())) return Variant();
  return list[at][column];
}

}  // namespace gridcore
