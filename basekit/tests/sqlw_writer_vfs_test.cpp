// The file layer for connections that store many small transactions: its temporary
// files as SQLite reads them; savepoints, statement journals, temporary tables and sorts
// that run through them; and the write-ahead log it writes in batches, as other
// connections and a process killed after its commits see it.
#include <basekit/sqlw.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace sqlw;

namespace {

// One temporary file of the layer, opened as SQLite opens a savepoint journal.
struct TempFile {
  sqlite3_vfs* vfs = sqlite3_vfs_find(WriterVfs());
  std::unique_ptr<char[]> storage{new char[vfs->szOsFile]()};
  sqlite3_file* file = reinterpret_cast<sqlite3_file*>(storage.get());
  TempFile() {
    const int flags = SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE |
                      SQLITE_OPEN_DELETEONCLOSE;
    EXPECT_EQ(vfs->xOpen(vfs, nullptr, file, flags, nullptr), SQLITE_OK);
  }
  ~TempFile() { file->pMethods->xClose(file); }
  int write(const std::string& bytes, sqlite3_int64 at) {
    return file->pMethods->xWrite(file, bytes.data(), static_cast<int>(bytes.size()), at);
  }
  // The bytes read; the buffer is filled with 'x' first, so unwritten bytes show.
  std::string read(int amount, sqlite3_int64 at, int* rc = nullptr) {
    std::string out(static_cast<size_t>(amount), 'x');
    const int result = file->pMethods->xRead(file, out.data(), amount, at);
    if (rc) *rc = result;
    return out;
  }
  sqlite3_int64 size() {
    sqlite3_int64 n = -1;
    file->pMethods->xFileSize(file, &n);
    return n;
  }
  int truncate(sqlite3_int64 n) { return file->pMethods->xTruncate(file, n); }
};

std::string Zeros(size_t n) { return std::string(n, '\0'); }

}  // namespace

TEST(WriterVfsTempFile, ReadsWritesAndTruncatesAsAFile) {
  ASSERT_NE(WriterVfs(), nullptr);
  TempFile f;
  EXPECT_EQ(f.size(), 0);

  // A write past the end leaves zeros before it; a read past the end is short and zeroed.
  ASSERT_EQ(f.write("abc", 10), SQLITE_OK);
  EXPECT_EQ(f.size(), 13);
  EXPECT_EQ(f.read(13, 0), Zeros(10) + "abc");
  int rc = SQLITE_OK;
  EXPECT_EQ(f.read(6, 10, &rc), "abc" + Zeros(3));
  EXPECT_EQ(rc, SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(f.read(4, 100, &rc), Zeros(4));
  EXPECT_EQ(rc, SQLITE_IOERR_SHORT_READ);

  // Records as a journal writes them, growing the buffer many times over, read back whole.
  std::string page(4096, '\0');
  for (int i = 0; i < 600; ++i) {
    std::memset(page.data(), 'a' + i % 26, page.size());
    ASSERT_EQ(f.write(std::string(4, static_cast<char>(i)), i * 4100LL), SQLITE_OK);
    ASSERT_EQ(f.write(page, i * 4100LL + 4), SQLITE_OK);
  }
  EXPECT_EQ(f.size(), 600 * 4100LL);
  EXPECT_EQ(f.read(4100, 599 * 4100LL), std::string(4, static_cast<char>(599)) + std::string(4096, 'a' + 599 % 26));
  EXPECT_EQ(f.read(5, 17 * 4100LL + 4096 + 2), std::string(2, 'a' + 17 % 26) + std::string(3, static_cast<char>(18)));

  // Rewritten from the start, as the next savepoint does: the rest stays as it was.
  ASSERT_EQ(f.write("new", 0), SQLITE_OK);
  EXPECT_EQ(f.size(), 600 * 4100LL);
  EXPECT_EQ(f.read(8, 0), "new" + std::string(1, '\0') + "aaaa");

  // Shortened and lengthened again, by a write or a truncate, the old bytes never come back.
  ASSERT_EQ(f.truncate(2), SQLITE_OK);
  EXPECT_EQ(f.size(), 2);
  EXPECT_EQ(f.read(3, 0, &rc), "ne" + Zeros(1));
  EXPECT_EQ(rc, SQLITE_IOERR_SHORT_READ);
  ASSERT_EQ(f.write("z", 5000), SQLITE_OK);
  EXPECT_EQ(f.read(5001, 0), "ne" + Zeros(4998) + "z");
  ASSERT_EQ(f.truncate(0), SQLITE_OK);
  ASSERT_EQ(f.truncate(9000), SQLITE_OK);
  EXPECT_EQ(f.size(), 9000);
  EXPECT_EQ(f.read(9000, 0), Zeros(9000));

  // Two files are apart.
  TempFile other;
  EXPECT_EQ(other.size(), 0);
  ASSERT_EQ(other.write("other", 0), SQLITE_OK);
  EXPECT_EQ(f.read(5, 0), Zeros(5));
}

namespace {

struct WriterVfsTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("sqlw_writer_vfs_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string path;
  SQLDB db;
  void SetUp() override {
    fs::create_directories(dir);
    path = (dir / "main.db").string();
    db.SetVfs(WriterVfs());
    db.Open(path.c_str(), 2);
    db.ExecSQL("PRAGMA temp_store=FILE");
  }
  void TearDown() override {
    db.Close();
    fs::remove_all(dir);
  }
  static std::string Value(SQLDB& on, const char* sql) {
    SQLQuery q(&on);
    q.SQLCompile(sql);
    return q.SQLNext() && q.SQLValue(0) ? q.SQLValue(0) : "<null>";
  }
  std::string value(const char* sql) { return Value(db, sql); }
  // Every byte of every row counts.
  static std::string Digest(SQLDB& on) {
    const std::string all =
        Value(on, "select count(*) || ':' || group_concat(ID || '=' || hex(Body) || Tag, ';') from pages");
    return all.substr(0, all.find(':')) + ":" + std::to_string(std::hash<std::string>{}(all));
  }
  std::string digest() { return Digest(db); }
  // A connection of SQLite's own layer on the same database.
  std::unique_ptr<SQLDB> Plain() {
    auto other = std::make_unique<SQLDB>();
    other->Open(path.c_str(), 2);
    return other;
  }
};

}  // namespace

// The savepoints of one transaction share one journal file, which a released savepoint
// does not shorten: a rollback must restore exactly its own pages, whatever the file
// held before, for savepoints of a few bytes up to megabytes.
TEST_F(WriterVfsTest, SavepointsAndStatementsRollBackExactlyTheirOwnChanges) {
  sqlite3_vfs* used = nullptr;
  sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &used);
  ASSERT_EQ(used, sqlite3_vfs_find(WriterVfs()));
  for (const char* mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(mode);
    db.ExecSQL((std::string("PRAGMA journal_mode=") + mode).c_str());
    db.ExecSQL("drop table if exists pages");
    db.ExecSQL(
        "create table pages(ID integer primary key, Body blob, Tag text unique); "
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
        "insert into pages select i, randomblob(1000), 't' || i from n");
    const struct {
      const char* kept;    // a savepoint released before the one rolled back
      const char* undone;  // the savepoint rolled back
    } cases[] = {
        {"update pages set Body = randomblob(1000) where ID % 7 = 0",  // about a megabyte, then a few bytes
         "update pages set Body = x'00' where ID = 5"},
        {"update pages set Body = x'01' where ID = 9",  // a few bytes, then everything and more
         "update pages set Body = randomblob(1200); delete from pages where ID > 2900;"
         "insert into pages values(5000, randomblob(5000), 'new')"},
        {"delete from pages where ID between 100 and 200",  // about 100 KiB both
         "update pages set Body = randomblob(900) where ID between 1000 and 1100"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.undone);
      db.ExecSQL("begin");
      db.ExecSQL("savepoint line");
      db.ExecSQL(c.kept);
      db.ExecSQL("release line");
      const std::string kept = digest();
      db.ExecSQL("savepoint line");
      db.ExecSQL(c.undone);
      db.ExecSQL("savepoint inner");
      db.ExecSQL("update pages set Body = randomblob(2000) where ID % 5 = 0");
      db.ExecSQL("rollback to inner");
      db.ExecSQL("release inner");
      db.ExecSQL("rollback to line");
      db.ExecSQL("release line");
      EXPECT_EQ(digest(), kept);

      // A statement that fails half-way undoes its own rows through the statement journal.
      db.ExecSQL("savepoint line");
      EXPECT_THROW(db.ExecSQL("update pages set Body = randomblob(1500), Tag = case when ID = 2500 then 't1' else Tag end"),
                   CSQLError);
      db.ExecSQL("release line");
      EXPECT_EQ(digest(), kept);
      db.ExecSQL("commit");
      EXPECT_EQ(digest(), kept);
    }
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
  }
}

// Temporary tables and sorts larger than their page cache spill into the layer's files
// and read back whole.
TEST_F(WriterVfsTest, TemporaryTablesAndSortsSpillIntoMemory) {
  db.ExecSQL("PRAGMA cache_size=10; PRAGMA temp.cache_size=10");
  db.ExecSQL(
      "create temp table big(ID integer primary key, Body text); "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 4000) "
      "insert into big select i, printf('%0500d', i) from n");
  const char* sizes = "select count(*) || ',' || sum(length(Body)) || ',' || sum(substr(Body, 490)) from big";
  EXPECT_EQ(value(sizes), "4000,2000000,8002000");
  db.ExecSQL("begin; update big set Body = printf('%0600d', ID + 1) where ID % 2 = 0; rollback");
  EXPECT_EQ(value(sizes), "4000,2000000,8002000");
  // Sorted on a key no index gives, in runs larger than the cache.
  std::string descending;
  for (int i = 4000; i >= 1; --i) descending.append(descending.empty() ? "" : ",").append(std::to_string(i));
  EXPECT_EQ(value("select group_concat(ID) from (select ID from big order by Body desc)"), descending);
}

// What a transaction wrote is in the log file when its commit returns: another connection
// (its own file descriptors) reads it at once, for transactions of one page to many times
// the batch, whether or not frames went out before the commit (a small page cache spills
// them). A rollback after such a spill drops its frames: written later, they would land
// on frames another connection wrote after starting the log over.
TEST_F(WriterVfsTest, EveryCommitIsInTheLogWhenItReturns) {
  db.UseWal();  // synchronous=NORMAL: a commit syncs nothing, which would write the batch out
  db.ExecSQL("create table pages(ID integer primary key, Body blob, Tag text)");
  auto reader = Plain();
  auto other = Plain();
  const char* transactions[] = {
      "insert into pages values(null, randomblob(100), 'one')",
      "insert into pages select null, randomblob(1000), 'some' from pages limit 1; "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) "
      "insert into pages select null, randomblob(1000), 'batch' from n",  // about 300 KiB
      "update pages set Body = randomblob(1100)",
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
      "insert into pages select null, randomblob(900), 'many' from n",  // about 3 MB
      "delete from pages where ID % 3 = 0",
  };
  for (const char* cacheSize : {"PRAGMA cache_size=-2000", "PRAGMA cache_size=5"}) {
    SCOPED_TRACE(cacheSize);
    db.ExecSQL(cacheSize);
    for (const char* sql : transactions) {
      SCOPED_TRACE(sql);
      db.ExecSQL("begin");
      db.ExecSQL(sql);
      db.ExecSQL("commit");
      EXPECT_EQ(Digest(*reader), digest());
    }
    // Frames spilled by a transaction that rolls back, then the log started over and
    // written well past them by another connection, then this one writing again.
    const std::string before = digest();
    db.ExecSQL("begin; update pages set Body = randomblob(1000), Tag = 'rolled back'; rollback");
    other->ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)");
    other->ExecSQL("begin; update pages set Tag = 'other'; commit");
    db.ExecSQL("begin; insert into pages values(null, x'00', 'after'); commit");
    EXPECT_EQ(Digest(*reader), digest());
    EXPECT_EQ(value("select count(*) from pages where Tag = 'rolled back'"), "0");
    EXPECT_EQ(Value(*reader, "select count(*) from pages where Tag = 'other'"), before.substr(0, before.find(':')));
    EXPECT_EQ(Value(*reader, "PRAGMA integrity_check"), "ok");
  }
}

// A process killed right after its commits, in the middle of a transaction whose frames
// went out early, leaves every committed row and nothing of the rest.
TEST_F(WriterVfsTest, AProcessKilledAfterItsCommitsLosesNone) {
  db.UseWal();
  db.ExecSQL("create table pages(ID integer primary key, Body blob, Tag text)");
  db.Close();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Never back into the test runner: any failure ends the process with its own code,
    // and a child that hangs is ended by the alarm.
    ::alarm(120);
    try {
      SQLDB writer;
      writer.SetVfs(WriterVfs());
      writer.Open(path.c_str(), 2);
      writer.UseWal();
      writer.ExecSQL("PRAGMA cache_size=5");
      for (int i = 1; i <= 20; ++i) {
        writer.ExecSQLF(
            "begin; with recursive n(i) as (select 1 union all select i + 1 from n where i < %d) "
            "insert into pages select null, randomblob(1000), 'kept' from n; commit",
            i * 10);
      }
      writer.ExecSQL(
          "begin; with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
          "insert into pages select null, randomblob(1000), 'open' from n");
      ::raise(SIGKILL);
    } catch (CSQLError& e) {
      std::fprintf(stderr, "child: %s\n", e.getDescriptionEx());
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto reader = Plain();
  EXPECT_EQ(Value(*reader, "select count(*) || ',' || sum(Tag = 'kept') from pages"), "2100,2100");
  EXPECT_EQ(Value(*reader, "PRAGMA integrity_check"), "ok");
}
