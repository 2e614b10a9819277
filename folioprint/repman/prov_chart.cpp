// repman/prov_chart.cpp: driver variants, the provider bar chart and the data-set chart.
#include "repman/prov_chart.h"

#include <basekit/wserror.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixed/charts.h"
#include "repman/field_catalogue.h"
#include "repman/folioprint_rep.h"

namespace folioprint {

using namespace gridcore;

// Draws grouped bar charts from a chart-data interface onto one landscape page, and adapts a
// template data set to that interface. drawDataSetChart checks the set, wraps its matching fields
// as series and passes a driver and the adapters to CProvBarChart::draw. That method copies labels
// and values out of the enumerators first, derives the scales from them, then paints from the
// background up to the bars. The enumerators keep a position, so reset comes before a walk. The
// adapters only refer to the set and the series list, which must outlive the draw.
void CBusyLinesDrv::flush(int mode) {
  if (mode != 0 && mode != 1) throw oc::CDocDrvError(0, "Invalid flush mode.");
  CDocDrv::flush(mode);
}

void CProvChartDrv::flush(int mode) {
  if (mode != 0 && mode != 1) throw CWSError(E_INVALIDARG, "Invalid flush mode.");
  CDocDrv::flush(mode);
}

int CProvChartDrv::fitText(const std::string& text, double width) {
  return static_cast<int>(doc_->measureText(text, width, false));
}

namespace {

constexpr double kPageW = 842, kPageH = 596, kInset = 30;

// Text cut with "..." to width: the fitting characters less one, then the dots.
std::string fitted(CDocDrv& d, const std::string& text, double width) {
  if (d.textWidth(text) <= width) return text;
  // n counts what fits before room is made for the dots, so the cut gives up one character for
  // them. With 0 or less the text is dropped, since even the dots could overrun a width that
  // small.
  const int n = d.fitText(text, width);
  return n <= 0 ? std::string() : PdfDoc::cutWithEllipsis(text, static_cast<size_t>(n));
}

}  // namespace

// Checks and copying come before the driver's begin, so a missing interface or empty data leaves
// the driver untouched.
HRESULT CProvBarChart::draw() {
  if (!driver_) throw CWSError(E_ABORT, "No driver selected for current operation.");
  if (!provider_) throw CWSError(E_ABORT, "No provider specified.");
  IChartCategories* cats = provider_->categories();
  IChartSeriesEnum* seriesEnum = provider_->series();
  if (!cats || !seriesEnum) throw CWSError(E_ABORT, "Empty object or interface is not implemented");

  std::vector<std::string> labels;
  cats->reset();
  // Any failure code ends the walk, not just E_ABORT, so a provider error here shortens the data
  // instead of failing the draw.
  for (std::string label; Succeeded(cats->next(&label));) labels.push_back(label);
  struct Series {
    std::string name;
    std::vector<double> values;
  };
  std::vector<Series> series;
  seriesEnum->reset();
  IChartSeries* s = nullptr;
  while (Succeeded(seriesEnum->next(&s))) {
    if (!s) throw CWSError(E_ABORT, "Empty object or interface is not implemented");
    Series one{s->name(), {}};
    s->reset();
    for (double v; Succeeded(s->nextValue(&v));) one.values.push_back(v);
    series.push_back(std::move(one));
  }
  const int categories = static_cast<int>(labels.size());
  if (categories == 0 || series.empty()) return S_OK;

  CDocDrv& d = *driver_;
  d.begin();
  d.font("Times-Roman", 10);
  double widest = 0;
  for (const auto& l : labels) widest = std::max(widest, d.textWidth(l));
  // Labels are capped at 120 points so that a long one can't push the baseline up without limit. A
  // widest label of 200 gives labelText 120 and labelWidth 130, which puts the baseline at 180.
  const double labelText = std::min(widest, 120.0), labelWidth = labelText + 10;

  // Background.
  d.pageSize(kPageW, kPageH);
  d.lineWidth(0.5);
  d.strokeColor(240, 248, 255);
  d.fillColor(240, 248, 255);
  const double areaW = kPageW - 2 * kInset, areaH = kPageH - 2 * kInset;
  d.rectangle(kInset, kInset, areaW, areaH);
  d.flush(0);

  // Scales.
  const double legendH = 17.0 * series.size() + 6;
  const double plotLeft = kInset + 60, plotW = areaW - 80;
  const double baseline = kInset + labelWidth + 20;
  // What remains between the baseline and the legend, less 40 for the title and axis captions.
  // Three series with 50-point labels give legendH 57, baseline 110 and plotH 359. The floor of 10
  // keeps the height positive when many series fill the page with legend.
  const double plotH = std::max(kPageH - kInset - legendH - 40 - baseline, 10.0);
  // Columns share the plot's 702 points but don't go below 10. Ten categories get 70.2 each; a
  // hundred would get 7.02, are raised to 10, and columnsShown then stops at 70.
  const double columnW = std::max(plotW / categories, 10.0);
  // Starting at 0 keeps the bars standing on a zero baseline. The search also covers categories
  // too far right to be shown, so the scale can be set by a bar that isn't drawn.
  double maxValue = 0;
  for (const auto& one : series)
    for (double v : one.values) maxValue = std::max(maxValue, v);
  // The two extra shares leave one empty bar width at either side of a column's group, matching
  // the si + 1 offset where the bars are drawn.
  const double barW = columnW / (series.size() + 2);
  // All zeros: bars of no height, not a division by zero.
  valueScale = maxValue > 0 ? plotH / maxValue : 0;
  columnsShown = std::min(categories, static_cast<int>(plotW / columnW));

  // Legend at the top, centred.
  d.strokeColor(0, 0, 0);
  const double legendW = 200, legendX = (kPageW - legendW) / 2, legendTop = kPageH - kInset - 4;
  d.fillColor(255, 255, 255);
  d.rectangle(legendX, legendTop - legendH, legendW, legendH);
  d.flush(0);
  for (size_t i = 0; i < series.size(); ++i) {
    const ChartColour& c = chartColour(i);
    const double y = legendTop - 6 - 17.0 * (i + 1) + 4;
    d.fillColor(c.r, c.g, c.b);
    d.rectangle(legendX + 6, y, 10, 10);
    d.flush(0);
    d.fillColor(0, 0, 0);
    // Text starts 22 points in, past the colour square, and 172 points of width leave 6 free at
    // the box's right edge.
    d.textAt(legendX + 22, y + 1, fitted(d, series[i].name, legendW - 28));
  }

  // Captions, value labels and category labels.
  d.fillColor(0, 0, 0);
  const double plotTop = baseline + plotH;
  const std::string title = provider_->title();
  d.font("Times-Bold", 12);
  d.textAt(plotLeft + (plotW - d.textWidth(title)) / 2, plotTop + 16, title);
  d.font("Times-Roman", 10);
  const std::string xCaption = provider_->categoriesCaption(), yCaption = provider_->valuesCaption();
  d.textAt(plotLeft + (plotW - d.textWidth(xCaption)) / 2, kInset + 6, xCaption);
  d.textAt(kInset + 4, plotTop + 12, yCaption);
  d.lineWidth(0.5);
  d.moveTo(plotLeft, baseline);
  d.lineTo(plotLeft + plotW, baseline);
  d.moveTo(plotLeft, baseline);
  d.lineTo(plotLeft, plotTop);
  d.flush(1);
  // Five marks at quarters of the maximum: 200 gives 0.00, 50.00, 100.00, 150.00 and 200.00. The
  // -3 lowers the text to centre it roughly on its height.
  for (int t = 0; t <= 4; ++t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2lf", maxValue * t / 4);
    d.textAt(kInset + 4, baseline + plotH * t / 4 - 3, buf);
  }
  for (int c = 0; c < columnsShown; ++c) {
    d.beginText();
    // The matrix turns the text a quarter turn so that it reads upwards. It starts labelWidth
    // below the baseline and is at most labelText long, so it ends 10 points or more short of the
    // axis.
    d.textMatrix(0, 1, -1, 0, plotLeft + (c + 0.5) * columnW + 3, baseline - labelWidth);
    d.showText(fitted(d, labels[c], labelText));
    d.endText();
  }

  // Bars.
  for (size_t si = 0; si < series.size(); ++si) {
    const ChartColour& c = chartColour(si);
    d.fillColor(c.r, c.g, c.b);
    d.strokeColor(0, 0, 0);
    const auto& values = series[si].values;
    // A series with fewer values than there are labels leaves its later columns without a bar.
    for (int col = 0; col < columnsShown && col < static_cast<int>(values.size()); ++col) {
      // The minimum stops rounding in the scale from lifting the tallest bar over the plot's top.
      const double h = std::min(values[col] * valueScale, plotH);
      d.rectangle(plotLeft + col * columnW + (si + 1) * barW, baseline, barW, h);
      d.flush(0);
    }
  }
  d.end();
  return S_OK;
}

// ---- adapters over a template data set ----

namespace {

// One field of the set read down its rows, so value number n belongs to the label CSetCategories
// makes from row n.
class CSetSeries : public IChartSeries {
public:
  CSetSeries(const CTemplateDataSet& set, size_t field) : set_(set), field_(field) {}
  std::string name() override { return set_.fields[field_] ? set_.fields[field_]->caption : "Unknown"; }
  HRESULT reset() override {
    row_ = 0;
    return S_OK;
  }
  // The text is read up to where it stops being a number: "12.5 x" gives 12.5, and a text with no
  // leading number gives 0.
  HRESULT nextValue(double* value) override {
    if (row_ >= set_.rows.size()) return E_ABORT;
    const auto& row = set_.rows[row_++];
    if (field_ >= row.size()) return E_INVALIDARG;
    *value = std::strtod(row[field_].c_str(), nullptr);
    return S_OK;
  }
  std::string valueFormat() override {
    // A null field counts as kind 0 and falls through to the whole-number format.
    const char kind = set_.fields[field_] ? set_.fields[field_]->kind : 0;
    return kind == 'm' ? "%.2f" : kind == 'd' ? "d" : "%.0f";
  }

private:
  const CTemplateDataSet& set_;
  size_t field_;
  size_t row_ = 0;
};

// Hands out plain pointers; the series stay owned by the list.
class CSetSeriesEnum : public IChartSeriesEnum {
public:
  explicit CSetSeriesEnum(std::vector<std::unique_ptr<CSetSeries>>& list) : list_(list) {}
  HRESULT reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT next(IChartSeries** series) override {
    if (pos_ >= list_.size()) return E_ABORT;
    *series = list_[pos_++].get();
    return S_OK;
  }
  int32_t count() override { return static_cast<int32_t>(list_.size()); }

private:
  std::vector<std::unique_ptr<CSetSeries>>& list_;
  size_t pos_ = 0;
};

class CSetCategories : public IChartCategories {
public:
  explicit CSetCategories(const CTemplateDataSet& set) : set_(set) {}
  HRESULT reset() override {
    row_ = 0;
    return S_OK;
  }
  // Joins the row's 's' fields with blanks, so "North" and "Sales" become "North Sales". A row
  // without such text still yields an empty label, because skipping it would shift later labels
  // against their values.
  HRESULT next(std::string* label) override {
    if (row_ >= set_.rows.size()) return E_ABORT;
    const auto& row = set_.rows[row_++];
    std::string text;
    for (size_t f = 0; f < set_.fields.size() && f < row.size(); ++f)
      if (set_.fields[f] && set_.fields[f]->kind == 's') text += (text.empty() ? "" : " ") + row[f];
    *label = cutUtf8(text, 255);
    return S_OK;
  }
  int32_t count() override { return static_cast<int32_t>(set_.rows.size()); }

private:
  const CTemplateDataSet& set_;
  size_t row_ = 0;
};

class CSetChartData : public IChartData {
public:
  CSetChartData(const std::string& title, const CTemplateDataSet& set, IChartSeriesEnum& series)
      : title_(title), set_(set), series_(series), categories_(set) {}
  std::string title() override { return title_; }
  std::string categoriesCaption() override {
    std::string caption;
    for (const CFieldEntry* f : set_.fields)
      if (f && f->kind == 's') caption += (caption.empty() ? "" : " ") + f->caption;
    return caption.empty() ? "Groups" : caption;
  }
  std::string valuesCaption() override { return "Values"; }
  IChartSeriesEnum* series() override { return &series_; }
  IChartCategories* categories() override { return &categories_; }

private:
  std::string title_;
  const CTemplateDataSet& set_;
  IChartSeriesEnum& series_;
  CSetCategories categories_;
};

}  // namespace

HRESULT drawDataSetChart(const std::string& title, const CTemplateDataSet* set, PdfDoc* doc, char kind) {
  if (!set || !doc) throw CWSError(E_ABORT, "Empty object or interface is not implemented");
  if (set->fields.empty()) return E_NOINTERFACE;
  // Rows are checked against the full field list before drawing, even for fields that won't be
  // charted, so nextValue doesn't meet a short row halfway through.
  for (const auto& row : set->rows)
    if (row.size() < set->fields.size()) return E_INVALIDARG;
  std::vector<std::unique_ptr<CSetSeries>> list;
  // Fields are taken in set order; matches after the fifth are left out.
  for (size_t f = 0; f < set->fields.size() && list.size() < 5; ++f)
    if (set->fields[f] && set->fields[f]->kind == kind) list.push_back(std::make_unique<CSetSeries>(*set, f));
  if (list.empty()) return S_OK;
  CSetSeriesEnum series(list);
  CSetChartData data(title, *set, series);
  CProvChartDrv driver(doc);
  CProvBarChart chart(&driver, &data);
  return chart.draw();
}

}  // namespace folioprint
