// A seeded month of a few thousand calls: UserTotal, DepartmentTotal, DailyStat and
// TopNCalls checked by tools/oracle.py, which computes the same totals with Python's
// sqlite3 module and reads the PDFs through pdfops.py.
#include <gtest/gtest.h>

#include <cstdint>

#include "report_env.h"

using namespace folioprint_test;

namespace {

// A fixed linear congruential sequence, so every run sees the same world.
struct Seeded {
  uint64_t state = 20240501;
  int next(int n) {
    // Unsigned 64-bit overflow wraps by definition, so the multiply and add need no masking.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the top 31 bits, because the low bits of a power-of-two congruential
    // sequence repeat quickly. The result lies in 0 to n - 1, and n must be positive.
    return static_cast<int>((state >> 33) % static_cast<uint64_t>(n));
  }
};

void seedWorld(ReportEnv& env) {
  Seeded rnd;
  const char* depts[] = {"Dept A", "Dept B", "Dept C", "Dept D"};
  for (int d = 0; d < 4; ++d) env.addDepartment(d + 1, depts[d]);
  env.db.exec("begin");
  for (int i = 0; i < 3800; ++i) {
    // The first 3000 rows go to calls and the other 800 to incoming, whose IDs therefore run from
    // 3001 to 3800.
    const bool incoming = i >= 3000;
    // The department follows from the user, so a user never changes department: user 5 gives index
    // 0, stored as ID 1, "Dept A".
    const int user = rnd.next(20) + 1, dept = (user - 1) % 4;
    // The short circuit means outgoing rows draw no number here; adding or removing a draw shifts
    // every later value.
    const bool missed = incoming && rnd.next(4) == 0;
    // At most 3599 seconds, so DuHour is always 0; 3599 is stored as 0, 59, 59.
    const int seconds = missed ? 0 : rnd.next(3600);
    char sql[1024];
    std::snprintf(sql, sizeof sql,
                  "insert into %s(ID, DDay, DMonth, DYear, THour, TMin, TSec, TPart, Ext, CO, Number, DuHour, DuMin, "
                  "DuSec, UserID, UserName, UserDeptID, UserDeptName, Grand, Comment) values(%d, %d, 5, 2024, %d, %d, "
                  "%d, '', '%d', '01', '555%04d', %d, %d, %d, %d, 'User%02d', %d, '%s', %s, %s)",
                  incoming ? "incoming" : "calls", i + 1, rnd.next(31) + 1, rnd.next(24), rnd.next(60), rnd.next(60),
                  200 + user, rnd.next(40), seconds / 3600, seconds / 60 % 60, seconds % 60, user, user, dept + 1,
                  depts[dept], incoming ? "NULL" : std::to_string(rnd.next(5000) / 1000.0).c_str(), missed ? "1" : "0");
    env.db.exec(sql);
  }
  env.db.exec("commit");
}

}  // namespace

TEST(ReportOracle, SeededMonth) {
  ReportEnv env;
  seedWorld(env);
  // Rows fall on days 1 to 31 of May 2024, so this period spans the whole seeded month.
  const std::map<std::string, std::string> period = {{"date_from_datefield", "05/01/2024"},
                                                     {"date_to_datefield", "05/31/2024"}};
  for (const char* name : {"UserTotal", "DepartmentTotal", "DailyStat"})
    ASSERT_EQ(env.RunReport(name, period, "", std::string(name) + ".pdf").result, 0) << name;
  for (const char* order : {"1", "2", "3"}) {
    auto params = period;
    params["nrows"] = "10";
    params["order"] = order;
    ASSERT_EQ(env.RunReport("TopNCalls", params, "", std::string("TopNCalls-") + order + ".pdf").result, 0) << order;
  }
  // Starts as a failure, so the check below cannot pass on a code that was never set.
  int code = -1;
  const std::string out =
      runCommand("/usr/bin/python3 " + shellQuote(FOLIOPRINT_ORACLE) + " " + shellQuote(env.db.path) + " " +
                     shellQuote(env.outDir) + " " + shellQuote(FOLIOPRINT_PDFOPS) + " 2>&1",
                 &code);
  EXPECT_EQ(code, 0) << out;
}
