// repman/prov_chart.h: the document-driver variants of the template reports, the
// provider bar chart whose series and categories come from a chart-data interface,
// and the adapters that chart a template data set.
#pragma once

#include <gridcore/dataprov.h>

#include <string>
#include <vector>

#include "fixed/doc_drv.h"

namespace oc {

/// The busy-lines driver's error: the PDF layer's error with a text and a number.
class CDocDrvError : public folioprint::PdfException {
public:
  CDocDrvError(int code, const std::string& text, int value = 0)
      : PdfException(code, text), text_(text), value_(value) {}
  const std::string& getText() const { return text_; }
  int getValue() const { return value_; }

private:
  std::string text_;
  int value_;
};

}  // namespace oc

namespace folioprint {

struct CFieldEntry;
using gridcore::HRESULT;

/// The load-statistics reports' driver: flush fails with oc::CDocDrvError.
class CBusyLinesDrv : public CDocDrv {
public:
  using CDocDrv::CDocDrv;
  void flush(int mode) override;
};

/// The provider chart's driver: flush fails with CWSError E_INVALIDARG; the text fit
/// measures the text as it stands.
class CProvChartDrv : public CDocDrv {
public:
  using CDocDrv::CDocDrv;
  void flush(int mode) override;
  int fitText(const std::string& text, double width) override;
};

// Chart data: plain interfaces owned by the caller. Walks end with E_ABORT.
class IChartSeries {
public:
  virtual ~IChartSeries() = default;
  virtual std::string name() = 0;
  virtual HRESULT reset() = 0;
  virtual HRESULT nextValue(double* value) = 0;
  virtual std::string valueFormat() = 0;
};

class IChartSeriesEnum {
public:
  virtual ~IChartSeriesEnum() = default;
  virtual HRESULT reset() = 0;
  virtual HRESULT next(IChartSeries** series) = 0;
  virtual int32_t count() = 0;
};

class IChartCategories {
public:
  virtual ~IChartCategories() = default;
  virtual HRESULT reset() = 0;
  virtual HRESULT next(std::string* label) = 0;
  virtual int32_t count() = 0;
};

class IChartData {
public:
  virtual ~IChartData() = default;
  virtual std::string title() = 0;
  virtual std::string categoriesCaption() = 0;
  virtual std::string valuesCaption() = 0;
  virtual IChartSeriesEnum* series() = 0;
  virtual IChartCategories* categories() = 0;
};

/// Bars of every series side by side per category on a landscape page of its own.
class CProvBarChart {
public:
  CProvBarChart(CDocDrv* driver, IChartData* provider) : driver_(driver), provider_(provider) {}
  /// 0; nothing drawn without categories or series. CWSError E_ABORT without a driver,
  /// a provider, or with a null enumerator.
  HRESULT draw();

  /// What the last draw laid out, for tests.
  int columnsShown = 0;
  double valueScale = 0;

private:
  CDocDrv* driver_;
  IChartData* provider_;
};

/// A template data set as the charts read it: its fields and its rows of texts.
struct CTemplateDataSet {
  std::vector<const CFieldEntry*> fields;
  std::vector<std::vector<std::string>> rows;
};

/// Charts up to 5 fields of the set whose kind letter is kind, on a new page of doc.
/// 0 (nothing drawn) without such a field; E_NOINTERFACE without a field list;
/// E_INVALIDARG when a row lacks a field.
HRESULT drawDataSetChart(const std::string& title, const CTemplateDataSet* set, PdfDoc* doc, char kind);

}  // namespace folioprint
