// Layout rows of the report base: widths from width codes, balancing, wrapped rows
// that repeat no outer group value and never lose text at a page's bottom.
#include <gtest/gtest.h>

#include "repman/folioprint_rep.h"
#include "repman/group_cursor.h"
#include "repman/rep_man.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;

namespace {

// Number and letter together are one width code, handed out by widthSpec(): 100 with 'p' is a
// fixed width of 100, 3 with '%' a share of 3.
struct Cell {
  std::string text;
  char kind;
  int number;
  char letter;  // 0: the column has no width code
};

class Row : public CLayoutRow {
public:
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
  int text(int c, std::string* out) override { return *out = cells_[c].text, 0; }
  int kind(int c, char* out) override { return *out = cells_[c].kind, 0; }
  int count() override { return static_cast<int>(cells_.size()); }
  // Returns -1 for a cell without a letter and leaves both outputs unwritten, so a caller must
  // look at the result before it reads them.
  int widthSpec(int c, int* number, char* letter) override {
    if (!cells_[c].letter) return -1;
    *number = cells_[c].number, *letter = cells_[c].letter;
    return 0;
  }

private:
  std::vector<Cell> cells_;
};

// A report with no columns of its own: what it draws comes from the body a test sets, and without
// a body generate() draws nothing.
class LayoutReport : public CFolioprintRep {
public:
  using CFolioprintRep::CFolioprintRep;
  std::string caption(int, int) override { return ""; }
  std::string reportTitle() override { return "Layout"; }
  int columnCount(int* lines) override { return *lines = 0, 0; }
  int columnWidth(int) override { return 0; }
  void generate(CDBHolder&) override {
    if (body) body(*this);
  }
  // Puts chosen figures in place of the active row, so that balanceWidths() can be tried without
  // scanning or drawing a row first.
  void setActive(std::vector<int> assigned, std::vector<int> needed) {
    active_ = std::make_unique<CActiveRow>();
    active_->assigned = std::move(assigned);
    active_->needed = std::move(needed);
  }
  // Static because the report that draws is created inside the run, where the test holds no
  // pointer to it. It outlives each test, so whoever sets it must clear it again.
  static inline std::function<void(LayoutReport&)> body;
};

}  // namespace

TEST(Layout, WidthsFromCodesAndBalancing) {
  CRepContext ctx(nullptr, nullptr, nullptr);
  LayoutReport rep(&ctx, nullptr);
  // The '%' numbers are shares of what the fixed widths leave, not percentages: beside 100 points,
  // shares of 1 and 3 get 100 and 302. A missing letter or an unknown one such as 'x' gives width
  // 0.
  struct Widths {
    std::vector<Cell> cells;
    std::vector<int> assigned;
  } widths[] = {
      {{{"", 's', 100, 'p'}, {"", 's', 1, '%'}, {"", 's', 3, '%'}}, {100, 100, 302}},
      {{{"", 's', 0, '%'}, {"", 's', 0, '%'}, {"", 's', 50, 'p'}}, {0, 0, 50}},  // shares adding to 0
      {{{"", 's', 600, 'p'}, {"", 's', 1, '%'}}, {600, 0}},                     // nothing left
      {{{"", 's', 5, 0}, {"", 's', 20, 'p'}, {"", 's', 20, 'x'}}, {0, 20, 0}},
  };
  for (const auto& w : widths) {
    // A fresh report for each case keeps rep without an active row until the failure check below.
    LayoutReport r(&ctx, nullptr);
    Row row(w.cells);
    EXPECT_EQ(r.ScanRow3(row).assigned, w.assigned);
  }

  EXPECT_EQ(rep.balanceWidths(), static_cast<int32_t>(0x80004005u));  // no active row
  // Balancing moves width between columns and keeps the sum. With 100 and 100 assigned but 10 and
  // 20 needed, 170 is spare, so each column gets its need plus 85: 95 and 105. In the last case
  // the 80 spare in the first column equals the shortages of 20 and 60, so all end at their need.
  struct Balance {
    std::vector<int> assigned, needed, result;
  } balances[] = {
      {{}, {}, {}},                                // no columns: nothing to share
      {{100, 100}, {50, 150}, {50, 150}},          // spare covers the shortage
      {{100, 100}, {10, 20}, {95, 105}},           // an even share for all
      {{50, 50}, {60, 70}, {50, 50}},              // shortage only
      {{100, 40, 40}, {20, 60, 100}, {20, 60, 100}},
  };
  for (const auto& b : balances) {
    rep.setActive(b.assigned, b.needed);
    EXPECT_EQ(rep.balanceWidths(), 0);
    EXPECT_EQ(rep.activeRow()->assigned, b.result);
  }
}

TEST(Layout, WrappedRowsRepeatNoGroupAndKeepTheirText) {
  TemplateEnv env;
  const std::string longText =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen "
      "eighteen nineteen twenty twentyone twentytwo twentythree twentyfour twentyfive lastword";
  std::vector<std::string> fits;
  LayoutReport::body = [&](LayoutReport& r) {
    // Widths 0 and 1 are too narrow for a character, 30 forces a cut, and 1000 holds the whole
    // text.
    for (int width : {0, 1, 30, 1000}) fits.push_back(r.fitCell("Shkodër Shkodër Shkodër", width));
    for (int i = 0; i < 3; ++i) r.drawWrappedRow(*std::make_unique<Row>(std::vector<Cell>{
                                    {"Sales", 's', 100, 'p'}, {"Item " + std::to_string(i), 's', 100, 'p'}}));
    r.drawWrappedRow(*std::make_unique<Row>(std::vector<Cell>{{"Support", 's', 100, 'p'}, {"Item 0", 's', 100, 'p'}}));
    // Leaves two font sizes above the bottom margin, far less than the long text needs when
    // wrapped in a column of 100.
    r.yCursor = r.pageHeight - r.bottomMargin - 2 * r.fontSize;  // low on the page
    r.drawWrappedRow(*std::make_unique<Row>(std::vector<Cell>{{"Tail", 's', 100, 'p'}, {longText, 'x', 100, 'p'}}));
  };
  CRepMan::setTestReport("Layout", [](CRepContext* c, CRepParamHolder* h) -> CFolioprintRep* {
    return new LayoutReport(c, h);
  });
  const int result = env.run({{"ReportName", "Layout"}, {"ReportDestFile", "Reports/l.pdf"}});
  // Both hooks are cleared before the first ASSERT, which would leave the test early: body refers
  // to locals of this test and must not outlive them.
  CRepMan::setTestReport(nullptr, nullptr);
  LayoutReport::body = nullptr;
  ASSERT_EQ(result, 0);
  // A cell fit: nothing when no character fits, the dots after whole characters.
  ASSERT_EQ(fits.size(), 4u);
  EXPECT_EQ(fits[0], "");
  EXPECT_EQ(fits[1], "");
  EXPECT_EQ(fits[2].substr(fits[2].size() - 3), "...");
  EXPECT_EQ(std::string("Shkodër Shkodër Shkodër").find(fits[2].substr(0, fits[2].size() - 3)), 0u);
  EXPECT_EQ(fits[3], "Shkodër Shkodër Shkodër");
  const std::string path = env.webPath("Reports/l.pdf");
  const std::string text = pdftotext(path, false);
  EXPECT_EQ(text.find("Sales"), text.rfind("Sales"));  // shown once for its three rows
  EXPECT_NE(text.find("Support"), std::string::npos);
  EXPECT_NE(text.find("Item 0", text.find("Support")), std::string::npos);  // a new outer value repeats the inner
  EXPECT_EQ(pdfPages(path), 2);
  // Page 2 is read alone: finding both the start and the end of the long text there shows that the
  // whole row is on the new page.
  const std::string page2 = runCommand("pdftotext -f 2 -l 2 " + shellQuote(path) + " -");
  EXPECT_NE(page2.find("lastword"), std::string::npos);
  EXPECT_NE(page2.find("one two"), std::string::npos);
}

TEST(GroupCursor, RunsOfEqualKeysWithThePendingRow) {
  // Here at counts the rows read, so keys[at - 1] is the current row, and rowKey() and
  // groupStart() need one successful readRow() first. At the end readRow() returns false without
  // moving at.
  struct Walker : CGroupCursor {
    std::vector<std::string> keys{"a", "a", "b"};
    size_t at = 0;
    std::string log;
    void groupStart() override { log += "[" + keys[at - 1]; }
    void onRow() override { log += "."; }
    std::string rowKey() override { return keys[at - 1]; }
    bool readRow() override { return at < keys.size() ? (++at, true) : false; }
  } w;
  std::string walk;
  while (w.nextGroup()) {
    walk += w.groupKey() + ":";
    while (w.nextRow()) walk += "r";
    walk += " ";
  }
  // Reading "b" ends group "a", yet that row is not lost: it stays pending and becomes the first
  // row of the next group. The log shows each group start ahead of its rows, and one onRow() per
  // row.
  EXPECT_EQ(walk, "a:rr b:r ");
  EXPECT_EQ(w.log, "[a..[b.");
  // After the last group the key reads as the text "null", and nextRow() stays false.
  EXPECT_EQ(w.groupKey(), "null");
  EXPECT_FALSE(w.nextRow());
}
