// The spreadsheet reports over many calls, each beside its own SQL (group, count and
// main queries compiled and stepped with nothing written), and the cost of opening and
// saving each template unchanged. Usage: sheetprint_bench [calls] (default 50000).
#include <basekit/sqlaccess.h>
#include <gridcore/gridcore.h>
#include <platform/strmap.h>
#include <som/report_libs.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main_db.h"
#include "sheet_rep.h"
#include "sql_texts.h"

namespace {

namespace fs = std::filesystem;

// Elapsed wall time on the steady clock, so a change of the system time during a run cannot bend a
// figure.
double msSince(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// ru_maxrss is the highest resident size the process has reached so far, in KiB on Linux. It never
// falls, so the difference of two readings shows only growth past the earlier peak: a report that
// fits in memory already touched by the one before it gives 0.
long peakKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Fills the tables inside one transaction, since a commit per insert would make preparing the
// database far slower than the runs themselves. The values are computed from the loop counters, so
// the same call count gives the same data on each run.
void fill(smdr_test::MainDB& db, int calls) {
  sqlite3* h = db.db.handle();
  sqlite3_exec(h, "begin", nullptr, nullptr, nullptr);
  for (int d = 0; d < 20; ++d)
    sqlite3_exec(h, ("insert into departments values(" + std::to_string(d) + ", 'Dept" + std::to_string(d) + "')").c_str(),
                 nullptr, nullptr, nullptr);
  // User u has extension 1000 + u and department u % 20, the same rule the calls below follow, so
  // their user and department columns agree with these tables.
  for (int u = 0; u < 500; ++u)
    sqlite3_exec(h,
                 ("insert into users values(" + std::to_string(u) + ", " + std::to_string(u % 20) + ", 'User" +
                  std::to_string(u) + "', '" + std::to_string(1000 + u) + "', '', '')")
                     .c_str(),
                 nullptr, nullptr, nullptr);
  // Two rows per contact, one with the number in the fourth column and one with it in the fifth.
  // The numbers 5550000 to 5550199 are the first 200 of the 2000 that the calls use.
  for (int w = 0; w < 200; ++w)
    sqlite3_exec(h,
                 ("insert into WhiteList values(" + std::to_string(w) + ", 0, 'Contact" + std::to_string(w) + "', '" +
                  std::to_string(5550000 + w) + "', NULL); insert into WhiteList values(" + std::to_string(w) +
                  ", 1, 'Contact" + std::to_string(w) + "', NULL, '" + std::to_string(5550000 + w) + "')")
                     .c_str(),
                 nullptr, nullptr, nullptr);
  // Month, year, line, hours and operator are literals and take no bind index; the 19 question
  // marks must stay in the order of the binds below.
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, "
                     "DuMin, DuSec, UserID, UserName, UserDeptID, UserDeptName, Grand, CountID, CountName, CityID, "
                     "CityName, CityCode, OperType, OperTypeName) values(?, ?, 5, 2024, ?, ?, ?, '', ?, '01', ?, 0, ?, "
                     "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 'Local')",
                     -1, &st, nullptr);
  for (int i = 1; i <= calls; ++i) {
    // Call 1234, for example, gets user 234 (extension 1234, Dept14) and destination 34 (Country1,
    // City34, code 134), with number 5551234. Whole division by 30 puts the 300 destinations into
    // 10 countries.
    const int user = i % 500, dest = i % 300;
    const std::string ext = std::to_string(1000 + user), name = "User" + std::to_string(user);
    const std::string number = std::to_string(5550000 + i % 2000);
    const std::string dept = "Dept" + std::to_string(user % 20);
    const std::string country = "Country" + std::to_string(dest / 30), city = "City" + std::to_string(dest);
    int k = 1;
    sqlite3_bind_int(st, k++, i);
    // Days run from 1 to 28, so each date is valid.
    sqlite3_bind_int(st, k++, i % 28 + 1);
    sqlite3_bind_int(st, k++, i % 24);
    sqlite3_bind_int(st, k++, (i * 7) % 60);
    sqlite3_bind_int(st, k++, (i * 13) % 60);
    sqlite3_bind_text(st, k++, ext.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, k++, number.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, k++, i % 30);
    sqlite3_bind_int(st, k++, (i * 11) % 60);
    sqlite3_bind_int(st, k++, user);
    sqlite3_bind_text(st, k++, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, k++, user % 20);
    sqlite3_bind_text(st, k++, dept.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, k++, (i % 997) / 100.0);
    sqlite3_bind_int(st, k++, dest / 30);
    sqlite3_bind_text(st, k++, country.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, k++, dest);
    sqlite3_bind_text(st, k++, city.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_TRANSIENT makes SQLite copy the text. Here that is essential: the temporary string is
    // gone before the statement is stepped.
    sqlite3_bind_text(st, k++, std::to_string(100 + dest).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    // The reset lets the statement be run again; old bindings stay, but the next pass overwrites
    // all of them.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(h, "commit", nullptr, nullptr, nullptr);
}

// Compiles and steps every row of one statement; the rows stepped.
long long stepAll(TSQLAccess<sqlw::RSQLite28>& access, const std::string& sql) {
  long long rows = 0;
  // A statement that does not compile counts as 0 rows, with no message.
  if (access.SQLCompile2(1, sql.c_str()))
    while (access.SQLNext2(1)) {
      // Reading each column puts the cost of fetching the values into the SQL time, not just that
      // of finding the rows.
      for (int c = 0; c < access.GetSQLColCount2(1); ++c) access.GetSQLValue2(1, c);
      ++rows;
    }
  access.SQLDone2(1);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sheetprint;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 50000;
  smdr_test::MainDB db("sheetprint_bench");
  fill(db, calls);
  const std::string templates = SHEETPRINT_TEMPLATES;
  sqlw::TSQLDB<sqlw::RSQLite28> anchorDb;
  anchorDb.Open(db.path.c_str(), 1);
  TSQLAccess<sqlw::RSQLite28> access;
  access.Open(&anchorDb);
  TSQLAccess<sqlw::RSQLite28>::AuxInit(anchorDb.handle());

  std::printf("sheetprint_bench: %d calls, 500 extensions, 20 departments, 300 destinations\n\n", calls);
  std::printf("%-18s %9s %10s %10s %10s %10s %10s %7s\n", "report", "rows", "report ms", "rows/s", "bytes",
              "RSS+ KiB", "SQL ms", "ratio");
  // Each name picks the SQL texts, the template file and the output file alike.
  const char* const reports[] = {"UserDetail", "DepartmentDetail", "DestinationDetail", "UserTotal", "TopNCalls2"};
  for (const char* name : reports) {
    const SqlTexts& t = sqlTexts(name);
    const std::string table = "calls";
    // The anchor: the report's own statements, stepped with nothing written.
    auto anchorStart = std::chrono::steady_clock::now();
    long long rows = 0;
    // Reports with a main query run three statements, and only the rows of the main one are kept
    // for the table. The others have just a count and a group query, whose rows are the ones
    // reported.
    if (t.mainQuery) {
      stepAll(access, formatSql(t.query, {"grand", table}) + t.tail);
      stepAll(access, t.countQuery);
      // DestinationDetail's text takes five arguments; the other main queries take a "null" before
      // "grand" as well.
      const std::string main = std::string(name) == "DestinationDetail"
                                   ? formatSql(t.mainQuery, {"y-", "2", "to_money(Grand)", "grand", table})
                                   : formatSql(t.mainQuery, {"y-", "2", "to_money(Grand)", "null", "grand", table});
      rows = stepAll(access, main + t.orderTail);
    } else {
      std::string tail = t.tail;
      std::string count = t.countQuery;
      // The order and the limit are added here, and the count gets the same 1000, which matches
      // the nrows parameter given to the report below.
      if (std::string(name) == "TopNCalls2") {
        tail += "sum_grand desc limit 1000; ";
        count = formatSql(count, {"1000"});
      }
      stepAll(access, count);
      rows = stepAll(access, formatSql(t.query, {"grand", table}) + tail);
    }
    const double sqlMs = msSince(anchorStart);

    const std::string out = db.dir + "/" + name + ".xls";
    CMapStringToString params, progress;
    params.SetAt("MainDBPath", db.path);
    params.SetAt("nrows", "1000");
    // Read after the anchor has run, so memory the plain SQL needed is not charged to the report.
    const long before = peakKb();
    auto start = std::chrono::steady_clock::now();
    const std::string tpl = templates + "/" + name + ".xls";
    const int result = GenSheetprint(name, tpl.c_str(), out.c_str(), &params, nullptr, "", &progress);
    const double ms = msSince(start);
    // A report that left no file shows 0 bytes.
    const long long bytes = fs::exists(out) ? static_cast<long long>(fs::file_size(out)) : 0;
    // Rows per second divides the anchor's row count by the report's time. The ratio is report
    // time over SQL time: 300 ms beside 100 ms prints 3.00.
    std::printf("%-18s %9lld %10.1f %10.0f %10lld %10ld %10.1f %7.2f%s\n", name, rows, ms, rows / (ms / 1000.0), bytes,
                peakKb() - before, sqlMs, ms / sqlMs, result == 0 ? "" : "  (failed)");
  }

  std::printf("\n%-26s %12s\n", "template", "open+save ms");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(templates))
    if (entry.path().extension() == ".xls") files.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the lines of two runs comparable.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string out = db.dir + "/copy-" + file.filename().string();
    auto start = std::chrono::steady_clock::now();
    gridcore_handle h = gridcore_create();
    // Saving is skipped when opening fails. The time printed is read after the handle is
    // destroyed, so it also covers creating, closing and freeing it.
    const bool ok = gridcore_openfile(h, file.c_str()) && gridcore_save(h, out.c_str());
    gridcore_closefile(h);
    gridcore_destroy(h);
    std::printf("%-26s %12.2f%s\n", file.filename().c_str(), msSince(start), ok ? "" : "  (failed)");
  }
  access.Close();
  // Failed reports and templates do not change the exit code; they show only as "(failed)" in the
  // output.
  return 0;
}
