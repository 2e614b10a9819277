// Session rights read into the parameters, and progress entries.
#include <gtest/gtest.h>

#include <basekit/session_grant.h>

#include "fixed/filter.h"
#include "report_env.h"
#include "test_report.h"

using namespace folioprint;
using namespace folioprint_test;

namespace {

struct Rights {
  int ok;
  std::string privs, login, exts;
};

Rights apply(ReportEnv& env, const char* session, CMapStringToString* params = nullptr) {
  CMapStringToString own;
  if (!params) params = &own;
  SQLAccess access;
  access.Open(&env.db.db);
  RepContext ctx;
  Rights r;
  r.ok = ctx.applySessionAcl(params, session, nullptr, &access);
  r.privs = paramOf(params, "_privs");
  r.login = paramOf(params, "_loginID");
  r.exts = paramOf(params, "_exts");
  return r;
}

}  // namespace

TEST(Rights, ExtensionsOfGrantsAndPrivileges) {
  ReportEnv env;
  env.addDepartment(1, "Sales");
  env.addUser(1, 1, "Ann", "101");
  env.addUser(2, 1, "Bob", "102");
  env.addUser(3, 2, "Cy", "200");
  env.addUser(4, 3, "Quote", "3'1");
  env.addSession("S-dept", "7", "1");
  env.addAcl(7, 1, 1);
  env.addAcl(7, 2, 3);
  env.addSession("S-none", "8", "1");
  env.addSession("S-admin", "9", "0");
  env.addSession("S-quote", "10", "1");
  env.addAcl(10, 2, 4);
  env.addSession("S-null", "", "1");

  Rights dept = apply(env, "S-dept");
  EXPECT_EQ(dept.ok, 1);
  EXPECT_EQ(dept.privs, "1");
  EXPECT_EQ(dept.login, "7");
  EXPECT_EQ(dept.exts, "'101','102','200'");

  EXPECT_EQ(apply(env, "S-none").exts, "-1");
  Rights admin = apply(env, "S-admin");
  EXPECT_EQ(admin.privs, "0");
  EXPECT_EQ(admin.exts, "-1");
  EXPECT_EQ(apply(env, "S-quote").exts, "'3''1'");
  // A session whose login cannot be found has no known rights: it runs nothing.
  EXPECT_EQ(apply(env, "S-null").ok, 0);

  // A form value of "_privs" is replaced by the session's.
  CMapStringToString forged;
  forged.SetAt("_privs", "255");
  forged.SetAt("_exts", "1) or (1=1");
  apply(env, "S-dept", &forged);
  EXPECT_EQ(paramOf(&forged, "_privs"), "1");
  EXPECT_EQ(paramOf(&forged, "_exts"), "'101','102','200'");

  // A run without a web session is unrestricted; an id that names no session fails.
  Rights none = apply(env, "");
  EXPECT_EQ(none.ok, 1);
  EXPECT_EQ(none.privs, "");
  EXPECT_EQ(none.exts, "-1");
  EXPECT_EQ(apply(env, "S-gone").ok, 0);
  EXPECT_EQ(apply(env, "x' or '1'='1").ok, 0);
}

// Users known by account code alone have no extension; posting stores all their calls,
// whatever their department, under ''. Such an extension grants nothing.
TEST(Rights, AnEmptyOrBlankExtensionGrantsNothing) {
  ReportEnv env;
  for (auto [id, name] : {std::pair{1, "Sales"}, {2, "Support"}, {3, "Stock"}, {4, "Board"}})
    env.addDepartment(id, name);
  env.db.exec("insert into users(ID, DeptID, Name, Ext, AccCode, AltExt) values"
              "(1, 1, 'Ann', '101', '', ''), (2, 1, 'Codeonly', '', '4711', '7101'), (3, 1, 'Blank', '  ', '4712', ''),"
              "(4, 2, 'Foreign', '', '4722', '7201'), (5, 3, 'Granted', '', '4733', ''), (6, 2, 'Cy', '201', '', '')");
  env.addSession("S-clerk", "7", "1");
  env.addAcl(7, 1, 1);  // Sales
  env.addAcl(7, 2, 5);  // an extension-less user of Stock
  env.addAcl(7, 1, 4);  // Board, which has no users
  env.addSession("S-codes", "8", "1");
  env.addAcl(8, 2, 2);
  env.addSession("S-admin", "9", "255");

  struct Case {
    const char* session;
    const char* exts;
    const char* depts;
  } cases[] = {
      {"S-clerk", "'101'", "1,3,4"},
      {"S-codes", "-1", "1"},
      {"S-admin", "-1", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    CMapStringToString params;
    ASSERT_EQ(apply(env, c.session, &params).ok, 1);
    EXPECT_EQ(paramOf(&params, "_exts"), c.exts);
    EXPECT_EQ(paramOf(&params, "_depts"), c.depts);
  }

  // The calls stored without an extension are the administrator's alone.
  CallRow own{1};
  env.addCall(own);
  for (int id : {2, 3}) {
    CallRow none{id};
    env.addCall(none);
    env.db.exec("update calls set Ext=" + std::string(id == 2 ? "''" : "'  '") + " where ID=" + std::to_string(id));
  }
  for (auto [session, seen] : {std::pair{"S-clerk", "1"}, {"S-codes", "NULL"}, {"S-admin", "1,2,3"}}) {
    CMapStringToString params;
    ASSERT_EQ(apply(env, session, &params).ok, 1);
    CLegRepFilter filter(&params);
    filter.buildWhere();
    EXPECT_EQ(env.db.value("select group_concat(ID) from (select ID from calls " + filter.where() + " order by ID)"),
              seen)
        << session;
  }
}

TEST(Rights, RestrictedListingsStayWithinTheirExtensions) {
  ReportEnv env;
  env.addUser(1, 1, "Quote", "3'1");
  env.addSession("S-quote", "10", "1");
  env.addAcl(10, 2, 1);
  env.addSession("S-empty", "11", "1");
  CallRow a{1};
  a.ext = "3'1";
  env.addCall(a);
  CallRow b{2};
  b.ext = "101";
  env.addCall(b);
  for (auto [session, expected] : {std::pair{"S-quote", "1"}, {"S-empty", ""}}) {
    CMapStringToString params;
    ASSERT_EQ(apply(env, session, &params).ok, 1);
    CLegRepFilter filter(&params);
    filter.buildWhere();
    EXPECT_EQ(env.db.value("select group_concat(ID) from calls " + filter.where()), expected == std::string("")
                                                                                        ? "NULL"
                                                                                        : expected);
  }
}

TEST(Rights, UnknownSessionsRunNoReport) {
  ReportEnv env;
  env.addRawCall(1, "x");
  env.addSession("live", "1", "0");
  EXPECT_EQ(env.RunReport("RawData", {}, "live").result, 0);
  for (const char* session : {"stale", "live' or ''='", "'"}) {
    RunResult r = env.RunReport("RawData", {}, session);
    EXPECT_EQ(r.result, -1) << session;
    EXPECT_FALSE(r.fileExists());
  }
}

TEST(Progress, HookSeesEveryValueAndTheEntryGoes) {
  ReportEnv env;
  std::vector<std::string> seen;
  CLegRep::setHookRecorderForTests([&](const std::string& key, const std::string& value) {
    seen.push_back(key + "=" + value);
  });
  TestReport rep;
  ASSERT_EQ(rep.open(env.outDir + "/p.pdf"), 1);
  CMapStringToString params, progress;
  progress.SetAt("other", "5");
  SQLAccess access;
  access.Open(&env.db.db);
  env.addSession("SID", "1", "0");
  ASSERT_EQ(rep.applySessionAcl(&params, "SID", &progress, &access), 1);
  std::vector<std::string> during;
  rep.body = [&](TestReport& r, SQLAccess*) {
    r.newPageIfNeeded();
    r.progressStart("Test");
    during.push_back(progress["SIDTest"]);
    for (const char* v : {"0", "50", "100"}) r.progressPublish("Test", v);
    during.push_back(progress["SIDTest"]);
    r.progressFinish("Test");
  };
  rep.generate(&access);
  CLegRep::setHookRecorderForTests(nullptr);
  EXPECT_EQ(during, (std::vector<std::string>{"0", "100"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"SIDTest=0", "SIDTest=50", "SIDTest=100"}));
  EXPECT_FALSE(progress.Find("SIDTest"));
  EXPECT_EQ(progress.GetCount(), 1u);
  EXPECT_EQ(rep.returnZero(), 0);
}

// A session's rights come from its login only when its row is one the main program's
// check accepts: exactly one row of its id, whose number, name and password digest are
// its login's as logins holds it now. Which row comes first decides nothing. (That the
// row's login is the one the session started with, the check alone can tell.)
TEST(Rights, OnlyASessionsOwnRowGrants) {
  ReportEnv env;
  env.addUser(1, 1, "Ann", "101");
  env.addSession("S-clerk", "7", "1");
  env.addAcl(7, 1, 1);
  env.addSession("S-admin", "9", "255");
  const struct {
    const char* what;
    const char* sql;  // run on a fresh copy of S-clerk's rows
  } strays[] = {
      {"a bare row of another login before its own",
       "create table kept as select * from sessions; delete from sessions; "
       "insert into sessions(ID, UserID, privs) values('S-clerk', 9, 255); "
       "insert into sessions select * from kept; drop table kept"},
      {"a copy of another session's row before its own",
       "create table kept as select * from sessions; delete from sessions; "
       "insert into sessions select 'S-clerk', UserID, privs, LastAccessTime, IPAddress, StartedAt, UserName, PassDigest "
       "from kept where ID='S-admin'; insert into sessions select * from kept; drop table kept"},
      {"another name", "update sessions set UserName='login9' where ID='S-clerk'"},
      {"another password", "update logins set passw='new' where ID=7"},
      {"no digest", "update sessions set PassDigest=NULL where ID='S-clerk'"},
      {"a digest in words", "update sessions set PassDigest='d' || PassDigest where ID='S-clerk'"},
      {"its login number twice", "create table kept as select * from logins; drop table logins; "
                                 "create table logins(ID INTEGER, name TEXT, passw TEXT, acc_code INTEGER); "
                                 "insert into logins select * from kept; insert into logins select * from kept where ID=7; "
                                 "drop table kept"},
  };
  ASSERT_EQ(apply(env, "S-clerk").exts, "'101'");
  for (const auto& s : strays) {
    SCOPED_TRACE(s.what);
    env.db.exec("savepoint stray");
    env.db.exec(s.sql);
    CMapStringToString params;
    params.SetAt("_privs", "255");
    EXPECT_EQ(apply(env, "S-clerk", &params).ok, 0);
    EXPECT_EQ(paramOf(&params, "_privs"), "255");  // as it was: the run fails
    env.db.exec("rollback to stray; release stray");
    ASSERT_EQ(apply(env, "S-clerk").exts, "'101'");
  }
}
