// The generator: a data module of memory tables over a provider's interfaces,
// the adapter and the report, built for one call of gridcoreGenerate.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gridcore/dataprov.h"
#include "report/mem_table.h"
#include "report/quillon_report.h"

namespace gridcore {

// Strict readers of typed mode; the whole text must match.
std::optional<double> ReadDecimal(const std::string& text);
std::optional<int32_t> ReadInt32(const std::string& text);
// "h:mm" or "h:mm:ss" (hours 0-23) as a fraction of a day.
std::optional<double> ReadTimeOfDay(const std::string& text);
// Typed mode's conversion by field name; a text that does not read stays text.
Variant ConvertByName(const std::string& field, const std::string& text);
// "ddd mmm dd yyyy tt" in English with a 24-hour time, from a local time.
std::string FormatCurrentDate(std::time_t t);

struct TGenOptions {
  // The clock of CurrentDate; the local clock when unset.
  std::function<std::time_t()> clock;
};

class TRepGen : public TReportDataModule {
 public:
  TRepGen(RefPtr<IDataProv> prov, const TGenOptions& opt);
  ~TRepGen() override;
  void Run() { report_.Run(); }

  IXlsDataSet* FindDataSet(const std::string& name) override;
  bool GetProperty(const std::string& name, Variant& out) override;

 protected:
  // Value of a field of a table bound to a data set; the text fallback asks text().
  Variant FieldValue(const std::string& field, int position, bool typed,
                     const std::function<HRESULT(const std::string&, Variant*)>& value,
                     const std::function<HRESULT(const std::string&, std::string*)>& text);
  TQlnMemTable& AddTable(std::unique_ptr<TQlnMemTable> t);
  bool HasComponent(const std::string& name) const;

  RefPtr<IDataProv> prov_;
  TQlnMemTable* body_ = nullptr;
  bool typed_ = false;
  int position_ = 0;

 private:
  std::map<std::string, std::unique_ptr<TQlnMemTable>> components_;  // by lower-case name
  TXLSAdapter adapter_;
  TQuillonReportNoDB report_;
  Variant report_name_, current_date_;
};

class TMultiRepGen : public TRepGen {
 public:
  TMultiRepGen(RefPtr<IMultiDataProv> multi, RefPtr<IDataProv> prov, const TGenOptions& opt);

 private:
  void LoadDataSets(IMultiDataProv& multi, IDataSet& list);
  void AddDataSetTable(RefPtr<IDataSet> set);
  void BuildSecondLevel();
  RefPtr<IDataSet> child_;
  int child_position_ = 0;
};

// The generation of one provider: 0, or E_FAIL with the message sent to the
// provider's error sink. Never throws.
HRESULT Generate(IUnknown* provider, const TGenOptions& opt = {});

}  // namespace gridcore
