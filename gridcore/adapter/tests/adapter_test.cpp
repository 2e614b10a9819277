// The spreadsheet adapter over the workbook: opening, the column window and
// what a save keeps of the template.
#include <gtest/gtest.h>

#include <filesystem>

#include "adapter/excel_file.h"
#include "biff_builder.h"
#include "gc_util.h"

namespace {

using gctest::TempDir;
using gridcore::TXLSAdapter;
using gridcore::TXLSFile;

const std::string kTemplate = std::string(GRIDCORE_ADAPTER_TEST_DATA) + "/handle_tmpl.xls";

// Runs a Python script of the test with the files as arguments; its output.
std::string Python(const TempDir& tmp, const std::string& script, const std::string& files) {
  gctest::Spit(tmp / "check.py", std::vector<uint8_t>(script.begin(), script.end()));
  auto r = gctest::Sh(std::string(gctest::kPython) + " " + tmp / "check.py " + files);
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out;
}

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

// Compound-file names compare without regard to case: a workbook stream that another
// writer spelled in other letters opens, and the saved file has one workbook stream.
TEST(Adapter, WorkbookStreamNamedInAnyCase) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  std::vector<uint8_t> workbook, summary;
  for (const auto& e : gridcore::LoadTemplate(kTemplate)) {
    if (e.name == u"Workbook") workbook = e.stream;
    if (e.name == u"\x05SummaryInformation") summary = e.stream;
  }
  ASSERT_FALSE(workbook.empty());
  for (const char* name : {"WORKBOOK", "workbook", "WorkBook"}) {
    SCOPED_TRACE(name);
    // The test's own compound-file builder writes the file, not the engine's writer.
    const std::string in = tmp / (std::string(name) + ".xls"), out = tmp / (std::string(name) + "-out.xls");
    gctest::Spit(in, testb::Cfb({{testb::W("\x05SummaryInformation"), summary}, {testb::W(name), workbook}}));
    TXLSAdapter adapter;
    auto f = adapter.NewFile();
    f->Connect();
    f->OpenFile(in);
    EXPECT_EQ(f->GetCellValue(1, 3).Str(), "head");
    f->SetCellValue(1, 1, gridcore::Variant::String("changed"));
    f->Save(out, nullptr, {}, {});
    EXPECT_EQ(Python(tmp, R"(
import sys, olefile, xlrd
for path in sys.argv[1:]:
    print(sorted('/'.join(e) for e in olefile.OleFileIO(path).listdir()))
    s = xlrd.open_workbook(path).sheet_by_index(0)
    print(s.cell_value(0, 0), s.cell_value(0, 2))
)",
                     in + " " + out),
              "['\\x05SummaryInformation', '" + std::string(name) + "']\n1.0 head\n" +
                  "['\\x05SummaryInformation', 'Workbook']\nchanged head\n");
  }
}

// A workbook of 8 formats whose column points at XF 15 (as writers that assume the
// usual 15 style formats do): a cell written there takes a format that exists, and a
// format named for a cell or column must exist.
TEST(Adapter, CellsTakeFormatsTheWorkbookHas) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  using namespace testb;
  Bytes font;
  for (uint16_t v : {200, 0, 0x7FFF, 400, 0, 0}) U16(font, v);  // height, options, colour, weight, ...
  Cat(font, {0, 0, 0, 0});                                        // underline, family, charset, reserved
  Cat(font, Bytes{5, 0, 'A', 'r', 'i', 'a', 'l'});
  Bytes globals = Bof(0x0005);
  Cat(globals, Window1(0));
  Cat(globals, Rec(0x0031, font));
  for (int i = 0; i < 8; ++i) {
    Bytes xf(20, 0);
    const uint16_t flags = i < 7 ? 0xFFF5 : 0x0001;  // seven style formats, then one cell format
    xf[4] = flags & 0xFF;
    xf[5] = flags >> 8;
    xf[6] = 0x20;
    xf[18] = 0xC0;
    xf[19] = 0x20;
    Cat(globals, Rec(0x00E0, xf));
  }
  const size_t sheetOffset = globals.size() + 4;  // BOUNDSHEET's stream position of the sheet
  Cat(globals, BoundSheet("Sheet1"));
  Cat(globals, Eof());
  SetU32(globals, sheetOffset, static_cast<uint32_t>(globals.size()));
  Bytes colinfo;
  for (uint16_t v : {0, 0, 3000, 15, 0, 0}) U16(colinfo, v);  // column A: XF 15
  Bytes number;
  F64(number, 2.5);
  Bytes body = Rec(0x007D, colinfo);
  Cat(body, Row(0, 1, 2));
  Cat(body, Cell(0x0203, 0, 1, 7, number));  // B1 = 2.5 in the cell format
  Bytes book = globals;
  Cat(book, Sheet(body, true));
  const std::string in = tmp / "eight.xls", out = tmp / "eight-out.xls";
  gctest::Spit(in, Cfb({{W("Workbook"), book}}));

  TXLSAdapter adapter;
  auto f = adapter.NewFile();
  f->Connect();
  f->OpenFile(in);
  f->SetCellValue(2, 1, gridcore::Variant::Double(42));  // A2, in the column of XF 15
  f->SetCellValue(1, 2, gridcore::Variant::Double(7));   // B1 keeps its own format
  EXPECT_EQ(gctest::ErrorOf([&] { f->SetCellValueX(3, 1, gridcore::Variant::Double(1), 8); }),
            "The index \"8\" of the property \"XF\" is not in the range 0-7");
  EXPECT_EQ(gctest::ErrorOf([&] { f->SetColumnFormat(2, 15); }),
            "The index \"15\" of the property \"XF\" is not in the range 0-7");
  f->SetCellValueX(3, 2, gridcore::Variant::Double(3), 7);
  f->Save(out, nullptr, {}, {});
  EXPECT_EQ(Python(tmp, R"(
import sys, xlrd
for path in sys.argv[1:]:
    b = xlrd.open_workbook(path, formatting_info=True)
    s = b.sheet_by_index(0)
    print(len(b.xf_list), [(s.cell_value(r, c), s.cell_xf_index(r, c)) for r in range(s.nrows) for c in range(s.ncols)
                           if s.cell_type(r, c) != xlrd.XL_CELL_EMPTY])
)",
                   in + " " + out),
            "8 [(2.5, 7)]\n8 [(7.0, 7), (42.0, 7), (3.0, 7)]\n");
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
