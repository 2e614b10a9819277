// The report filter: exact WHERE texts that run on a fixture, hostile values, and the
// printed block.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <basekit/priced_by.h>

#include "fixed/filter.h"
#include "report_env.h"
#include "test_report.h"

using namespace folioprint;
using namespace folioprint_test;

namespace {

using Params = std::map<std::string, std::string>;

CMapStringToString toMap(const Params& p) {
  CMapStringToString m;
  for (const auto& [k, v] : p) m.SetAt(k, v);
  return m;
}

void addFixture(ReportEnv& env) {
  // Sets only the fields that the filters look at; the rest keep the defaults of CallRow.
  auto call = [&](int id, int day, int month, int hour, int minute, const char* type, const char* oper, const char* co,
                  const char* ext, const char* number) {
    CallRow r{id};
    r.day = day, r.month = month, r.hour = hour, r.minute = minute;
    r.operType = type, r.operId = oper, r.co = co, r.ext = ext, r.number = number;
    env.addCall(r);
  };
  // The calls are spread so that each filter splits them: three days in January and one in
  // February, different hours, and line numbers 01, 12 and 7. Call 3 has neither type nor
  // operator, for the conditions on null.
  call(1, 10, 1, 9, 0, "1", "1", "01", "101", "111");
  call(2, 15, 1, 14, 30, "2", "2", "12", "102", "222");
  call(3, 20, 1, 18, 0, "", "", "7", "200", "333");
  // Call 4 is local: its own record keeps operator 0, while operator 1 priced it.
  call(4, 1, 2, 10, 0, "3", "0", "01", "300", "444");
  env.db.exec("insert into calls3(ID, OPER_ID) values(1, 1), (2, 2), (3, null), (4, 1)");
  // Only the numbers of calls 1 and 2 get a contact, so calls 3 and 4 come out of the left join
  // with a null w.ID.
  env.addWhiteList(5, 1, "Known", "111");
  env.addWhiteList(6, 1, "Other", "222");
  // The table exists only to be found intact after the hostile values have run.
  env.db.exec("create table canary(x)");
}

// Ids of the fixture's calls that the clause selects; "error" when it does not compile.
std::set<int> select(ReportEnv& env, const std::string& clause, std::string* error = nullptr) {
  SQLAccess access;
  access.Open(&env.db.db);
  // date_to_int and time_to_int are not built into SQLite, so the functions have to be loaded
  // before the query is compiled.
  access.LoadFunctions();
  const std::string sql =
      "select c.ID from (select *, date_to_int(DDay, DMonth, DYear) as date, time_to_int(THour, TMin, TSec, TPart) "
      "as time from calls) c left join WhiteList w on (w.Phone = c.Number) " +
      clause;
  std::set<int> ids;
  if (!access.SQLCompile2(0, sql.c_str())) {
    if (error) *error = access.GetLastError();
    // The fixture has no call -999, so a failed compile cannot be mistaken for a clause that
    // selects nothing.
    return {-999};
  }
  while (access.SQLNext2(0)) ids.insert(std::atoi(access.GetSQLValue2(0, 0)));
  access.SQLDone2(0);
  return ids;
}

}  // namespace

TEST(Filter, WhereClausesRunOnTheFixture) {
  ReportEnv env;
  addFixture(env);
  struct Case {
    Params params;
    const char* where;
    std::set<int> ids;
    bool contacts = false;
  } cases[] = {
      {{}, "", {1, 2, 3, 4}},
      {{{"date_to_datefield", "01/15/2024"}}, "where  (date <= 1705276800) ", {1, 2}},
      {{{"date_from_datefield", "01/15/2024"}, {"date_to_datefield", "01/20/2024"}},
       "where (date >= 1705276800)  and  (date <= 1705708800) ", {2, 3}},
      {{{"date_from_datefield", "15/01/2024"}, {"DateType", "Asian"}}, "where (date >= 1705276800) ", {2, 3, 4}},
      {{{"time_from", "10%3A30"}}, "where (time >= 37800) ", {2, 3}},
      {{{"time_from", "__:__"}, {"time_to", "9%3A30"}}, "where  (time <= 34200) ", {1}},
      {{{"type", "1%2C-2%2C3"}}, "where  (OperType is null) ", {3}},
      {{{"type", "1%2C3"}}, "where  OperType in (1,3) ", {1, 4}},
      {{{"type", "-1"}, {"oper", "-1"}, {"lino", "-1"}}, "", {1, 2, 3, 4}},
      {{{"oper", "-2"}}, "where  c.ID in (select ID from calls3 where OPER_ID is null) ", {3}},
      {{{"oper", "2"}}, "where  c.ID in (select ID from calls3 where OPER_ID = 2) ", {2}},
      {{{"oper", "1"}}, "where  c.ID in (select ID from calls3 where OPER_ID = 1) ", {1, 4}},
      {{{"oper", "0"}}, "where  c.ID in (select ID from calls3 where OPER_ID = 0) ", {}},
      {{{"lino", "501"}}, "where  '501' like '%'||Co ", {1, 4}},
      {{{"_privs", "1"}, {"_exts", "'101','200'"}}, "where  Ext in ('101','200') ", {1, 3}},
      {{{"_privs", "0"}, {"_exts", "'101'"}}, "", {1, 2, 3, 4}},
      {{{"lst_ids", "5%2C-1"}}, "where (w.ID in (5,-1)  or w.ID is null  ) ", {1, 3, 4}, true},
      {{{"lst_ids", "6"}, {"oper", "2"}}, "where  c.ID in (select ID from calls3 where OPER_ID = 2)  and (w.ID in (6)  ) ",
       {2}, true},
  };
  for (const Case& c : cases) {
    CMapStringToString params = toMap(c.params);
    std::unique_ptr<CLegRepFilter> filter =
        c.contacts ? std::make_unique<CContactListFilter>(&params) : std::make_unique<CLegRepFilter>(&params);
    // The clause is empty until buildWhere has run, so this comes before any use of where().
    filter->buildWhere();
    // The fixture's calls are joined to WhiteList, as in the contact reports.
    const std::string where = sqlw::CallIdFor(filter->where(), "calls c left join WhiteList w");
    // The text pins the exact clause, blanks included, and the run below shows that this clause
    // means what the case says.
    EXPECT_EQ(where, c.where);
    EXPECT_EQ(select(env, where), c.ids) << where;
  }
}

TEST(Filter, HostileValuesStayLiterals) {
  ReportEnv env;
  addFixture(env);
  // The values try to close a bracket or a quote, add a second statement or attach another select.
  // Each is put into four parameters in turn.
  const char* hostile[] = {"1) or (1=1", "x' or '1'='1", "1; drop table canary", "1 union select ID from logins",
                           "1)) or ((1=1"};
  for (const char* value : hostile) {
    for (const char* key : {"type", "oper", "lino", "lst_ids"}) {
      SCOPED_TRACE(std::string(key) + "=" + value);
      // The extension limit goes along with each value. It leaves call 1 alone, so a condition
      // that broke out of its brackets would bring in other ids.
      CMapStringToString params = toMap({{key, value}, {"_privs", "1"}, {"_exts", "'101'"}});
      CContactListFilter filter(&params);
      filter.buildWhere();
      filter.where() = sqlw::CallIdFor(filter.where(), "calls c left join WhiteList w");
      std::string error;
      const std::set<int> ids = select(env, filter.where(), &error);
      // An empty result is fine, but the clause must still compile. On failure the message shows
      // the SQLite error and the clause.
      EXPECT_NE(ids, std::set<int>{-999}) << error << "\n" << filter.where();
      // The restricted login sees extension 101 at most.
      for (int id : ids) EXPECT_EQ(id, 1) << filter.where();
    }
  }
  // The count can be read only if the table still exists.
  EXPECT_EQ(env.db.value("select count(*) from canary"), "0");
}

TEST(Filter, PrintedBlock) {
  ReportEnv env;
  const std::string path = env.outDir + "/f.pdf";
  struct Case {
    Params params;
    bool captions;
  } cases[] = {{{}, false}, {{{"CallDirection", "Incoming"}, {"type", "1"}, {"calltype", "Local%2BMobile"}}, true}};
  for (const Case& c : cases) {
    TestReport rep;
    ASSERT_EQ(rep.open(path), 1);
    const std::string ini = env.db.dir + "/legreps.ini";
    // The stream is a temporary, so it is closed and written out at the end of the statement,
    // before the report reads the file. The quotes in the ini values keep the blanks at their
    // ends.
    std::ofstream(ini) << "[Filter]\nCallType=\"Art: \"\nAll=\" Alle \"\nIncoming=Eingehend\n";
    if (c.captions) rep.setCaptionsFile(ini);
    CMapStringToString params = toMap(c.params);
    // The report keeps a pointer to the map, so the map has to live until generate has returned.
    rep.ctx.params = &params;
    rep.body = [&](TestReport& r, SQLAccess*) {
      r.newPageIfNeeded();
      CLegRepFilter filter(&params);
      filter.buildWhere();
      filter.printFilter(&r);
      // The block moves the position down by two rows of 13 and a closing 24 from the top at 40,
      // which gives 90. What follows the filter in a report starts there.
      EXPECT_EQ(r.curY, 40 + 13 + 13 + 24);
    };
    rep.generate(nullptr);
    ASSERT_EQ(rep.save(), 1);
    const auto ops = pdfops(path);
    const auto texts = opsStarting(ops, "text ");
    if (!c.captions) {
      // The first text is the page number. The filter then fills three rows, 13 points apart at
      // 802, 789 and 776, as pairs of bold caption and value. A filter that is not set prints All
      // or Any, and the third row has no more than the line number unless a direction is given.
      const std::vector<std::string> expected = {
          "text 288 30 Times-Roman 10 \"1\"",
          "text 50 802 Times-Bold 10 \"Call Type: \"",
          "text 120 802 Times-Roman 10 \" All \"",
          "text 260 802 Times-Bold 10 \"Date From: \"",
          "text 330 802 Times-Roman 10 \" Any \"",
          "text 460 802 Times-Bold 10 \"Time From: \"",
          "text 520 802 Times-Roman 10 \" Any \"",
          "text 50 789 Times-Bold 10 \"Operator:\"",
          "text 120 789 Times-Roman 10 \" All \"",
          "text 260 789 Times-Bold 10 \"Date To:\"",
          "text 330 789 Times-Roman 10 \" Any \"",
          "text 460 789 Times-Bold 10 \"Time To:\"",
          "text 520 789 Times-Roman 10 \" Any \"",
          "text 50 776 Times-Bold 10 \"Line Number:\"",
          "text 120 776 Times-Roman 10 \" All \"",
      };
      EXPECT_EQ(texts, expected);
    } else {
      // Captions found in the ini file replace the built-in ones, and both the word for All and
      // the direction value are looked up there too. "Call Direction:" has no entry and stays
      // English. The call type is printed as given after decoding, %2B becoming a plus.
      EXPECT_EQ(opsStarting(ops, "text 50 802 Times-Bold 10 \"Art: \"").size(), 1u);
      EXPECT_EQ(opsStarting(ops, "text 120 802 Times-Roman 10 \"Local+Mobile\"").size(), 1u);
      EXPECT_EQ(opsStarting(ops, "text 120 789 Times-Roman 10 \" Alle \"").size(), 1u);
      EXPECT_EQ(opsStarting(ops, "text 260 776 Times-Bold 10 \"Call Direction:\"").size(), 1u);
      EXPECT_EQ(opsStarting(ops, "text 330 776 Times-Roman 10 \"Eingehend\"").size(), 1u);
    }
  }
}

TEST(Filter, CallDirectionTexts) {
  // The direction is compared with exact case: "all" is not "All" and falls back to outgoing
  // calls, just like a missing value. Only the union of both tables has a Dir column, so the
  // others select null in its place.
  struct Case {
    const char* value;
    const char* table;
    const char* cost;
    const char* dir;
  } cases[] = {
      {"All", "(select *, 'O' as Dir from calls union select *, 'I' as Dir from incoming)", "to_money(Grand)", "Dir"},
      {"Incoming", "incoming", "case when ifnull(Grand, '') = '' then '--' else to_money(Grand) end", "null"},
      {"all", "calls", "to_money(Grand)", "null"},
      {nullptr, "calls", "to_money(Grand)", "null"},
  };
  for (const Case& c : cases) {
    CMapStringToString params;
    if (c.value) params.SetAt("CallDirection", c.value);
    RepContext ctx;
    ctx.params = &params;
    CallDirection dir(&ctx);
    EXPECT_EQ(dir.table(), c.table);
    EXPECT_EQ(dir.costColumn(), c.cost);
    EXPECT_EQ(dir.dirColumn(), c.dir);
    // Incoming calls may have no cost, so only their sum is replaced by dashes when it is null.
    const bool in = c.value && std::string(c.value) == "Incoming";
    EXPECT_EQ(dir.costSum(), in ? "ifnull(sum(Grand), '--')" : "sum(Grand)");
    EXPECT_EQ(dir.costValue(), "grand");
  }
}
