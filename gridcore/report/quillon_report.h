// The template report engine: grows the bands of a template (named ranges
// whose names begin with "__") once per record, writes field and property tags
// of cells, notes and picture names, expands whole-data-set blocks, and saves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/excel_file.h"
#include "report/mem_table.h"

namespace gridcore {

// A named constant of the report.
struct TQlnProp {
  std::string name;
  Variant value;
};

// A band: its rows, its named range, its data sets and its sub-bands.
struct TExcelBand {
  int first = 0, last = 0, range = 0;
  std::vector<std::string> names;      // data set names, in name order
  std::vector<IXlsDataSet*> datasets;  // those the data module has
  std::vector<TExcelBand> subs;
};

// One whole-data-set block: a "##Set##*" tag at a row and column.
struct TFullDataSet {
  std::string tag;
  int row = 0, col = 0;
};

class TCustomQuillonReport {
 public:
  virtual ~TCustomQuillonReport();

  std::string Template;
  std::string FileName;
  bool AutoClose = true;
  std::string PagesDataField;
  TExcelAdapter* Adapter = nullptr;

  // Optional hooks; nothing in the system sets them.
  std::function<void()> OnBeforeGenerateWorkbook, OnAfterGenerateWorkbook;
  std::function<void(int sheet)> OnBeforeGeneratePage, OnAfterGeneratePage;
  std::function<void(std::string& name)> OnGetFilename;
  std::function<TMemStream*()> OnGetOutStream;
  std::function<void(const std::string& tag, Variant& value)> OnGetCellValue;

  // Named constants, found before published properties.
  void SetConstant(const std::string& name, const Variant& value);

  void Run();
  // Stops the run; nothing is saved.
  void Cancel() { cancelled_ = true; }

 protected:
  virtual IXlsDataSet* FindDataSet(const std::string& name) = 0;
  // A published property of the data module; false when there is none.
  virtual bool GetProperty(const std::string& name, Variant& out) = 0;
  virtual IXlsDataSet* PagesDataSet() { return nullptr; }

 private:
  // A parsed tag of a cell, note or picture name.
  struct TTag {
    enum Kind { Plain = 0, Constant = 1, Field = 2, Property = 3, FullSet = 4 } kind = Plain;
    std::string text, name;
    size_t dims = 0;
    IXlsField* field = nullptr;
  };
  struct TCachedCell {
    int row = 0, col = 0;
    TTag tag;
    Variant value;
    int xf = -1;
  };
  void FillSheet();
  bool FindBand(int lo, int hi, int skip_first, int skip_last, TExcelBand& out);
  void FindSubBands(TExcelBand& band);
  void CacheCells(const TExcelBand& band);
  int Expand(TExcelBand& band, int start);
  void Fill(TExcelBand& band, int& out, bool sub);
  void WriteRow(int tmpl_row, int out);
  int BandCount(const TExcelBand& band);
  TTag ParseTag(const std::string& text);
  Variant TagValue(TTag& tag, int row, int col);
  Variant PropertyValue(const std::string& name, size_t dims);
  void FillBlocks();

  std::unique_ptr<TExcelFile> file_;
  std::vector<TQlnProp> constants_;
  std::vector<TFullDataSet> blocks_;
  std::vector<TCachedCell> cache_;
  bool cancelled_ = false;
};

// The report over a data module whose components are the data sets.
class TReportDataModule {
 public:
  virtual ~TReportDataModule() = default;
  virtual IXlsDataSet* FindDataSet(const std::string& name) = 0;
  virtual bool GetProperty(const std::string& name, Variant& out) = 0;
};

class TQuillonReportNoDB : public TCustomQuillonReport {
 public:
  TReportDataModule* DataModule = nullptr;
  IXlsDataSet* Pages = nullptr;

 protected:
  IXlsDataSet* FindDataSet(const std::string& name) override {
    return DataModule ? DataModule->FindDataSet(name) : nullptr;
  }
  bool GetProperty(const std::string& name, Variant& out) override {
    return DataModule && DataModule->GetProperty(name, out);
  }
  IXlsDataSet* PagesDataSet() override { return Pages; }
};

}  // namespace gridcore
