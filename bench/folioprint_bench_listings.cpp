// folioprint_bench_listings.cpp: the call listings "UserDetail" and "DepartmentDetail"
// over many calls, each printed beside its listing query alone (compiled and stepped,
// nothing drawn) and bare libharu writing the same number of pages of call lines.
#include <hpdf.h>
#include <sqlite3.h>

#include <basekit/sqlaccess.h>
#include <platform/strmap.h>
#include <som/report_libs.h>

#include <array>
#include <cstdio>
#include <string>

#include "fixed/detail_reports.h"
#include "folioprint_bench.h"
#include "main_db.h"

namespace fbench {

namespace {

// Ten divides 200, so taking the department from the user number gives each department 20 users,
// and a user stays in one department.
constexpr int kUsers = 200, kDepartments = 10;

void fillCalls(smdr_test::MainDB& db, int calls) {
  db.exec("begin");
  for (int d = 1; d <= kDepartments; ++d)
    db.exec("insert into departments(ID, Name) values(" + std::to_string(d) + ", 'Department " + std::to_string(d) + "')");
  sqlite3_stmt* st = nullptr;
  // The statement is prepared once and bound anew for each call. Values that are the same in every
  // row stand in the SQL text and take no parameter number.
  sqlite3_prepare_v2(db.db.handle(),
                     "insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, "
                     "DuMin, DuSec, CountID, CityID, UserID, OperID, Grand, CountName, CityName, CityCode, UserName, "
                     "UserDeptID, UserDeptName, OperType, OperTypeName) values(?, ?, ?, 2024, ?, ?, ?, '', ?, '01', ?, "
                     "?, ?, ?, ?, ?, ?, 1, ?, 'Country', ?, '20', ?, ?, ?, 1, 'International')",
                     -1, &st, nullptr);
  for (int i = 1; i <= calls; ++i) {
    // Call 1234 belongs to user 35 in department 6 and lasts 2458 seconds, stored as 0:40:58. The
    // remainder keeps every call under an hour.
    const int user = i % kUsers + 1, dept = user % kDepartments + 1, seconds = (i * 37) % 3600;
    const std::string ext = std::to_string(1000 + user), number = "0049301234" + std::to_string(i % 10000);
    const std::string name = "User " + std::to_string(user), deptName = "Department " + std::to_string(dept);
    const std::string city = "City " + std::to_string(i % 50);
    // k follows the order of the question marks, so a column added to the SQL needs its bind at
    // the same place here.
    int k = 1;
    sqlite3_bind_int(st, k++, i);
    sqlite3_bind_int(st, k++, i % 28 + 1);
    sqlite3_bind_int(st, k++, i % 12 + 1);
    sqlite3_bind_int(st, k++, i % 24);
    sqlite3_bind_int(st, k++, i % 60);
    sqlite3_bind_int(st, k++, (i * 7) % 60);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_text(st, k++, ext.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, k++, number.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, k++, seconds / 3600);
    sqlite3_bind_int(st, k++, seconds / 60 % 60);
    sqlite3_bind_int(st, k++, seconds % 60);
    sqlite3_bind_int(st, k++, 49);
    sqlite3_bind_int(st, k++, i % 50);
    sqlite3_bind_int(st, k++, user);
    sqlite3_bind_double(st, k++, (i % 500) / 100.0);
    sqlite3_bind_text(st, k++, city.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, k++, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, k++, dept);
    sqlite3_bind_text(st, k++, deptName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    // A stepped statement must be reset before SQLite accepts new bindings for it.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  db.exec("commit");
}

void ignoreErrors(HPDF_STATUS, HPDF_STATUS, void*) {}

// Pages of call lines in the listings' layout (frame, page number, seven cells per
// line at the columns' x), straight through libharu.
bool anchorPages(int pages, const std::string& path) {
  // The page count comes from the caller, so this costs what libharu needs for a document as long
  // as the report. A count of 0 or -1 draws no page.
  HPDF_Doc doc = HPDF_New(ignoreErrors, nullptr);
  if (!doc) return false;
  HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
  HPDF_Font roman = HPDF_GetFont(doc, "Times-Roman", "WinAnsiEncoding");
  const std::array<const char*, 7> cells = {"2024-03-07", "11:00", "0:12:30", "00493012345678", "City 17/Country",
                                            "2.25", "International"};
  // Each x belongs to the cell at the same index; the loop below relies on both arrays having the
  // same length.
  const std::array<double, 7> x = {50, 110, 170, 220, 310, 440, 510};
  for (int p = 1; p <= pages; ++p) {
    HPDF_Page page = addFramedPage(doc, roman, p);
    // The same 45 lines a page as in the RawData anchor, the last at curY 788, which is y 54 and
    // still above the rule at 40.
    for (int curY = 40; curY < 791; curY += 17) {
      HPDF_Page_BeginText(page);
      for (size_t c = 0; c < cells.size(); ++c) HPDF_Page_TextOut(page, x[c], 842 - curY, cells[c]);
      HPDF_Page_EndText(page);
    }
  }
  const bool ok = HPDF_SaveToFile(doc, path.c_str()) == HPDF_OK;
  HPDF_Free(doc);
  return ok;
}

// The listing's own SQL, compiled and stepped with every value read.
bool queryAlone(const std::string& dbPath, const std::string& sql) {
  sqlw::TSQLDB<sqlw::RSQLite28> db;
  db.Open(dbPath.c_str(), 2);
  TSQLAccess<sqlw::RSQLite28> access;
  access.Open(&db);
  // This comes before the compile because SQLite looks up function names while it prepares a
  // statement.
  access.LoadFunctions();
  if (!access.SQLCompile2(2, sql.c_str())) return false;
  // The sum makes the loop read every value's text, and it also decides the result: a query that
  // yields no text counts as failed. NULL values add nothing.
  long long bytes = 0;
  while (access.SQLNext2(2))
    for (int c = 0, n = access.GetSQLColCount2(2); c < n; ++c)
      if (const char* v = access.GetSQLValue2(2, c)) bytes += static_cast<long long>(std::char_traits<char>::length(v));
  access.SQLDone2(2);
  return bytes > 0;
}

// Report serves only to build the SQL; the printed report is chosen by name. The two must mean the
// same report, and nothing here checks that.
template <class Report>
bool benchOne(const char* name, smdr_test::MainDB& db, int runs) {
  CMapStringToString params;
  params.SetAt("MainDBPath", db.path);
  Report report;
  // The context keeps a pointer, so params is declared before report and outlives it.
  report.ctx.params = &params;
  const std::string sql = report.listingSql();

  const std::string reportPath = db.dir + "/" + name + ".pdf", anchorPath = db.dir + "/" + name + "-anchor.pdf";
  Figures run, query, anchor;
  for (int r = 0; r < runs; ++r) {
    keepFastest(run, measure(reportPath, [&] {
                  CMapStringToString p = params, progress;
                  return GenFolioprint(name, reportPath.c_str(), &p, nullptr, "", &progress) == 0;
                }), r);
    // Nothing writes this path, so bytes and pages come out as -1 and only the time and the peak
    // RSS mean anything.
    keepFastest(query, measure(db.dir + "/none", [&] { return queryAlone(db.path, sql); }), r);
    // The report must be measured first in each round: the anchor takes its page count from run,
    // as filled in just above.
    keepFastest(anchor, measure(anchorPath, [&] { return anchorPages(run.pages, anchorPath); }), r);
  }

  std::printf("%s:\n", name);
  print(name, run);
  print("query alone", query);
  print("anchor: bare libharu", anchor);
  // The report is held against the cost of its two parts. A query of 0.8 s and an anchor of 1.2 s
  // give a base of 2.0 s, so a report of 2.6 s has the ratio 1.30.
  const double base = query.seconds + anchor.seconds;
  std::printf("ratio report / (query + anchor): %.2f (target <= 1.50); report %.3f s (target < 3 s)\n",
              base > 0 ? run.seconds / base : 0, run.seconds);
  // Only failed runs make this false; a missed target shows in the printed line alone.
  return run.ok && query.ok && anchor.ok;
}

}  // namespace

bool runListingBench(int calls, int runs) {
  smdr_test::MainDB db("folioprint_bench_listings");
  smdr_test::useProfile(db.dir, "[Report]\nCompress=1\n");
  // The calls are committed here, before the reports and queries open the database by its path in
  // their child processes. Both listings then read the same rows.
  fillCalls(db, calls);
  std::printf("\nCall listings over %d calls in %d users and %d departments, compressed, fastest of %d runs\n", calls,
              kUsers, kDepartments, runs);
  const bool user = benchOne<folioprint::UserDetail>("UserDetail", db, runs);
  const bool dept = benchOne<folioprint::DepartmentDetail>("DepartmentDetail", db, runs);
  return user && dept;
}

}  // namespace fbench
