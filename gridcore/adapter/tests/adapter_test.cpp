// The spreadsheet adapter over the workbook: opening, the column window and
// what a save keeps of the template.
#include <gtest/gtest.h>

#include <filesystem>

#include "adapter/excel_file.h"
#include "gc_util.h"

namespace {

using gctest::TempDir;
using gridcore::TXLSAdapter;
using gridcore::TXLSFile;

const std::string kTemplate = std::string(GRIDCORE_ADAPTER_TEST_DATA) + "/handle_tmpl.xls";

TEST(Adapter, TemplateWithoutWorkbookStream) {
  TempDir tmp;
  gridcore::TXlsStorageList list(1);
  list[0].name = u"Book";
  list[0].stream = {1, 2, 3};
  gctest::Spit(tmp / "nowb.xls", gridcore::WriteCompoundFile(list));
  TXLSAdapter adapter;
  auto f = adapter.NewFile();
  f->Connect();
  EXPECT_EQ(gctest::ErrorOf([&] { f->OpenFile(tmp / "nowb.xls"); }), "Can't open Stream \"Workbook\"");
}

TEST(Adapter, ColumnWindowAndNames) {
  TXLSAdapter adapter;
  auto f = adapter.NewFile();
  f->Connect();
  f->OpenFile(kTemplate);
  ASSERT_EQ(f->NamedRangeCount(), 1);
  EXPECT_EQ(f->RangeName(1), "Window");
  EXPECT_EQ(f->RangeSheet(1), 1);
  EXPECT_EQ(f->RangeFirstRow(1), 1);
  EXPECT_EQ(f->RangeLastRow(1), 2);
  EXPECT_EQ(f->RangeFirstCol(1), 3);
  EXPECT_EQ(f->RangeLastCol(1), 5);
  f->SetWindowFromRange(1);
  EXPECT_EQ(f->WindowFirstColumn(), 3);
  EXPECT_EQ(f->ColumnsInWindow(1), 3);
  EXPECT_EQ(f->GetCellValueW(1, 0).Str(), "head");
  f->SetCellValueW(2, 2, gridcore::Variant::String("in E2"));
  EXPECT_EQ(f->GetCellValue(2, 5).Str(), "in E2");
  // The rows of column A whose text is the mark go, bottom up.
  f->SetCellValue(2, 1, gridcore::Variant::String("...x..."));
  f->SetCellValue(4, 1, gridcore::Variant::String("...x..."));
  f->DeleteMarkedRows("...x...");
  EXPECT_EQ(gridcore::CellText(f->GetCellValue(1, 1)), "1");
  EXPECT_EQ(gridcore::CellText(f->GetCellValue(2, 1)), "3");
  EXPECT_EQ(f->RowCount(), 2);
}

TEST(Adapter, SaveKeepsTheTemplatesOtherStreams) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  TXLSAdapter adapter;
  auto f = adapter.NewFile();
  f->Connect();
  f->OpenFile(kTemplate);
  f->SetCellValue(1, 1, gridcore::Variant::String("changed"));
  f->Save(tmp / "out.xls", nullptr, {}, {});
  const char* script = R"(
import sys, hashlib, olefile
for path in sys.argv[1:]:
    o = olefile.OleFileIO(path)
    print(sorted((e[0], hashlib.md5(o.openstream(e).read()).hexdigest()) for e in o.listdir() if e != ['Workbook']))
)";
  gctest::Spit(tmp / "s.py", std::vector<uint8_t>(script, script + strlen(script)));
  auto r = gctest::Sh(std::string(gctest::kPython) + " " + tmp / "s.py " + kTemplate + " " + tmp / "out.xls");
  ASSERT_EQ(r.code, 0) << r.out;
  auto nl = r.out.find('\n');
  EXPECT_EQ(r.out.substr(0, nl + 1), r.out.substr(nl + 1));
  EXPECT_NE(r.out.find("SummaryInformation"), std::string::npos);
}

TEST(Adapter, CellText) {
  using gridcore::Variant;
  struct Case {
    Variant v;
    const char* text;
  } cases[] = {
      {Variant(), ""},
      {Variant::Double(12), "12"},
      {Variant::Double(3.5), "3.5"},
      {Variant::Double(0.1 + 0.2), "0.30000000000000004"},
      {Variant::Int(-7), "-7"},
      {Variant::Bool(true), "TRUE"},
      {Variant::Bool(false), "FALSE"},
      {Variant::String("#DIV/0!"), "#DIV/0!"},
      {Variant::Date(45292.5), "2024-01-01 12:00:00"},
  };
  for (auto& c : cases) EXPECT_EQ(gridcore::CellText(c.v), c.text);
}

// A template store answers first; names it does not know come from disk.
TEST(Adapter, TemplateStoreAnswersFirst) {
  struct Store : gridcore::TXlsBaseTemplateStore {
    bool Find(const std::string& path, gridcore::TXlsStorageList& out) override {
      if (path != "mem:handle") return false;
      out = gridcore::LoadTemplate(kTemplate);
      return true;
    }
  } store;
  TXLSAdapter adapter;
  adapter.TemplateStore = &store;
  auto f = adapter.NewFile();
  f->Connect();
  f->OpenFile("mem:handle");
  EXPECT_EQ(f->GetCellValue(1, 3).Str(), "head");
  f->Disconnect();
  f->Connect();
  EXPECT_EQ(gctest::ErrorOf([&] { f->OpenFile("mem:other"); }), "Can't find the file \"mem:other\"");
}

}  // namespace
