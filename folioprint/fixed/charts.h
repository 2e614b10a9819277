// fixed/charts.h: bar and pie charts on landscape pages of a report's document.
//
// drawSummaryChart and drawTrafficChart draw onto a new page of the document;
// CChart and its kinds draw through a CDocDrv. All share one geometry: a background
// box at (30, 30), a plot area right of the value scale, category labels turned 90
// degrees under the plot, a legend right of the plot. The scale always starts at 0;
// when every drawn value is 0 the bars are 0 high and the grid labels are 0.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "fixed/doc_drv.h"

namespace folioprint {

/// The 16 series colours; series and slices beyond 16 wrap around.
struct ChartColour {
  int r, g, b;
};
const ChartColour& chartColour(size_t index);

/// A two-series bar chart (values A as doubles, values B as integers) on a new page;
/// nothing with count 0. valueFormat null: "%.2lf". Returns 1.
int drawSummaryChart(PdfDoc& doc, const std::vector<std::string>& labels, const std::vector<double>& valuesA,
                     const std::vector<int>& valuesB, int count, const std::array<std::string, 2>& axisCaptions,
                     const std::array<std::string, 2>& seriesNames, const std::string& title,
                     const char* valueFormat = nullptr);

/// A bar chart of up to four series (more are cut to four) on a new page; nothing with
/// count 0 or no series. Returns 1.
int drawTrafficChart(PdfDoc& doc, const std::vector<std::string>& labels,
                     const std::vector<std::vector<double>>& series, int seriesCount, int count,
                     const std::array<std::string, 2>& axisCaptions, const std::vector<std::string>& seriesNames,
                     const std::string& title, const char* valueFormat = nullptr);

class CChart {
public:
  virtual ~CChart() = default;

  // Virtual operations, in slot order.
  virtual void drawBackground();   // 0
  virtual void layout();           // 1
  virtual void drawLegend() = 0;   // 2
  virtual void layoutPlot() = 0;   // 3
  virtual void computeScale() = 0; // 4
  virtual void drawCaptions() = 0; // 5
  virtual void drawGrid() = 0;     // 6
  virtual void drawBars() = 0;     // 7
  virtual void drawSeries() = 0;   // 8

  /// Draws the chart on a new page through the driver: nothing without categories;
  /// CDocDrvError "No driver selected for current operation." without a driver.
  /// Slots 1, 0, 3, 4, 2, 5, 6, 7; a pie's slices (slot 8) are drawn by its owner after.
  void render();

  // Drawing data, set by the caller before render.
  CDocDrv* driver = nullptr;
  std::vector<std::vector<double>> series;
  std::vector<std::string> categories;
  std::vector<std::string> seriesNames;
  std::string xCaption, yCaption;
  std::string title;
  const char* valueFormat = nullptr;

protected:
  /// The value printed in the value format.
  std::string formatValue(double v) const;

  int pageWidth = 0, pageHeight = 0;  // of the portrait page: W and H
  double boxLeft = 30, boxBottom = 30, boxWidth = 0, boxHeight = 0;
  double legendWidth = 0, legendHeight = 0;
  double plotLeft = 0, plotRight = 0, plotBottom = 0, plotWidth = 0, plotHeight = 0;
  double labelArea = 0, labelCap = 120, labelPad = 10;
  double rotation = 1.570796;
  double step = 0, barWidth = 0, halfStepBase = 0, halfStep = 0, scale = 0, maxValue = 0, minValue = 0;
  int drawn = 0;
};

/// Series as bars side by side per category, up to 16 series (colours wrap after).
class CBarChart : public CChart {
public:
  void drawLegend() override;
  void layoutPlot() override;
  void computeScale() override;
  void drawCaptions() override;
  void drawGrid() override;
  void drawBars() override;
  void drawSeries() override {}
  virtual void slot9() {}
  virtual void slot10() {}
  virtual void slot11() {}
  virtual void slot12() {}
  virtual void slot13() {}
  virtual void slot14() {}
  virtual void slot15() {}
  virtual void slot16() {}
  virtual void slot17() {}
  virtual void slot18() {}
  /// The half-step base takes the category step; slot 20 halves it.
  virtual void copyStepToHalfBase();  // 19
  virtual void halveStep();           // 20
};

/// One series as slices clockwise from 12 o'clock, labels with their shares around.
class CPieChart : public CChart {
public:
  void drawBackground() override;
  void layout() override;
  void drawLegend() override;
  void layoutPlot() override {}
  void computeScale() override;
  void drawCaptions() override {}
  void drawGrid() override;
  void drawBars() override {}
  void drawSeries() override;

  static constexpr double kRadius = 160;

protected:
  const std::vector<double>& values() const;
  double total = 0;
  double pieLeft = 0, pieBottom = 0, centreX = 0, centreY = 0;
};

}  // namespace folioprint
