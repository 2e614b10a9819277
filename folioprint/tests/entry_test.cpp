// GenFolioprint as rodi calls it: names, arguments, failures and what stays behind.
#include <gtest/gtest.h>

#include <basekit/textlog.h>

#include <filesystem>
#include <thread>

#include "report_env.h"

using namespace folioprint_test;
namespace fs = std::filesystem;

namespace {

// Files in the output folder.
size_t filesIn(const std::string& dir) {
  // Looks at the folder itself and not below it, and counts regular files of any name, so leftover
  // temporary files are included.
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

}  // namespace

TEST(Entry, RawDataEndToEndThroughTheRealReaders) {
  ReportEnv env;
  for (int i = 1; i <= 20; ++i) env.addRawCall(i, "SMDR line " + std::to_string(i), std::to_string(i));
  // The report prints the current time, so the clock is fixed to make the expected text
  // predictable.
  Library::get().setClock(1700000000);  // Tue Nov 14 2023 22:13:20 UTC
  RunResult r = env.RunReport("RawData", {{"rb", "3"}, {"last", "20"}});
  ASSERT_EQ(r.result, 0);
  const std::string info = pdfinfo(r.path);
  EXPECT_NE(info.find("Page    1 size:  596 x 842 pts"), std::string::npos) << info;
  const std::string fonts = pdffonts(r.path);
  // The blank after the name makes the match end there, so Helvetica-Bold is not satisfied by a
  // longer name such as Helvetica-BoldOblique.
  for (const char* f : {"Helvetica-Bold", "Times-Roman", "Times-Bold"})
    EXPECT_NE(fonts.find(std::string(f) + " "), std::string::npos) << fonts;
  // pdffonts prints yes or no for embedding, subsetting and a Unicode map, so a single yes in any
  // of these columns fails the check.
  EXPECT_EQ(fonts.find(" yes "), std::string::npos) << "nothing embedded:\n" << fonts;
  EXPECT_NE(fonts.find("WinAnsi"), std::string::npos);
  const std::string text = pdftotext(r.path);
  EXPECT_NE(text.find("Tue Nov 14 2023 22:13:20"), std::string::npos) << text;
  EXPECT_NE(text.find("last 20 rows"), std::string::npos);
  EXPECT_NE(text.find("SMDR line 20"), std::string::npos);
  const auto ops = pdfops(r.path);
  // The title centred between the margins and underlined 4 points below its baseline.
  auto title = opsStarting(ops, "text ");
  ASSERT_FALSE(title.empty());
  EXPECT_NE(std::find_if(ops.begin(), ops.end(),
                         [](const std::string& l) {
                           // The search asks for font, size, text and the height 802 but leaves x
                           // open.
                           return l.rfind("text ", 0) == 0 && l.find("Helvetica-Bold 15 \"Raw SMDR data report\"") !=
                                                                 std::string::npos &&
                                  l.find(" 802 ") != std::string::npos;
                         }),
            ops.end());
  EXPECT_TRUE(qpdfCheck(r.path));
}

TEST(Entry, NamesAndArgumentsThatFail) {
  ReportEnv env;
  env.addRawCall(1, "x");
  const Library& lib = Library::get();
  CMapStringToString params, progress;
  params.SetAt("MainDBPath", env.db.path);
  const std::string out = env.outDir + "/o.pdf";
  // Names must match exactly: other case, a trailing blank, an unknown name and null all end in
  // -1, as does a missing parameter map.
  struct Case {
    const char* name;
    const char* session;
    bool withParams;
    int expected;
  } cases[] = {
      {"rawdata", "", true, -1},    {"RawData ", "", true, -1}, {"Nope", "", true, -1},
      {"userdetail", "", true, -1}, {nullptr, "", true, -1},     {"RawData", "", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // Any earlier output is removed first, so that the check after the call speaks of this case
    // only.
    fs::remove(out);
    EXPECT_EQ(lib.genFolioprint(c.name, out.c_str(), c.withParams ? &params : nullptr, nullptr, c.session, &progress),
              c.expected);
    EXPECT_FALSE(fs::exists(out));
  }
  // A null session id reads as "", a null progress map means no progress; the fourth
  // argument is never read.
  int dummy = 0;
  EXPECT_EQ(lib.genFolioprint("RawData", out.c_str(), &params, &dummy, nullptr, nullptr), 0);
  EXPECT_TRUE(fs::exists(out));
  // The report is the only file in the folder, so neither the failed calls nor the successful one
  // left a temporary file behind.
  EXPECT_EQ(filesIn(env.outDir), 1u);
}

TEST(Entry, DatabasePathAndOutputFolder) {
  ReportEnv env;
  RunResult missing = env.RunReport("RawData", {{"MainDBPath", ""}});
  // An empty path is no database name at all for SQLite: a temporary one, no rows.
  EXPECT_EQ(missing.result, 0);
  CMapStringToString none;
  const std::string out = env.outDir + "/n.pdf";
  // A missing MainDBPath is an error, whereas the empty value above is accepted. The two must not
  // be treated alike.
  EXPECT_EQ(Library::get().genFolioprint("RawData", out.c_str(), &none, nullptr, "", nullptr), -1);
  EXPECT_FALSE(fs::exists(out));

  // A database file that does not exist yet is created; the listing has no table to read.
  const std::string fresh = env.db.dir + "/fresh.dat";
  RunResult created = env.RunReport("RawData", {{"MainDBPath", fresh}}, "", "fresh.pdf");
  EXPECT_EQ(created.result, 0);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_NE(pdftotext(created.path).find("Raw SMDR data report"), std::string::npos);

  // An output folder that does not exist: -1 and no temporary file anywhere.
  CMapStringToString params;
  params.SetAt("MainDBPath", env.db.path);
  const std::string nowhere = env.outDir + "/missing/r.pdf";
  // The folder may already hold reports from the calls above, so the test compares counts and does
  // not expect 0.
  const size_t before = filesIn(env.outDir);
  EXPECT_EQ(Library::get().genFolioprint("RawData", nowhere.c_str(), &params, nullptr, "", nullptr), -1);
  EXPECT_EQ(filesIn(env.outDir), before);
}

TEST(Entry, AFailureLeavesItsReasonInTheMainLog) {
  ReportEnv env;
  CMapStringToString params;
  // A folder is no database: opening it throws inside the library.
  params.SetAt("MainDBPath", env.outDir);
  const std::string out = env.outDir + "/r.pdf";
  // The capture has to exist before the call, as the reason is logged while the report fails.
  bsv::CMainLogCapture capture;
  EXPECT_EQ(Library::get().genFolioprint("RawData", out.c_str(), &params, nullptr, "", nullptr), -1);
  // rfind with position 0 tests only the start of the line. The length check after it makes sure
  // that a reason follows the prefix.
  EXPECT_EQ(capture.Last().rfind("PDF report RawData: ", 0), 0u) << capture.Last();
  EXPECT_GT(capture.Last().size(), std::string("PDF report RawData: ").size());
}

TEST(Entry, InjectedPdfFailuresLeaveNoFile) {
  ReportEnv env;
  for (int i = 1; i <= 3; ++i) env.addRawCall(i, "x");
  const Library& lib = Library::get();
  // A run without failures comes first to learn how many library calls a report makes. That number
  // gives the points for the failures: the first call, the middle and the last.
  ASSERT_EQ(env.RunReport("RawData").result, 0);
  const long calls = lib.lastCallCount();
  ASSERT_GT(calls, 10);
  for (long at : {1L, calls / 2, calls}) {
    SCOPED_TRACE(at);
    lib.failAtCall(at);
    RunResult r = env.RunReport("RawData");
    // The failure is switched off before the checks, so it cannot reach into a later run.
    lib.failAtCall(0);
    EXPECT_EQ(r.result, -1);
    EXPECT_FALSE(r.fileExists());
    EXPECT_EQ(filesIn(env.outDir), 0u);
  }
}

TEST(Entry, TwoThreadsWriteTheSameItems) {
  ReportEnv env;
  for (int i = 1; i <= 150; ++i) env.addRawCall(i, "row " + std::to_string(i));
  Library::get().setClock(1700000000);
  // A report written alone under the same fixed clock is the reference. With a running clock the
  // printed times could differ between the runs.
  RunResult single = env.RunReport("RawData", {}, "", "single.pdf");
  ASSERT_EQ(single.result, 0);
  // Each thread writes its own result and its own output file, and the results are read only after
  // both joins. The database and the clock are what they share.
  RunResult a, b;
  std::thread ta([&] { a = env.RunReport("RawData", {}, "", "a.pdf"); });
  std::thread tb([&] { b = env.RunReport("RawData", {{"rb", "9"}}, "", "b.pdf"); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(b.result, 0);
  // The drawing operations are compared and not the file bytes, so differences outside the page
  // content do not matter.
  EXPECT_EQ(pdfops(a.path), pdfops(single.path));
  // The second thread used another parameter, so it needs its own reference. A mix-up of
  // parameters between the threads would show in either comparison.
  RunResult bSingle = env.RunReport("RawData", {{"rb", "9"}}, "", "b1.pdf");
  EXPECT_EQ(pdfops(b.path), pdfops(bSingle.path));
}

TEST(Entry, TemplateManagerAnswersMinusTwo) {
  CMapStringToPtr objects;
  CMapStringToString fields, settings;
  fields.SetAt("ReportName", "RawData");
  // The answer is -2 with filled maps and with null ones alike, which keeps it apart from the -1
  // of a failed report.
  EXPECT_EQ(Library::get().generateReport3(&objects, &fields, &settings), -2);
  EXPECT_EQ(Library::get().generateReport3(nullptr, nullptr, nullptr), -2);
}
