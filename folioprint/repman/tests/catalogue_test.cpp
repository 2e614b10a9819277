// The field catalogue, the template store and the SQL builder against the stored
// summary templates, and the built queries run on the call fixture.
#include <gtest/gtest.h>

#include "repman/field_catalogue.h"
#include "repman/rep_context.h"
#include "template_env.h"

using namespace folioprint;
using namespace folioprint_test;
using namespace gridcore;

namespace {

// Turns a stored template into SQL and runs it: the maps feed ctx, ctx feeds the catalogue, and
// build() and rows() share db. ctx is given the addresses of params and settings, so these are
// declared before it and destroyed after it.
struct Built {
  explicit Built(TemplateEnv& env, std::map<std::string, std::string> p = {}) : catalogue(nullptr) {
    for (const auto& [k, v] : p) params.SetAt(k, v);
    settings.SetAt("CurrencySymbol", "$");
    ctx = std::make_unique<CRepContext>(&params, &settings, nullptr);
    // The context can be made only once the maps are filled, so the catalogue starts on a null one
    // in the initialiser list and is replaced here.
    catalogue = CFieldCatalogue(ctx.get());
    // A connection of its own to the file behind env.db. Tests go on inserting templates through
    // env.db after this point, as with -902 below, and build() has to find them.
    db.Open(env.db.path.c_str(), 1);
    db.initEx();
  }
  // A new store for each call keeps one template's columns out of the next. The user's overrides
  // go in between load() and buildSQL(); a failed load returns before either.
  HRESULT build(const std::string& id, std::string* sql) {
    CTemplateStore store(&db, catalogue);
    HRESULT hr = store.load(id);
    if (Failed(hr)) return hr;
    store.applyUserOverrides(*ctx);
    return store.buildSQL(sql);
  }
  // The query's rows, columns joined by "|".
  std::vector<std::string> rows(const std::string& sql, const std::string& filter = "") {
    sqlw::SQLQuery q(&db);
    // The built text still holds a %s where the where clause goes. Filling it here, on a copy,
    // lets one built query run with several filters.
    q.SQLCompile(insertFilter(sql, filter).c_str());
    std::vector<std::string> out;
    while (q.SQLNext()) {
      std::vector<std::string> cells;
      rowSnapshot(q, &cells);
      std::string line;
      for (const auto& c : cells) line += (line.empty() ? "" : "|") + c;
      out.push_back(line);
    }
    return out;
  }
  CMapStringToString params, settings;
  std::unique_ptr<CRepContext> ctx;
  CFieldCatalogue catalogue;
  sqlw::SQLDB db;
};

// Shared by the expected texts of -101 and -122. The LIKE patterns carry doubled percent signs
// beside the query's own %s; LIKE matches the same with I%% as with I%.
const char kCounts[] =
    "count(*) as nTCOUNT, xcount(c3.CALL_TYPE like 'I%%') as nICOUNT, xcount(c3.CALL_TYPE like 'O%%') as nOCOUNT, ";

}  // namespace

// The texts are compared character by character, down to the two blanks before "group by", so a
// change of spacing in the builder has to be repeated here.
TEST(Catalogue, GoldenQueriesOfTheStoredTemplates) {
  TemplateEnv env;
  Built b(env);
  // A null on either side would make the whole concatenation null, hence an ifnull on each:
  // extension 201, which has no user, reads Unknown/201.
  const std::string userExt = "ifnull(u.Name, 'Unknown')||'/'||ifnull(c3.USER_EXT, 'Unknown') as sUSERNAMEEXT";
  // Without u.Ext<>'' a call with an empty extension would join each user who has none and be
  // counted once for every one of them.
  const std::string usersJoin = " left join users u on (c3.USER_EXT=u.Ext and u.Ext<>'')";
  // -111 reads calls3 alone and gets no join; -113 adds a limit; -120 reaches departments through
  // the users join, which therefore stands first. -122 prefers the department of the code's owner
  // and falls back to that of the extension. A code held by two users joins no owner, since two
  // matches would double the call.
  struct Case {
    const char* id;
    std::string sql;
  } cases[] = {
      {"-101", "select " + userExt + ", " + kCounts +
                   "sum(c3.DURATION_DATETIME) as dTDURATION, sum(c3.GRAND) as mCOST from calls3 c3" +
                   usersJoin + " %s  group by sUSERNAMEEXT order by sUSERNAMEEXT asc"},
      {"-111", "select ifnull(c3.CALL_TYPE, 'Unknown') as sTYPE, count(*) as nTCOUNT, sum(c3.DURATION_DATETIME) as "
               "dTDURATION, avg(c3.DURATION_DATETIME) as dADURATION, min(c3.DURATION_DATETIME) as dMINDURATION, "
               "max(c3.DURATION_DATETIME) as dMAXDURATION, sum(c3.GRAND) as mCOST from calls3 c3 "
               "%s  group by sTYPE order by sTYPE asc"},
      {"-113", "select " + userExt + ", count(*) as nTCOUNT, sum(c3.DURATION_DATETIME) as dTDURATION, "
                   "sum(c3.GRAND) as mCOST from calls3 c3" + usersJoin +
                   " %s  group by sUSERNAMEEXT order by mCOST/1 desc limit 10"},
      {"-120", "select ifnull(d.Name, 'Unknown') as sDEPARTMENT, " + userExt +
                   ", count(*) as nTCOUNT, sum(c3.DURATION_DATETIME) as dTDURATION, "
                   "sum(c3.GRAND) as mCOST from calls3 c3" + usersJoin +
                   " left join departments d on (u.DeptID=d.ID) %s  group by sDEPARTMENT, sUSERNAMEEXT order by "
                   "sDEPARTMENT asc, sUSERNAMEEXT asc"},
      {"-122", "select ifnull(da.Name, 'Unknown') as sDEPTACNAME, " + std::string(kCounts) +
                   "sum(c3.DURATION_DATETIME) as dTDURATION, sum(c3.GRAND) as mCOST from calls3 c3" +
                   usersJoin +
                   " left join users ua on (c3.ACCODE=ua.AccCode and ua.AccCode<>'' and ua.AccCode in (select AccCode "
                   "from users group by AccCode having count(*)=1)) left join departments da on "
                   "(ifnull(ua.DeptID, u.DeptID)=da.ID) %s  group by sDEPTACNAME order by sDEPTACNAME asc"},
  };
  for (const Case& c : cases) {
    std::string sql;
    ASSERT_EQ(b.build(c.id, &sql), S_OK) << c.id;
    EXPECT_EQ(sql, c.sql) << c.id;
  }
}

TEST(Catalogue, BuiltQueriesRunOnTheFixture) {
  TemplateEnv env;
  env.fillFixture();
  // Both actual-name fields: the "ua" and "da" joins once each.
  env.db.exec("insert into rtemp3_props(ID, RootID, PropID, InnerValue, Prop5) values (9001, -900, 2066, '', 1), "
              "(9002, -900, 2082, '', 2), (9003, -900, 2072, '', 3), (9004, -900, 4113, '', 1), (9005, -900, 4114, '', 2)");
  Built b(env);
  std::string sql;
  ASSERT_EQ(b.build("-101", &sql), S_OK);
  // Costs come as the sums of the stored costs; the report rounds them.
  EXPECT_EQ(b.rows(sql), (std::vector<std::string>{"Ann/101|3|1|2|180|3.75", "O'Brien/102|2|1|0|510|0",
                                                    "Shkodër/103|1|0|1|45|0.75", "Unknown/201|1|0|1|20|0.5"}));
  // The filter works before the grouping: groups without a matching call vanish, and Ann keeps one
  // call of her three.
  EXPECT_EQ(b.rows(sql, "where c3.NUMBER like '5551%'"), (std::vector<std::string>{"Ann/101|1|0|1|60|1.25"}));
  ASSERT_EQ(b.build("-900", &sql), S_OK);
  // The blanks on both sides match the alias where it is declared, as in "users ua on", and not
  // its uses such as "ua.AccCode". The outer search starts one past the first hit, so npos means
  // no second join.
  EXPECT_EQ(sql.find(" ua ", sql.find(" ua ") + 1), std::string::npos);
  EXPECT_EQ(sql.find(" da ", sql.find(" da ") + 1), std::string::npos);
  EXPECT_EQ(b.rows(sql).size(), 4u);
  ASSERT_EQ(b.build("-109", &sql), S_OK);  // account codes masked without "_privs_"
  // The masked codes fall into one group: 3+2+1+1 = 7 calls, 180+510+45+20 = 755 seconds and
  // 3.75+0+0.75+0.5 = 5.0 of cost.
  EXPECT_EQ(b.rows(sql).front(), "****|7|755|5.0");

  // The context and catalogue are set up from the parameters in the constructor, so other
  // privileges need another Built.
  Built priv(env, {{"_privs_", "2"}});
  ASSERT_EQ(priv.build("-109", &sql), S_OK);
  EXPECT_EQ(priv.rows(sql).front(), "77|1|60|1.25");
}

TEST(Catalogue, OverridesOrderingAndLimitsAreChecked) {
  TemplateEnv env;
  // The ordering row holds "AskUser" in place of a direction: property 1024 orders this query only
  // when UserOrder brings a direction for it.
  env.db.exec("insert into rtemp3_props(ID, RootID, PropID, InnerValue, Prop5) values (9001, -901, 2058, '', 1), "
              "(9002, -901, 4102, '', 1), (9003, -901, 1024, 'AskUser', 1)");
  // In "x~1024~desc~&~200~5~" the "&" parts two entries: 1024 with desc gives the order by, 200
  // with 5 the limit. Both values end up in the SQL text, so additions to them are refused, and so
  // is -1, which SQLite would read as no limit.
  struct Case {
    const char* userOrder;
    HRESULT result;
    const char* tail;  // how the query ends
  } cases[] = {
      {"", S_OK, "group by sUSEREXT"},  // "AskUser" stays out
      {"~1024~DESC~", S_OK, "group by sUSEREXT order by sUSEREXT DESC"},
      {"x~1024~desc~&~200~5~", S_OK, "order by sUSEREXT desc limit 5"},
      {"~1024~asc%s~", E_INVALIDARG, ""},
      {"~1024~asc, (select 1)~", E_INVALIDARG, ""},
      {"~200~-1~", E_INVALIDARG, ""},
      {"~200~5; drop table users~", E_INVALIDARG, ""},
      {"~1024~desc", S_OK, "group by sUSEREXT"},  // fewer than three "~"
  };
  for (const Case& c : cases) {
    Built b(env, {{"UserOrder", c.userOrder}});
    std::string sql;
    EXPECT_EQ(b.build("-901", &sql), c.result) << c.userOrder;
    const std::string tail = c.tail;
    // The size test comes first because the subtraction would wrap around on a shorter query. An
    // empty tail fits any text, so the refused cases are judged by their result alone.
    EXPECT_TRUE(sql.size() >= tail.size() && sql.compare(sql.size() - tail.size(), tail.size(), tail) == 0)
        << c.userOrder << ": " << sql;
  }
  Built b(env);
  std::string sql = "x";
  EXPECT_EQ(b.build("-101 or 1=1", &sql), E_INVALIDARG);
  env.db.exec("insert into rtemp3_props(ID, RootID, PropID, InnerValue, Prop5) values (9010, -902, 2999, '', 1)");
  EXPECT_EQ(b.build("-902", &sql), E_NOINTERFACE);
  // build() drops its store, so a separate one is loaded to look inside: a load that meets an
  // unknown property must leave no half-filled lists.
  CTemplateStore store(&b.db, b.catalogue);
  EXPECT_EQ(store.load("-902"), E_NOINTERFACE);
  EXPECT_TRUE(store.columns.empty() && store.grouping.empty() && store.ordering.empty());
}

TEST(Catalogue, EntriesCaptionsAndReplacements) {
  CMapStringToString params, settings;
  settings.SetAt("CurrencySymbol", "€");
  settings.SetAt("CurrencyPosition", "1");
  CRepContext ctx(&params, &settings, nullptr);
  CFieldCatalogue cat(&ctx);
  std::string caption;
  EXPECT_EQ(cat.caption("mCOST", &caption), S_OK);
  EXPECT_EQ(caption, "(€) Cost");
  EXPECT_EQ(cat.caption("sNOPE", &caption), E_NOINTERFACE);
  const CFieldEntry* e = cat.byPropId("1064");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->joins, 0x02u);
  e = cat.byPropId("1132");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sql, "sACCODE");
  // This ordering calculates on the select alias. Dividing by 1 makes SQLite sort by number even
  // where a column holds text.
  EXPECT_EQ(cat.byPropId("1143")->sql, "mCOST/1");
  EXPECT_EQ(cat.byPropId("4999"), nullptr);
  // 24 fields, 16 grouping, 31 ordering less the two replaced, the limit.
  EXPECT_EQ(cat.size(), 24u + 16u + 29u + 1u);
}

TEST(Catalogue, TotalsCellsCombineByTheirLetters) {
  TemplateEnv env;
  env.fillFixture();
  Built b(env);
  sqlw::SQLQuery q(&b.db);
  q.SQLCompile(
      "select ifnull(u.Name, 'x') as sUSERNAME, count(*) as nTCOUNT, max(DURATION_DATETIME) as dMAXDURATION, "
      "min(DURATION_DATETIME) as dMINDURATION, avg(DURATION_DATETIME) as dADURATION, "
      "to_money(sum(GRAND)) as mCOST from calls3 c3 left join users u on (c3.USER_EXT=u.Ext) group by c3.USER_EXT");
  std::vector<const CFieldEntry*> columns;
  std::vector<CTotalsCell> cells;
  bool first = true;
  while (q.SQLNext()) {
    // The entries are looked up by the query's column aliases, which stay the same from row to
    // row, so once is enough; combineTotals() needs them from the first row on.
    if (first) {
      ASSERT_EQ(columnList(b.catalogue, q, &columns), S_OK);
    }
    first = false;
    ASSERT_EQ(combineTotals(cells, q, columns), S_OK);
  }
  ASSERT_EQ(cells.size(), 6u);
  EXPECT_EQ(cells[0].text, "Ann");  // text keeps the first row
  EXPECT_EQ(cells[1].integer, 7);   // s: sum
  EXPECT_EQ(cells[2].integer, 500); // a: maximum
  EXPECT_EQ(cells[3].integer, 10);  // i: minimum
  // The averages per extension are 180/3, 510/2, 45 and 20, together 380. Divided by the 4 groups
  // that gives 95, a mean of the groups and not of the 7 calls.
  EXPECT_EQ(cells[4].integer, 60 + 255 + 45 + 20);  // g adds; the count divides later
  EXPECT_EQ(cells[4].count, 4);
  EXPECT_DOUBLE_EQ(cells[5].money, 5.0);

  sqlw::SQLQuery other(&b.db);
  other.SQLCompile("select 1 as nTCOUNT");
  ASSERT_TRUE(other.SQLNext());
  EXPECT_EQ(combineTotals(cells, other, columns), E_INVALIDARG);
  EXPECT_EQ(columnList(b.catalogue, other, &columns), S_OK);
  sqlw::SQLQuery unknown(&b.db);
  unknown.SQLCompile("select 1 as zz");
  ASSERT_TRUE(unknown.SQLNext());
  EXPECT_EQ(columnList(b.catalogue, unknown, &columns), E_NOINTERFACE);
}
