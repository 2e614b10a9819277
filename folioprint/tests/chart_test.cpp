// Charts drawn into a report's document, read back through pdfops.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "fixed/charts.h"
#include "report_env.h"
#include "test_report.h"

using namespace folioprint;
using namespace folioprint_test;

namespace {

// Draws with body into a fresh report document and returns pdfops' lines.
std::vector<std::string> draw(ReportEnv& env, const std::function<void(TestReport&)>& body) {
  // A report is opened, filled and saved before anything is read back, since qpdfCheck and pdfops
  // work on the finished file. The path is the same for each call with one environment, so a
  // second draw in a test replaces the first file.
  TestReport rep;
  const std::string path = env.outDir + "/chart.pdf";
  EXPECT_EQ(rep.open(path), 1);
  // The adapter drops the database argument, which lets generate run with a null database. Both
  // body and the report outlive the call, so capturing by reference holds.
  rep.body = [&](TestReport& r, SQLAccess*) { body(r); };
  rep.generate(nullptr);
  EXPECT_EQ(rep.save(), 1);
  EXPECT_TRUE(qpdfCheck(path));
  // The copy is named after the running test and overwrites, so a test that draws several times
  // keeps its last document only.
  if (const char* keep = std::getenv("FOLIOPRINT_KEEP_DIR"))
    std::filesystem::copy_file(path, std::string(keep) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pdf",
                               std::filesystem::copy_options::overwrite_existing);
  return pdfops(path);
}

// The numbers of a "rect" line: x, y, width, height.
std::vector<double> rectOf(const std::string& line) {
  // The leading word has to be read off first, or the number extraction would fail at once and
  // leave the four values without their coordinates.
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::vector<double> v(4);
  for (double& d : v) in >> d;
  return v;
}

// Stroke-only rectangles are left out. The blank after the colour makes the match exact, so a
// search for 0,191,25 would not find 0,191,255. The results keep the drawing order, which the
// tests rely on when they take index 0 as the legend swatch.
std::vector<std::vector<double>> rectsFilled(const std::vector<std::string>& ops, const std::string& fill) {
  std::vector<std::vector<double>> out;
  for (const auto& l : opsStarting(ops, "rect "))
    if (l.find(" op=S ") == std::string::npos && l.find(" fill=" + fill + " ") != std::string::npos)
      out.push_back(rectOf(l));
  return out;
}

// Works out the height that the category labels take below the plot: the widest label in 9 point
// Times-Roman, at most 120, plus 10. A widest label of 30 gives 40, and one of 200 gives 130. The
// measuring needs a real document with the font set, hence the scratch report.
double labelArea(ReportEnv& env, const std::vector<std::string>& labels) {
  TestReport rep;
  EXPECT_EQ(rep.open(env.outDir + "/m.pdf"), 1);
  rep.newPageIfNeeded();
  rep.doc().setFont("Times-Roman", 9);
  double widest = 0;
  for (const auto& l : labels) widest = std::max(widest, rep.doc().textWidth(l));
  return std::min(widest, 120.0) + 10;
}

// Takes the first quoted string of each matching line and skips lines without one. The pattern
// ends at the first quote, so it suits only texts that hold no quote themselves.
std::vector<std::string> texts(const std::vector<std::string>& ops, const std::string& prefix) {
  std::vector<std::string> out;
  std::smatch m;
  for (const auto& l : opsStarting(ops, prefix))
    if (std::regex_search(l, m, std::regex("\"([^\"]*)\""))) out.push_back(m[1]);
  return out;
}

}  // namespace

TEST(SummaryChart, GeometryBarsGridAndLegend) {
  ReportEnv env;
  const std::vector<std::string> labels = {"Alpha", "Beta"};
  const double L = labelArea(env, labels);
  // The plot height is the page height of 596 less the frame, the label area and a further 40, cut
  // to a whole number. It stays an int because the legend position below depends on integer
  // division.
  const int PH = static_cast<int>(596 - 60 - L - 40);
  // A null format stands for the default, which prints two decimals, as the grid labels below
  // show.
  for (const char* format : {static_cast<const char*>(nullptr), "%.1f"}) {
    const auto ops = draw(env, [&](TestReport& r) {
      drawSummaryChart(r.doc(), labels, {10, 20}, {20, 10}, 2, {"Users", "Totals"}, {"Cost", "Calls"}, "Summary",
                       format);
    });
    EXPECT_EQ(ops[0], "page 1 mediabox 0 0 842 596 filter=/FlateDecode");
    // The frame keeps 30 points free on all sides: 842 - 60 = 782 and 596 - 60 = 536.
    EXPECT_EQ(opsStarting(ops, "rect 30 30 782 536 op=B fill=240,248,255 stroke=240,248,255 lw=0.5").size(), 1u);
    const auto plot = rectsFilled(ops, "248,248,255");
    ASSERT_EQ(plot.size(), 1u);
    EXPECT_EQ(plot[0], (std::vector<double>{85, std::floor(45 + L), 637, double(PH)}));
    // Step 637 / 2; bars S / 4 wide at (j + 0.25) S + 84.5 and (j + 0.5) S + 85.5.
    const double S = 318.5;
    auto a = rectsFilled(ops, "0,191,255"), b = rectsFilled(ops, "178,34,34");
    ASSERT_EQ(a.size(), 3u);  // the legend swatch and two bars
    ASSERT_EQ(b.size(), 3u);
    // The legend box is 50 high and centred on the plot, and its first swatch lies 20 below the
    // top edge. Here (PH - 50) / 2 divides ints, so an odd height loses half a point. The result
    // is rounded to three decimals before the exact comparison.
    EXPECT_EQ(a[0], (std::vector<double>{730, std::round(((PH - 50) / 2 + 45 + L + 50 - 20) * 1000) / 1000, 10, 10}));
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(a[j + 1][0], (j + 0.25) * S + 84.5, 0.01);
      EXPECT_NEAR(b[j + 1][0], (j + 0.5) * S + 85.5, 0.01);
      EXPECT_NEAR(a[j + 1][1], 45 + L, 0.01);
      EXPECT_NEAR(a[j + 1][2], S / 4, 0.01);
    }
    // Both series share one scale, whose top is the largest value of either, 20. A value of 10
    // therefore gets half the plot height, rounded down, and 20 gets all of it in both series.
    EXPECT_EQ(a[1][3], std::floor(10.0 * PH / 20));
    EXPECT_EQ(a[2][3], PH);
    EXPECT_EQ(b[1][3], PH);
    const auto grid = texts(ops, "text 50 ");
    // Ten steps from 0 to the maximum make eleven labels, so index 5 is the middle, 10 of 20.
    ASSERT_EQ(grid.size(), 11u);
    EXPECT_EQ(grid.front(), format ? "0.0" : "0.00");
    EXPECT_EQ(grid[5], format ? "10.0" : "10.00");
    EXPECT_EQ(grid.back(), format ? "20.0" : "20.00");
    EXPECT_EQ(texts(ops, "text 742 "), (std::vector<std::string>{"Cost", "Calls"}));
    EXPECT_EQ(opsStarting(ops, "line 82 ").size(), 11u);
  }
}

TEST(SummaryChart, ManyCategoriesLongLabelsZerosAndNone) {
  ReportEnv env;
  std::vector<std::string> labels;
  std::vector<double> a;
  std::vector<int> b;
  for (int j = 0; j < 100; ++j) {
    labels.push_back(std::string("C").append(std::to_string(j)));
    // The values from category 63 on are far larger than the rest, so that a maximum taken over
    // categories that are not drawn would show up in the top grid label.
    a.push_back(j < 63 ? j + 1 : 1000);
    b.push_back(0);
  }
  labels[0] = "A category label far too long for the label area of any chart page";
  auto ops = draw(env, [&](TestReport& r) {
    drawSummaryChart(r.doc(), labels, a, b, 100, {"X", "Y"}, {"A", "B"}, "T");
  });
  const auto bars = rectsFilled(ops, "0,191,255");
  // The plot is 637 wide and a category takes at least 10 points, so 63 of the 100 fit.
  ASSERT_EQ(bars.size(), 64u);  // swatch + 63 bars, 10 points apart
  EXPECT_NEAR(bars[2][0] - bars[1][0], 10, 0.001);
  const auto grid = texts(ops, "text 50 ");
  // The scale follows the 63 drawn values, 1 to 63, and ignores the 1000s beyond them.
  EXPECT_EQ(grid.back(), "63.00");
  const auto cut = opsStarting(ops, "text ");
  // The matrix 0 1 -1 0 turns the text by 90 degrees, so this finds the first label both shortened
  // with dots and written upwards.
  EXPECT_NE(std::find_if(cut.begin(), cut.end(),
                         [](const std::string& l) {
                           return l.find("\"A category") != std::string::npos &&
                                  l.find("...\" matrix 0 1 -1 0") != std::string::npos;
                         }),
            cut.end());

  // All values 0: flat bars, zero labels, finite numbers only.
  ops = draw(env, [&](TestReport& r) {
    // A maximum of 0 is the case where scaling by value / maximum would divide 0 by 0, in both
    // chart kinds.
    drawSummaryChart(r.doc(), {"a", "b"}, {0, 0}, {0, 0}, 2, {"X", "Y"}, {"A", "B"}, "T");
    drawTrafficChart(r.doc(), {"a", "b"}, {{0, 0}, {0, 0}}, 2, 2, {"X", "Y"}, {"A", "B"}, "T");
  });
  // Swatches share the colour of the bars but are 10 wide, while two categories give bars of about
  // 80, so the width tells them apart.
  for (const auto& bar : rectsFilled(ops, "178,34,34"))
    if (bar[2] != 10) { EXPECT_EQ(bar[3], 0); }
  for (const auto& l : ops) {
    EXPECT_EQ(l.find("nan"), std::string::npos) << l;
    EXPECT_EQ(l.find("inf"), std::string::npos) << l;
  }
  EXPECT_EQ(texts(ops, "text 50 ").back(), "0.00");

  // Count 0: no page at all.
  ops = draw(env, [&](TestReport& r) {
    // The page is opened by hand, so a count of exactly one at the end shows that neither chart
    // added its own. The traffic call has a label and a value, which makes the count argument
    // alone decide.
    r.newPageIfNeeded();
    drawSummaryChart(r.doc(), {}, {}, {}, 0, {"X", "Y"}, {"A", "B"}, "T");
    drawTrafficChart(r.doc(), {"a"}, {{1}}, 0, 1, {"X", "Y"}, {"A"}, "T");
  });
  EXPECT_EQ(opsStarting(ops, "page ").size(), 1u);
}

TEST(TrafficChart, SeriesLegendsAndSlots) {
  ReportEnv env;
  const std::vector<std::string> labels = {"Mon", "Tue", "Wed"};
  const double L = labelArea(env, labels);
  const int PH = static_cast<int>(596 - 60 - L - 40);
  // Pairs of series count and legend height. Six series give the same 90 as four, because no more
  // than four are drawn.
  const std::pair<int, double> cases[] = {{1, 25}, {2, 50}, {3, 65}, {4, 90}, {6, 90}};
  for (auto [n, legend] : cases) {
    SCOPED_TRACE(n);
    std::vector<std::vector<double>> series;
    std::vector<std::string> names;
    for (int k = 0; k < n; ++k) {
      // Series k rises in steps of k + 1, so the largest value is 3 times the number of series and
      // the heights tell the series apart.
      series.push_back({double(k + 1), 2.0 * (k + 1), 3.0 * (k + 1)});
      names.push_back("S" + std::to_string(k));
    }
    const auto ops = draw(env, [&](TestReport& r) {
      drawTrafficChart(r.doc(), labels, series, n, 3, {"Day", "Calls"}, names, "Traffic");
    });
    const int drawnSeries = std::min(n, 4);
    const auto legendBox = opsStarting(ops, "rect 727 ");
    ASSERT_EQ(legendBox.size(), 1u);
    EXPECT_EQ(rectOf(legendBox[0])[3], legend);
    // The legend height is a double here, so the halving keeps its fraction and the floor comes
    // last, unlike the summary chart.
    EXPECT_EQ(rectOf(legendBox[0])[1], std::floor((PH - legend) / 2 + 45 + L));
    // Each category is split into one slot per drawn series plus two spare ones, the first of them
    // before the bars. With two series S is 212.33 and the slot 53.08, so the first bar starts at
    // 85 + 53.08 = 138.08.
    const double S = 637.0 / 3, slot = S / (drawnSeries + 2);
    for (int k = 0; k < drawnSeries; ++k) {
      const auto& c = chartColour(k);
      const auto bars =
          rectsFilled(ops, std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
      ASSERT_EQ(bars.size(), 4u);  // swatch + 3 bars
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(bars[j + 1][0], j * S + (k + 1) * slot + 85, 0.01);
      // The scale covers the drawn series only: with six given the maximum is 12 from the fourth,
      // not 18 from the sixth. With two, the last bar of the first series is 3 / 6 of the plot
      // height.
      EXPECT_EQ(bars[3][3], std::floor(3.0 * (k + 1) * PH / (3.0 * drawnSeries)));
    }
    EXPECT_EQ(texts(ops, "text 742 ").size(), size_t(drawnSeries));
  }
}

TEST(BarChart, LegendBarsAndColoursThroughTheDriver) {
  ReportEnv env;
  // One count stays below the 16 colours and one goes past them, which also makes the legend far
  // taller.
  for (int n : {3, 18}) {
    SCOPED_TRACE(n);
    const auto ops = draw(env, [&](TestReport& r) {
      CDocDrv driver(&r.doc());
      CBarChart chart;
      chart.driver = &driver;
      chart.categories = {"One", "Two"};
      for (int k = 0; k < n; ++k) {
        chart.series.push_back({double(k + 1), 10});
        chart.seriesNames.push_back("Series " + std::to_string(k));
      }
      chart.xCaption = "X";
      chart.yCaption = "Y";
      chart.title = "Bars";
      chart.render();
    });
    EXPECT_EQ(ops[0], "page 1 mediabox 0 0 842 596 filter=/FlateDecode");
    const auto legend = opsStarting(ops, "rect 727 ");
    ASSERT_EQ(legend.size(), 1u);
    EXPECT_EQ(rectOf(legend[0])[2], 85);
    // A legend row takes 17 points and the box adds 6, so 3 series need 57 and 18 need 312.
    // Nothing is cut at four as in the traffic chart.
    EXPECT_EQ(rectOf(legend[0])[3], n * 17 + 6);
    const auto swatches = opsStarting(ops, "rect 730 ");
    ASSERT_EQ(swatches.size(), size_t(n));
    // PDF coordinates grow upwards, so a positive difference means that the first series is listed
    // on top.
    EXPECT_EQ(rectOf(swatches[0])[1] - rectOf(swatches[1])[1], 17);
    // Series 16 takes the first colour again.
    const size_t firstColour = rectsFilled(ops, "0,191,255").size();
    // With 18 series, numbers 0 and 16 share the colour, and each brings a swatch and two bars,
    // hence 6.
    EXPECT_EQ(firstColour, n > 16 ? 6u : 3u);  // swatch + 2 bars per series with that colour
    // The bar width divides the category by the series count plus two. For three series that is
    // 318.5 / 5 = 63.7, and the second series starts at 2 * 63.7 + 85 = 212.4, which is rounded
    // down to 212.
    const double S = 637.0 / 2, bw = S / (n + 2);
    std::vector<std::vector<double>> bars;
    // The legend swatch has the same fill and sits at x 730, so it is dropped to leave bars only.
    for (const auto& r : rectsFilled(ops, "178,34,34"))
      if (r[0] != 730) bars.push_back(r);
    EXPECT_EQ(bars[0][0], std::floor(2 * bw + 85));
    EXPECT_EQ(bars[0][2], std::floor(bw));
  }
}

TEST(PieChart, SlicesSharesAndEmptyTotal) {
  ReportEnv env;
  // The pieces are the numbers of Bezier curves that make up each slice: a quarter takes two and
  // three quarters take five. A total of 0 must still print shares, but it draws no slice.
  struct Case {
    std::vector<double> values;
    std::vector<std::string> shares;
    std::vector<size_t> pieces;
  } cases[] = {
      {{0, 0}, {"0%", "0%"}, {}},
      {{25, 75}, {"25%", "75%"}, {2, 5}},
      {{270, 90}, {"75%", "25%"}, {5, 2}},
  };
  for (const Case& c : cases) {
    const auto ops = draw(env, [&](TestReport& r) {
      CDocDrv driver(&r.doc());
      CPieChart pie;
      pie.driver = &driver;
      pie.categories = {"Unknown Calls", "Processed Calls"};
      // A pie has one series, with one value for each category.
      pie.series = {c.values};
      pie.title = "Unknown Calls Summary";
      pie.render();
      // The slice count below is taken after both calls, so together they must leave exactly one
      // path per slice.
      pie.drawSeries();
    });
    std::vector<std::string> shares;
    for (const auto& t : texts(ops, "text "))
      if (!t.empty() && t.back() == '%') shares.push_back(t);
    EXPECT_EQ(shares, c.shares);
    const auto slices = opsStarting(ops, "path ");
    ASSERT_EQ(slices.size(), c.pieces.size());
    for (size_t k = 0; k < slices.size(); ++k) {
      size_t curves = 0;
      // Counts the curve operators by moving on one character after each hit, which is enough
      // because " c " cannot overlap itself with numbers in between.
      for (size_t p = slices[k].find(" c "); p != std::string::npos; p = slices[k].find(" c ", p + 1)) ++curves;
      EXPECT_EQ(curves, c.pieces[k]) << slices[k];
    }
    if (!slices.empty()) {
      // The first slice starts at 12 o'clock and runs clockwise (its first curve ends to the right).
      std::smatch m;
      // The groups are the move to the centre, the line to the rim and the end point of the first
      // curve. The four skipped words are the two control points.
      ASSERT_TRUE(std::regex_search(slices[0], m,
                                    std::regex(": m ([0-9.]+) ([0-9.]+) l ([0-9.]+) ([0-9.]+) c \\S+ \\S+ \\S+ \\S+ "
                                               "([0-9.]+) ([0-9.]+)")));
      const double cx = std::stod(m[1]), cy = std::stod(m[2]);
      EXPECT_NEAR(std::stod(m[3]), cx, 0.01);
      // The rim point lies straight above the centre at the radius, 160. With the curve ending at
      // a larger x, the slice must turn clockwise.
      EXPECT_NEAR(std::stod(m[4]), cy + 160, 0.01);
      EXPECT_GT(std::stod(m[5]), cx);
      EXPECT_NE(slices[0].find("fill=0,191,255"), std::string::npos);
    }
  }
}

TEST(Charts, DriverErrors) {
  ReportEnv env;
  draw(env, [&](TestReport& r) {
    CBarChart chart;
    // One category is needed to reach the driver check, since a chart without categories returns
    // before it.
    chart.categories = {"a"};
    try {
      chart.render();
      ADD_FAILURE() << "no error";
    } catch (const CDocDrvError& e) {
      EXPECT_STREQ(e.what(), "No driver selected for current operation.");
      EXPECT_EQ(e.getCode(), 0);
    }
    CDocDrv driver(&r.doc());
    // The driver is begun first, so that the error can only come from the flush mode. It arrives
    // as a PdfException, not as the driver's own error type.
    driver.begin();
    try {
      driver.flush(2);
      ADD_FAILURE() << "no error";
    } catch (const PdfException& e) {
      EXPECT_STREQ(e.what(), "Invalid flush mode.");
    }
    chart.categories.clear();
    // The chart still has no driver at this point, so the call passes only because emptiness is
    // tested before the driver.
    chart.render();  // nothing to draw is no error
  });
}
