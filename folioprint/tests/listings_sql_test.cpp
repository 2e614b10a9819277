// listings_sql_test.cpp: the SQL the listings send, byte for byte where blanks and
// placeholders matter: the restrictions of "lst_ids", the call-direction texts, the
// unpriced-call condition and the contact list's number clause.
#include <gtest/gtest.h>

#include "fixed/contacts.h"
#include "fixed/detail_reports.h"
#include "fixed/unknown_detail.h"
#include "report_env.h"

using namespace folioprint;
using folioprint_test::ReportEnv;

namespace {

// Builds a listing's SQL text from request parameters alone: nothing is drawn and the statement is
// not run here. The values go in as a request carries them, so a comma in an id list may be
// written %2C. Report can be any listing class with a ctx.params pointer and a listingSql()
// method.
template <class Report>
std::string sqlOf(std::map<std::string, std::string> values) {
  CMapStringToString params;
  for (const auto& [k, v] : values) params.SetAt(k, v);
  Report report;
  // The report holds only a pointer to the local map, so the SQL has to be built before this
  // function returns; the returned string is the caller's own.
  report.ctx.params = &params;
  return report.listingSql();
}

}  // namespace

// An id of -1 stands for rows without an owner: "1%2C-1" becomes in (1,-1) and also adds "or
// UserID is null", while a list such as "3" adds no null test. The end date "03/06/2024" is read
// month first and becomes 1709683200, which is 19,788 days of 86,400 seconds, midnight UTC on 6
// March 2024. date_to_int gets no time of day, so <= still takes in the calls of that day.
TEST(ListingSql, RestrictionsAndDirectionTexts) {
  ReportEnv env;  // the profile the date and time codes fall back to
  // The initialisers below already call sqlOf, so env has to be declared before this array. In the
  // cases with "_exts", the granted extensions appear twice: in the where clause, which limits the
  // calls, and in the join, which limits whose name a code may show. There count(*)=1 drops a code
  // shared by several users, and min(Ext) is then the one owner's extension.
  struct Case {
    std::string sql;
    // Fragments that must occur in sql exactly, double blanks included. Each is searched for on
    // its own, so neither their order nor the text between them is checked.
    std::vector<std::string> parts;
  } cases[] = {
      {sqlOf<UserDetail>({{"lst_ids", "1%2C-1"}}),
       {"select date_to_str(DDay, DMonth, DYear, 'y-') as '0', time_to_str(THour, TMin, TSec, TPart, '2') as '1', ",
        "to_money(Grand) as '5', ifnull(null||'\\', '')||OperTypeName as '6', ",
        "grand as '14', get_dest(UserID, UserName)||'/'||Ext as '15', time_to_int(THour, TMin, TSec, TPart) as 'time' "
        "from calls where (UserID in (1,-1)  or UserID is null  )  order by UserName, Ext, date desc, time desc; "}},
      {sqlOf<UserDetail>({{"CallDirection", "All"}, {"DateType", "Asian"}}),
       {"'d/') as '0'", "to_money(Grand) as '5', ifnull(Dir||'\\', '')||OperTypeName as '6'",
        " from (select *, 'O' as Dir from calls union select *, 'I' as Dir from incoming)  order by"}},
      {sqlOf<DepartmentDetail>({{"CallDirection", "Incoming"}, {"date_to_datefield", "03/06/2024"}, {"lst_ids", "3"}}),
       {"case when ifnull(Grand, '') = '' then '--' else to_money(Grand) end as '5', "
        "ifnull(null||'\\', '')||OperTypeName as '6'",
        "date_to_int(DDay, DMonth, DYear) as date, grand from incoming where  (date <= 1709683200)  and (UserDeptID in (3)  "
        ")  order by UserDeptID, UserID, Ext, date desc, time  desc; "}},
      {sqlOf<DestinationDetail>({{"lst_ids", "7"}}),
       {"grand, CountCode from calls where (CountID in (7)  )  order by CountName, CountID, CityName, CityID, date "
        "desc, time  desc; "}},
      // The session's extensions and the decoded list of quoted extensions, both on c.Ext.
      {sqlOf<ExtensionDetail>({{"_privs", "1"}, {"_exts", "'0102','201'"}, {"lst_ids", "%27201%27%2C-1"}}),
       {"get_dest(OperID, CityName)||get_city_part(OperID,CountName) as '4'",
        "from calls c left join users u on (u.AccCode <> '' and (not u.AccCode is null) and c.Code=u.AccCode and "
        "u.AccCode in (select AccCode from users group by AccCode having count(*)=1 and min(Ext) in ('0102','201'))) "
        "where  c.Ext in ('0102','201')  "
        "and (c.Ext in ('201',-1)  or (c.Ext is null or UserName is null)  )  order by c.Ext, UserName, date desc, "
        "time desc; "}},
      {sqlOf<AccountDetail>({{"_privs", "1"}, {"_exts", "'0102'"}}),
       {"c.grand '14'",
        "from calls c left join users u on (c.Code=u.AccCode and u.AccCode<>'' and u.AccCode in (select AccCode from "
        "users group by AccCode having count(*)=1 and min(Ext) in ('0102'))) where  c.Ext in ('0102')  and  (Code is "
        "not null and Code<>'')  order by u.Name, c.Code, date desc, time  desc; "}},
      {sqlOf<AccountDetailWClass>({{"lst_ids", "111%2C-1"}}),
       {"case when wl.Name is null then 'P' else 'B' end as '6'",
        "left join whiteList wl on (c.Number=wl.Phone) where (Code in (111,-1)  or Code is null or Code=''  )  order "
        "by"}},
      {sqlOf<CustomerOrdered>({{"lst_ids", "1%2C-1"}}),
       {"w.PhoneList as '18' from calls c join WhiteList w on (c.Number=w.Phone) where (w.ID in (1,-1)  or w.ID is "
        "null  )  order by w.Name, w.ID, date asc, time  asc; "}},
      {sqlOf<CustomerGrouped>({}),
       {"'' as '3'", "w.PhoneList as '18', UserName as '19' from calls c join WhiteList w on (c.Number=w.Phone)  order "
                     "by w.Name, w.ID, UserName, Ext, date desc, time  desc; "}},
      {sqlOf<CustomerOutsideDet>({{"lst_ids", "4"}}),
       {"from calls c left join whiteList w on (c.Number=w.Phone) where (w.ID is null)  and (UserID in (4)  )  order "
        "by UserName, Ext, date asc, time  asc; "}},
      {sqlOf<UnknownDetail>({}),
       {"OperTypeName as '7', UserID as '8', UserName as '9', Ext as '9'",
        "from calls where (Grand is null or Grand='') order by UserName, Ext, date desc, time  desc; "}},
      // A hostile id is a text literal: it matches nothing and stays inside the list.
      {sqlOf<UserDetail>({{"lst_ids", "1) or (1=1"}}), {"where (UserID in ('1) or (1=1')  ) "}},
  };
  for (const Case& c : cases)
    for (const std::string& part : c.parts) EXPECT_NE(c.sql.find(part), std::string::npos) << part << "\nin\n" << c.sql;
}

// The list is decoded before it is split, so %2C and a plain comma both separate numbers. An empty
// piece becomes the constant 0, since like '%%' would match every non-null PhoneList, and it also
// ends the list: ",," gives a single 0. An empty flCode gives no clause at all, hence no
// restriction.
TEST(ListingSql, ContactNumberClause) {
  struct Case {
    const char* flCode;
    const char* clause;
  } cases[] = {
      {"", ""},
      {"5550011", " and (  PhoneList like '%5550011%'  ) "},
      {"5550011%2C5550002", " and (  PhoneList like '%5550011%' or  PhoneList like '%5550002%'  ) "},
      // After a trailing comma nothing more can match.
      {"5550003,", " and (  PhoneList like '%5550003%' or  0  ) "},
      {",,", " and (  0  ) "},
      {"O'Brien", " and (  PhoneList like '%O''Brien%'  ) "},
  };
  // Compares the whole clause, so the leading and doubled blanks count too.
  for (const Case& c : cases) EXPECT_EQ(ContactList::numberClause(c.flCode), c.clause) << c.flCode;
}

// The progress figure of row k of total: computed in 64 bits (100 k overflows 32 bits
// beyond 21 million rows) and never past 100, even when calls arrive after the count.
TEST(ListingProgress, FigureIsWideAndCapped) {
  ReportEnv env;
  // The using-declaration makes publishRow a public member of Probe, so the test can call it
  // directly without running a report.
  struct Probe : UserDetail {
    using CGroupedListing::publishRow;
  } probe;
  std::vector<std::string> seen;
  // The recorder is set through a static function and captures seen by reference, so it must be
  // removed before seen goes out of scope.
  CLegRep::setHookRecorderForTests([&](const std::string&, const std::string& value) { seen.push_back(value); });
  std::string text;
  // 100 x 30,000,000 is 3,000,000,000, above the signed 32-bit limit of 2,147,483,647; divided by
  // 40,000,000 it gives 75.
  probe.publishRow(30'000'000, 40'000'000, text);
  probe.publishRow(40'000'000, 40'000'000, text);
  // 4100 / 40 is 102 in whole numbers, which the cap brings down to 100.
  probe.publishRow(41, 40, text);
  probe.publishRow(7, 0, text);  // no total: the last figure stays
  CLegRep::setHookRecorderForTests(nullptr);
  // Four calls give four entries: a figure is published again even when it has not changed.
  EXPECT_EQ(seen, (std::vector<std::string>{"75", "100", "100", "100"}));
}
