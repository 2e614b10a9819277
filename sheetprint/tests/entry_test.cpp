// The entry: report choice, the database, the template, the output file, null
// arguments, session rights and the progress map.
#include <basekit/textlog.h>
#include <gtest/gtest.h>

#include <som/report_libs.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sheet_env.h"
#include <basekit/sqlw.h>

namespace sheetprint_test {
namespace {

namespace fs = std::filesystem;

// Report names are matched exactly, case and blanks included, as the "userdetail" and "UserDetail
// " cases below show. A new report has to be added here before the loop test runs it.
const char* const kAllReports[] = {
    "DepartmentDetail", "DestinationDetail", "UserDetail",      "DepartmentTotal", "UserTotal",
    "DestinationTotal", "AccountDetail",     "AccountDetailWClass", "ExtensionDetail", "AccountTotal",
    "ExtensionTotal",   "CustomerTotal",     "OutsideCustomerTotal", "TopContactCalls", "TopNCalls",
    "TopNCalls2",       "UnknownDetail",     "CustomerGrouped", "CustomerOrdered", "CustomerOutsideDet",
    "ContactList"};

// Binary mode keeps the bytes as stored, without line-end translation. A file that cannot be
// opened gives an empty string, not an error.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class EntryTest : public ::testing::Test {
protected:
  // A database error becomes a fatal failure with its description, and gtest then skips the test
  // body, so no test runs on a half-filled database. Names and costs reach addCall as SQL text,
  // which is why the names bring their own quotes.
  void SetUp() override {
    try {
    env.seed();
    env.addCall(1, "201", "1", "'Anna'", "1", "'Sales'", "5551", "1.5", 1, 10, 61);
    env.addCall(2, "301", "3", "'Bob'", "2", "'Support'", "5552", "2.25", 2, 11, 3600);
    } catch (const sqlw::CSQLError& e) { FAIL() << e.getDescription(); }
  }
  SheetEnv env;
};

TEST_F(EntryTest, EveryReportNameGivesAFileThatXlrdReads) {
  for (const char* name : kAllReports) {
    SCOPED_TRACE(name);
    // Every report gets the same nrows, so the top-N ones need no case of their own. The ASSERT
    // below ends the test at the first failing report, which the trace names.
    RunResult r = env.run(name, {{"nrows", "5"}}, "admin", std::string(name) + ".xls");
    ASSERT_EQ(r.result, 0);
    Sheet sheet = ReadSheet(r.path);
    EXPECT_FALSE(Text(sheet, 1, 1).empty());
    EXPECT_EQ(r.progress.GetCount(), 0u);
  }
}

TEST_F(EntryTest, FailuresGiveMinusOneAndNoFile) {
  const std::string missingDb = env.db.dir + "/none.db";
  struct Case {
    const char* what;
    std::string name;
    std::map<std::string, std::string> params;
    std::string templatePath;
  } cases[] = {
      {"case differs", "userdetail", {}, ""},
      {"trailing blank", "UserDetail ", {}, ""},
      {"unknown name", "Nothing", {}, ""},
      {"missing database", "UserDetail", {{"MainDBPath", missingDb}}, ""},
      {"missing template", "UserDetail", {}, env.db.dir + "/none.xls"},
      {"type not a list of numbers", "UserDetail", {{"type", "1) or (1=1"}}, ""},
      {"oper not a number", "UserTotal", {{"oper", "1 or 1=1"}}, ""},
      {"lst_ids with SQL", "UserDetail", {{"lst_ids", "1) or (1=1"}}, ""},
      {"nrows not a count", "TopNCalls", {{"nrows", "5; drop table calls"}}, ""},
      {"nrows negative", "TopNCalls2", {{"nrows", "-1"}}, ""},
  };
  // All cases share one output name. Since an existing file makes a run fail, a file left by one
  // case would also trip the fileExists check of those after it: look at the first failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = env.run(c.name, c.params, "admin", "fail.xls", c.templatePath);
    EXPECT_EQ(r.result, -1);
    EXPECT_FALSE(r.fileExists());
  }
  // Asking for a database that is not there must not create it, and the call count shows that the
  // "drop table" text in nrows was not executed.
  EXPECT_FALSE(fs::exists(missingDb));
  EXPECT_EQ(env.db.count("calls"), 2);
}

TEST_F(EntryTest, NoMainDBPathGivesMinusOne) {
  CMapStringToString params, progress;
  const std::string out = env.outDir + "/x.xls";
  const std::string tpl = std::string(SHEETPRINT_TEMPLATES) + "/UserDetail.xls";
  EXPECT_EQ(GenSheetprint("UserDetail", tpl.c_str(), out.c_str(), &params, nullptr, "", &progress), -1);
  EXPECT_FALSE(fs::exists(out));
}

// Each of the first four calls nulls one argument and keeps the others valid, so a -1 can be
// pinned to that argument. The successful run must stay last: it creates the output file, which
// would break the check before it and make later runs fail for another reason.
TEST_F(EntryTest, NullArgumentsGiveMinusOne) {
  CMapStringToString params, progress;
  params.SetAt("MainDBPath", env.db.path);
  const std::string out = env.outDir + "/x.xls";
  const std::string tpl = std::string(SHEETPRINT_TEMPLATES) + "/UserDetail.xls";
  EXPECT_EQ(GenSheetprint(nullptr, tpl.c_str(), out.c_str(), &params, nullptr, "", &progress), -1);
  EXPECT_EQ(GenSheetprint("UserDetail", nullptr, out.c_str(), &params, nullptr, "", &progress), -1);
  EXPECT_EQ(GenSheetprint("UserDetail", tpl.c_str(), nullptr, &params, nullptr, "", &progress), -1);
  EXPECT_EQ(GenSheetprint("UserDetail", tpl.c_str(), out.c_str(), nullptr, nullptr, "", &progress), -1);
  EXPECT_FALSE(fs::exists(out));
  // No session and no progress map: an unrestricted run without progress.
  EXPECT_EQ(GenSheetprint("UserDetail", tpl.c_str(), out.c_str(), &params, nullptr, nullptr, nullptr), 0);
}

TEST_F(EntryTest, AnExistingOutputFileStaysAsItWas) {
  const std::string path = env.outDir + "/old.xls";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // report runs.
  std::ofstream(path) << "old report";
  // Must exist before the run, or the message checked at the end would not be captured.
  bsv::CMainLogCapture capture;
  RunResult r = env.run("UserTotal", {}, "admin", "old.xls");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(fileBytes(path), "old report");
  // The caller learns why from the main log.
  EXPECT_EQ(capture.Last().rfind("Spreadsheet report UserTotal: Can't write to file", 0), 0u) << capture.Last();
}

TEST_F(EntryTest, AnUnknownSessionGivesMinusOneAndNoSessionRunsUnrestricted) {
  RunResult stale = env.run("UserDetail", {}, "forged' or '1'='1", "stale.xls");
  EXPECT_EQ(stale.result, -1);
  EXPECT_FALSE(stale.fileExists());
  RunResult none = env.run("UserDetail", {}, "", "none.xls");
  ASSERT_EQ(none.result, 0);
  // Starts out empty, so the value check alone would also pass for an absent key; the Lookup
  // result proves that the run stored an empty _privs.
  std::string privs;
  EXPECT_TRUE(none.params.Lookup("_privs", privs));
  EXPECT_EQ(privs, "");
}

TEST_F(EntryTest, ProgressKeyIsGoneAfterwardsAndOtherKeysStay) {
  CMapStringToString params, progress;
  params.SetAt("MainDBPath", env.db.path);
  // This key ends with the report's name, so clearing keys by a loose match on the name would
  // remove it too.
  progress.SetAt("otherUserDetail", "42");
  const std::string tpl = std::string(SHEETPRINT_TEMPLATES) + "/UserDetail.xls";
  const std::string out = env.outDir + "/p.xls";
  ASSERT_EQ(GenSheetprint("UserDetail", tpl.c_str(), out.c_str(), &params, nullptr, "admin", &progress), 0);
  EXPECT_EQ(progress.GetCount(), 1u);
  EXPECT_EQ(progress["otherUserDetail"], "42");
  // A failing run (the file exists now) removes its key too.
  EXPECT_EQ(GenSheetprint("UserDetail", tpl.c_str(), out.c_str(), &params, nullptr, "admin", &progress), -1);
  EXPECT_EQ(progress.GetCount(), 1u);
}

}  // namespace
}  // namespace sheetprint_test
