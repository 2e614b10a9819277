// UserTotal, DailyStat and TopNCalls over many calls, each beside its own main query
// compiled and stepped with nothing drawn. These reports are bound by their SQL: the
// report should take little more than the query alone.
#include <basekit/sqlaccess.h>
#include <platform/strmap.h>
#include <som/report_libs.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fixed/summary_engine.h"
#include "folioprint_bench.h"
#include "main_db.h"

namespace {

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fill(smdr_test::MainDB& db, int calls) {
  sqlite3* h = db.db.handle();
  sqlite3_exec(h, "begin", nullptr, nullptr, nullptr);
  for (const char* table : {"calls", "incoming"}) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("insert into ") + table +
                            "(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, DuMin, "
                            "DuSec, UserID, UserName, UserDeptID, UserDeptName, Grand, Comment) values(?, ?, 5, 2024, "
                            "?, ?, ?, '', ?, '01', ?, 0, ?, ?, ?, ?, ?, ?, ?, ?)";
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    const bool incoming = std::string(table) == "incoming";
    const int n = incoming ? calls / 8 : calls - calls / 8;
    for (int i = 1; i <= n; ++i) {
      const int user = i % 200;
      const std::string ext = std::to_string(1000 + user), name = "User" + std::to_string(user);
      const std::string number = "555" + std::to_string(i % 5000);
      const std::string dept = "Dept" + std::to_string(user % 10);
      int k = 1;
      sqlite3_bind_int(st, k++, i);
      sqlite3_bind_int(st, k++, i % 31 + 1);
      sqlite3_bind_int(st, k++, i % 24);
      sqlite3_bind_int(st, k++, (i * 7) % 60);
      sqlite3_bind_int(st, k++, (i * 13) % 60);
      sqlite3_bind_text(st, k++, ext.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, k++, number.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, k++, i % 30);
      sqlite3_bind_int(st, k++, (i * 11) % 60);
      sqlite3_bind_int(st, k++, user);
      sqlite3_bind_text(st, k++, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, k++, user % 10);
      sqlite3_bind_text(st, k++, dept.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(st, k++, (i % 997) / 100.0);
      sqlite3_bind_int(st, k++, incoming && i % 5 == 0 ? 1 : 0);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  sqlite3_exec(h, "commit", nullptr, nullptr, nullptr);
}

/// The report through the entry, as rodi runs it.
double runReport(const smdr_test::MainDB& db, const char* name, const std::map<std::string, std::string>& extra,
                 bool& ok) {
  CMapStringToString params, progress;
  params.SetAt("MainDBPath", db.path);
  for (const auto& [k, v] : extra) params.SetAt(k, v);
  const std::string out = db.dir + "/" + name + ".pdf";
  const auto start = std::chrono::steady_clock::now();
  ok = GenFolioprint(name, out.c_str(), &params, nullptr, "", &progress) == 0;
  return seconds(start);
}

/// The same SQL on a connection of its own with the report functions: each statement
/// compiled and stepped to the end, nothing read or drawn. rows: the first one's rows.
double runQueries(const smdr_test::MainDB& db, const std::vector<std::string>& sql, long& rows) {
  const auto start = std::chrono::steady_clock::now();
  sqlw::TSQLDB<sqlw::RSQLite28> conn;
  conn.Open(db.path.c_str(), 2);
  TSQLAccess<sqlw::RSQLite28> access;
  access.Open(&conn);
  access.LoadFunctions();
  rows = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    long n = 0;
    if (access.SQLCompile2(2, sql[i].c_str()))
      while (access.SQLNext2(2)) ++n;
    access.SQLDone2(2);
    if (i == 0) rows = n;
  }
  return seconds(start);
}

}  // namespace

/// Prints the three reports' figures, each the fastest of runs alternating runs of the
/// report and its queries; false when one failed.
bool fbench::runTotalsBench(int calls, int runs) {
  smdr_test::MainDB db("folioprint_totals_bench");
  smdr_test::useProfile(db.dir, "[Report]\nCompress=1\n");
  fill(db, calls);
  std::printf("\nSQL-bound reports over %d calls (%d outgoing, %d incoming), fastest of %d runs\n", calls,
              calls - calls / 8, calls / 8, runs);
  std::printf("%-12s %10s %12s %8s %12s %8s %8s\n", "report", "report s", "main query s", "ratio", "all queries s",
              "ratio", "rows");
  bool allOk = true;
  const std::pair<const char*, std::map<std::string, std::string>> reports[] = {
      {"UserTotal", {}}, {"DailyStat", {}}, {"TopNCalls", {{"nrows", "20"}, {"order", "3"}}}};
  for (const auto& [name, extra] : reports) {
    bool ok = false;
    runReport(db, name, extra, ok);  // warms the page cache and records the queries
    const std::vector<std::string> sql = folioprint::lastQueries();
    double report = 1e9, main = 1e9, all = 1e9;
    long rows = 0;
    for (int run = 0; run < runs; ++run) {
      bool runOk = false;
      report = std::min(report, runReport(db, name, extra, runOk));
      ok = ok && runOk;
      main = std::min(main, runQueries(db, {sql.front()}, rows));
      all = std::min(all, runQueries(db, sql, rows));
    }
    allOk = allOk && ok;
    std::printf("%-12s %10.3f %12.3f %8.2f %12.3f %8.2f %8ld%s\n", name, report, main, main > 0 ? report / main : 0,
                all, all > 0 ? report / all : 0, rows, ok ? "" : "  (FAILED)");
  }
  // The summaries and Top-N reports also run their count query, a second scan.
  std::printf("target: report / main query <= 1.20\n");
  return allOk;
}
