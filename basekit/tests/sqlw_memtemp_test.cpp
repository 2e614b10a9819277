// The file layer that keeps temporary files in memory: its files as SQLite reads them,
// and savepoints, statement journals, temporary tables and sorts that run through it.
#include <basekit/sqlw.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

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
  sqlite3_vfs* vfs = sqlite3_vfs_find(MemoryTempVfs());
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

TEST(MemoryTempFile, ReadsWritesAndTruncatesAsAFile) {
  ASSERT_NE(MemoryTempVfs(), nullptr);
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

struct MemoryTempDbTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("sqlw_memtemp_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string path;
  SQLDB db;
  void SetUp() override {
    fs::create_directories(dir);
    path = (dir / "main.db").string();
    db.SetVfs(MemoryTempVfs());
    db.Open(path.c_str(), 2);
    db.ExecSQL("PRAGMA temp_store=FILE");
  }
  void TearDown() override {
    db.Close();
    fs::remove_all(dir);
  }
  std::string value(const char* sql) {
    SQLQuery q(&db);
    q.SQLCompile(sql);
    return q.SQLNext() && q.SQLValue(0) ? q.SQLValue(0) : "<null>";
  }
  // Every byte of every row counts.
  std::string digest() {
    const std::string all = value("select count(*) || ':' || group_concat(ID || '=' || hex(Body) || Tag, ';') from pages");
    return all.substr(0, all.find(':')) + ":" + std::to_string(std::hash<std::string>{}(all));
  }
};

}  // namespace

// The savepoints of one transaction share one journal file, which a released savepoint
// does not shorten: a rollback must restore exactly its own pages, whatever the file
// held before, for savepoints of a few bytes up to megabytes.
TEST_F(MemoryTempDbTest, SavepointsAndStatementsRollBackExactlyTheirOwnChanges) {
  sqlite3_vfs* used = nullptr;
  sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &used);
  ASSERT_EQ(used, sqlite3_vfs_find(MemoryTempVfs()));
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
TEST_F(MemoryTempDbTest, TemporaryTablesAndSortsSpillIntoMemory) {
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
  for (int i = 4000; i >= 1; --i) descending += (descending.empty() ? "" : ",") + std::to_string(i);
  EXPECT_EQ(value("select group_concat(ID) from (select ID from big order by Body desc)"), descending);
}
