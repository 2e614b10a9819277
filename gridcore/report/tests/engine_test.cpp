// The template engine on a sheet with a whole-data-set block, note and picture
// tags and a page break; the report's hooks; the memory table and the readers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "gc_util.h"
#include "gridcore/gridcore.h"
#include "report/rep_gen.h"
#include "test_provider.h"

namespace {

using gctest::TempDir;
using gctest::TestProv;
using gctest::TestSet;
using gridcore::Variant;

std::string Fixture(const std::string& name) { return std::string(GRIDCORE_REPORT_TEST_DATA) + "/" + name; }
std::string Picture(const std::string& name) {
  auto b = gctest::Slurp(std::string(GRIDCORE_SOURCE_ROOT) + "/gridcore/drawing/tests/data/" + name);
  // Built from iterators, so zero bytes inside the picture are kept.
  return std::string(b.begin(), b.end());
}

std::string Python(const TempDir& tmp, const std::string& script, const std::string& file) {
  gctest::Spit(tmp / "check.py", std::vector<uint8_t>(script.begin(), script.end()));
  // The slash binds before the plus, so the blank inside "check.py " is what parts the script's
  // path from its argument.
  auto r = gctest::Sh(std::string(gctest::kPython) + " " + tmp / "check.py " + file);
  // A failed script marks the test but does not stop it, so the caller's comparison also shows
  // what was printed.
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out;
}

// Drops trailing empty cells of each row and turns day fractions in column 2 back into seconds.
// Row 1 is the block's header and row 2 its first record, which is why weights and formats are
// read there.
const char* kBlockDump = R"(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1], formatting_info=True)
s = b.sheet_by_index(0)
for r in range(s.nrows):
    v = s.row_values(r)
    while v and v[-1] == '':
        v.pop()
    print("|".join(repr(round(x * 86400, 6) if isinstance(x, float) and c == 2 else x) for c, x in enumerate(v)))
print("widths", [s.colinfo_map[c].width for c in range(4)])
print("formats", [b.format_map[b.xf_list[s.cell_xf_index(2, c)].format_key].format_str for c in range(4)])
print("header", [b.font_list[b.xf_list[s.cell_xf_index(1, c)].font_index].weight for c in range(4)])
print("notes", sorted((k, n.text) for k, n in s.cell_note_map.items()))
print("breaks", [x[0] for x in s.horizontal_page_breaks])
)";

struct BlockReport {
  // The provider's children map keeps the addresses of these members, so a BlockReport must not be
  // copied or moved once built.
  TestSet list, calls;
  TestProv p;
  BlockReport(const TempDir& tmp, gctest::Rows rows) {
    list.name = "__DataSets__";
    list.t.fields = {"Name"};
    // LoadDataSets reads each name with TypedValue and has no text fallback, so this set has to
    // answer typed calls. The calls set leaves the flag alone, and its texts go through the
    // conversion by field name.
    list.t.typed_ok = true;
    list.t.rows = {{"Calls"}};
    calls.name = "Calls";
    // The names choose the conversion: user stays text, mCost reads as a decimal, dDur as seconds
    // and nNum as an integer.
    calls.t.fields = {"user", "mCost", "dDur", "nNum"};
    calls.t.captions = {"Name", "Cost", "Duration", "Number"};
    // The file stores 36.6 units for each one given here, so 10 becomes 366 and 5 becomes 183.
    // 2000 would need 73200, more than 16 bits hold, and is stored as 65535.
    calls.t.widths = {10, 20, 2000, 5};
    calls.t.rows = std::move(rows);
    p.multi = true;
    p.tmpl = Fixture("gen_sets.xls");
    p.output = tmp / "sets.xls";
    p.t.fields = {"title", "empty", "pic", "jpg"};
    p.t.rows = {{"Title", "", Picture("band.png"), Picture("band.jpg")}};
    p.children = {{"__DataSets__", &list}, {"Calls", &calls}};
  }
};

TEST(Engine, WholeDataSetBlockNotesPicturesAndPageBreak) {
  ASSERT_TRUE(gctest::HaveReaders());
  ASSERT_TRUE(gctest::HaveSoffice());
  TempDir tmp;
  BlockReport rep(tmp, {{"a", "1.5", "60", "7"}, {"b", "2", "120", "8"}});
  ASSERT_EQ(gridcore::Generate(rep.p.Unknown()), 0) << (rep.p.errors.empty() ? "" : rep.p.errors[0]);
  // Back at one reference, so the generation released each one it took, those of the module and
  // its tables included.
  EXPECT_EQ(rep.p.refs, 1);
  EXPECT_EQ(Python(tmp, kBlockDump, tmp / "sets.xls"),
            "'Title'|'keep'\n"
            "'Name'|'Cost'|'Duration'|'Number'\n"
            "'a'|1.5|60.0|7.0\n"
            "'b'|2.0|120.0|8.0\n"
            "\n"
            "\n"
            "'end'\n"
            "widths [366, 732, 65535, 183]\n"
            "formats ['General', '0.00', '[h]:mm:ss', '0']\n"
            "header [700, 700, 700, 700]\n"
            "notes [((0, 0), 'Title')]\n"
            "breaks [5]\n");
  // The pictures now hold the provider's bytes; LibreOffice still reads the file.
  auto out = gctest::Slurp(tmp / "sets.xls");
  std::string bytes(out.begin(), out.end());
  // The search succeeds only if the picture lies in the file in one unbroken run.
  EXPECT_NE(bytes.find(Picture("band.png")), std::string::npos);
  EXPECT_NE(bytes.find(Picture("band.jpg")), std::string::npos);
  // A profile inside the temporary directory keeps this run apart from any other LibreOffice
  // instance of the same user.
  auto r = gctest::Sh("soffice --headless -env:UserInstallation=file://" + tmp.Path() +
                      "/lo --convert-to csv --outdir " + tmp / "csv " + tmp / "sets.xls");
  ASSERT_EQ(r.code, 0) << r.out;
  auto csv = gctest::Slurp(tmp / "csv/sets.csv");
  // Eleven characters cover "Title,keep,"; the rest of the line is left out of the comparison.
  EXPECT_EQ(std::string(csv.begin(), csv.end()).substr(0, 11), "Title,keep,");
}

TEST(Engine, EmptyBlockKeepsItsHeader) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  BlockReport rep(tmp, {});
  ASSERT_EQ(gridcore::Generate(rep.p.Unknown()), 0) << (rep.p.errors.empty() ? "" : rep.p.errors[0]);
  std::string got = Python(tmp, kBlockDump, tmp / "sets.xls");
  // Cut before the widths, because the later lines describe a record row and there is none. The
  // two blank lines follow the header here just as they follow the last record in the full block,
  // so no empty record stands in for the band.
  EXPECT_EQ(got.substr(0, got.find("widths")), "'Title'|'keep'\n'Name'|'Cost'|'Duration'|'Number'\n\n\n'end'\n");
}

TEST(Engine, PictureKindMustBeKnown) {
  TempDir tmp;
  BlockReport rep(tmp, {});
  rep.p.tmpl = Fixture("gen_badpic.xls");
  // The tag is met while the report runs, after the module was built, so the error goes straight
  // to the sink and no one-level attempt follows. The value is E_FAIL, cast because the result is
  // signed.
  EXPECT_EQ(gridcore::Generate(rep.p.Unknown()), static_cast<int32_t>(0x80004005u));
  ASSERT_EQ(rep.p.errors.size(), 1u);
  EXPECT_EQ(rep.p.errors[0], "Drawing type \"GIF\" invalid");
  EXPECT_FALSE(std::filesystem::exists(tmp / "sets.xls"));
}

// The report's hooks, each seen once per run, and a save into a stream.
class HookReport : public gridcore::TCustomQuillonReport {
 protected:
  // No name resolves, so a field tag left in the template would end the run with an error.
  gridcore::IXlsDataSet* FindDataSet(const std::string&) override { return nullptr; }
  bool GetProperty(const std::string& name, Variant& out) override {
    if (name != "ReportName") return false;
    out = Variant::String("hooked");
    return true;
  }
};

TEST(Engine, HooksAndOutputStream) {
  TempDir tmp;
  // gen_plain with its body tags made plain: both bands name data sets this report lacks.
  auto x = gctest::OpenXls(Fixture("gen_plain.xls"));
  for (int c = 0; c < 3; ++c) x.book->WorkSheet(0).SetCellValue(2, c, Variant::String("plain"));
  gctest::SaveXls(x, tmp / "hooks.xls");
  HookReport rep;
  gridcore::TXLSAdapter adapter;
  rep.Adapter = &adapter;
  rep.Template = tmp / "hooks.xls";
  std::vector<std::string> seen;
  rep.OnBeforeGenerateWorkbook = [&] { seen.push_back("before book"); };
  rep.OnAfterGenerateWorkbook = [&] { seen.push_back("after book"); };
  // Pages count from 1 in these hooks, while WorkSheet counts from 0.
  rep.OnBeforeGeneratePage = [&](int s) { seen.push_back("before " + std::to_string(s)); };
  rep.OnAfterGeneratePage = [&](int s) { seen.push_back("after " + std::to_string(s)); };
  // The hook gets the tag with its marks and a value that is already resolved, so it can add to
  // "hooked" rather than replace it.
  rep.OnGetCellValue = [&](const std::string& tag, Variant& v) {
    if (tag == "#.ReportName#.") v = Variant::String(v.Str() + " from hook");
  };
  // A stream from the hook takes the whole file.
  gridcore::TMemStream stream;
  // The stream lives on the stack and must outlast the run; the report only borrows it.
  rep.OnGetOutStream = [&] { return &stream; };
  rep.Run();
  EXPECT_EQ(seen, (std::vector<std::string>{"before book", "before 1", "after 1", "after book"}));
  auto out = gctest::OpenXlsBytes(stream.Bytes());
  EXPECT_EQ(out.book->WorkSheet(0).GetCellValue(0, 0).value.Str(), "hooked from hook");
  // Written to row 2 of the template and found in row 1, since one row above it does not reach the
  // output.
  EXPECT_EQ(out.book->WorkSheet(0).GetCellValue(1, 1).value.Str(), "plain");

  // The name hook changes the output file; a named constant comes before a property.
  rep.OnGetOutStream = nullptr;
  rep.FileName = tmp / "unused.xls";
  rep.OnGetFilename = [&](std::string& name) { name = tmp / "renamed.xls"; };
  // Written in lower case and still matched to the ReportName tag, so constants are found without
  // regard to case. The cell hook runs on a constant too.
  rep.SetConstant("reportname", Variant::String("constant"));
  rep.Run();
  EXPECT_FALSE(std::filesystem::exists(tmp / "unused.xls"));
  auto renamed = gctest::OpenXls(tmp / "renamed.xls");
  EXPECT_EQ(renamed.book->WorkSheet(0).GetCellValue(0, 0).value.Str(), "constant from hook");
}

// A pages data set: one sheet per record, the copies named after it.
TEST(Engine, PagesDataSet) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  auto x = gctest::OpenXls(Fixture("gen_plain.xls"));
  // The cell reads the current record of the same table that drives the pages, so each sheet shows
  // its own record.
  x.book->WorkSheet(0).SetCellValue(2, 0, Variant::String("##Pages##name##"));
  x.book->WorkSheet(0).SetCellValue(2, 1, Variant::String("plain"));
  x.book->WorkSheet(0).SetCellValue(2, 2, Variant::String("plain"));
  gctest::SaveXls(x, tmp / "pages.xls");
  struct Report : gridcore::TQuillonReportNoDB {
    gridcore::TQlnMemTable pages{"Pages"};
    gridcore::IXlsDataSet* FindDataSet(const std::string& name) override {
      // Has to be the table that Pages points to; a second table would not move with the sheets.
      return gridcore::SameText(name, "pages") ? &pages : nullptr;
    }
    bool GetProperty(const std::string&, Variant& v) override {
      // Answers each property name, so the template's other tags can't fail the run.
      v = Variant::String("r");
      return true;
    }
  } rep;
  rep.pages.AddColumn("name");
  // The first argument is the master's value, empty because this table has no master.
  for (const char* n : {"A", "B", "C"}) rep.pages.AppendRecord("", {Variant::String(n)});
  rep.Pages = &rep.pages;
  rep.PagesDataField = "name";
  gridcore::TXLSAdapter adapter;
  rep.Adapter = &adapter;
  rep.Template = tmp / "pages.xls";
  rep.FileName = tmp / "out.xls";
  rep.Run();
  EXPECT_EQ(Python(tmp, R"(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1])
for s in b.sheets():
    print(s.name, s.cell_value(1, 0))
)",
                   tmp / "out.xls"),
            "Sheet1 A\nB B\nC C\n");
}

TEST(MemTable, EventsAndNames) {
  gridcore::TQlnMemTable t("Body");
  t.AddColumn("name");
  // Column names are compared without case, and the message repeats the spelling of the refused
  // one.
  EXPECT_EQ(gctest::ErrorOf([&] { t.AddColumn("NAME"); }), "Duplicated Field Name: \"NAME\"");
  EXPECT_EQ(gctest::ErrorOf([&] { t.FieldByName("nope"); }), "Field not found: \"nope\"");
  EXPECT_EQ(t.RecordCount(), 0);
  EXPECT_TRUE(t.Eof());  // no records: at the end before the first row
  int count = 3;
  std::vector<std::string> calls;
  // Reads count by reference on each call, so the later change to -4 takes effect at once.
  t.OnRecordCount = [&](gridcore::TQlnMemTable&, int& n) { n = count; };
  t.OnValue = [&](gridcore::TQlnMemTable&, const std::string& f, Variant& v, int pos) {
    v = Variant::String(f + std::to_string(pos));
  };
  t.OnFirst = [&](gridcore::TQlnMemTable&) { calls.push_back("first"); };
  t.OnNext = [&](gridcore::TQlnMemTable&) { calls.push_back("next"); };
  t.OnLast = [&](gridcore::TQlnMemTable&) { calls.push_back("last"); };
  t.First();
  // Asked for as "Name", but the event receives the name as it was added, which gives "name0".
  EXPECT_EQ(t.FieldByName("Name").Value().Str(), "name0");
  t.Next();
  EXPECT_EQ(t.FieldByIndex(0).Value().Str(), "name1");
  t.Last();
  // Three records, so the last one is at position 2.
  EXPECT_EQ(t.Position(), 2);
  // Steps past the last record: the event still fires, and the table then reports its end.
  t.Next();
  EXPECT_TRUE(t.Eof());
  count = -4;
  EXPECT_EQ(t.RecordCount(), 0);
  t.Last();
  // With no records Last settles on 0, not on -1.
  EXPECT_EQ(t.Position(), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "next", "last", "next", "last"}));
}

// Without a value event: stored records, one list per value of the master's field.
TEST(MemTable, StoredRecordsFollowTheMaster) {
  gridcore::TQlnMemTable master("Groups"), detail("Items");
  master.AddColumn("id");
  master.AppendRecord("", {Variant::String("g1")});
  master.AppendRecord("", {Variant::String("g2")});
  detail.AddColumn("item");
  EXPECT_EQ(gctest::ErrorOf([&] { detail.SetMaster(&master, "nope"); }), "Field not found: \"nope\"");
  // Matches the column "id" without regard to case. The failed call before it leaves the table fit
  // for this one.
  detail.SetMaster(&master, "ID");
  // The first argument names the master value whose list takes the record, so g1 gets two records
  // and g2 one.
  detail.AppendRecord("g1", {Variant::String("a")});
  detail.AppendRecord("g1", {Variant::String("b")});
  detail.AppendRecord("g2", {Variant::String("c")});
  std::string seen;
  for (master.First(); !master.Eof(); master.Next()) {
    seen += master.FieldByIndex(0).Value().Str() + ":";
    // First is called again after each move of the master, because the move changes which list the
    // detail table reads.
    for (detail.First(); !detail.Eof(); detail.Next()) seen += detail.FieldByName("item").Value().Str();
    // Counts the list of the current master record, not all three stored records.
    seen += std::to_string(detail.RecordCount()) + " ";
  }
  EXPECT_EQ(seen, "g1:ab2 g2:c1 ");
  EXPECT_TRUE(detail.FieldByIndex(0).Value().IsEmpty());  // the master is at its end: no list
}

TEST(Readers, StrictConversionByFieldName) {
  struct Case {
    const char* field;
    const char* text;
    // The smallest int is written below as -2147483647 - 1, since 2147483648 alone does not fit an
    // int and would give a wider type.
    Variant expected;
  } cases[] = {
      {"nCalls", "12", Variant::Int(12)},
      {"nCalls", "-2147483648", Variant::Int(-2147483647 - 1)},
      {"nCalls", "+7", Variant::Int(7)},
      {"nCalls", "2147483648", Variant::String("2147483648")},
      {"nCalls", " 7", Variant::String(" 7")},
      {"nCalls", "7 ", Variant::String("7 ")},
      {"nCalls", "0x10", Variant::String("0x10")},
      {"nCalls", "1.0", Variant::String("1.0")},
      {"nCalls", "", Variant::String("")},
      {"mCost", "3.50", Variant::Double(3.5)},
      {"clCost", "-.5e1", Variant::Double(-5)},
      {"mCost", "1e", Variant::String("1e")},
      {"mCost", "nan", Variant::String("nan")},
      {"mCost", "INF", Variant::String("INF")},
      {"mCost", "1e999", Variant::String("1e999")},
      {"mCost", "1,5", Variant::String("1,5")},
      {"mCost", ".", Variant::String(".")},
      {"dTalk", "90", Variant::Double(90 / 86400.0)},
      {"dTalk", "89.5", Variant::Double(90 / 86400.0)},
      {"dTalk", "abc", Variant::String("abc")},
      {"clDuration", "01:02:03", Variant::Double(3723 / 86400.0)},
      {"clDuration", "23:59", Variant::Double((23 * 3600 + 59 * 60) / 86400.0)},
      {"clDuration", "24:00", Variant::String("24:00")},
      {"clDuration", "1:60", Variant::String("1:60")},
      {"clDuration", "1:2", Variant::String("1:2")},
      {"clDuration", "1:02:03:04", Variant::String("1:02:03:04")},
      {"Duration", "12", Variant::String("12")},
      {"user", "12", Variant::String("12")},
  };
  for (auto& c : cases) {
    Variant got = gridcore::ConvertByName(c.field, c.text);
    // Types are compared as well as texts, because the integer 12 and the string "12" read the
    // same once turned into text.
    EXPECT_EQ(got.type(), c.expected.type()) << c.field << " " << c.text;
    EXPECT_EQ(got.ToText(), c.expected.ToText()) << c.field << " " << c.text;
  }
  // 1704067200 is midnight of that day in UTC and 3723 seconds are 1:02:03; the text is made from
  // local time, so the test needs a process running in UTC.
  EXPECT_EQ(gridcore::FormatCurrentDate(1704067200 + 3723), "Mon Jan 01 2024 01:02:03");
}

// Four threads run a handle session and a generation each; every output is
// byte-identical to the same run on one thread.
TEST(Threads, SessionsAndGenerationsApart) {
  TempDir tmp;
  // Each call has its own directory, handle and provider; the calls share only the template files,
  // which they read.
  auto run = [&](const std::string& dir) {
    std::filesystem::create_directories(dir);
    gridcore_handle h = gridcore_create();
    // The chain stops at the first call that fails, and the handle is destroyed either way.
    bool ok = gridcore_openfile(h, (std::string(GRIDCORE_SOURCE_ROOT) + "/webroot/templates/sample_calls").c_str()) &&
              gridcore_insertandcopyrows(h, 4, 4, 5, 50) && gridcore_set_cellvalue(h, 10, 1, "thread") &&
              gridcore_set_cellvaluefloat(h, 11, 3, 2.25) && gridcore_save(h, (dir + "/handle.xls").c_str());
    gridcore_destroy(h);
    TestProv p;
    // Turns on typed mode, so the threads also run the strict readers at the same time.
    p.body = "ReportBodyEx";
    p.tmpl = std::string(GRIDCORE_SOURCE_ROOT) + "/webroot/templates/sample_calls.xls";
    p.output = dir + "/gen.xls";
    p.t.fields = {"user", "nCalls", "mCost", "clDuration", "dTalk"};
    for (int i = 0; i < 200; ++i)
      p.t.rows.push_back({std::string("u").append(std::to_string(i)), std::to_string(i), "1.25", "0:01", "60"});
    gridcore::TGenOptions opt;
    // A real clock would put different CurrentDate texts into the files and break the comparison
    // of bytes.
    opt.clock = [] { return static_cast<std::time_t>(0); };
    return ok && gridcore::Generate(p.Unknown(), opt) == 0;
  };
  // Runs alone and first, because its files are what the threads' files are compared with.
  ASSERT_TRUE(run(tmp / "single"));
  std::vector<std::thread> threads;
  // A plain array gives each thread its own element to write; vector<bool> would pack them into
  // shared bytes.
  bool ok[4] = {};
  // i is captured by value, since the loop variable moves on while the thread runs.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { ok[i] = run(tmp / ("t" + std::to_string(i))); });
  // Joined before ok and the files are read, so each result is complete by then.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(ok[i]);
    for (const char* f : {"/handle.xls", "/gen.xls"})
      EXPECT_EQ(gctest::Slurp(tmp / ("t" + std::to_string(i)) + f), gctest::Slurp(tmp / "single" + f)) << i << f;
  }
}

}  // namespace
