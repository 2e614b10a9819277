#include <basekit/sqlw.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace sqlw;

namespace {

struct SqlwTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("sqlw_test_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string path;
  SQLDB db;
  void SetUp() override {
    fs::create_directories(dir);
    path = (dir / "main.db").string();
    db.Open(path.c_str(), 2);
  }
  void TearDown() override {
    db.Close();
    fs::remove_all(dir);
  }
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> out;
    SQLQuery q(&db);
    q.SQLCompile(sql);
    while (q.SQLNext()) out.push_back(q.SQLValue(0) ? q.SQLValue(0) : "<null>");
    return out;
  }
  // Counts statements SQLite actually runs, to see what the transaction calls do.
  std::vector<std::string> traced;
  void trace() {
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT,
                     [](unsigned, void* ctx, void* p, void*) {
                       static_cast<SqlwTest*>(ctx)->traced.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
                       return 0;
                     },
                     this);
  }
};

}  // namespace

TEST_F(SqlwTest, OpenModes) {
  std::string missing = (dir / "missing.db").string();
  SQLDB other;
  try {
    other.Open(missing.c_str(), 1);
    FAIL() << "mode 1 opened a missing file";
  } catch (const CSQLError& e) {
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_STREQ(e.getDescription(), "Database file missing.");
    EXPECT_EQ(e.getType(), CSQLError::WRAPPER);
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(other.IsOpened());

  db.ExecSQL("create table t(a)");
  db.Close();
  other.Open(path.c_str(), 1);
  TDDLQuery<SQLDB> ddl(&other);
  EXPECT_TRUE(ddl.TableExists("t"));
  other.Close();
  other.Open(path.c_str(), 4);  // a fresh database
  TDDLQuery<SQLDB> ddl2(&other);
  EXPECT_FALSE(ddl2.TableExists("t"));

  EXPECT_THROW(other.Open(path.c_str(), 2, "2.8"), CSQLError);
  EXPECT_FALSE(other.IsOpened());
}

TEST_F(SqlwTest, JoinedColumnsKeepTheirTablePrefix) {
  db.ExecSQL("create table calls3(id integer, CO text); insert into calls3 values(1, '07');");
  SQLQuery q(&db);
  q.SQLCompile("select c3.CO, c3.id from calls3 c3");
  ASSERT_TRUE(q.SQLNext());
  EXPECT_STREQ(q.SQLName(0), "c3.CO");
  EXPECT_STREQ(q.SQLValue("c3.CO"), "07");
  EXPECT_EQ(q.SQLValue("CO"), nullptr);
}

TEST_F(SqlwTest, NumericColumnsCompareAsNumbersAndTextKeepsLeadingZeros) {
  db.ExecSQL(
      "create table calls(id integer, dur integer, cost real, code text);"
      "insert into calls values('10', '120', '1.5', '007');"
      "insert into calls values('9', '60', '12.25', '7');"
      "insert into calls values('100', '05', '0.1', '0070');");
  EXPECT_EQ(column("select dur from calls order by dur"), (std::vector<std::string>{"5", "60", "120"}));
  EXPECT_EQ(column("select id from calls where id > 9 order by id"), (std::vector<std::string>{"10", "100"}));
  EXPECT_EQ(column("select count(*) from calls where dur = 5"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(column("select code from calls where code = '007'"), (std::vector<std::string>{"007"}));
  EXPECT_EQ(column("select code from calls where id = 100"), (std::vector<std::string>{"0070"}));
  EXPECT_EQ(column("select max(cost) from calls"), (std::vector<std::string>{"12.25"}));
}

TEST_F(SqlwTest, CursorAndNames) {
  db.ExecSQL("create table t(name, v); insert into t values('a', 1);");
  SQLQuery q(&db);
  q.SQLCompile("select name, v, v as name from t");
  ASSERT_TRUE(q.SQLNext());
  EXPECT_EQ(q.SQLColCount(), 3);
  EXPECT_EQ(q.SQLValue("Name"), nullptr);  // names are case-sensitive
  EXPECT_STREQ(q.SQLValue("name"), "1");   // the later of two equal names wins
  EXPECT_EQ(q.SQLValue(3), nullptr);
  EXPECT_EQ(q.SQLValue(-1), nullptr);
  EXPECT_EQ(q.getFieldIndex("zz"), -1);
  EXPECT_FALSE(q.SQLNext());
  EXPECT_FALSE(q.IsCompiled());
  EXPECT_FALSE(q.SQLNext());

  q.SQLCompile("select * from t where 0");
  EXPECT_FALSE(q.SQLNext());
  EXPECT_FALSE(q.IsCompiled());

  char tail[64];
  q.SQLCompile("select 1; select 2", tail, sizeof tail);
  EXPECT_STREQ(tail, " select 2");
}

TEST_F(SqlwTest, CompileErrors) {
  SQLQuery q(&db);
  struct Case { const char* sql; int code; const char* desc; } cases[] = {
      {"", 2, "Error creating virtual machine for query."},
      {"-- nothing", 2, "Error creating virtual machine for query."},
      {"select * from nowhere", SQLITE_ERROR, "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    try {
      q.SQLCompile(c.sql);
      ADD_FAILURE() << c.sql;
    } catch (const CSQLError& e) {
      EXPECT_EQ(e.getCode(), c.code) << c.sql;
      EXPECT_STREQ(e.getDescription(), c.desc) << c.sql;
    }
  }
  try {
    q.SQLCompileF("select * from %s where x='%q'", "nowhere", "it's");
    ADD_FAILURE();
  } catch (CSQLError& e) {
    EXPECT_STREQ(e.getSQL(), "select * from %s where x='%q'");
    EXPECT_STREQ(e.getDescriptionEx(), "no such table: nowhere in select * from %s where x='%q'");
  }
  // A step error throws and leaves the statement compiled.
  db.ExecSQL("create table u(a unique); insert into u values(1);");
  q.SQLCompile("insert into u values(1)");
  EXPECT_THROW(q.SQLNext(), CSQLError);
  EXPECT_TRUE(q.IsCompiled());
}

TEST_F(SqlwTest, ExecErrorsAndEscapes) {
  db.ExecSQL("create table t(a text)");
  db.ExecSQLF("insert into t values('%q')", "O'Brien");
  EXPECT_EQ(column("select a from t"), (std::vector<std::string>{"O'Brien"}));
  try {
    db.ExecSQL("insert into nowhere values(1)");
    FAIL();
  } catch (CSQLError& e) {
    EXPECT_EQ(e.getType(), CSQLError::SQLITE_REPORTED);
    EXPECT_EQ(e.getCode(), SQLITE_ERROR);
    EXPECT_STREQ(e.getSQL(), "insert into nowhere values(1)");
  }
  int rc = 0;
  char msg[8];
  EXPECT_FALSE(db.ExecSQL_("bogus", &rc, msg, sizeof msg));
  EXPECT_EQ(rc, SQLITE_ERROR);
  EXPECT_EQ(std::strlen(msg), 7u);  // cut to the buffer
  EXPECT_TRUE(db.ExecSQL_("select 1", &rc, nullptr, 0));
  EXPECT_EQ(rc, SQLITE_OK);
}

TEST_F(SqlwTest, DescriptionsAreBounded) {
  std::string long400(400, 'd');
  CSQLError plain(5, long400.c_str());
  EXPECT_EQ(std::strlen(plain.getDescription()), 255u);
  EXPECT_EQ(std::string(plain.getDescriptionEx()), std::string(127, 'd'));
  CSQLError withSql(nullptr, 1, nullptr, long400.c_str());
  CSQLError copy = withSql;
  EXPECT_LE(std::strlen(copy.getDescriptionEx()), 255u);
  EXPECT_EQ(std::string(copy.getDescriptionEx()), " in " + std::string(124, 'd'));
}

TEST_F(SqlwTest, TransactionCounting) {
  db.ExecSQL("create table t(a)");
  trace();
  EXPECT_EQ(db.BeginTrans(), 1);
  EXPECT_EQ(db.BeginTrans(), 1);
  db.ExecSQL("insert into t values(1)");
  EXPECT_EQ(db.CommitTrans(), 0);
  EXPECT_EQ(db.CommitTrans(), 0);
  EXPECT_EQ(traced, (std::vector<std::string>{"begin", "insert into t values(1)", "commit"}));
  EXPECT_EQ(column("select count(*) from t"), (std::vector<std::string>{"1"}));

  db.BeginTrans();
  db.ExecSQL("insert into t values(2)");
  EXPECT_EQ(db.RollbackTrans(), 0);
  EXPECT_EQ(column("select count(*) from t"), (std::vector<std::string>{"1"}));
}

TEST_F(SqlwTest, CloseAllTransEndsWhenCommitKeepsFailing) {
  db.ExecSQL("create table p(id integer primary key); create table c(p references p(id));"
             "PRAGMA foreign_keys=ON;");
  db.ExecSQL("PRAGMA defer_foreign_keys=ON");
  db.BeginTrans();
  db.ExecSQL("PRAGMA defer_foreign_keys=ON");
  db.ExecSQL("insert into c values(42)");  // commit fails: deferred foreign key
  EXPECT_EQ(db.CommitTrans(), 1);            // kept open
  db.CloseAllTrans(true);                    // returns instead of spinning
  EXPECT_EQ(db.GetTransCount(), 0);
  EXPECT_EQ(column("select count(*) from c"), (std::vector<std::string>{"0"}));
}

TEST_F(SqlwTest, RollbackAfterTriggerRaise) {
  db.ExecSQL("create table t(a); create trigger tr before insert on t when new.a < 0 "
             "begin select raise(rollback, 'negative'); end;");
  db.BeginTrans();
  EXPECT_THROW(db.ExecSQL("insert into t values(-1)"), CSQLError);
  EXPECT_EQ(db.RollbackTrans(), 0);  // the trigger already ended the transaction
  EXPECT_EQ(db.BeginTrans(), 1);
  db.CommitTrans();
}

TEST_F(SqlwTest, SchemaProbesAndVersionTags) {
  db.ExecSQL("create table calls3(id, CO); create index ix_co on calls3(CO);");
  TDDLQuery<SQLDB> ddl(&db);
  EXPECT_TRUE(ddl.TableExists("calls3"));
  EXPECT_TRUE(ddl.TableExists("CALLS%"));  // LIKE, as callers expect
  EXPECT_FALSE(ddl.TableExists("calls"));
  EXPECT_FALSE(ddl.TableExists("x' or '1'='1"));  // quoted: a name, never SQL
  EXPECT_TRUE(ddl.objectExists("index", "ix_co"));
  EXPECT_FALSE(ddl.objectExists("table", "ix_co"));
  EXPECT_TRUE(ddl.FieldEixts("calls3", "CO"));
  EXPECT_FALSE(ddl.FieldEixts("calls3", "nothere"));
  EXPECT_FALSE(ddl.FieldEixts("nowhere", "id"));
  EXPECT_FALSE(ddl.FieldEixts("calls3", "id from calls3; --"));
  EXPECT_TRUE(ddl.recordExists("select 1"));
  EXPECT_FALSE(ddl.recordExists("select 1 where 0"));

  EXPECT_FALSE(ddl.checkVerTag("v1"));  // no ver3 table yet
  EXPECT_THROW(ddl.putVerTag("v1"), CSQLError);
  db.ExecSQL("create table ver3(tag text)");
  ddl.putVerTag("it's");
  EXPECT_TRUE(ddl.checkVerTag("it's"));
  EXPECT_FALSE(ddl.checkVerTag("v2"));
}

TEST_F(SqlwTest, CopyTablesCopiesSchemaOnly) {
  db.ExecSQL("create table calls(a); create table calls3(b); create table other(c);"
             "insert into calls values(1);");
  SQLDB mem;
  mem.Open(":memory:", 2);
  SQLDB::CopyTables(db, mem, "'calls', 'calls3'");
  TDDLQuery<SQLDB> ddl(&mem);
  EXPECT_TRUE(ddl.TableExists("calls"));
  EXPECT_TRUE(ddl.TableExists("calls3"));
  EXPECT_FALSE(ddl.TableExists("other"));
  EXPECT_FALSE(ddl.recordExists("select * from calls"));
}

TEST_F(SqlwTest, MovedConnectionClosesOnce) {
  SQLDB moved(std::move(db));
  EXPECT_FALSE(db.IsOpened());
  EXPECT_TRUE(moved.IsOpened());
  moved.ExecSQL("create table t(a)");
}

TEST(BinaryCodec, RoundTripsAnyBytes) {
  std::mt19937 rng(7);
  std::vector<std::vector<unsigned char>> inputs = {{}, {0}, {1}, {'\''}, {0, 1, '\'', 2, 255}};
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  inputs.push_back(all);
  for (int n : {10, 1000, 5000}) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng() % 4);  // dense in bytes needing escapes
    inputs.push_back(v);
  }
  for (const auto& in : inputs) {
    int n = static_cast<int>(in.size());
    std::vector<unsigned char> enc(2 + (257 * n) / 254 + 1, 0xEE);
    int len = sqlite_encode_binary(in.data(), n, enc.data());
    ASSERT_LE(len + 1, static_cast<int>(enc.size()) - 1);
    ASSERT_EQ(std::strlen(reinterpret_cast<char*>(enc.data())), static_cast<size_t>(len));
    EXPECT_EQ(std::memchr(enc.data(), '\'', len), nullptr);
    std::vector<unsigned char> dec(enc.size());
    int dlen = sqlite_decode_binary(enc.data(), dec.data());
    ASSERT_EQ(dlen, n);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), dec.begin()));
  }
  const unsigned char bad[] = {5, 1, 9, 0};
  unsigned char out[8];
  EXPECT_EQ(sqlite_decode_binary(bad, out), -1);
}
