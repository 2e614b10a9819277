// The data sets that the template report engine reads: the engine-side
// interfaces IXlsDataSet and IXlsField, IColumnInfo, and TQlnMemTable, a table
// whose rows come from events its owner binds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gridcore/variant.h"

namespace gridcore {

class IXlsDataSet;

// Column widths and captions of a data set fed by a provider.
class IColumnInfo {
 public:
  virtual ~IColumnInfo() = default;
  virtual int ColumnWidth(int index) = 0;
  virtual std::string ColumnCaption(int index) = 0;
};

class IXlsField {
 public:
  virtual ~IXlsField() = default;
  virtual Variant Value() = 0;
  virtual IXlsDataSet& DataSet() = 0;
  virtual bool IsDate() = 0;
  virtual bool IsText() = 0;
  virtual double AsFloat() = 0;
  virtual std::string DisplayName() = 0;
};

class IXlsDataSet {
 public:
  virtual ~IXlsDataSet() = default;
  virtual IXlsField& FieldByIndex(int index) = 0;
  virtual bool FirstTime() = 0;
  virtual void Reset() = 0;
  virtual void ClearFirstTime() = 0;
  virtual int RecordCount() = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual void Last() = 0;
  virtual bool Eof() = 0;
  virtual std::string Name() = 0;
  // "Field not found: "%s"" for an unknown name (compared without ASCII case).
  virtual IXlsField& FieldByName(const std::string& name) = 0;
  virtual int FieldCount() = 0;
  // The data set's column information, when it has any.
  virtual IColumnInfo* ColumnInfo() { return nullptr; }
};

bool SameText(const std::string& a, const std::string& b);

// The engine's message with a name: "Field not found: "%s"" and the like.
[[noreturn]] void RaiseText(const char* format, const std::string& arg);

class TQlnMemTable : public IXlsDataSet {
 public:
  // Events: the owner fills them in. value: (table, column name, value out, position).
  std::function<void(TQlnMemTable&, const std::string&, Variant&, int)> OnValue;
  std::function<void(TQlnMemTable&, int&)> OnRecordCount;
  std::function<void(TQlnMemTable&)> OnFirst, OnNext, OnLast;

  explicit TQlnMemTable(std::string name);
  ~TQlnMemTable() override;
  // "Duplicated Field Name: "%s"".
  void AddColumn(const std::string& name);

  IXlsField& FieldByIndex(int index) override;
  bool FirstTime() override { return first_time_; }
  void Reset() override {
    first_time_ = true;
    position_ = 0;
  }
  void ClearFirstTime() override { first_time_ = false; }
  int RecordCount() override;
  void First() override;
  void Next() override;
  void Last() override;
  bool Eof() override;
  std::string Name() override { return name_; }
  IXlsField& FieldByName(const std::string& name) override;
  int FieldCount() override { return static_cast<int>(fields_.size()); }

  int Position() const { return position_; }
  const std::string& ColumnName(int index) const;

  // Without a value event the table serves records stored here, one list per
  // value of the master field (an empty key without a master).
  // An unknown master field: "Field not found: "%s"".
  void SetMaster(IXlsDataSet* master, const std::string& field);
  void AppendRecord(const std::string& master_value, std::vector<Variant> values);

 private:
  class TField;
  Variant StoredValue(int column);
  std::string MasterKey();
  std::vector<std::vector<Variant>>& Stored() { return stored_[MasterKey()]; }

  std::string name_;
  std::vector<std::unique_ptr<TField>> fields_;
  int position_ = 0;
  bool first_time_ = true;
  IXlsField* master_field_ = nullptr;
  std::map<std::string, std::vector<std::vector<Variant>>> stored_;
  std::map<std::string, int> cursors_;
};

}  // namespace gridcore
