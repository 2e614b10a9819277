// The generator and the template engine: test providers fill the committed
// templates; xlrd and LibreOffice read the outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "gc_util.h"
#include "gridcore/gridcore.h"
#include "report/rep_gen.h"
#include "test_provider.h"

namespace {

using gctest::Rows;
using gctest::TempDir;
using gctest::TestProv;
using gctest::TestSet;
using gridcore::Generate;
using gridcore::TGenOptions;

std::string Fixture(const std::string& name) { return std::string(GRIDCORE_REPORT_TEST_DATA) + "/" + name; }
std::string Sample() { return std::string(GRIDCORE_SOURCE_ROOT) + "/webroot/templates/sample_calls.xls"; }

// CurrentDate is written in local time, so the texts expected below hold when the process runs in
// UTC.
TGenOptions FixedClock() {
  TGenOptions o;
  o.clock = [] { return static_cast<std::time_t>(1704067200 + 3723); };  // Mon 2024-01-01 01:02:03 UTC
  return o;
}

// xlrd's view of the first sheet: one line per row, cells repr'd and joined by "|".
const char* kDump = R"(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1], formatting_info=True)
s = b.sheet_by_index(0)
for r in range(s.nrows):
    v = s.row_values(r)
    while v and v[-1] == '':
        v.pop()
    print("|".join(repr(x) for x in v))
)";

// Each call overwrites check.py, so one test can run several scripts in turn but not side by side.
std::string Python(const TempDir& tmp, const std::string& script, const std::string& file) {
  gctest::Spit(tmp / "check.py", std::vector<uint8_t>(script.begin(), script.end()));
  auto r = gctest::Sh(std::string(gctest::kPython) + " " + tmp / "check.py " + file);
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out;
}

std::string LibreCsv(const TempDir& tmp, const std::string& file, bool formulas) {
  // The two kinds of export go to separate directories, because LibreOffice would give both the
  // same file name.
  std::string out = tmp / (formulas ? "texts" : "values");
  // The single quotes keep the shell from splitting the filter at its blanks and parentheses. The
  // flag near its end chooses between the text of formulas and their calculated results.
  std::string filter = std::string("'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,") +
                       (formulas ? "true" : "false") + ",false'";
  auto r = gctest::Sh("soffice --headless -env:UserInstallation=file://" + tmp.Path() + "/lo --convert-to " + filter +
                      " --outdir " + out + " " + file);
  EXPECT_EQ(r.code, 0) << r.out;
  // The converter names its output after the input's stem, so out.xls becomes out.csv.
  auto b = gctest::Slurp(out + "/" + std::filesystem::path(file).stem().string() + ".csv");
  return std::string(b.begin(), b.end());
}

// Runs a generation and checks that the provider's references are back.
int32_t Gen(TestProv& p, const TGenOptions& opt = FixedClock()) {
  // Taken before the run rather than assumed, so a provider that already has other holders can be
  // checked too.
  int before = p.refs;
  int32_t hr = Generate(p.Unknown(), opt);
  EXPECT_EQ(p.refs, before) << "references of the provider";
  // Each child set starts with one reference. A higher number means that a table or the module
  // kept one, a lower one that something was released twice.
  for (auto& [name, set] : p.children) EXPECT_EQ(set->refs, 1) << "references of " << name;
  return hr;
}

TestProv Plain(const TempDir& tmp, Rows rows) {
  TestProv p;
  p.tmpl = Fixture("gen_plain.xls");
  p.output = tmp / "out.xls";
  // The body name is left at its default, which is not the typed one, so nCount stays text in
  // spite of its first letter.
  p.t.fields = {"name", "code", "nCount"};
  p.t.rows = std::move(rows);
  return p;
}

TEST(Generator, SingleLevelKeepsTextsAndRemovesMarkedRows) {
  ASSERT_TRUE(gctest::HaveReaders());
  ASSERT_TRUE(gctest::HaveSoffice());
  TempDir tmp;
  // The two escaped bytes are one non-ASCII letter in UTF-8, sent both through a cell and through
  // the caption.
  TestProv p = Plain(tmp, {{"Ann", "007", "12"}, {"Bob \xd2\x91", "x", "3"}});
  p.caption = "Calls \xd2\x91";
  p.has_caption = true;
  ASSERT_EQ(Gen(p), 0) << (p.errors.empty() ? "" : p.errors[0]);
  EXPECT_TRUE(p.errors.empty());
  // The quotes around '12' show that an untyped body writes text. The total is the result stored
  // in the file, not a sum made by the reader, and the mark in the second cell of the last row
  // leaves that row in place.
  EXPECT_EQ(Python(tmp, kDump, tmp / "out.xls"),
            "'Calls \xd2\x91'\n"
            "'Ann'|'007'|'12'\n"
            "'Bob \xd2\x91'|'x'|'3'\n"
            "\n'Total'|''|0\n"
            "'x'|'...delete row...'\n");
  // The records fill rows 2 and 3 and the blank row is 4, so the sum grew to C2:C4 with the band.
  EXPECT_EQ(LibreCsv(tmp, tmp / "out.xls", true),
            "Calls \xd2\x91,,\nAnn,007,12\nBob \xd2\x91,x,3\n,,\nTotal,,=SUM(C2:C4)\nx,...delete row...,\n");
}

TEST(Generator, RecordCounts) {
  ASSERT_TRUE(gctest::HaveReaders());
  struct Case {
    const char* what;
    Rows rows;
    // Reported to the generator in place of the real number of rows, so the two can disagree. A
    // count of 2 over one row makes NextRow fail, and the second record then shows the end text in
    // each field.
    int32_t count;
    const char* expected;
  } cases[] = {
      {"count 0 removes the band", {{"Ann", "1", "2"}}, 0, "'Custom Report'\n\n'Total'|''|0\n'x'|'...delete row...'\n"},
      {"a negative count is 0", {{"Ann", "1", "2"}}, -7, "'Custom Report'\n\n'Total'|''|0\n'x'|'...delete row...'\n"},
      {"count 1 keeps the size", {{"Ann", "1", "2"}}, 1,
       "'Custom Report'\n'Ann'|'1'|'2'\n\n'Total'|''|0\n'x'|'...delete row...'\n"},
      {"reading past the provider's rows", {{"Ann", "1", "2"}}, 2,
       "'Custom Report'\n'Ann'|'1'|'2'\n'after end of data'|'after end of data'|'after end of data'\n"
       "\n'Total'|''|0\n'x'|'...delete row...'\n"},
  };
  for (auto& c : cases) {
    // A new directory for each case, because a generation fails when its output file already
    // exists.
    TempDir tmp;
    TestProv p = Plain(tmp, c.rows);
    p.t.count = c.count;
    ASSERT_EQ(Gen(p), 0) << c.what;
    EXPECT_EQ(Python(tmp, kDump, tmp / "out.xls"), c.expected) << c.what;
  }
}

TEST(Generator, TypedBodyOnTheSampleTemplate) {
  ASSERT_TRUE(gctest::HaveReaders());
  ASSERT_TRUE(gctest::HaveSoffice());
  TempDir tmp;
  TestProv p;
  p.body = "ReportBodyEx";
  p.tmpl = Sample();
  p.output = tmp / "typed.xls";
  p.t.fields = {"user", "nCalls", "mCost", "clDuration", "dTalk"};
  // Ann's texts all convert. In the other rows a text that its reader refuses stays as it is:
  // "25:00" has too many hours, " 7" a leading blank and "2147483648" does not fit 32 bits. "-5.4"
  // does convert, to -5 seconds.
  p.t.rows = {{"Ann", "12", "3.50", "01:02:03", "90"},
              {"Bob", "n/a", "1e3", "25:00", "-5.4"},
              {"Cy", " 7", "nan", "1:2", "0x10"},
              {"Di", "2147483648", "inf", "0:00", "1.5 s"}};
  ASSERT_EQ(Gen(p), 0) << (p.errors.empty() ? "" : p.errors[0]);
  // Columns from 3 on hold fractions of a day and are printed as seconds. Formats are read from
  // row 3, the second record, so they show that an added row takes over the formats of the
  // template's row.
  EXPECT_EQ(Python(tmp, R"(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1], formatting_info=True)
s = b.sheet_by_index(0)
for r in range(s.nrows):
    v = s.row_values(r)
    while v and v[-1] == '':
        v.pop()
    print("|".join(repr(round(x * 86400, 6) if isinstance(x, float) and c >= 3 else x) for c, x in enumerate(v)))
print("breaks", [b[0] for b in s.horizontal_page_breaks])
print("formats", [b.format_map[b.xf_list[s.cell_xf_index(3, c)].format_key].format_str for c in range(1, 5)])
)",
                   tmp / "typed.xls"),
            "'Custom Report'|''|'Mon Jan 01 2024 01:02:03'\n"
            "'User'|'Calls'|'Cost'|'Duration'|'Talk'\n"
            "'Ann'|12.0|3.5|3723.0|90.0\n"
            "'Bob'|'n/a'|1000.0|'25:00'|-5.0\n"
            "'Cy'|' 7'|'nan'|'1:2'|'0x10'\n"
            "'Di'|'2147483648'|'inf'|0.0|'1.5 s'\n"
            "\n"
            "'Total'|0|0\n"  // cached results: LibreOffice recalculates below
            "\n"
            "'end'\n"
            "breaks [8]\n"
            "formats ['0', '0.00', '[h]:mm:ss', '[h]:mm:ss']\n");
  // Four records in rows 3 to 6 and the blank row 7 make up the range.
  EXPECT_NE(LibreCsv(tmp, tmp / "typed.xls", true).find("Total,=SUM(B3:B7),=SUM(C3:C7)"), std::string::npos);
  std::string values = LibreCsv(tmp, tmp / "typed.xls", false);
  // SUM passes over texts, so the calls add up to Ann's 12 alone and the costs to 3.5 + 1000.
  EXPECT_NE(values.find("Total,12,1003.5,,"), std::string::npos) << values;
}

TEST(Generator, TypedValuesThatSucceedPassUnchanged) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  TestProv p;
  p.body = "ReportBodyEx";
  p.tmpl = Sample();
  p.output = tmp / "typed.xls";
  p.t.fields = {"user", "nCalls", "mCost", "clDuration", "dTalk"};
  p.t.rows = {{"Ann", "12", "3.50", "01:02:03", "90"}};
  // The provider's typed call now succeeds with strings, and FieldValue returns them without
  // conversion, so '12' stays text even with a typed body.
  p.t.typed_ok = true;
  ASSERT_EQ(Gen(p), 0);
  EXPECT_NE(Python(tmp, kDump, tmp / "typed.xls").find("'Ann'|'12'|'3.50'|'01:02:03'|'90'"), std::string::npos);
}

TEST(Generator, SecondGroupingLevel) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  TestSet sub;
  sub.name = "SubBody1";
  sub.t.fields = {"item"};
  sub.t.typed_ok = true;  // the second level's text fallback asks the main provider
  TestProv p;
  p.multi = true;
  p.tmpl = Fixture("gen_multi.xls");
  p.output = tmp / "multi.xls";
  p.t.fields = {"name"};
  p.t.rows = {{"G1"}, {"G2"}, {"G3"}};
  // Ties the set's rows to the main provider's current row, as the second level expects: the
  // generator does not rewind the child itself when the group changes.
  sub.master = &p.t;
  // One list for each group. The empty one in the middle checks that G2 gets no row of its own,
  // and "c" that G3 reads normally after it.
  sub.per_master = {{{"a"}, {"b"}}, {}, {{"c"}}};
  p.children["SubBody1"] = &sub;
  ASSERT_EQ(Gen(p), 0) << (p.errors.empty() ? "" : p.errors[0]);
  EXPECT_EQ(Python(tmp, kDump, tmp / "multi.xls"),
            "'Groups'\n'G1'\n''|'a'\n''|'b'\n'G2'\n'G3'\n''|'c'\n'end'\n");
}

TEST(Generator, NamedDataSetsAsSiblingSubBands) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  TestSet list, items, notes, body_twin;
  list.name = "__DataSets__";
  list.t.fields = {"Name"};
  list.t.typed_ok = true;
  // Five entries for two usable sets: the second "Items" is already present, "ReportBody" is the
  // name of the body table and "Unknown" has no child behind it.
  list.t.rows = {{"Items"}, {"notes"}, {"Items"}, {"ReportBody"}, {"Unknown"}};
  items.name = "Items";
  items.t.fields = {"item"};
  items.t.rows = {{"i1"}, {"i2"}};
  notes.name = "Notes";
  notes.t.fields = {"text"};
  notes.t.rows = {{"n1"}};
  // This set exists and can be opened, but the body table holds the name already, so "twin" must
  // not show up in the output.
  body_twin.name = "ReportBody";
  body_twin.t.fields = {"name"};
  body_twin.t.rows = {{"twin"}};
  TestProv p;
  p.multi = true;
  p.tmpl = Fixture("gen_siblings.xls");
  p.output = tmp / "sets.xls";
  p.t.fields = {"name"};
  p.t.rows = {{"G1"}, {"G2"}};
  // The keys are the names as listed, hence "notes" in lower case, while the set calls itself
  // "Notes"; the template still finds it.
  p.children = {{"__DataSets__", &list}, {"Items", &items}, {"notes", &notes}, {"ReportBody", &body_twin}};
  ASSERT_EQ(Gen(p), 0) << (p.errors.empty() ? "" : p.errors[0]);
  // These sets do not depend on the main row, so both start again and repeat the same records
  // under G1 and G2.
  EXPECT_EQ(Python(tmp, kDump, tmp / "sets.xls"),
            "'Groups'\n'G1'\n''|'i1'\n''|'i2'\n''|'n1'\n'G2'\n''|'i1'\n''|'i2'\n''|'n1'\n'end'\n");
}

TEST(Generator, ProviderWithoutChildrenIsOneLevel) {
  ASSERT_TRUE(gctest::HaveReaders());
  TempDir tmp;
  TestProv p = Plain(tmp, {{"Ann", "1", "2"}});
  // The provider offers the multi-level interface but has no child to give, so that module's
  // constructor throws and Generate builds the one-level module, with the result of a plain
  // provider.
  p.multi = true;
  ASSERT_EQ(Gen(p), 0) << (p.errors.empty() ? "" : p.errors[0]);
  EXPECT_EQ(Python(tmp, kDump, tmp / "out.xls"), "'Custom Report'\n'Ann'|'1'|'2'\n\n'Total'|''|0\n'x'|'...delete row...'\n");
}

TEST(Generator, FailuresReachTheSink) {
  TempDir tmp;
  struct Case {
    const char* what;
    // Spoils one thing in a provider that would otherwise succeed, so the message can only come
    // from that change. A count of 70000 is more than the 65536 rows of an xls sheet.
    std::function<void(TestProv&)> setup;
    std::string message;
  } cases[] = {
      {"missing template", [&](TestProv& p) { p.tmpl = tmp / "none"; },
       "Can't find the file \"" + tmp / "none" + "\""},
      {"first row refused", [](TestProv& p) { p.t.first_ok = false; }, "First method is not supported."},
      {"two columns of one name", [](TestProv& p) { p.t.fields = {"name", "Name", "nCount"}; },
       "Duplicated Field Name: \"Name\""},
      {"existing output", [&](TestProv& p) { gctest::Spit(p.output, {'x'}); },
       "Can't write to file \"" + tmp / "out.xls" + "\". Check it is not in use by another user"},
      {"more records than rows", [](TestProv& p) { p.t.count = 70000; },
       "the report needs more rows than a sheet holds"},
  };
  for (auto& c : cases) {
    // Clears the file that the "existing output" case puts there, or the next case would fail for
    // that reason instead of its own.
    std::filesystem::remove(tmp / "out.xls");
    TestProv p = Plain(tmp, {{"Ann", "1", "2"}});
    c.setup(p);
    EXPECT_EQ(Gen(p), static_cast<int32_t>(0x80004005u)) << c.what;
    // One failure gives one message; the ASSERT also guards the index below.
    ASSERT_EQ(p.errors.size(), 1u) << c.what;
    EXPECT_EQ(p.errors[0], c.message) << c.what;
  }
  // Without a sink the failure is only the result.
  std::filesystem::remove(tmp / "out.xls");
  TestProv p = Plain(tmp, {});
  p.tmpl = tmp / "none";
  // The provider now refuses the sink interface, so the message is dropped and the caller learns
  // of the failure from the result alone.
  p.sink = false;
  EXPECT_EQ(gridcoreGenerate(p.Unknown()), static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(p.refs, 1);
  EXPECT_TRUE(p.errors.empty());
  // The template is missing, so the run ends before an output file is made.
  EXPECT_FALSE(std::filesystem::exists(tmp / "out.xls"));
}

// Templates with one cell changed: the engine's messages for bad tags.
TEST(Generator, TagMessages) {
  TempDir tmp;
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"#.Nope#.", "Property \"Nope\" has not been defined or is not published"},
      {"#.ReportName#.1#.", "The property \"ReportName\" has only 0 dimensions"},
      {"##ReportBody##zz##", "Field not found: \"zz\""},
  };
  int n = 0;
  for (auto& c : cases) {
    auto x = gctest::OpenXls(Fixture("gen_plain.xls"));
    // Row 2 is the body band, so the tag is met while a record is being filled in.
    x.book->WorkSheet(0).SetCellValue(2, 1, gridcore::Variant::String(c.text));
    // Numbered names keep each case's template and output apart from those of the cases before it.
    std::string tmpl = tmp / ("t" + std::to_string(++n) + ".xls");
    gctest::SaveXls(x, tmpl);
    TestProv p = Plain(tmp, {{"Ann", "1", "2"}});
    p.tmpl = tmpl;
    p.output = tmp / ("o" + std::to_string(n) + ".xls");
    EXPECT_EQ(Gen(p), static_cast<int32_t>(0x80004005u)) << c.text;
    ASSERT_EQ(p.errors.size(), 1u) << c.text;
    EXPECT_EQ(p.errors[0], c.message);
  }
  // A band named after a data set the module lacks: its field tags fail.
  TestProv p = Plain(tmp, {{"Ann", "1", "2"}});
  // The module now registers its only table as "other", while the template's band still asks for
  // ReportBody, so FindDataSet returns null.
  p.body = "Other";
  EXPECT_EQ(Gen(p), static_cast<int32_t>(0x80004005u));
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(p.errors[0], "Can\xd2\x91t find the dataset ReportBody");
}

}  // namespace
