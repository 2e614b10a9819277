// The spreadsheet providers through their interfaces, walked the way the generator
// walks them, and the spreadsheet route with that walker standing in for it.
#include <gtest/gtest.h>

#include <gridcore/dataprov.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "repman/data_level.h"
#include "repman/reports/user_activity.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;
using namespace gridcore;
namespace fs = std::filesystem;

namespace {

// Bound creates and binds the user-activity provider, then walk() prints first-level rows with the
// prefix "1:" and the user rows under them with "2:", so one string compare checks counts, values
// and order together. The same walk is plugged into the report manager through
// setSpreadsheetGenerator; g_walked carries its text out, and failingGenerator plays the error
// case. Bind comes before FirstRow, and FirstRow before any read of the second level, because it
// rebinds that level. The last test, built only with gridcore, reads the cells of a real
// spreadsheet instead.
class SQLHolder : public CDBHolder {
public:
  explicit SQLHolder(const std::string& path) {
    db.Open(path.c_str(), 1);
    db.initEx();
  }
  // The caller gets a pointer to the member, not a copy, so the holder has to outlive every
  // provider bound to it.
  sqlw::SQLDB* database() override { return &db; }
  sqlw::SQLDB db;
};

// A field's value as the generator reads it: the typed value, else the text.
template <class I>
std::string fieldValue(I* level, const std::string& field) {
  Variant v;
  // The user-activity provider answers TypedValue with E_NOTIMPL, so its fields arrive through
  // ValueText. The result of ValueText is not checked: a field that fails shows up as the text it
  // left, which starts out empty.
  if (Succeeded(level->TypedValue(field, &v))) return v.Str();
  std::string text;
  level->ValueText(field, &text);
  return text;
}

// Works for both levels because it uses only the calls they share. The level must already stand on
// its first row, since the loop reads before it moves on.
template <class I>
void walkRows(I* level, int32_t records, std::ostringstream& out, const char* prefix,
              const std::function<void()>& perRow) {
  int32_t fields = 0;
  level->FieldCount(&fields);
  for (int32_t r = 0; r < records; ++r) {
    out << prefix;
    for (int32_t f = 0; f < fields; ++f) {
      std::string name;
      level->FieldName(f, &name);
      out << (f ? "|" : "") << fieldValue(level, name);
    }
    out << "\n";
    // Runs before NextRow, while the second level still belongs to the row just printed. An empty
    // function, as passed for the second level, is skipped.
    if (perRow) perRow();
    if (Failed(level->NextRow())) break;
  }
}

// The generator's walk: first row, record count, values, the second level by name
// under each first-level row, next row.
HRESULT walk(IUnknown* unknown, std::ostringstream& out) {
  RefPtr<IDataProv> prov;
  HRESULT hr = unknown->QueryInterface(IID_IDataProv, prov.putVoid());
  if (Failed(hr)) return hr;
  // The second level is asked for once, before the first row, and kept.
  RefPtr<IMultiDataProv> multi;
  // Stays empty when the provider has no IMultiDataProv or no child of that name; walk() then
  // prints first-level rows only.
  RefPtr<IDataSet> set;
  if (Succeeded(unknown->QueryInterface(IID_IMultiDataProv, multi.putVoid())))
    multi->Child("SubBody1", set.put());
  hr = prov->FirstRow();
  if (Failed(hr)) return hr;
  int32_t records = 0;
  prov->RecordCount(&records);
  walkRows(prov.get(), records, out, "1:", [&] {
    if (!set) return;
    // Counted anew under each first-level row, because the set is rebound as the first level moves
    // and its size may change.
    int32_t n = 0;
    set->RecordCount(&n);
    walkRows(set.get(), n, out, "2:", nullptr);
  });
  return S_OK;
}

// The generator callback is handed nothing but the provider, so its text leaves through this
// global. Each run clears it first, so a test sees the latest walk only.
std::ostringstream g_walked;
HRESULT walkingGenerator(IUnknown* unknown) {
  g_walked.str("");
  return walk(unknown, g_walked);
}

// Reports through the provider's own error sink before it fails, which lets the route test check
// that the message reaches the log and that the failure becomes -1.
HRESULT failingGenerator(IUnknown* unknown) {
  RefPtr<IGenErrorSink> sink;
  if (Succeeded(unknown->QueryInterface(IID_IGenErrorSink, sink.putVoid())))
    sink->Error(E_FAIL, 0, "Template file not found: templates/none.xls");
  return E_FAIL;
}

// Holds everything a bound provider needs. The parameters are filled in before the context is
// built and bound, and bindResult is kept rather than asserted so that a test can choose what to
// expect.
struct Bound {
  Bound(TemplateEnv& env, std::map<std::string, std::string> p = {}) : holder(env.db.path), settings(env.settings()) {
    for (const auto& [k, v] : p) params.SetAt(k, v);
    ctx = std::make_unique<CRepContext>(&params, &settings, &objects);
    // The factory answers with a void pointer, and the cast below adjusts nothing. It is right
    // only because the same interface, IID_IDataProv, was asked for.
    void* raw = nullptr;
    EXPECT_EQ(createDetailedSumUserActivityProv(IID_IDataProv, &raw), S_OK);
    prov = RefPtr<IDataProv>(static_cast<IDataProv*>(raw));
    RefPtr<IDataLevel> level;
    EXPECT_EQ(prov->QueryInterface(IID_IDataLevel, level.putVoid()), S_OK);
    bindResult = level->Bind(&holder, ctx.get());
  }
  // Member order matters: destruction runs backwards, so prov lets go of its object before the
  // context, the maps and the database go away.
  SQLHolder holder;
  CMapStringToString params, settings;
  CMapStringToPtr objects;
  std::unique_ptr<CRepContext> ctx;
  RefPtr<IDataProv> prov;
  HRESULT bindResult = 0;
};

}  // namespace

TEST(Provider, InterfacesAnswerAsTheModelSays) {
  TemplateEnv env;
  env.fillFixture();
  // The folder name holds ".pdf" too, so the OutputPath check below shows that only the file's own
  // extension changes: a.pdf.d/x.pdf becomes a.pdf.d/x.xls.
  fs::create_directories(env.webPath("Reports/a.pdf.d"));
  Bound b(env, {{"ReportDestFile", "Reports/a.pdf.d/x.pdf"}, {"TemplateFile", "templates\\T.xls"}, {"ReportCaption", "Act"}});
  ASSERT_EQ(b.bindResult, S_OK);
  IDataProv* prov = b.prov.get();

  // One object behind every interface pointer.
  RefPtr<IGenErrorSink> sink;
  RefPtr<IDataLevel> viaSink, viaProv;
  RefPtr<IUnknown> unknown;
  ASSERT_EQ(prov->QueryInterface(IID_IGenErrorSink, sink.putVoid()), S_OK);
  ASSERT_EQ(sink->QueryInterface(IID_IDataLevel, viaSink.putVoid()), S_OK);
  ASSERT_EQ(prov->QueryInterface(IID_IDataLevel, viaProv.putVoid()), S_OK);
  // COM identity: asking for IUnknown through any interface of one object must give the same
  // pointer, here also the address of the IDataProv.
  ASSERT_EQ(sink->QueryInterface(IID_IUnknown, unknown.putVoid()), S_OK);
  EXPECT_EQ(viaSink.get(), viaProv.get());
  EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(prov));
  EXPECT_EQ(prov->QueryInterface(IID_IDataSet, nullptr), E_POINTER);
  // Starts as a non-null pointer, so the check for nullptr proves that a refused query clears its
  // output.
  void* none = &none;
  EXPECT_EQ(prov->QueryInterface(IID_IDataSet, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  std::string text;
  int32_t n = 0;
  EXPECT_EQ(prov->FieldCount(&n), S_OK);
  EXPECT_EQ(n, 8);
  // Valid indexes are 0 to 7. One past the end, a negative and a far one all answer S_OK with
  // "UNK", so a caller cannot spot a bad index from the result code.
  for (int32_t index : {8, -1, 100}) {
    EXPECT_EQ(prov->FieldName(index, &text), S_OK);
    EXPECT_EQ(text, "UNK");
  }
  prov->FieldName(7, &text);
  EXPECT_EQ(text, "DURSHORTEST");
  prov->BodyName(&text);
  EXPECT_EQ(text, "ReportBody");
  EXPECT_EQ(prov->OutputPath(&text), S_OK);
  EXPECT_EQ(text, fs::weakly_canonical(env.webPath("Reports/a.pdf.d/x.xls")).string());
  EXPECT_EQ(prov->TemplatePath(&text), S_OK);
  EXPECT_EQ(text, fs::weakly_canonical(env.webPath("templates/T.xls")).string());
  EXPECT_EQ(prov->Parameter("ReportCaption", &text), S_OK);
  EXPECT_EQ(text, "Act");
  EXPECT_EQ(prov->Parameter("WebRoot", &text), S_OK);
  // The text still holds the web root from the call before, so the empty string below shows that a
  // missing key clears it as well as failing.
  EXPECT_EQ(prov->Parameter("NoSuchKey", &text), E_FAIL);
  EXPECT_EQ(text, "");
  Variant v;
  EXPECT_EQ(prov->TypedValue("ICOUNT", &v), E_NOTIMPL);

  RefPtr<IMultiDataProv> multi;
  ASSERT_EQ(prov->QueryInterface(IID_IMultiDataProv, multi.putVoid()), S_OK);
  // The lookup ignores case, but the set reports its name in one fixed spelling.
  for (const char* name : {"SubBody1", "subbody1", "SUBBODY1"}) {
    RefPtr<IDataSet> set;
    EXPECT_EQ(multi->Child(name, set.put()), S_OK) << name;
    ASSERT_TRUE(set);
    set->SetName(&text);
    EXPECT_EQ(text, "SubBody1");
  }
  // A junk pointer that is never followed; it only shows that an unknown name resets the output to
  // null.
  IDataSet* other = reinterpret_cast<IDataSet*>(&none);
  EXPECT_EQ(multi->Child("SubBody2", &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
}

TEST(Provider, WalkGivesTheSummaryThenEveryUserFromItsOwnRow) {
  TemplateEnv env;
  env.fillFixture();
  Bound b(env);
  ASSERT_EQ(b.bindResult, S_OK);
  std::ostringstream out;
  ASSERT_EQ(walk(b.prov.get(), out), S_OK);
  // The summary adds up the user rows: 2 incoming and 4 outgoing make 6 calls, and 180 + 10 + 45 +
  // 20 = 255 seconds. The average, 255 / 6 = 42.5, is shown as 43.
  EXPECT_EQ(out.str(),
            "1:Report Summary:|2|4|6|00:04:15|00:00:43|00:01:30|00:00:10\n"
            "2:Ann/101|1|2|3|00:03:00|00:01:00|00:01:30|00:00:30\n"
            "2:O'Brien/102|1|0|1|00:00:10|00:00:05|00:00:10|00:00:10\n"
            "2:Shkodër/103|0|1|1|00:00:45|00:00:45|00:00:45|00:00:45\n"
            "2:unknown/201|0|1|1|00:00:20|00:00:20|00:00:20|00:00:20\n");
}

// Calls of 3, 3 and 4 seconds make 10 / 3 = 3.33. The summary row rounds up to 4 while the user
// row drops the fraction and shows 3, so the two differ even with a single user.
TEST(Provider, AveragesRoundUpOnTheFirstLevelOnly) {
  TemplateEnv env;
  env.addUser(1, 0, "Ann", "101");
  env.addCall3({1, "101", "O", 3, 100});
  env.addCall3({2, "101", "O", 3, 200});
  env.addCall3({3, "101", "I", 4, 300});
  Bound b(env);
  std::ostringstream out;
  ASSERT_EQ(walk(b.prov.get(), out), S_OK);
  EXPECT_EQ(out.str(),
            "1:Report Summary:|1|2|3|00:00:10|00:00:04|00:00:04|00:00:03\n"
            "2:Ann/101|1|2|3|00:00:10|00:00:03|00:00:04|00:00:03\n");
}

TEST(Provider, EmptyLevelsAndAMissingFirstLevel) {
  TemplateEnv env;
  env.addCall3({1, "101", "T", 30, 100});  // rows, but no incoming or outgoing call
  Bound b(env);
  // Set to -1 so that a 0 can only come from the provider.
  int32_t n = -1;
  b.prov->RecordCount(&n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(b.prov->NextRow(), E_ABORT);

  // A data set bound without a first level.
  env.newLogLines();
  RefPtr<IMultiDataProv> multi;
  b.prov->QueryInterface(IID_IMultiDataProv, multi.putVoid());
  RefPtr<IDataSet> set;
  ASSERT_EQ(multi->Child("SubBody1", set.put()), S_OK);
  RefPtr<IDataLevel> level;
  ASSERT_EQ(set->QueryInterface(IID_IDataLevel, level.putVoid()), S_OK);
  // Both levels share this object map, and the second looks up its parent there under "l1".
  // Without the key, Bind fails with one log line, and Unbind must still work after that failed
  // Bind.
  b.objects.RemoveKey("l1");
  EXPECT_EQ(level->Bind(&b.holder, b.ctx.get()), E_FAIL);
  EXPECT_EQ(env.newLogLines(), std::vector<std::string>{"No 1st level group provided."});
  EXPECT_EQ(level->Unbind(), S_OK);
}

TEST(Provider, DatabaseFailureInsideAMethodIsAResult) {
  TemplateEnv env;
  env.fillFixture();
  Bound b(env);
  ASSERT_EQ(b.bindResult, S_OK);
  b.holder.db.Close();  // the next rebind of the second level cannot read the calls
  // Drops what was logged so far, so the single line counted below belongs to FirstRow. The
  // failure has to come back as an HRESULT and not as an exception.
  env.newLogLines();
  EXPECT_EQ(b.prov->FirstRow(), E_FAIL);
  EXPECT_EQ(env.newLogLines().size(), 1u);
}

TEST(SpreadsheetRoute, GeneratorOutcomes) {
  TemplateEnv env;
  env.fillFixture();
  std::map<std::string, std::string> params = {{"ReportName", "DetailedSumUserActivity"},
                                               {"ReportFormat", "GRIDCORE"},
                                               {"ReportDestFile", "Reports/activity.pdf"},
                                               {"TemplateFile", "templates/DetailedSumUserActivity.xls"}};
  CMapStringToPtr objects;
  // The generator is shared by the whole process, so it is saved here and put back at the end for
  // the tests that follow.
  const SpreadsheetGenerator original = spreadsheetGenerator();

  setSpreadsheetGenerator(nullptr);
  EXPECT_EQ(env.run(params, {}, &objects), -1);
  EXPECT_EQ(env.newLogLines(), std::vector<std::string>{"GRIDCORE generator is not available"});

  setSpreadsheetGenerator(walkingGenerator);
  // The walker writes no file, so if this old one is gone after the run, the route itself removed
  // it.
  std::ofstream(env.webPath("Reports/activity.xls")) << "old";
  EXPECT_EQ(env.run(params, {}, &objects), 0);
  EXPECT_FALSE(fs::exists(env.webPath("Reports/activity.xls")));  // removed for the generator to write
  EXPECT_NE(g_walked.str().find("2:unknown/201|0|1|1"), std::string::npos);
  EXPECT_TRUE(objects.IsEmpty());  // no borrowed pointer stays in the caller's map
  EXPECT_FALSE(fs::exists(env.webPath("Reports/activity.pdf")));

  setSpreadsheetGenerator(failingGenerator);
  EXPECT_EQ(env.run(params, {}, &objects), -1);
  const std::vector<std::string> lines = env.newLogLines();
  ASSERT_FALSE(lines.empty());
  // Only the first line is compared: the generator's own message must come first, whatever the
  // route logs after it.
  EXPECT_EQ(lines.front(), "Template file not found: templates/none.xls");

  setSpreadsheetGenerator(walkingGenerator);
  // A step above the web root is refused for the output path, and below for the template, even
  // with a working generator set.
  params["ReportDestFile"] = "../activity.pdf";
  EXPECT_EQ(env.run(params, {}, &objects), -1);
  params["ReportDestFile"] = "Reports/activity.pdf";
  params["TemplateFile"] = "../../etc/passwd";
  EXPECT_EQ(env.run(params, {}, &objects), -1);
  EXPECT_EQ(env.newLogLines().back(), "Template file ../../etc/passwd lies outside the web root");
  setSpreadsheetGenerator(original);
}

TEST(SpreadsheetRoute, IntervalsParse) {
  using V = std::vector<std::pair<int, int>>;
  // No intervals means the whole day, 0 to 86400 seconds.
  EXPECT_EQ(parseIntervals(""), (V{{0, 86400}}));
  EXPECT_EQ(parseIntervals("28800,43200|46800,61200"), (V{{28800, 43200}, {46800, 61200}}));
  // An item without a comma is dropped, and a third number is ignored: "46800,61200,9" still gives
  // 46800 to 61200.
  EXPECT_EQ(parseIntervals("28800|46800,61200,9"), (V{{46800, 61200}}));
}

TEST(SpreadsheetTemplate, BandNamesSurviveTheConversion) {
  const std::string script =
      "import sys, xlrd\n"
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "for n in b.name_obj_list: print(n.name, n.area2d()[1:])\n";
  // These names tie the template to the code: BodyName answers "ReportBody" and SetName
  // "SubBody1", the same words without the underscores. Renaming a band means changing both sides.
  const std::string names =
      runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + REPMAN_TEMPLATES "/DetailedSumUserActivity.xls");
  // Rows and columns of each band, 0-based and exclusive at the end.
  EXPECT_EQ(names, "__Page__ (0, 4, 0, 8)\n__ReportBody__ (2, 4, 0, 8)\n__SubBody1__ (3, 4, 0, 8)\n");
}

#ifdef FOLIOPRINT_WITH_GRIDCORE
TEST(SpreadsheetRoute, DetailedSumUserActivityThroughGridcore) {
  TemplateEnv env;
  env.fillFixture();
  env.addCall3({20, "103", "I", 3, 50000});
  env.addCall3({21, "103", "I", 4, 50100});  // Shkodër: 10 seconds over 3 calls
  std::filesystem::create_directories(env.webPath("templates"));
  std::filesystem::copy_file(REPMAN_TEMPLATES "/DetailedSumUserActivity.xls",
                             env.webPath("templates/DetailedSumUserActivity.xls"));
  std::map<std::string, std::string> params = {{"ReportName", "DetailedSumUserActivity"},
                                               {"ReportFormat", "GRIDCORE"},
                                               {"ReportCaption", "Activity"},
                                               {"ReportDestFile", "Reports/activity.pdf"},
                                               {"TemplateFile", "templates/DetailedSumUserActivity.xls"}};
  for (int run = 0; run < 2; ++run) {  // the second run replaces the first file
    ASSERT_EQ(env.run(params), 0) << ::testing::PrintToString(env.newLogLines());
  }
  const std::string cells = xlsCells(env.webPath("Reports/activity.xls"));
  // The two extra calls raise 255 seconds to 262 over 8 calls; 262 / 8 = 32.75 rounds up to 33.
  // Shkodër's own row has 45 + 3 + 4 = 52 seconds over 3 calls, which is cut to 17.
  const size_t summary = cells.find("Report Summary:|4|4|8|00:04:22|00:00:33|00:01:30|00:00:03");
  ASSERT_NE(summary, std::string::npos) << cells;
  const std::string below = cells.substr(summary);
  // Each search starts where the last user was found, so the users must appear in this order. The
  // leading newline ties each match to the start of a row, and a miss leaves the position alone so
  // the others are still checked.
  size_t at = 0;
  for (const char* user : {"\nAnn/101|1|2|3|00:03:00|00:01:00|00:01:30|00:00:30",
                           "\nO'Brien/102|1|0|1|00:00:10|00:00:05|00:00:10|00:00:10",
                           "\nShkodër/103|2|1|3|00:00:52|00:00:17|00:00:45|00:00:03",
                           "\nunknown/201|0|1|1|00:00:20|00:00:20|00:00:20|00:00:20"}) {
    const size_t found = below.find(user, at);
    EXPECT_NE(found, std::string::npos) << user << "\n" << cells;
    if (found != std::string::npos) at = found;
  }
  EXPECT_FALSE(std::filesystem::exists(env.webPath("Reports/activity.pdf")));

  params["TemplateFile"] = "templates/none.xls";  // gridcore's message reaches the main log
  EXPECT_EQ(env.run(params), -1);
  const std::vector<std::string> lines = env.newLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("none.xls"), std::string::npos) << lines.front();
}
#endif
