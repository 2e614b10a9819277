// fixed/charts.cpp: bar and pie charts.
#include "fixed/charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace folioprint {

namespace {

// Draws bar and pie charts on a page turned to landscape, by two roads. drawSummaryChart and
// drawTrafficChart do a whole page in one call, sharing a Plot for the geometry, while
// CChart::render runs a fixed series of steps that CBarChart and CPieChart fill in through member
// fields. Both roads use the same helpers for background, label area, category step and colours.
// Page width and height are read before the turn, so in the formulas the height is the horizontal
// extent and the width the vertical one. Later drawing covers earlier drawing, which is why boxes
// come before lines, labels and bars.
constexpr ChartColour kColours[16] = {
    {0, 191, 255},  {178, 34, 34},  {255, 250, 205}, {175, 238, 238}, {0, 255, 255},  {255, 0, 255},
    {0, 0, 255},    {0, 153, 255},  {204, 221, 0},   {187, 255, 0},   {170, 0, 221},  {255, 170, 51},
    {102, 204, 255}, {255, 255, 0}, {238, 68, 170},  {0, 153, 153}};

constexpr char kFont[] = "Times-Roman";
constexpr double kFontSize = 9;
constexpr double kPlotLeft = 85;

void setFill(CDocDrv& d, const ChartColour& c) { d.fillColor(c.r, c.g, c.b); }

// A value that is not finite prints as 0 and a null format means two decimals. The format must
// take exactly one double; text beyond 63 characters is cut off.
std::string format(const char* fmt, double v) {
  char text[64];
  if (!std::isfinite(v)) v = 0;
  std::snprintf(text, sizeof text, fmt ? fmt : "%.2lf", v);
  return text;
}

// The portrait page turned to landscape with the background box (the chart background).
void background(CDocDrv& d, int W, int H) {
  // Swapping the two sizes turns the page, so the box below is H - 60 wide and W - 60 high.
  d.pageSize(H, W);
  d.lineWidth(0.5);
  d.fillColor(240, 248, 255);
  d.strokeColor(240, 248, 255);
  d.rectangle(30, 30, H - 60, W - 60);
  d.flush(0);
}

// Label area L: the widest label in the chart font, capped, plus the pad.
double labelAreaOf(CDocDrv& d, const std::vector<std::string>& labels, size_t count) {
  // The font must be set before measuring, since the widths depend on it; the chart texts that
  // follow use it too.
  d.font(kFont, kFontSize);
  double widest = 0;
  for (size_t i = 0; i < count && i < labels.size(); ++i) widest = std::max(widest, d.textWidth(labels[i]));
  // The cap keeps long names from eating the plot: a widest label of 75 gives 85, one of 200 gives
  // 130.
  return std::min(widest, 120.0) + 10;
}

// Category step S (at least 10) and how many categories fit the plot width.
int categoriesDrawn(int count, double plotWidth, double& step) {
  // count must be above 0. With a plot width of 637 and 100 categories the step would be 6.37; it
  // is raised to 10, and 63 categories are drawn while the rest are dropped.
  step = std::max(plotWidth / count, 10.0);
  return std::min(count, static_cast<int>(plotWidth / step));
}

// Whole points, never above the plot height; 0 when the scale has no maximum.
int barHeight(double value, double maxValue, int plotHeight) {
  // Written as a negated test so that a NaN maximum also ends here, before the division.
  if (!(maxValue > 0) || !std::isfinite(value)) return 0;
  // With a value of 30, a maximum of 80 and a height of 435 this is 163.125, so the bar is 163
  // high.
  const double h = std::floor(value * plotHeight / maxValue);
  return static_cast<int>(std::min<double>(h, plotHeight));
}

// Shared layout of a plot: box, grid with values, category labels and the captions.
struct Plot {
  // Page size before the turn: H runs across the landscape page and W up it.
  int W, H;
  // L is the height kept for the upright labels below the plot, PW the plot width and bottom the
  // height of its base line.
  double L, PW, bottom;
  int PH;

  void box(CDocDrv& d) const {
    d.fillColor(248, 248, 255);
    d.strokeColor(0, 0, 0);
    d.rectangle(static_cast<int>(kPlotLeft), static_cast<int>(bottom), static_cast<int>(PW), PH);
    d.flush(0);
  }

  void grid(CDocDrv& d, double maxValue, const char* fmt) const {
    d.strokeColor(0, 0, 0);
    d.fillColor(0, 0, 0);
    for (int i = 0; i <= 10; ++i) {
      // i * PH / 10 is integer division, so the lines sit at whole points above the base: with PH
      // = 435 the first is 43 up, not 43.5. The eleven lines split the scale into tenths and start
      // 3 points left of the plot as tick marks.
      const double y = bottom + i * PH / 10;
      d.moveTo(82, y);
      d.lineTo(kPlotLeft + PW, y);
      d.flush(1);
      d.textAt(50, y, format(fmt, i * maxValue / 10));
    }
  }

  void labels(CDocDrv& d, const std::vector<std::string>& names, int drawn, double step) const {
    d.fillColor(0, 0, 0);
    for (int j = 0; j < drawn && j < static_cast<int>(names.size()); ++j) {
      std::string text = names[j];
      // Since L is the widest label plus 10, up to the cap, a cut happens only for labels wider
      // than 125.
      if (d.textWidth(text) > L - 5) text = PdfDoc::cutWithEllipsis(text, d.fitText(text, L - 5));
      d.beginText();
      // The matrix turns the text a quarter left so that it reads upwards. Subtracting its width
      // makes each label end at 35 + L, 10 points below the plot, centred on its category apart
      // from the letter height.
      d.textMatrix(0, 1, -1, 0, (j + 0.5) * step + kPlotLeft, 35 + L - d.textWidth(text));
      d.showText(text);
      d.endText();
    }
  }

  void captions(CDocDrv& d, const std::string& x, const std::string& y, const std::string& title) const {
    d.fillColor(0, 0, 0);
    d.textAt((PW - d.textWidth(x)) / 2 + kPlotLeft, 35, x);
    d.beginText();
    d.textMatrix(0, 1, -1, 0, 40, (PH - d.textWidth(y)) / 2 + 30 + L);
    d.showText(y);
    d.endText();
    // The plot's top is at PH + 45 + L, so the title stands 10 points above it.
    d.textAt((PW - d.textWidth(title)) / 2 + kPlotLeft, PH + 30 + L + 25, title);
  }
};

// The common page of the two chart functions: background, plot box and plot geometry.
Plot beginChartPage(CDocDrv& d, const std::vector<std::string>& labels, int count) {
  d.begin();
  // Must be read before background() swaps the page sizes.
  const int W = d.pageWidth(), H = d.pageHeight();
  background(d, W, H);
  Plot p{W, H, 0, 0, 0, 0};
  // The label area comes first because the plot's height and base are derived from it. On a 595 x
  // 842 page with L = 60, PW is 637, PH is 435 and bottom is 105, so the plot ends at 722 across
  // and 540 up.
  p.L = labelAreaOf(d, labels, static_cast<size_t>(count));
  p.PW = H - 205;
  p.PH = static_cast<int>((W - 60) - p.L - 40);
  p.bottom = 45 + p.L;
  p.box(d);
  return p;
}

// A legend box right of the plot with one swatch and name per series, 20 points apart.
void sideLegend(CDocDrv& d, const Plot& p, double height, const std::vector<std::string>& names, size_t n) {
  // Centres the box on the plot's height; bottom is the same 45 + L.
  const double y = (p.PH - height) / 2 + 45 + p.L, top = y + height;
  d.strokeColor(0, 0, 0);
  d.rectangle(p.H - 115, static_cast<int>(y), 81, static_cast<int>(height));
  d.flush(1);
  for (size_t k = 0; k < n; ++k) {
    // The colour index is the series number, as for the bars, which is what ties a name to its
    // bars.
    setFill(d, chartColour(k));
    d.document()->rectangle(p.H - 112, top - 20 * (k + 1), 10, 10);
    d.document()->fill();
    // Back to black, or the name would take the swatch's colour.
    d.fillColor(0, 0, 0);
    d.textAt(p.H - 100, top - 20 * (k + 1) + 1, k < names.size() ? names[k] : std::string());
  }
}

// A list shorter than the categories counts as 0 from its end on, so callers need not pad it. j
// must not be negative.
double valueAt(const std::vector<double>& values, int j) { return j < static_cast<int>(values.size()) ? values[j] : 0; }

}  // namespace

// The palette repeats: index 16 has the colour of index 0.
const ChartColour& chartColour(size_t index) { return kColours[index % 16]; }

int drawSummaryChart(PdfDoc& doc, const std::vector<std::string>& labels, const std::vector<double>& valuesA,
                     const std::vector<int>& valuesB, int count, const std::array<std::string, 2>& axisCaptions,
                     const std::array<std::string, 2>& seriesNames, const std::string& title,
                     const char* valueFormat) {
  // Stops before a page is begun; it also protects the division by count in categoriesDrawn. The
  // result is 1 here as well.
  if (count <= 0) return 1;
  CDocDrv d(&doc);
  const Plot p = beginChartPage(d, labels, count);
  sideLegend(d, p, 50, {seriesNames[0], seriesNames[1]}, 2);
  p.captions(d, axisCaptions[0], axisCaptions[1], title);
  double step = 0;
  const int drawn = categoriesDrawn(count, p.PW, step);
  double maxValue = 0;
  bool first = true;
  // The maximum covers just the categories that fit, so a dropped one cannot flatten the visible
  // bars. Both series share this scale.
  for (int j = 0; j < drawn; ++j) {
    const double a = valueAt(valuesA, j), b = j < static_cast<int>(valuesB.size()) ? valuesB[j] : 0;
    maxValue = first ? std::max(a, b) : std::max({maxValue, a, b});
    first = false;
  }
  p.grid(d, maxValue, valueFormat);
  p.labels(d, labels, drawn, step);
  d.strokeColor(0, 0, 0);
  for (int j = 0; j < drawn; ++j) {
    const double values[2] = {valueAt(valuesA, j), j < static_cast<int>(valuesB.size()) ? double(valuesB[j]) : 0};
    // The bars fill the second and third quarter of the step, moved half a point apart. With a
    // step of 40 the first pair starts at 94.5 and 105.5, each 10 wide, with 1 point between them.
    const double xs[2] = {(j + 0.25) * step + kPlotLeft - 0.5, (j + 0.5) * step + kPlotLeft + 0.5};
    for (int k = 0; k < 2; ++k) {
      setFill(d, chartColour(k));
      doc.rectangle(xs[k], p.bottom, step / 4, barHeight(values[k], maxValue, p.PH));
      doc.fillStroke();
    }
  }
  d.end();
  return 1;
}

int drawTrafficChart(PdfDoc& doc, const std::vector<std::string>& labels,
                     const std::vector<std::vector<double>>& series, int seriesCount, int count,
                     const std::array<std::string, 2>& axisCaptions, const std::vector<std::string>& seriesNames,
                     const std::string& title, const char* valueFormat) {
  // Limited to four series and to those really passed, so that series[k] and the legend height
  // below stay in range.
  const int n = std::min({seriesCount, 4, static_cast<int>(series.size())});
  if (count <= 0 || n <= 0) return 1;
  CDocDrv d(&doc);
  const Plot p = beginChartPage(d, labels, count);
  // One height per series count, with room for rows of 20 points: four rows need 80 and get 90.
  static constexpr double kLegendHeights[4] = {25, 50, 65, 90};
  sideLegend(d, p, kLegendHeights[n - 1], seriesNames, n);
  p.captions(d, axisCaptions[0], axisCaptions[1], title);
  double step = 0;
  const int drawn = categoriesDrawn(count, p.PW, step);
  double maxValue = 0;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < drawn; ++j) maxValue = (k == 0 && j == 0) ? valueAt(series[k], j) : std::max(maxValue, valueAt(series[k], j));
  p.grid(d, maxValue, valueFormat);
  p.labels(d, labels, drawn, step);
  d.strokeColor(0, 0, 0);
  d.lineWidth(0.1);
  // Two slots more than bars leave one empty at either side of the group: four series and a step
  // of 60 give slots of 10, with bars from 10 to 50.
  const double slot = step / (n + 2);
  for (int j = 0; j < drawn; ++j) {
    for (int k = 0; k < n; ++k) {
      setFill(d, chartColour(k));
      doc.rectangle(j * step + (k + 1) * slot + kPlotLeft, p.bottom, slot, barHeight(valueAt(series[k], j), maxValue, p.PH));
      doc.fillStroke();
    }
  }
  d.end();
  return 1;
}

// ---- CChart ----

std::string CChart::formatValue(double v) const { return format(valueFormat, v); }

// The order matters. layout reads the page size before drawBackground turns the page, computeScale
// needs the plot size from layoutPlot, and the drawing steps need the scale. Without categories it
// returns before the driver is looked at, so no page is begun and a missing driver raises no
// error.
void CChart::render() {
  if (categories.empty()) return;
  if (!driver) throw CDocDrvError(0, "No driver selected for current operation.");
  driver->begin();
  layout();
  drawBackground();
  layoutPlot();
  computeScale();
  drawLegend();
  drawCaptions();
  drawGrid();
  drawBars();
  driver->end();
}

void CChart::drawBackground() { background(*driver, pageWidth, pageHeight); }

// Width and height change places for the box because the page is about to be turned. Measuring the
// labels also sets the chart font on the driver.
void CChart::layout() {
  pageWidth = driver->pageWidth();
  pageHeight = driver->pageHeight();
  boxLeft = boxBottom = 30;
  boxWidth = pageHeight - 60;
  boxHeight = pageWidth - 60;
  labelArea = labelAreaOf(*driver, categories, categories.size());
}

// ---- CBarChart ----

namespace {
Plot plotOf(int W, int H, double L, double PW, int PH, double bottom) { return Plot{W, H, L, PW, bottom, PH}; }
}  // namespace

// Gives the same plot as beginChartPage: 205 less than the page height across, with the base at 45
// plus the label area.
void CBarChart::layoutPlot() {
  legendWidth = 75;
  plotLeft = kPlotLeft;
  plotBottom = 30 + labelArea + 15;
  plotRight = pageHeight - 60 - 90;
  plotWidth = pageHeight - 60 - 145;
  plotHeight = static_cast<int>((pageWidth - 60) - labelArea - 40);
}

// The maximum starts at 0, so negative values cannot pull it below, and it covers only the
// categories that fit. A scale of 0 means nothing to show and gives flat bars. render has ruled
// out an empty category list, so the step can be divided out.
void CBarChart::computeScale() {
  const int count = static_cast<int>(categories.size());
  drawn = categoriesDrawn(count, plotWidth, step);
  barWidth = step / (series.size() + 2);
  maxValue = minValue = 0;
  for (const auto& values : series)
    for (int j = 0; j < drawn; ++j) maxValue = std::max(maxValue, valueAt(values, j));
  scale = maxValue > 0 ? plotHeight / maxValue : 0;
}

void CBarChart::drawLegend() {
  const size_t n = series.size();
  // Three series give 57: rows of 17 plus 6, which leaves the last swatch 6 points above the lower
  // edge.
  legendHeight = n * 17 + 6;
  const double x = plotLeft + plotWidth + 5;
  const double y = plotBottom + (plotHeight - legendHeight) / 2, top = y + legendHeight;
  driver->strokeColor(0, 0, 0);
  driver->rectangle(static_cast<int>(x), static_cast<int>(y), static_cast<int>(legendWidth + 10),
                    static_cast<int>(legendHeight));
  driver->flush(1);
  for (size_t k = 0; k < n; ++k) {
    const double rowY = top - 17.0 * (k + 1);
    setFill(*driver, chartColour(k));
    driver->rectangle(static_cast<int>(plotLeft + plotWidth + 8), static_cast<int>(rowY), 10, 10);
    driver->flush(0);
    std::string name = k < seriesNames.size() ? seriesNames[k] : std::string();
    if (driver->textWidth(name) > legendWidth) name = PdfDoc::cutWithEllipsis(name, driver->fitText(name, legendWidth));
    driver->fillColor(0, 0, 0);
    driver->textAt(plotLeft + plotWidth + 20, rowY + 1, name);
  }
}

void CBarChart::drawCaptions() {
  plotOf(pageWidth, pageHeight, labelArea, plotWidth, static_cast<int>(plotHeight), plotBottom)
      .captions(*driver, xCaption, yCaption, title);
}

void CBarChart::drawGrid() {
  // Packs the member fields into a Plot so that the class draws its grid and labels with the same
  // code as the chart functions.
  const Plot p = plotOf(pageWidth, pageHeight, labelArea, plotWidth, static_cast<int>(plotHeight), plotBottom);
  p.box(*driver);
  p.grid(*driver, maxValue, valueFormat);
  p.labels(*driver, categories, drawn, step);
}

void CBarChart::drawBars() {
  driver->strokeColor(0, 0, 0);
  for (size_t k = 0; k < series.size(); ++k) {
    for (int j = 0; j < drawn; ++j) {
      // A NaN passes through min unchanged; the isfinite test below turns it into 0, as converting
      // it to int would be undefined.
      const double h = std::min(std::floor(valueAt(series[k], j) * scale), plotHeight);
      setFill(*driver, chartColour(k));
      driver->rectangle(static_cast<int>(j * step + (k + 1) * barWidth + kPlotLeft), static_cast<int>(plotBottom),
                        static_cast<int>(barWidth), std::isfinite(h) ? static_cast<int>(h) : 0);
      driver->flush(0);
    }
  }
}

void CBarChart::copyStepToHalfBase() { halfStepBase = step; }
void CBarChart::halveStep() { halfStep = halfStepBase * 0.5; }

// ---- CPieChart ----

const std::vector<double>& CPieChart::values() const {
  // A pie shows the first series only. The shared empty list lets the method return a reference
  // even without a series, and valueAt then yields zeros.
  static const std::vector<double> none;
  return series.empty() ? none : series[0];
}

// The base layout must run first, as it sets the page size and label area used here. The pie is
// centred in the width left over by the legend; five categories make a legend 110 high. This
// happens before drawBackground, which already needs the pie's position.
void CPieChart::layout() {
  CChart::layout();
  legendWidth = std::floor(labelArea + 20);
  legendHeight = categories.size() * 20.0 + 10;
  pieLeft = ((pageHeight - 60) - legendWidth - 2 * kRadius) / 2 + 30;
  pieBottom = ((pageWidth - 60) - 2 * kRadius) / 2 + 30;
  centreX = pieLeft + kRadius;
  centreY = pieBottom + kRadius;
}

void CPieChart::drawBackground() {
  CChart::drawBackground();
  driver->fillColor(248, 248, 255);
  driver->strokeColor(0, 0, 0);
  driver->rectangle(static_cast<int>(pieLeft - 3), static_cast<int>(pieBottom - 3), static_cast<int>(2 * kRadius + 6),
                    static_cast<int>(2 * kRadius + 6));
  driver->flush(0);
}

void CPieChart::drawLegend() {
  const double x = (pageHeight - 60) - legendWidth - 10;
  const double y0 = ((pageWidth - 60) - legendHeight) / 2 + 30;
  driver->strokeColor(0, 0, 0);
  driver->rectangle(static_cast<int>(x), static_cast<int>(y0), static_cast<int>(legendWidth),
                    static_cast<int>(legendHeight));
  driver->flush(1);
  for (size_t k = 0; k < categories.size(); ++k) {
    const double y = y0 + legendHeight - 20.0 * (k + 1);
    setFill(*driver, chartColour(k));
    driver->rectangle(static_cast<int>((pageHeight - 60) - legendWidth - 7), static_cast<int>(y), 10, 10);
    driver->flush(0);
    std::string label = categories[k];
    if (driver->textWidth(label) > legendWidth - 20) {
      // Dropping five from the fitted length makes room for the dots: a fit of 18 keeps a prefix
      // of 13. With a fit of five or less just the dots remain.
      const int fit = driver->fitText(label, legendWidth);
      label = TextEncoder::prefix(label, fit > 5 ? fit - 5 : 0) + "...";
    }
    driver->fillColor(0, 0, 0);
    driver->textAt((pageHeight - 60) - legendWidth + 6, y, label);
  }
}

// Sums one value per category and ignores surplus ones. A sum that is not finite becomes 0, which
// makes drawGrid print 0% and drawSeries draw no slices.
void CPieChart::computeScale() {
  total = 0;
  for (size_t k = 0; k < categories.size(); ++k) total += valueAt(values(), static_cast<int>(k));
  if (!std::isfinite(total)) total = 0;
}

void CPieChart::drawGrid() {
  driver->fillColor(0, 0, 0);
  const double kPi = 3.14159265358979323846;
  double start = 0;
  for (size_t k = 0; k < categories.size(); ++k) {
    const double v = valueAt(values(), static_cast<int>(k));
    const double share = total > 0 ? v / total * 100 : 0;
    const double span = share * 3.6;
    // Slices run clockwise from 12 o'clock, while cos and sin count the other way from 3 o'clock,
    // hence 90 minus the slice's middle. Values 1 and 3 give shares of 25 and 75: the first spans
    // 90 degrees and its label sits at 45, upper right; the second has its middle at 225, giving
    // -135, lower left.
    const double theta = (90 - (start + span / 2)) * kPi / 180;
    const double ax = centreX + (kRadius * 1.1 + 10) * std::cos(theta);
    const double ay = centreY + (kRadius * 1.1 + 10) * std::sin(theta);
    driver->textAt(ax - driver->textWidth(categories[k]) / 2, ay, categories[k]);
    char text[32];
    // Rounded one by one, so the figures may not add up to 100: three equal slices print 33% each.
    std::snprintf(text, sizeof text, "%.f%%", share);
    driver->textAt(ax - driver->textWidth(text) / 2, ay - 10, text);
    start += span;
  }
}

void CPieChart::drawSeries() {
  // Guards the division below.
  if (!(total > 0)) return;
  const double kPi = 3.14159265358979323846;
  double start = 0;  // degrees clockwise from 12 o'clock
  for (size_t k = 0; k < categories.size(); ++k) {
    const double span = valueAt(values(), static_cast<int>(k)) / total * 360;
    // A zero or negative value gets no slice and leaves start where it is.
    if (!(span > 0)) continue;
    // A Bezier curve only approximates an arc, so a slice is split into pieces of about 60 degrees
    // at most: 90 degrees become two of 45. The small subtraction keeps a rounding error at an
    // exact multiple of 60 from adding a piece.
    const int pieces = static_cast<int>(std::ceil(span / 60 - 1e-9));
    const double piece = span / pieces;
    // Math angles (counter-clockwise from 3 o'clock) run down as the slice runs clockwise.
    double a = (90 - start) * kPi / 180;
    setFill(*driver, chartColour(k));
    driver->strokeColor(0, 0, 0);
    driver->moveTo(centreX, centreY);
    driver->lineTo(centreX + kRadius * std::cos(a), centreY + kRadius * std::sin(a));
    for (int i = 0; i < pieces; ++i) {
      const double b = a - piece * kPi / 180;
      // Distance of the control points along the tangents, the usual 4/3 tan(angle / 4) for a
      // circular arc. As b is below a it is negative, which makes the curve run clockwise.
      const double h = 4.0 / 3.0 * std::tan((b - a) / 4) * kRadius;
      const double x0 = centreX + kRadius * std::cos(a), y0 = centreY + kRadius * std::sin(a);
      const double x3 = centreX + kRadius * std::cos(b), y3 = centreY + kRadius * std::sin(b);
      driver->curveTo(x0 - h * std::sin(a), y0 + h * std::cos(a), x3 + h * std::sin(b), y3 - h * std::cos(b), x3, y3);
      a = b;
    }
    // Back to the centre, so that the outline closes into a wedge before it is painted.
    driver->lineTo(centreX, centreY);
    driver->flush(0);
    start += span;
  }
}

}  // namespace folioprint
