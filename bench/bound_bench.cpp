// The cost of a restricted session's bound: each report run by a login of privilege 1
// granted one department, three and all ten, beside the same report run with full rights
// filtered to the same extensions (users, departments), over calls of 200 extensions.
// Each run is a child process of its own; the fastest run of each side gives one ratio,
// and the median over two pairs of runs in turn (one pair of each order) another. Both
// sides' files are read back (pdftotext, xlrd) and must hold the same text.
//
//   bound_bench [calls] [runs] [report]   (defaults 100000, 3 and every report; a grant of
//                                          n of the 10 departments gets runs * 10 / n runs)
//   BOUND_BENCH_TRACE=ms bound_bench ...  prints each statement slower than ms
//   BOUND_BENCH_DB=file bound_bench ...    keeps a copy of the database
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <basekit/session_grant.h>
#include <platform/strmap.h>
#include <som/report_libs.h>

#include "template_settings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "main_db.h"
#include "repman/rep_man.h"

namespace {

namespace fs = std::filesystem;
constexpr int kUsers = 200, kDepartments = 10;

void fill(smdr_test::MainDB& db, int calls) {
  sqlite3* h = db.db.handle();
  auto exec = [&](const std::string& sql) { sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr); };
  exec("begin");
  for (int d = 1; d <= kDepartments; ++d)
    exec("insert into departments(ID, Name) values(" + std::to_string(d) + ", 'Department " + std::to_string(d) + "')");
  for (int u = 1; u <= kUsers; ++u)
    exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values(" + std::to_string(u) + ", " +
         std::to_string(u % kDepartments + 1) + ", 'User " + std::to_string(u) + "', '" + std::to_string(1000 + u) +
         "', '', '')");
  // Login 1 stands in a new database already.
  exec("insert or replace into logins(ID, name, passw, acc_code) values(1, 'admin', 'x', 255), (20, 'one', 'x', 1), "
       "(21, 'all', 'x', 1), (22, 'three', 'x', 1)");
  // Each login's session, named after it, as the main program writes its row.
  exec("insert into sessions(ID, UserID, privs, UserName, PassDigest) select name, ID, acc_code, name, " +
       std::to_string(sqlw::SessionPassDigest("x")) + " from logins where ID in (1, 20, 21, 22)");
  exec("insert into acl values(20, 1, 1), (22, 1, 1), (22, 1, 2), (22, 1, 3)");
  for (int d = 1; d <= kDepartments; ++d) exec("insert into acl values(21, 1, " + std::to_string(d) + ")");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "insert into calls(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, "
                     "DuMin, DuSec, UserID, UserName, UserDeptID, UserDeptName, Grand, CountID, CountName, CityID, "
                     "CityName, CityCode, OperType, OperTypeName) values(?1, ?2, 5, 2024, ?3, ?4, ?5, '', ?6, '01', "
                     "?7, 0, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 49, 'Country', ?15, 'City', '20', 1, 'Local')",
                     -1, &st, nullptr);
  for (int i = 1; i <= calls; ++i) {
    const int user = i % kUsers + 1, dept = user % kDepartments + 1;
    const std::string ext = std::to_string(1000 + user), name = "User " + std::to_string(user);
    const std::string number = "0049301234" + std::to_string(i % 10000), deptName = "Department " + std::to_string(dept);
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_int(st, 2, i % 28 + 1);
    sqlite3_bind_int(st, 3, i % 24);
    sqlite3_bind_int(st, 4, (i * 7) % 60);
    sqlite3_bind_int(st, 5, (i * 13) % 60);
    sqlite3_bind_text(st, 6, ext.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, number.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 8, i % 30);
    sqlite3_bind_int(st, 9, (i * 11) % 60);
    sqlite3_bind_int(st, 10, user);
    sqlite3_bind_text(st, 11, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 12, dept);
    sqlite3_bind_text(st, 13, deptName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 14, (i % 997) / 100.0);
    sqlite3_bind_int(st, 15, i % 50);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec("insert into calls3(ID, USER_ID, USER_NAME, USER_EXT, USER_DEPTID, ACCODE, NUMBER, GRAND, PABX_DATETIME, "
       "PBX_TIME, DURATION_DATETIME, CALL_TYPE, CO, REGION_ID) select ID, UserID, UserName, Ext, UserDeptID, '', Number, "
       "Grand, 1714521600 + ID * 60, (ID * 37) % 86400, DuMin * 60 + DuSec, 'O', CO, 1 from calls");
  exec("commit");
}

// Wall time of work in a child process; negative when it failed.
double timed(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -s;
}

// With BOUND_BENCH_TRACE set, every statement of every connection that takes longer than
// that many milliseconds is printed with its time and plan-relevant text.
int traceStatement(unsigned, void*, void* stmt, void* nanos) {
  static const long long threshold = std::atoll(std::getenv("BOUND_BENCH_TRACE")) * 1000000LL;
  const long long ns = *static_cast<long long*>(nanos);
  if (ns < threshold) return 0;
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  std::fprintf(stderr, "  [%7.3f s] %s\n", ns / 1e9, sql ? sql : "?");
  sqlite3_free(sql);
  // Its plan, on the same connection (its functions, its views).
  sqlite3_stmt* plan = nullptr;
  const std::string explain = std::string("explain query plan ") + sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sqlite3_prepare_v2(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)), explain.c_str(), -1, &plan, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(plan) == SQLITE_ROW)
      std::fprintf(stderr, "      %d %d %s\n", sqlite3_column_int(plan, 0), sqlite3_column_int(plan, 1),
                   reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
  sqlite3_finalize(plan);
  return 0;
}
int traceConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, traceStatement, nullptr);
  return SQLITE_OK;
}

// The standard output of a command.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// What a reader finds in a report file: its pages (or sheet rows), its lines of text, and
// the text itself, so that both sides of a comparison are known to hold the same calls.
// The time a report was made: the one text both sides may print differently.
const std::regex& made() {
  static const std::regex time("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  return time;
}

struct Content {
  long long units = 0, lines = 0;
  std::string text;
};
Content readPdf(const std::string& path) {
  Content c;
  const std::string info = output("pdfinfo '" + path + "' 2>/dev/null");
  if (const size_t at = info.find("Pages:"); at != std::string::npos) c.units = std::atoll(info.c_str() + at + 6);
  c.text = std::regex_replace(output("pdftotext -layout '" + path + "' - 2>/dev/null"), made(), "(made)");
  for (char ch : c.text) c.lines += ch == '\n';
  return c;
}
Content readSheet(const std::string& path) {
  Content c;
  c.text = std::regex_replace(output("/usr/bin/python3 -c \"import sys, xlrd\n"
                  "b = xlrd.open_workbook(sys.argv[1])\n"
                  "for s in b.sheets():\n"
                  " for r in range(s.nrows): print('\\t'.join(str(v) for v in s.row_values(r)))\n"
                  "\" '" + path + "' 2>/dev/null"), made(), "(made)");
  for (char ch : c.text) c.lines += ch == '\n';
  c.units = c.lines;
  return c;
}

// The lines of a text, their blanks squeezed, sorted: the same calls in whatever order
// (pdftotext spaces a page's columns by what the page holds).
std::string linesInOrder(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char ch : text) {
    std::string& line = lines.back();
    if (ch == '\n' || ch == '\f') {  // a page begins with a form feed
      if (!line.empty() && line.back() == ' ') line.pop_back();
      lines.emplace_back();
    } else if (ch != ' ' && ch != '\t') {
      line += ch;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

struct Grant {
  const char* session;
  int departments;
  std::string exts, quotedExts, userIds, deptIds;
};

Grant grantOf(const char* session, int departments) {
  Grant g{session, departments, "", "", "", ""};
  for (int d = 1; d <= departments; ++d) {
    if (!g.deptIds.empty()) g.deptIds += ",";
    g.deptIds += std::to_string(d);
  }
  for (int u = 1; u <= kUsers; ++u) {
    if (u % kDepartments + 1 > departments) continue;
    const std::string sep = g.userIds.empty() ? "" : ",";
    g.userIds += sep + std::to_string(u);
    g.quotedExts += sep + "'" + std::to_string(1000 + u) + "'";
  }
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  if (std::getenv("BOUND_BENCH_TRACE")) sqlite3_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
  smdr_test::MainDB db("bound_bench");
  fill(db, calls);
  if (const char* copy = std::getenv("BOUND_BENCH_DB")) fs::copy_file(db.path, copy, fs::copy_options::overwrite_existing);
  const std::string web = db.dir + "/web";
  fs::create_directories(web + "/Reports");
  const std::string sheetTemplate = std::string(SHEETPRINT_TEMPLATES) + "/UserDetail.xls";

  // A report for a session written to out; filtered: the full-rights run, given the
  // filter by which the report page picks the grant's users, departments or extensions.
  struct Report {
    const char* name;
    Content (*read)(const std::string&);
    bool ordered;  // false: the report leaves the order of its calls to the plan
    std::function<bool(const char* session, const Grant& g, bool filtered, const std::string& out)> run;
  };
  const Report reports[] = {
      {"UserDetail (PDF)", readPdf, true,
       [&](const char* session, const Grant& g, bool filtered, const std::string& out) {
         CMapStringToString p, progress;
         p.SetAt("MainDBPath", db.path);
         if (filtered) p.SetAt("lst_ids", g.userIds);  // the page's choice of users: their ids
         return GenFolioprint("UserDetail", out.c_str(), &p, nullptr, session, &progress) == 0;
       }},
      {"DepartmentDetail (PDF)", readPdf, true,
       [&](const char* session, const Grant& g, bool filtered, const std::string& out) {
         CMapStringToString p, progress;
         p.SetAt("MainDBPath", db.path);
         if (filtered) p.SetAt("lst_ids", g.deptIds);
         return GenFolioprint("DepartmentDetail", out.c_str(), &p, nullptr, session, &progress) == 0;
       }},
      {"UserDetail (spreadsheet)", readSheet, true,
       [&](const char* session, const Grant& g, bool filtered, const std::string& out) {
         // A sheet holds 65,536 rows: the first half of the month, 50,000 calls at most.
         CMapStringToString p, progress;
         p.SetAt("MainDBPath", db.path);
         p.SetAt("date_from_datefield", "05/01/2024");
         p.SetAt("date_to_datefield", "05/14/2024");
         if (filtered) p.SetAt("lst_ids", g.userIds);
         fs::remove(out);
         return GenSheetprint("UserDetail", sheetTemplate.c_str(), out.c_str(), &p, nullptr, session, &progress) == 0;
       }},
      {"DetailedCustom (PDF)", readPdf, false,
       [&](const char* session, const Grant& g, bool, const std::string& out) {
         // The page gives every login the where of its extensions, and no order.
         CMapStringToString params, settings;
         CMapStringToPtr objects;
         params.SetAt("ReportName", "DetailedCustom");
         params.SetAt("ReportCaption", "Custom");
         params.SetAt("ReportDestFile", fs::relative(out, web).string());
         params.SetAt("where", "where c3.USER_EXT in (" + g.quotedExts + ")");
         tbench::setTemplateSettings(settings, db.path, web);
         settings.SetAt("SessionID", session);
         return folioprint::CRepMan::getInstance().dispatchCall(&objects, &params, &settings) == 0;
       }},
  };

  std::printf("bound_bench: %d calls, %d extensions, %d departments, fastest of %d runs per ten departments granted\n", calls, kUsers,
              kDepartments, runs);
  std::printf("%-25s %-6s %12s %12s %7s %7s %16s %16s  %s\n", "report", "grant", "restricted s", "full-rights s",
              "ratio", "median", "restricted", "full rights",
              "(target ratio <= 1.05: of the fastest runs, and the median over two pairs in turn; pages or rows / text "
              "lines)");
  bool allSame = true;
  for (const Report& r : reports) {
    if (!only.empty() && std::string(r.name).find(only) == std::string::npos) continue;
    // One department, three (just past the width where the bound stops offering the
    // extension index), all.
    for (const Grant& g : {grantOf("one", 1), grantOf("three", 3), grantOf("all", kDepartments)}) {
      const std::string ext = r.read == readSheet ? ".xls" : ".pdf";
      const std::string outBounded = web + "/Reports/bounded" + ext, outFull = web + "/Reports/full" + ext;
      double bounded = 0, full = 0;
      std::vector<double> pairRatios;
      double pairB = 0, pairF = 0;
      // A small report is cheap to repeat and the more at the mercy of a busy machine:
      // each grant gets about the same time, so the one of one department the most runs.
      const int grantRuns = runs * kDepartments / g.departments;
      for (int k = 0; k < grantRuns; ++k) {
        // Alternate which side runs first, so that neither always finds the cache warmer.
        double b = 0, f = 0;
        auto runBounded = [&] { b = timed([&] { return r.run(g.session, g, false, outBounded); }); };
        auto runFull = [&] { f = timed([&] { return r.run("admin", g, true, outFull); }); };
        if (k % 2) runFull(), runBounded();
        else runBounded(), runFull();
        if (k == 0 || (b > 0 && b < bounded)) bounded = b;
        if (k == 0 || (f > 0 && f < full)) full = f;
        // Two pairs in turn, one of each order: the machine here tends to give the first
        // run of a pair the slower start, which the sum over both orders cancels, and
        // runs this close together are spared its slower drifts.
        if (k % 2 == 0) {
          pairB = b, pairF = f;
        } else if (b > 0 && f > 0 && pairB > 0 && pairF > 0) {
          pairRatios.push_back((b + pairB) / (f + pairF));
        }
      }
      std::sort(pairRatios.begin(), pairRatios.end());
      const double medianPair = pairRatios.empty() ? 0.0 : pairRatios[pairRatios.size() / 2];
      Content cb = r.read(outBounded), cf = r.read(outFull);
      if (!r.ordered) cb.text = linesInOrder(cb.text), cf.text = linesInOrder(cf.text);
      const bool same = cb.text == cf.text && cb.units > 0;
      allSame = allSame && same;
      auto size = [](const Content& c) { return std::to_string(c.units) + " / " + std::to_string(c.lines); };
      std::printf("%-25s %-6s %12.3f %12.3f %7.3f %7.3f %16s %16s  %s%s\n", r.name, g.session, bounded, full,
                  full > 0 ? bounded / full : 0.0, medianPair, size(cb).c_str(), size(cf).c_str(),
                  same ? "same text" : "TEXT DIFFERS", bounded < 0 || full < 0 ? ", a run failed" : "");
      if (!same) {
        // The first line where they part.
        size_t at = 0;
        while (at < cb.text.size() && at < cf.text.size() && cb.text[at] == cf.text[at]) ++at;
        const size_t from = cb.text.rfind('\n', at) == std::string::npos ? 0 : cb.text.rfind('\n', at) + 1;
        auto lineAt = [&](const std::string& t) { return t.substr(from, t.find('\n', from) - from); };
        std::printf("    restricted:  %s\n    full rights: %s\n", lineAt(cb.text).c_str(), lineAt(cf.text).c_str());
        for (const auto& [side, c] : {std::pair{"restricted", &cb}, std::pair{"full", &cf}}) {
          const std::string kept = fs::temp_directory_path() / ("bound_bench-" + std::to_string(&r - reports) + "-" +
                                                                 g.session + "-" + side + ".txt");
          if (FILE* f = std::fopen(kept.c_str(), "w")) std::fwrite(c->text.data(), 1, c->text.size(), f), std::fclose(f);
          std::printf("    kept %s\n", kept.c_str());
        }
      }
      std::fflush(stdout);
    }
  }
  return allSame ? 0 : 1;
}
