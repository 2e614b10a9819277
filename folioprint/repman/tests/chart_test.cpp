// The driver variants, the provider bar chart and the data-set chart, read back by
// pdftotext and the page-operator lister.
#include <gtest/gtest.h>

#include <basekit/wserror.h>

#include <cstdlib>

#include "repman/field_catalogue.h"
#include "repman/prov_chart.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;

namespace {

// A data set of nTCOUNT and mCOST values, with or without a text field.
struct SetFixture {
  // Fields and cells are pushed in the same order, so row 1 reads "User 1", "2", "1.500000", or
  // without the text field just the two numbers. The fields are pointers handed out by the
  // catalogue, which is why it is kept as a member beside the set.
  explicit SetFixture(bool withText, int rows = 3) : catalogue(nullptr) {
    const CFieldEntry *name = nullptr, *count = nullptr, *cost = nullptr;
    catalogue.entry("sUSERNAME", &name);
    catalogue.entry("nTCOUNT", &count);
    catalogue.entry("mCOST", &cost);
    if (withText) set.fields.push_back(name);
    set.fields.push_back(count);
    set.fields.push_back(cost);
    for (int r = 0; r < rows; ++r) {
      std::vector<std::string> row;
      if (withText) row.push_back("User " + std::to_string(r));
      row.push_back(std::to_string(r + 1));
      row.push_back(std::to_string(r * 1.5));
      set.rows.push_back(row);
    }
  }
  CFieldCatalogue catalogue;
  CTemplateDataSet set;
};

// One series of zeros over n categories.
struct Zeros : IChartData {
  // The series, the enumerator and the categories are cursors over the one Zeros object: reset()
  // goes back to the start and E_ABORT marks the end. They read categoriesCount at each call, so a
  // test may change it between two charts.
  struct Series : IChartSeries {
    Zeros* z;
    int val = 0;
    std::string name() override { return z->seriesName; }
    HRESULT reset() override { return val = 0, gridcore::S_OK; }
    HRESULT nextValue(double* v) override {
      return val < z->categoriesCount ? (val++, *v = 0, gridcore::S_OK) : gridcore::E_ABORT;
    }
    std::string valueFormat() override { return "%.0f"; }
  } one;
  struct Enum : IChartSeriesEnum {
    Zeros* z;
    int pos = 0;
    HRESULT reset() override { return pos = 0, gridcore::S_OK; }
    // Hands out the one series on the first call and E_ABORT afterwards, until reset(). The
    // pointer is to a member, so the caller must not delete it.
    HRESULT next(IChartSeries** s) override { return pos++ ? gridcore::E_ABORT : (*s = &z->one, gridcore::S_OK); }
    int32_t count() override { return 1; }
  } list;
  struct Cats : IChartCategories {
    Zeros* z;
    int cat = 0;
    HRESULT reset() override { return cat = 0, gridcore::S_OK; }
    HRESULT next(std::string* label) override {
      return cat < z->categoriesCount ? (*label = std::string("C").append(std::to_string(cat++)), gridcore::S_OK)
                                      : gridcore::E_ABORT;
    }
    int32_t count() override { return z->categoriesCount; }
  } cats;
  // The parts point back to this object; a copy's parts would still point to the original, so pass
  // it by address.
  Zeros() { one.z = list.z = cats.z = this; }
  int categoriesCount = 3;
  std::string seriesName = "Zero";
  std::string title() override { return "All zero"; }
  std::string categoriesCaption() override { return "Cats"; }
  std::string valuesCaption() override { return "Vals"; }
  IChartSeriesEnum* series() override { return &list; }
  IChartCategories* categories() override { return &cats; }
};

}  // namespace

TEST(Drivers, FlushModeTwoRaisesEachVariantsError) {
  PdfDoc doc;
  doc.useBase14Fonts();
  doc.addPage(596, 842);
  CDocDrv plain(&doc);
  CBusyLinesDrv busy(&doc);
  CProvChartDrv prov(&doc);
  // The first two classes share a name but not a namespace, so each is spelled out in full; the
  // provider variant throws a CWSError, whose code and text are checked too.
  EXPECT_THROW(plain.flush(2), folioprint::CDocDrvError);
  EXPECT_THROW(busy.flush(2), oc::CDocDrvError);
  try {
    prov.flush(2);
    ADD_FAILURE();
  } catch (const CWSError& e) {
    EXPECT_EQ(e.getCode(), gridcore::E_INVALIDARG);
    EXPECT_STREQ(e.getDescription(), "Invalid flush mode.");
  }
  doc.setFont("Times-Roman", 10);
  EXPECT_GT(busy.fitText("a b c d e f", 1000), 0);
  EXPECT_EQ(prov.fitText("abc", 1000), 3);
}

TEST(ProvBarChart, ZerosLongNamesAndOverflow) {
  TemplateEnv env;
  const std::string path = env.outDir + "/c.pdf";
  PdfDoc doc;
  doc.useBase14Fonts();
  Zeros zeros;
  zeros.seriesName = "A series name far too long to fit into the legend box of the chart";
  CProvChartDrv driver(&doc);
  CProvBarChart chart(&driver, &zeros);
  EXPECT_EQ(chart.draw(), gridcore::S_OK);
  // With every value 0 there is no maximum to scale by, so the scale stays 0 and the bars get no
  // height.
  EXPECT_EQ(chart.valueScale, 0);
  zeros.categoriesCount = 200;  // more than fit
  CProvBarChart wide(&driver, &zeros);
  EXPECT_EQ(wide.draw(), gridcore::S_OK);
  EXPECT_GT(wide.columnsShown, 0);
  EXPECT_LT(wide.columnsShown, 200);
  doc.save(path);
  const std::string text = pdftotext(path);
  EXPECT_NE(text.find("All zero"), std::string::npos);
  EXPECT_NE(text.find("A series name"), std::string::npos);
  // The long name keeps its start, is cut to the legend's width and ends in dots; its last words
  // must be gone.
  EXPECT_NE(text.find("..."), std::string::npos);
  EXPECT_EQ(text.find("of the chart"), std::string::npos);
  const auto bars = opsStarting(pdfops(path), "rect ");
  int zeroHigh = 0;
  for (const auto& b : bars)
    if (b.find(" 0 op=") != std::string::npos) ++zeroHigh;
  // One series gives one bar per category: 3 in the first chart and, of the 200 in the second, as
  // many as were shown.
  EXPECT_EQ(zeroHigh, 3 + wide.columnsShown);  // every bar of both charts, 0 high

  // The constructors stand outside EXPECT_THROW: a null driver or provider is taken there and
  // reported by draw().
  CProvBarChart noDriver(nullptr, &zeros);
  EXPECT_THROW(noDriver.draw(), CWSError);
  CProvBarChart noProvider(&driver, nullptr);
  EXPECT_THROW(noProvider.draw(), CWSError);
}

TEST(DataSetChart, SeriesByKindAndCategoryCaptions) {
  TemplateEnv env;
  const std::string path = env.outDir + "/d.pdf";
  PdfDoc doc;
  doc.useBase14Fonts();
  SetFixture labelled(true), bare(false);
  // The last argument is the first letter of the field names to plot: 'n' finds nTCOUNT, 'm' finds
  // mCOST, and 'd' finds none, which still counts as success.
  EXPECT_EQ(drawDataSetChart("Counts", &labelled.set, &doc, 'n'), gridcore::S_OK);
  EXPECT_EQ(drawDataSetChart("Costs", &bare.set, &doc, 'm'), gridcore::S_OK);
  EXPECT_EQ(drawDataSetChart("None", &bare.set, &doc, 'd'), gridcore::S_OK);  // no such field: nothing
  CTemplateDataSet empty;
  EXPECT_EQ(drawDataSetChart("x", &empty, &doc, 'n'), gridcore::E_NOINTERFACE);
  // One cell for two fields. It is added after the good charts of this set are drawn, and the
  // failing calls come before the save, so the count of two pages also shows that they added none.
  bare.set.rows.push_back({"1"});
  EXPECT_EQ(drawDataSetChart("x", &bare.set, &doc, 'n'), gridcore::E_INVALIDARG);
  doc.save(path);
  if (const char* keep = std::getenv("FOLIOPRINT_KEEP_DIR")) doc.save(std::string(keep) + "/d.pdf");
  EXPECT_EQ(pdfPages(path), 2);
  const std::string page1 = runCommand("pdftotext -f 1 -l 1 " + shellQuote(path) + " -");
  const std::string page2 = runCommand("pdftotext -f 2 -l 2 " + shellQuote(path) + " -");
  EXPECT_NE(page1.find("User Name"), std::string::npos);  // the text fields' captions
  bool label = false;  // turned category labels
  for (const auto& t : opsStarting(pdfops(path), "text "))
    label = label || t.find("\"User 2\"") != std::string::npos;
  EXPECT_TRUE(label);
  EXPECT_NE(page1.find("# Total"), std::string::npos);
  // Without a text field there is no caption to name the categories by, and the axis reads
  // "Groups" where page 1 has "User Name".
  EXPECT_NE(page2.find("Groups"), std::string::npos);
  EXPECT_NE(page2.find("Cost"), std::string::npos);
}
