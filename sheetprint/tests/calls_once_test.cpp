// Every call once in the spreadsheet reports that join calls to users by account code:
// several users without a code, two sharing one, a code whose owner a restricted login
// may not see. Read back by xlrd.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sheet_env.h"

namespace sheetprint_test {
namespace {

// Users 1, 2, 5 and 8 are the restricted login's (7101 to 7104). Inga, Ivan, Otto and
// Olga have no code; Sam (inside) and Sue (outside) share 55; Owen (outside) owns 66.
const char* const kOutside[] = {"Otto", "Olga", "Sue", "Owen", "6302", "6303", "6304", "6305"};

void fillWorld(SheetEnv& env) {
  env.db.exec("insert into departments values(1, 'Inner')");
  env.db.exec("insert into departments values(2, 'Outer')");
  // The shared code predates the rule against it.
  env.db.exec("drop trigger if exists TR_USERS_INSERT");
  env.db.exec(
      "insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values"
      "(1, 1, 'Inga Inside', '7101', '', ''), (2, 1, 'Ivan Inside', '7102', '', ''),"
      "(3, 2, 'Otto Outside', '6302', '', ''), (4, 2, 'Olga Outside', '6303', '', ''),"
      "(5, 1, 'Sam Shared', '7103', '55', ''), (6, 2, 'Sue Shared', '6304', '55', ''),"
      "(7, 2, 'Owen Owner', '6305', '66', ''), (8, 1, 'Ida Owner', '7104', '77', '')");
  struct Call {
    int id;
    const char* ext;
    const char* user;
    const char* code;
  };
  const Call calls[] = {{1, "7101", "'Inga Inside'", ""},  {2, "7101", "'Inga Inside'", "55"},
                        {3, "7102", "'Ivan Inside'", "66"}, {4, "7102", "'Ivan Inside'", "77"},
                        {5, "6302", "'Otto Outside'", ""},  {6, "6302", "'Otto Outside'", "55"}};
  for (const Call& c : calls)
    env.addCall(c.id, c.ext, "0", c.user, "0", "''", "555900" + std::to_string(c.id), "1.5", 5, 9, 60,
                std::string("Code='") + c.code + "'");
  env.db.exec(
      "insert or replace into logins(ID, name, passw, acc_code) values(1, 'all', '', 255), (20, 'few', '', 1)");
  env.db.exec("insert into sessions(ID, UserID, privs) values('all', 1, 255)");
  env.db.exec("insert into sessions(ID, UserID, privs) values('few', 20, 1)");
  env.signSessions();
  for (int user : {1, 2, 5, 8}) env.db.exec("insert into acl values(20, 2, " + std::to_string(user) + ")");
}

}  // namespace

TEST(CallsOnce, SpreadsheetReports) {
  SheetEnv env;
  fillWorld(env);
  struct Case {
    const char* report;
    std::map<std::string, std::string> params;
    int all, few;  // calls listed unrestricted and restricted
  };
  const Case cases[] = {
      {"AccountDetail", {{"lst_ids", "-1"}}, 2, 1},
      {"AccountDetail", {{"lst_ids", "55%2C66%2C77%2C-1"}}, 6, 4},
      {"AccountDetailWClass", {}, 4, 3},
      {"ExtensionDetail", {}, 6, 4},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (const char* session : {"all", "few"}) {
      const bool restricted = std::string(session) == "few";
      const std::string what = std::string(c.report) + " " + session;
      const RunResult r = env.run(c.report, c.params, session, std::to_string(++run) + ".xls");
      ASSERT_EQ(r.result, 0) << what;
      int listed = 0;
      std::string all;
      for (const auto& [rc, cell] : ReadSheet(r.path)) {
        all += cell.value + "|";
        listed += cell.value.rfind("555900", 0) == 0;
        if (!restricted) continue;
        for (const char* other : kOutside)
          EXPECT_EQ(cell.value.find(other), std::string::npos) << what << ": " << other << " in " << cell.value;
      }
      EXPECT_EQ(listed, restricted ? c.few : c.all) << what << "\n" << all;
    }
  }
  // The totals count a shared code's calls once and name neither holder.
  const Sheet totals = ReadSheet(env.run("AccountTotal", {}, "all", "totals.xls").path);
  for (const auto& [rc, cell] : totals) {
    EXPECT_EQ(cell.value.find("Sam"), std::string::npos) << cell.value;
    EXPECT_EQ(cell.value.find("Sue"), std::string::npos) << cell.value;
    if (cell.value == "55") {
      EXPECT_EQ(Text(totals, rc.first, 4), "2");
    }
  }
}

}  // namespace sheetprint_test
