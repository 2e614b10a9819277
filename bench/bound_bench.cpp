// The cost of a restricted session's bound: each report run by a login of privilege 1
// granted one department and all ten, beside the same report run with full rights
// filtered to the same extensions (users, departments), over calls of 200 extensions.
// Each run is a child process of its own; the fastest of the runs counts.
//
//   bound_bench [calls] [runs]   (defaults 100000 and 3)
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/strmap.h>
#include <som/report_libs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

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
  exec("insert into logins(ID, name, passw, acc_code) values(20, 'one', 'x', 1), (21, 'all', 'x', 1)");
  exec("insert into sessions(ID, UserID, privs) values('admin', 1, 255), ('one', 20, 1), ('all', 21, 1)");
  exec("insert into acl values(20, 1, 1)");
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

struct Grant {
  const char* session;
  std::string exts, quotedExts, userIds, deptIds;
};

Grant grantOf(const char* session, int departments) {
  Grant g{session, "", "", "", ""};
  for (int d = 1; d <= departments; ++d) g.deptIds += (g.deptIds.empty() ? "" : ",") + std::to_string(d);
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
  smdr_test::MainDB db("bound_bench");
  fill(db, calls);
  const std::string web = db.dir + "/web";
  fs::create_directories(web + "/Reports");
  const std::string sheetTemplate = std::string(SHEETPRINT_TEMPLATES) + "/UserDetail.xls";

  // A report by name for a session; filter: the full-rights run's own filter.
  struct Report {
    const char* name;
    std::function<bool(const char* session, const Grant& g, bool filtered)> run;
  };
  const Report reports[] = {
      {"UserDetail (PDF)",
       [&](const char* session, const Grant& g, bool filtered) {
         CMapStringToString p, progress;
         p.SetAt("MainDBPath", db.path);
         if (filtered) p.SetAt("lst_ids", g.quotedExts);
         return GenFolioprint("UserDetail", (db.dir + "/u.pdf").c_str(), &p, nullptr, session, &progress) == 0;
       }},
      {"DepartmentDetail (PDF)",
       [&](const char* session, const Grant& g, bool filtered) {
         CMapStringToString p, progress;
         p.SetAt("MainDBPath", db.path);
         if (filtered) p.SetAt("lst_ids", g.deptIds);
         return GenFolioprint("DepartmentDetail", (db.dir + "/d.pdf").c_str(), &p, nullptr, session, &progress) == 0;
       }},
      {"UserDetail (spreadsheet)",
       [&](const char* session, const Grant& g, bool filtered) {
         CMapStringToString p, progress;
         p.SetAt("MainDBPath", db.path);
         p.SetAt("nrows", "1000");
         if (filtered) p.SetAt("lst_ids", g.userIds);
         const std::string out = db.dir + "/u.xls";
         fs::remove(out);
         return GenSheetprint("UserDetail", sheetTemplate.c_str(), out.c_str(), &p, nullptr, session, &progress) == 0;
       }},
      {"DetailedCustom (PDF)",
       [&](const char* session, const Grant& g, bool) {
         // The page gives every login the where of its extensions.
         CMapStringToString params, settings;
         CMapStringToPtr objects;
         params.SetAt("ReportName", "DetailedCustom");
         params.SetAt("ReportCaption", "Custom");
         params.SetAt("ReportDestFile", "Reports/c.pdf");
         params.SetAt("where", "where c3.USER_EXT in (" + g.quotedExts + ")");
         settings.SetAt("MainDBPath", db.path);
         settings.SetAt("WebRoot", web);
         settings.SetAt("CompressReport", "1");
         settings.SetAt("DateFormat", "American");
         settings.SetAt("TimeFormat", "24hour");
         settings.SetAt("DisplaySeconds", "0");
         settings.SetAt("SessionID", session);
         return folioprint::CRepMan::getInstance().dispatchCall(&objects, &params, &settings) == 0;
       }},
  };

  std::printf("bound_bench: %d calls, %d extensions, %d departments, fastest of %d runs\n", calls, kUsers,
              kDepartments, runs);
  std::printf("%-26s %-16s %12s %12s %8s  (target ratio <= 1.05)\n", "report", "grant", "restricted s",
              "full-rights s", "ratio");
  for (const Report& r : reports)
    for (const Grant& g : {grantOf("one", 1), grantOf("all", kDepartments)}) {
      double bounded = 0, full = 0;
      for (int k = 0; k < runs; ++k) {
        const double b = timed([&] { return r.run(g.session, g, false); });
        const double f = timed([&] { return r.run("admin", g, true); });
        if (k == 0 || (b > 0 && b < bounded)) bounded = b;
        if (k == 0 || (f > 0 && f < full)) full = f;
      }
      std::printf("%-26s %-16s %12.3f %12.3f %8.2f%s\n", r.name,
                  std::string(g.session) == "one" ? "one department" : "all departments", bounded, full,
                  full > 0 ? bounded / full : 0.0, bounded < 0 || full < 0 ? "  (a run failed)" : "");
    }
  return 0;
}
