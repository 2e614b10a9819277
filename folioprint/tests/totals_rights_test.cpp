// The fourteen summary, Top-N and traffic reports under a restricted login, with and
// without hostile values in every parameter they read: each writes a sound PDF, shows
// nothing of the extension the login may not see, and the database stays as it was.
#include <gtest/gtest.h>

#include "report_rows.h"

using namespace folioprint_test;

namespace {

const char* const kReports[] = {"UserTotal",    "DepartmentTotal", "DestinationTotal",     "ExtensionTotal",
                                "AccountTotal", "CustomerTotal",   "OutsideCustomerTotal", "DailyStat",
                                "MonthlyStat",  "DailyStatByDept", "MonthlyStatByDept",    "TopNCalls",
                                "TopNCalls2",   "TopContactCalls"};

// Alice (101, department "Open") may be seen; Bob (102, department "Hidden") not.
// Every text of Bob's calls carries the word "Hidden", Bob's number is 5559999.
void world(ReportEnv& env) {
  // Department, user and line IDs run in step, 1 for Alice and 2 for Bob, which lets the loop
  // below use one number for user and department.
  env.addDepartment(1, "Open");
  env.addDepartment(2, "Hidden");
  env.addUser(1, 1, "Alice", "101");
  env.addUser(2, 2, "HiddenBob", "102");
  // addUser stores an empty AccCode, so Bob's code needs this update to carry the marker word.
  env.db.exec("update users set AccCode='HiddenCode' where ID=2");
  env.addWhiteList(1, 1, "OpenContact", "5551111");
  env.addWhiteList(2, 1, "HiddenContact", "5559999");
  env.addLine(1, "L1", "1");
  env.addLine(2, "L2", "2");
  // Ties line L1 to Alice's department and L2 to Bob's.
  env.db.exec("update Lines set DeptID=ID");
  int id = 1;
  for (int user = 1; user <= 2; ++user) {
    // Alice gets 3 calls and Bob 4. The first of each goes to incoming, which leaves 2 + 3 = 5
    // rows in calls, the count checked after the runs.
    for (int k = 0; k < 2 + user; ++k) {
      CallRow c{id};
      c.day = 1 + k;
      c.hour = 9 + k;
      c.ext = user == 1 ? "101" : "102";
      c.userName = user == 1 ? "Alice" : "HiddenBob";
      c.userId = std::to_string(user);
      c.number = user == 1 ? "5551111" : "5559999";
      c.co = user == 1 ? "L1" : "L2";
      env.addCall(c, k == 0);
      // Fills columns that addCall leaves out. The table must be chosen by the same k == 0 test as
      // the insert, or the update would hit no row.
      env.db.exec(std::string("update ") + (k == 0 ? "incoming" : "calls") + " set UserDeptID=" + std::to_string(user) +
                  ", UserDeptName='" + (user == 1 ? "Open" : "Hidden") + "', CountName='" +
                  (user == 1 ? "France" : "HiddenLand") + "', Code='" + (user == 1 ? "OpenCode" : "HiddenCode") +
                  "' where ID=" + std::to_string(id));
      ++id;
    }
  }
  env.addSession("clerk", "5", "1");
  // Object code 2 grants a user: login 5 may see user 1, Alice, and nobody else.
  env.addAcl(5, 2, 1);
  env.db.exec("create table canary(x)");
  env.db.exec("insert into canary values(1)");
}

std::map<std::string, std::string> hostile() {
  // Closes a quoted string and a bracket, widens the condition, adds a second statement and
  // comments out the rest, so it suits several places a value could be pasted into.
  const std::string h = "1') or 1=1 or ('1'='1\"; drop table canary; --";
  std::map<std::string, std::string> p;
  for (const char* key : {"CallDirection",     "nrows",      "order",         "numberOfDays",
                          "lst_dept",          "cbDeptFrom", "lst_ids",       "date_from_datefield",
                          "date_to_datefield", "time_from",  "time_to",       "type",
                          "calltype",          "oper",       "opername",      "lino",
                          "linoname",          "_privs",     "_exts",         "_loginID",
                          "DateType",          "TimeType",   "DisplaySeconds"})
    p[key] = h;
  return p;
}

}  // namespace

TEST(TotalsRights, RestrictedLoginAndHostileParameters) {
  ReportEnv env;
  world(env);
  const std::map<std::string, std::string> plain = {
      {"nrows", "10"}, {"numberOfDays", "31"}, {"date_from_datefield", "01/01/2024"}};
  for (const auto& [label, params] : {std::pair{"plain", plain}, {"hostile", hostile()}}) {
    for (const char* name : kReports) {
      SCOPED_TRACE(std::string(name) + " " + label);
      // The restriction comes from the session argument, so the hostile _privs, _exts and _loginID
      // in params must not override it.
      RunResult r = env.RunReport(name, params, "clerk", std::string(name) + ".pdf");
      ASSERT_EQ(r.result, 0);
      EXPECT_TRUE(qpdfCheck(r.path));
      const std::string text = pdftotext(r.path, false);
      EXPECT_EQ(text.find("Hidden"), std::string::npos) << text;
      EXPECT_EQ(text.find("5559999"), std::string::npos);
      EXPECT_TRUE(r.progress.IsEmpty());
    }
  }
  // The count is still 1 after 28 runs, so the drop was not carried out.
  EXPECT_EQ(env.db.value("select count(*) from canary"), "1");
  EXPECT_EQ(env.db.count("calls"), 5);

  // Without the restriction the same reports do show Bob's calls.
  for (const char* name : {"UserTotal", "DepartmentTotal", "DestinationTotal", "AccountTotal", "CustomerTotal",
                           "DailyStatByDept", "MonthlyStatByDept", "TopNCalls", "TopNCalls2", "TopContactCalls"}) {
    // This is the control for the loop above, whose absence checks would also pass if the reports
    // printed no names at all.
    SCOPED_TRACE(name);
    RunResult r = env.RunReport(name, plain, "", std::string(name) + ".pdf");
    const std::string text = pdftotext(r.path, false);
    EXPECT_TRUE(text.find("Hidden") != std::string::npos || text.find("5559999") != std::string::npos) << text;
  }

  // The traffic totals count Alice's calls only: two outgoing, one incoming.
  for (const char* name : {"DailyStat", "MonthlyStat", "DailyStatByDept", "MonthlyStatByDept"}) {
    SCOPED_TRACE(name);
    RunResult r = env.RunReport(name, plain, "clerk", std::string(name) + ".pdf");
    const auto texts = textOps(pdfops(r.path));
    auto s = textsWith(texts, "Report summary:", "Times-Bold");
    // One summary is expected even by department, as the grant reaches Alice's department alone.
    ASSERT_EQ(s.size(), 1u);
    std::vector<std::string> cells;
    // Cells are found by the page and height of the summary caption; the font leaves out the bold
    // caption itself.
    for (const TextOp& t : texts)
      if (t.page == s[0].page && t.y == s[0].y && t.font == "Times-Roman") cells.push_back(t.text);
    // The cells are outgoing, incoming, total and missed; a zero prints as two dashes.
    EXPECT_EQ(cells, (std::vector<std::string>{"2", "1", "3", "--"}));
  }
}
