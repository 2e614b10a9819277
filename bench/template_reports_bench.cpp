// The template reports over a main database of N calls (500 extensions, 20
// departments): each report in each of its routes beside its own call query stepped to
// the end on the same database, one line per run. Each report runs in a child process
// of its own, so that its peak RSS is its own.
//
//   template_reports_bench [calls]   (default 100000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <basekit/sqlw.h>
#include <platform/strmap.h>

#include "template_settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "folioprint_bench.h"
#include "main_db.h"
#include "repman/data_level.h"
#include "repman/field_catalogue.h"
#include "repman/folioprint_rep.h"
#include "repman/rep_man.h"
#include "repman/reports/busy_lines.h"
#include "repman/reports/call_listing.h"
#include "repman/reports/listing_reports.h"
#include "repman/reports/user_activity.h"

namespace {

namespace fs = std::filesystem;

struct Route {
  const char* report;
  const char* route;  // "pdf" or "xls"
  const char* tmpl = nullptr;  // the template; null: the report's own name
  std::map<std::string, std::string> params = {};
  std::string anchor = {};  // the report's own SQL; empty: the activity call query
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The report's own call query stepped to its end; the number of groups it folds into
// (adjacent rows of one first and second column).
double sqlOnly(const std::string& dbPath, const std::string& anchor, long* groups) {
  CMapStringToString params, settings;
  folioprint::CRepContext ctx(&params, &settings, nullptr);
  sqlw::SQLDB db;
  db.Open(dbPath.c_str(), 1);
  db.initEx();
  const auto start = std::chrono::steady_clock::now();
  sqlw::SQLQuery q(&db);
  folioprint::compileOne(q, anchor.empty() ? folioprint::activityCallQuery(ctx) : anchor);
  std::string last;
  *groups = 0;
  while (q.SQLNext()) {
    const std::string key = std::string(q.SQLValue(0) ? q.SQLValue(0) : "") + "/" + (q.SQLValue(1) ? q.SQLValue(1) : "");
    if (key != last) ++*groups, last = key;
  }
  return seconds(start);
}

// A stored summary template's query with the filter.
std::string templateQuery(const std::string& dbPath, const char* id, const std::string& where = "") {
  CMapStringToString params, settings;
  folioprint::CRepContext ctx(&params, &settings, nullptr);
  sqlw::SQLDB db;
  db.Open(dbPath.c_str(), 1);
  db.initEx();
  folioprint::CFieldCatalogue catalogue(&ctx);
  folioprint::CTemplateStore store(&db, catalogue);
  std::string sql;
  if (store.load(id) != 0 || store.buildSQL(&sql) != 0) return "select 1";
  return folioprint::insertFilter(sql, where);
}

// One report in one route in a child process: wall time against the anchor, output
// size, pages (PDF) or the given row count (spreadsheet), peak RSS.
void runRoute(const Route& r, smdr_test::MainDB& db, const std::string& web, long calls, double sql, long rows) {
  std::error_code ec;
  const bool xls = std::string(r.route) == "xls";
  std::string name = r.params.count("RTempID") ? std::string(r.report) + " " + r.params.at("RTempID") : r.report;
  if (r.params.count("where")) name += " (part)";
  if (r.params.count("Prop1") && std::string(r.report) == "LoadStatistics2") name += " 1h";
  if (xls && !folioprint::spreadsheetGenerator()) {
    std::printf("%-24s %-5s %9ld   (no spreadsheet generator in this build)\n", name.c_str(), r.route, calls);
    return;
  }
  const std::string out = web + "/Reports/" + r.report + (xls ? ".xls" : ".pdf");
  fs::remove(out, ec);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    CMapStringToString params, settings;
    CMapStringToPtr objects;
    params.SetAt("ReportName", r.report);
    params.SetAt("ReportCaption", "Users Activity");
    params.SetAt("ReportDestFile", std::string("Reports/") + r.report + ".pdf");
    if (xls) {
      params.SetAt("ReportFormat", "GRIDCORE");
      params.SetAt("TemplateFile", std::string("templates/") + (r.tmpl ? r.tmpl : std::string(r.report) + ".xls"));
    }
    for (const auto& [k, v] : r.params) params.SetAt(k, v);
    tbench::setTemplateSettings(settings, db.path, web);
    _exit(folioprint::CRepMan::getInstance().dispatchCall(&objects, &params, &settings) == 0 ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall = seconds(start);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const long long bytes = fs::exists(out) ? static_cast<long long>(fs::file_size(out)) : -1;
  const long count = xls ? rows : fbench::pagesOf(out);
  std::printf("%-24s %-5s %9ld %8.3f %8.3f %7.2f %10lld %7ld %9ld%s\n", name.c_str(), r.route, calls, wall, sql,
              sql > 0 ? wall / sql : 0.0, bytes, count, usage.ru_maxrss, ok ? "" : "  FAILED");
}

// A listing's own statements alone, as its PDF route runs them.
double listingSql(const std::string& dbPath,
                  folioprint::CFolioprintRep* (*create)(folioprint::CRepContext*, folioprint::CRepParamHolder*)) {
  CMapStringToString params, settings;
  settings.SetAt("MainDBPath", dbPath);
  folioprint::CRepContext ctx(&params, &settings, nullptr);
  sqlw::SQLDB db;
  db.Open(dbPath.c_str(), 1);
  db.initEx();
  const auto start = std::chrono::steady_clock::now();
  folioprint::runListingQueries(create, ctx, db);
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 100000;
  smdr_test::MainDB db("template_reports_bench");
  const std::string web = db.dir + "/web";
  fs::create_directories(web + "/Reports");
  fs::create_directories(web + "/templates");
  std::error_code ec;
  for (const char* t : {"DetailedSumUserActivity", "LoadStatistics2", "DetailedTopNNum", "DetailedUsSum", "rlSummary1"})
    fs::copy_file(std::string(TEMPLATES_DIR "/") + t + ".xls", web + "/templates/" + t + ".xls", ec);
  db.exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 20) "
          "insert into departments(ID, Name) select i, 'Department ' || i from n");
  db.exec("with recursive n(i) as (select 0 union all select i + 1 from n where i < 499) "
          "insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) select i + 1, i % 20 + 1, 'User ' || i, 100 + i, '', '' from n");
  db.exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(calls) + ") "
          "insert into calls3(ID, USER_EXT, CALL_TYPE, DURATION_DATETIME, PBX_TIME, PABX_DATETIME, GRAND, NUMBER, CO, "
          "PBXID, PBXINDEX) "
          "select i, 100 + i % 500, case i % 3 when 0 then 'I' when 1 then 'O' else 'T' end, i % 600, i * 37 % 86400, "
          "1704067200 + i * 60, (i % 100) / 10.0, '555' || (i * 7919 % 20011), i % 30, 'P' || (i % 4), i / 4 % 2 from n");

  const std::string events = folioprint::busyEventQuery("");
  const std::string numbers =
      "select NUMBER, DURATION_DATETIME as 'Dur', CALL_TYPE, PBX_TIME, c3.Grand as 'Cost', PABX_DATETIME from calls3 c3 "
      " order by c3.NUMBER";
  const std::string users =
      "select ifnull(u.Name, 'unknown') AS USERNAME, c3.USER_EXT as USER, DURATION_DATETIME as 'Dur', CALL_TYPE, "
      "PBX_TIME, c3.Grand as 'Cost', PABX_DATETIME from calls3 c3 left join users u on (c3.USER_EXT=u.Ext) order by "
      "USERNAME, USER";
  const std::string byUser = templateQuery(db.path, "-101"), byNumber = templateQuery(db.path, "-107");
  // A sheet holds 65,536 rows: the spreadsheet runs that would pass them take part of
  // the calls (12,000 numbers, four sets of rows) or hourly intervals.
  const std::string someCalls = "where c3.ID <= 12000";
  const std::string someNumbers = templateQuery(db.path, "-107", someCalls);
  const Route routes[] = {
      {"DetailedUserActivity", "pdf"},
      {"DetailedSumUserActivity", "pdf"},
      {"DetailedSumUserActivity", "xls"},
      // 8 sources (PBXID by PBXIndex), 300-second intervals.
      {"LoadStatistics2", "pdf", "LoadStatistics2.xls", {}, events},
      {"LoadStatistics2", "xls", "LoadStatistics2.xls", {{"Prop1", "3600"}}, events},
      {"DetailedTopNNum", "pdf", "DetailedTopNNum.xls", {{"Prop1", "20"}}, numbers},
      {"DetailedTopNNum", "xls", "DetailedTopNNum.xls", {{"Prop1", "20"}}, numbers},
      {"DetailedUsSum", "pdf", "DetailedUsSum.xls", {}, users},
      {"DetailedUsSum", "xls", "DetailedUsSum.xls", {}, users},
      {"rlSummary1", "pdf", "rlSummary1.xls", {{"RTempID", "-101"}}, byUser},
      {"rlSummary1", "xls", "rlSummary1.xls", {{"RTempID", "-101"}}, byUser},
      // By number: every distinct number is a gathered row held in memory.
      {"rlSummary1", "pdf", "rlSummary1.xls", {{"RTempID", "-107"}}, byNumber},
      {"rlSummary1", "xls", "rlSummary1.xls", {{"RTempID", "-107"}, {"where", someCalls}}, someNumbers},
  };
  std::printf("%-24s %-5s %9s %8s %8s %7s %10s %7s %9s\n", "report", "route", "N", "wall_s", "sql_s", "ratio", "bytes",
              "count", "peak_kb");
  for (const Route& r : routes) {
    long groups = 0;
    const double sql = sqlOnly(db.path, r.anchor, &groups);
    // Spreadsheet: the first level's summary row and one row per group.
    runRoute(r, db, web, calls, sql, groups + 1);
  }

  // The call listings: one detail query per group (500 extensions, 20 departments),
  // one query, and one per account code. Their anchor is their own statements alone.
  db.exec("update calls3 set ACCODE = 'C' || (ID % 50) where ID % 4 = 0");
  const struct {
    const char* report;
    folioprint::CFolioprintRep* (*create)(folioprint::CRepContext*, folioprint::CRepParamHolder*);
  } listings[] = {{"DetailedUsers", folioprint::createDetailedUsers},
                  {"DetailedDepts", folioprint::createDetailedDepts},
                  {"DetailedCustom", folioprint::createDetailedCustom},
                  {"DetailedAcc", folioprint::createDetailedAcc}};
  for (const auto& l : listings) {
    fs::copy_file(TEMPLATES_DIR "/" + std::string(l.report) + ".xls", web + "/templates/" + l.report + ".xls", ec);
    const double own = listingSql(db.path, l.create);
    runRoute({l.report, "pdf"}, db, web, calls, own, -1);
    runRoute({l.report, "xls"}, db, web, calls, own, -1);
  }
  return 0;
}
