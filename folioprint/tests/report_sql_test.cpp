// The SQL text the summary, Top-N and traffic reports send, compared exactly: the
// query texts keep their blanks and tabs, the conditions and tails are appended as
// they should be, and page values reach the text only as numbers or quoted literals.
#include <gtest/gtest.h>
#include <som/report_libs.h>

#include "fixed/summary_engine.h"
#include "report_env.h"

using namespace folioprint_test;

namespace {

/// The queries of one in-process run, main query first.
std::vector<std::string> queriesOf(ReportEnv& env, const char* name, const std::map<std::string, std::string>& extra,
                                   const char* session = "") {
  // Runs the report inside this process, because lastQueries hands back the texts held here. The
  // database path is set before the extra values, so an entry of the same key in extra would
  // replace it.
  CMapStringToString params, progress;
  params.SetAt("MainDBPath", env.db.path);
  for (const auto& [k, v] : extra) params.SetAt(k, v);
  const std::string out = env.outDir + "/sql.pdf";
  // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
  // value. After a failed run the queries are still returned, and the caller's size check stops
  // the test.
  EXPECT_EQ(GenFolioprint(name, out.c_str(), &params, nullptr, session, &progress), 0) << name;
  return folioprint::lastQueries();
}

// Select list and join with their exact runs of blanks. The text ends in one blank and the tail
// the test appends begins with another, so two blanks stand before "where".
const std::string kOutsideCustomer =
    "select  get_dest(UserID, UserName)||'/'||Ext as '0' ,         time_from_int(sum(time_to_int(DuHour,DuMin,DuSec, "
    "'')), '2s') as '1',        sum(Grand) as '2',        count(*) as '3',        "
    "sum(time_to_int(DuHour,DuMin,DuSec, '')) as sum_time,        date_to_int(DDay, DMonth, DYear) as date,        "
    "time_to_int(THour, TMin, TSec, TPart) as 'time'  from calls c left join whiteList w on (c.Number=w.Phone) ";

}  // namespace

TEST(ReportSql, SummaryAndTopNTexts) {
  ReportEnv env;
  env.addUser(1, 1, "Ann", "101");
  env.addSession("clerk", "4", "1");
  // Login 4 is granted user 1, whose extension 101 is the one expected in the owner lookup of
  // AccountTotal below.
  env.addAcl(4, 2, 1);

  auto q = queriesOf(env, "OutsideCustomerTotal", {});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], kOutsideCustomer + " where (w.ID is null) group by Ext order by UserName; ");
  // The second text only counts rows; here it counts users, not the groups of the main query.
  EXPECT_EQ(q[1], "select count(*) from users ");

  // A restricted session's calls are kept to its extensions by the connection's bound,
  // not by a condition of the text.
  q = queriesOf(env, "AccountTotal", {}, "clerk");
  ASSERT_EQ(q.size(), 2u);
  // The owner lookup drops codes shared by several users (count(*)=1) and owners outside the
  // session's extensions. With one row per code, min(Ext) is simply that user's extension.
  EXPECT_NE(q[0].find("from calls c left join users u on (c.Code=u.AccCode and u.AccCode<>'' and u.AccCode in "
                      "(select AccCode from users group by AccCode having count(*)=1 and min(Ext) in ('101'))) "
                      " where (c.Code is not null and c.Code<>'')  group by c.Code order by u.Name; "),
            std::string::npos)
      << q[0];

  // For both directions the two tables are joined by union, which drops equal rows. The Dir letter
  // keeps an outgoing and an incoming call apart when all their other columns agree.
  q = queriesOf(env, "UserTotal", {{"CallDirection", "All"}});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_NE(q[0].find("sum(Grand) as '2'"), std::string::npos);
  EXPECT_NE(q[0].find("'time'  from (select *, 'O' as Dir from calls union select *, 'I' as Dir from incoming) "
                      "group by Ext, UserName order by 1; "),
            std::string::npos)
      << q[0];
  // Counts the distinct pairs of Ext and UserName, the same pairs the main query groups by.
  EXPECT_EQ(q[1],
            "select count(*) from (select distinct Ext,UserName from (select *, 'O' as Dir from calls union "
            "select *, 'I' as Dir from incoming))");

  // " +7 " must come out as the plain number: "limit 7" in the main text and 7+2 in the second
  // one.
  q = queriesOf(env, "TopNCalls2", {{"nrows", " +7 "}, {"order", "2"}, {"CallDirection", "Incoming"}});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_NE(q[0].find("ifnull(sum(Grand), '--') as '3'"), std::string::npos);
  EXPECT_NE(q[0].find("  from incoming  group by Number order by dur desc limit 7; "), std::string::npos) << q[0];
  EXPECT_EQ(q[1], "SELECT 7+2 ");
}

TEST(ReportSql, TrafficTexts) {
  ReportEnv env;
  env.addDepartment(3, "Ops");
  // The quote in the line's name shows up doubled in the "CO" texts at the end of this test.
  env.addLine(1, "L'1", "1");
  env.db.exec("update Lines set DeptID=3");

  // The value arrives URL-encoded: "10%3A00" decodes to 10:00, which is 10 x 3600 = 36000 seconds
  // in the condition.
  auto q = queriesOf(env, "DailyStat", {{"time_from", "10%3A00"}});
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0],
            "select        count(*)        ,get_time_cat(MakeTime(THour, TMin, TSec, TPart), 86400, 172800, 48) as "
            "TimeCat "
            "      ,Cat        ,date_to_int(DDay, DMonth, DYear) as date        ,time_to_int(THour, TMin, TSec, TPart) "
            "as 'time'  from (select 0 as Cat, * from calls union select 1 as Cat, * from incoming union select 2 as "
            "Cat, * from incoming where time_to_int(DuHour,DuMin,DuSec, '')<=0 and comment>0.00) where (time >= 36000) "
            "group by TimeCat, Cat order by TimeCat, Cat; ");

  q = queriesOf(env, "MonthlyStat", {});
  ASSERT_EQ(q.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The monthly text
  // is set with tabs where the daily one has blanks.
  EXPECT_EQ(
      q[0].rfind(
          "select\tcount(*)\t, DDay  as TimeCat\t,Cat\t,date_to_int(DDay, DMonth, DYear) as date\t,time_to_int(THour, "
          "TMin, TSec, TPart) as 'time'\tfrom (select 0",
          0),
      0u)
      << q[0];

  q = queriesOf(env, "MonthlyStatByDept", {{"cbDeptFrom", "Dept"}});
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("from calls where UserDeptID in (3) union select 1 as Cat, * from incoming\twhere UserDeptID "
                      "in (3) union"),
            std::string::npos)
      << q[0];

  // Any value but "CO" counts by user, in both by-department reports.
  for (const char* report : {"DailyStatByDept", "MonthlyStatByDept"}) {
    q = queriesOf(env, report, {{"cbDeptFrom", "Users"}});
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(q[0].find("from calls where UserDeptID in (3) union"), std::string::npos) << report;
  }

  // "CO" filters by the names of the department's lines, not by its number, hence L'1 as the
  // literal 'L''1'.
  q = queriesOf(env, "DailyStatByDept", {{"cbDeptFrom", "CO"}});
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("from calls where co in ('L''1') union select 1 as Cat, * from incoming where co in ('L''1') "),
            std::string::npos)
      << q[0];
}
