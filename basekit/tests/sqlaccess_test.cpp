/*
 * Checks TSQLAccess, which runs SQL through numbered statement slots on a database it borrows,
 * against an in-memory SQLite database. A slot goes through compile, next and done; values and
 * names are read after a successful next. Most failures come back as 0 with a text in
 * GetLastError, which stays until another error or SetLastError replaces it, while ExecSQL2
 * throws. The tests cover slot bounds, reading rows, errors, closing and moving, transactions, and
 * statements kept for reuse after their holder is gone.
 */
#include <basekit/sqlaccess.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

using Access = TSQLAccess<sqlw::RSQLite28>;

namespace {
// db is declared before acc and so destroyed after it: the statements go while their connection
// still exists.
struct SqlAccessTest : ::testing::Test {
  sqlw::SQLDB db;
  Access acc;
  void SetUp() override {
    db.Open(":memory:", 2);
    db.ExecSQL("create table t(a integer, b text); insert into t values(1, 'x'); insert into t values(2, NULL);");
    ASSERT_EQ(acc.Open(&db), 1);
  }
};
}  // namespace

TEST_F(SqlAccessTest, SlotBoundsAndReadiness) {
  // Slots 0 to 10 are valid, so 10 is taken and 11 and -1 are refused. The bounds error of compile
  // has its own wording, and a valid slot never compiled gives "Query is not ready."
  struct Case { short slot; const char* op; int want; const char* error; } cases[] = {
      {11, "compile", 0, "Dial proxy error: query index out of bounds"},
      {-1, "compile", 0, "Dial proxy error: query index out of bounds"},
      {10, "compile", 1, ""},
      {11, "next", 0, "Query index out of bounds."},
      {3, "next", 0, "Query is not ready."},
      {3, "done", 0, "Query is not ready."},
      {-1, "count", 0, "Query index out of bounds."},
  };
  for (const auto& c : cases) {
    // A success clears no error, so without this the row for slot 10 would still show the text of
    // the row before it.
    acc.SetLastError("");
    std::string op = c.op;
    int got = op == "compile" ? acc.SQLCompile2(c.slot, "select a from t")
              : op == "next"  ? acc.SQLNext2(c.slot)
              : op == "done"  ? acc.SQLDone2(c.slot)
                              : acc.GetSQLColCount2(c.slot);
    EXPECT_EQ(got, c.want) << c.op << " " << c.slot;
    EXPECT_STREQ(acc.GetLastError(), c.error) << c.op << " " << c.slot;
  }
  // A slot that cannot be read gives the text "undefined", not a null pointer; null is what a
  // readable row gives for SQL NULL or a column past the last.
  EXPECT_STREQ(acc.GetSQLValue2(12, 0), "undefined");
  EXPECT_STREQ(acc.GetLastError(), "Query index out of bounds.");
  EXPECT_STREQ(acc.GetSQLName2(4, 0), "undefined");
  EXPECT_STREQ(acc.GetLastError(), "Query is not ready.");
}

TEST_F(SqlAccessTest, ReadsRowsThroughSlots) {
  ASSERT_EQ(acc.SQLCompile2(0, "select a, b from t order by a"), 1);
  EXPECT_EQ(acc.GetSQLColCount2(0), 0);  // known once a row is read
  ASSERT_EQ(acc.SQLNext2(0), 1);
  EXPECT_EQ(acc.GetSQLColCount2(0), 2);
  EXPECT_STREQ(acc.GetSQLName2(0, 1), "b");
  EXPECT_STREQ(acc.GetSQLValue2(0, 1), "x");
  // The row has columns 0 and 1 only, so 2 is out of range.
  EXPECT_EQ(acc.GetSQLValue2(0, 2), nullptr);
  ASSERT_EQ(acc.SQLNext2(0), 1);
  EXPECT_EQ(acc.GetSQLValue2(0, 1), nullptr);  // SQL NULL
  EXPECT_EQ(acc.SQLNext2(0), 0);
  // The slot's statement object stays and can be compiled again.
  ASSERT_EQ(acc.SQLCompile2(0, "select count(*) from t"), 1);
  ASSERT_EQ(acc.SQLNext2(0), 1);
  EXPECT_STREQ(acc.GetSQLValue2(0, 0), "2");
  EXPECT_EQ(acc.SQLDone2(0), 1);
  EXPECT_EQ(acc.SQLNext2(0), 0);

  EXPECT_EQ(acc.SQLCompile2(1, "select * from nowhere"), 0);
  EXPECT_STREQ(acc.GetLastError(), "no such table: nowhere");
}

TEST_F(SqlAccessTest, ExecKeepsTheLastError) {
  EXPECT_EQ(acc.ExecSQL("insert into nowhere values(1)"), 0);
  EXPECT_STREQ(acc.GetLastError(), "no such table: nowhere");
  EXPECT_EQ(acc.ExecSQL("insert into t values(3, 'y')"), 1);
  EXPECT_STREQ(acc.GetLastError(), "no such table: nowhere");  // a success clears nothing
  // ExecSQL2 reports the failure by throwing where ExecSQL returns 0.
  EXPECT_THROW(acc.ExecSQL2("bogus"), sqlw::CSQLError);

  Access empty;
  EXPECT_EQ(empty.ExecSQL("select 1"), 0);
  // Without a database ExecSQL fails but sets no error text, while BeginTrans below does set one.
  EXPECT_STREQ(empty.GetLastError(), "");
  try {
    empty.ExecSQL2("select 1");
    FAIL();
  } catch (const sqlw::CSQLError& e) {
    EXPECT_STREQ(e.getDescription(), "No database assigned.");
  }
  EXPECT_EQ(empty.SQLCompile2(0, "select 1"), 0);
  EXPECT_EQ(empty.BeginTrans(), 0);
  EXPECT_STREQ(empty.GetLastError(), "No database assigned.");
}

TEST_F(SqlAccessTest, CloseLeavesTheDatabaseToItsOwner) {
  ASSERT_EQ(acc.SQLCompile2(5, "select a from t"), 1);
  ASSERT_EQ(acc.SQLNext2(5), 1);
  // Close drops the statements and the pointer to the database but leaves the connection open, as
  // the insert below needs.
  acc.Close();
  EXPECT_EQ(acc.GetDB(), nullptr);
  EXPECT_EQ(acc.SQLNext2(5), 0);
  EXPECT_STREQ(acc.GetLastError(), "Query is not ready.");
  EXPECT_TRUE(db.IsOpened());
  db.ExecSQL("insert into t values(9, 'z')");

  // Moving hands the statements over; the source holds nothing afterwards.
  Access a;
  a.Open(&db);
  ASSERT_EQ(a.SQLCompile2(2, "select a from t order by a"), 1);
  Access b(std::move(a));
  EXPECT_EQ(b.SQLNext2(2), 1);
  EXPECT_STREQ(b.GetSQLValue2(2, 0), "1");
  EXPECT_EQ(a.SQLNext2(2), 0);
}

TEST_F(SqlAccessTest, TransactionsForwardToTheConnection) {
  EXPECT_EQ(acc.BeginTrans(), 1);
  EXPECT_EQ(acc.GetTrasCount(), 1);
  acc.ExecSQL("delete from t");
  EXPECT_EQ(acc.RollbackTrans(), 0);
  ASSERT_EQ(acc.SQLCompile2(0, "select count(*) from t"), 1);
  ASSERT_EQ(acc.SQLNext2(0), 1);
  // Both rows of the fixture are back, so the delete ran inside the transaction and was undone.
  EXPECT_STREQ(acc.GetSQLValue2(0, 0), "2");
}

// Kept statements: a text compiled again after its holder is gone reads the rows of
// now (a changed table, a changed schema), a statement left mid-way comes back
// reset, a text of two statements is never kept, and the connection still closes.
TEST_F(SqlAccessTest, KeptStatementsReadWhatIsThereNow) {
  // Asks SQLite itself for the statements alive on the connection, so kept ones that no Access
  // holds are counted too.
  auto countStatements = [this] {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) ++n;
    return n;
  };
  // Leaves the statement on its first row unless the caller calls SQLDone2. An empty string means
  // that compiling or reading failed.
  auto firstRow = [](Access& a, const char* sql) {
    std::string row;
    if (a.SQLCompile2(0, sql) && a.SQLNext2(0))
      for (int c = 0; c < a.GetSQLColCount2(0); ++c)
        row += std::string(c ? "|" : "") + (a.GetSQLValue2(0, c) ? a.GetSQLValue2(0, c) : "null");
    return row;
  };
  {
    Access page;
    page.Open(&db);
    page.KeepStatements(true);
    EXPECT_EQ(firstRow(page, "select * from t order by a desc"), "2|null");  // left mid-way
  }
  // The Access is destroyed, yet its statement lives on in the connection for the next one with
  // the same text.
  EXPECT_EQ(countStatements(), 1);
  db.ExecSQL("insert into t values(3, 'y'); alter table t add column c default 'z'");
  Access again;
  again.Open(&db);
  again.KeepStatements(true);
  // The same text now gives the new row and the new column c, though it was first compiled before
  // the alter table.
  EXPECT_EQ(firstRow(again, "select * from t order by a desc"), "3|y|z");
  again.SQLDone2(0);
  EXPECT_EQ(countStatements(), 1);
  EXPECT_EQ(firstRow(again, "select count(*) from t; select 1"), "3");
  again.SQLDone2(0);
  EXPECT_EQ(countStatements(), 1);
  again.Close();
  // The kept statement is still there at this point, and the close has to get rid of it to
  // succeed.
  db.Close();
  EXPECT_FALSE(db.IsOpened());
}
