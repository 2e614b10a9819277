#include <basekit/wsfs.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bsv::CWSDBFile2;
using bsv::CWSFileSystem2;

namespace {

struct WsfsTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("wsfs_test_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string path;
  CWSFileSystem2 wsfs;

  void SetUp() override {
    fs::create_directories(dir);
    path = (dir / "files.db").string();
    wsfs.Open(path.c_str(), CWSFileSystem2::FS_CREATE_NEW);
  }
  void TearDown() override {
    try {
      wsfs.Close();
    } catch (...) {
    }
    fs::remove_all(dir);
  }

  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlw::SQLQuery q(wsfs.getRawDB());
    q.SQLCompile(sql.c_str());
    while (q.SQLNext()) out.push_back(q.SQLValue(0) ? q.SQLValue(0) : "<null>");
    return out;
  }
  std::vector<std::string> chunkLengths(int id) {
    return column("select chunkLen from fat where fileID=" + std::to_string(id) + " and chunkNo>0 order by chunkNo");
  }
  std::string readAll(const char* name, int flags, int step, std::vector<int>* counts = nullptr) {
    CWSDBFile2 f(&wsfs);
    f.Open(name, CWSDBFile2::WS_READ | flags);
    std::string out;
    std::vector<char> buf(static_cast<size_t>(step));
    for (;;) {
      int n = f.Read(buf.data(), step);
      if (counts) counts->push_back(n);
      if (n == 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }
};

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

template <class F>
void expectWSError(F&& f, int32_t code, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no CWSError, expected \"" << text << "\"";
  } catch (const CWSError& e) {
    EXPECT_EQ(e.getCode(), code);
    EXPECT_EQ(std::string(e.getDescription()), text);
  }
}

}  // namespace

TEST_F(WsfsTest, SchemaIsCreatedOnceWithItsProperties) {
  EXPECT_EQ(column("select id || '=' || val from props order by id"), (std::vector<std::string>{"1=1024", "2=1.1"}));
  EXPECT_EQ(column("select name from sqlite_master where type='trigger'"), std::vector<std::string>{"TR_FILEDELETE"});
  wsfs.Open(path.c_str(), 0);  // an existing file system is opened, not set up again
  EXPECT_EQ(column("select count(*) from props"), std::vector<std::string>{"2"});
  EXPECT_EQ(wsfs.getChunkSize(), 1024);
}

TEST_F(WsfsTest, ChunksAreStoredAndReadBackInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    int flags;
    std::optional<std::vector<std::string>> chunksAfterWrites;  // before Close
    std::optional<std::vector<std::string>> chunks;             // after Close
    int readStep;
    std::vector<int> readCounts;
  };
  std::vector<int> by150(16, 150);
  by150.push_back(100);
  by150.push_back(0);
  const Case cases[] = {
      {"big",
       {2500},
       0,
       std::vector<std::string>{"1024", "1024"},
       std::vector<std::string>{"1024", "1024", "452"},
       150,
       by150},
      {"twice", {100, 100}, 0, std::vector<std::string>{}, std::vector<std::string>{"200"}, 150, {150, 50, 0}},
      {"exact", {1024}, 0, std::vector<std::string>{"1024"}, std::vector<std::string>{"1024"}, 1024, {1024, 0}},
      {"empty", {}, 0, std::vector<std::string>{}, std::vector<std::string>{}, 10, {0}},
      // Encoded chunks are longer than their bytes; only the order of bytes is pinned.
      {"binary", {700, 700, 700}, CWSDBFile2::WS_BINARY, std::nullopt, std::nullopt, 1000, {1000, 1000, 100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    for (size_t n : c.writes) data += pattern(n).substr(0, n);
    if (c.flags & CWSDBFile2::WS_BINARY)
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);  // every byte value, zeros too
    CWSDBFile2 f(&wsfs);
    f.Open(c.name, CWSDBFile2::WS_WRITE | c.flags);
    size_t at = 0;
    for (size_t n : c.writes) {
      EXPECT_EQ(f.Write(data.data() + at, static_cast<int>(n)), static_cast<int>(n));
      at += n;
    }
    int id = wsfs.findFile(c.name);
    if (c.chunksAfterWrites) {
      EXPECT_EQ(chunkLengths(id), *c.chunksAfterWrites);
    }
    f.Close();
    if (c.chunks) {
      EXPECT_EQ(chunkLengths(id), *c.chunks);
    }
    std::vector<int> counts;
    EXPECT_EQ(readAll(c.name, c.flags, c.readStep, &counts), data);
    EXPECT_EQ(counts, c.readCounts);
  }
}

TEST_F(WsfsTest, TextModeEndsAChunkAtItsFirstZeroByte) {
  const std::string data("ab\0cd", 5);
  for (int flags : {0, int(CWSDBFile2::WS_BINARY)}) {
    CWSDBFile2 f(&wsfs);
    f.Open("z", CWSDBFile2::WS_WRITE | flags);
    f.Write(data.data(), 5);
    f.Close();
    EXPECT_EQ(readAll("z", flags, 64), flags ? data : std::string("ab")) << "flags " << flags;
  }
}

TEST_F(WsfsTest, OpeningAgainForWritingReplacesTheFile) {
  for (const char* text : {"first version, the longer one", "second"}) {
    CWSDBFile2 f(&wsfs);
    f.Open("a'b", CWSDBFile2::WS_WRITE);  // a quote in the path stays part of the path
    f.Write(text, static_cast<int>(strlen(text)));
    f.Close();
  }
  EXPECT_EQ(readAll("a'b", 0, 100), "second");
  EXPECT_EQ(column("select count(*) from fat where path is not null"), std::vector<std::string>{"1"});
}

TEST_F(WsfsTest, FileErrors) {
  CWSDBFile2 f(&wsfs);
  expectWSError([&] { f.Open("missing", CWSDBFile2::WS_READ); }, CWSError::kInvalidArg,
                "requested mode is not supported");
  expectWSError([&] { f.Open("missing", CWSDBFile2::WS_BINARY); }, CWSError::kInvalidArg,
                "requested mode is not supported");
  EXPECT_FALSE(wsfs.fileExists("missing"));

  f.Open("w", CWSDBFile2::WS_WRITE);
  char buf[8];
  expectWSError([&] { f.Read(buf, 8); }, CWSError::kOutOfMemory, "no query allocated for reading in CWSDBFile2::Read");
  f.Close();
  expectWSError([&] { f.Write("x", 1); }, CWSError::kInvalidArg, "file is not opened for writing in CWSDBFile2::Write");

  // A stored chunk larger than the chunk size must not overrun the read buffer.
  int id = wsfs.createFile("huge");
  wsfs.getRawDB()->ExecSQLF("insert into fat values(null, '%q', %d, 1, 2000)", std::string(2000, 'x').c_str(), id);
  f.Open("huge", CWSDBFile2::WS_READ);
  expectWSError([&] { f.Read(buf, 8); }, CWSError::kInvalidArg, "buffer overrun in CWSDBFile2::Read");

  wsfs.Close();
  CWSDBFile2 g(&wsfs);
  expectWSError([&] { g.Open("w", CWSDBFile2::WS_READ); }, 0, "no file system assigned or invalid file system");
}

TEST_F(WsfsTest, DeletingAFolderRemovesItsProperty) {
  int id = wsfs.createFolder("dir");
  ASSERT_NE(id, 0);
  EXPECT_EQ(column("select val from fileProps where fileID=" + std::to_string(id)), std::vector<std::string>{"folder"});
  EXPECT_TRUE(wsfs.deleteFile("dir"));
  EXPECT_FALSE(wsfs.fileExists("dir"));
  EXPECT_EQ(column("select count(*) from fileProps"), std::vector<std::string>{"0"});
  EXPECT_FALSE(wsfs.deleteFile("dir"));
}

TEST_F(WsfsTest, NewFilesTakeTheNextId) {
  EXPECT_EQ(wsfs.createFile("a"), 1);
  EXPECT_EQ(wsfs.createFile("b"), 2);
  EXPECT_TRUE(wsfs.deleteFile("a"));
  EXPECT_EQ(wsfs.createFile("c"), 3);
  EXPECT_EQ(wsfs.findFile("b"), 2);
}

TEST_F(WsfsTest, DeleteFileReportsAFailedDelete) {
  wsfs.createFile("kept");
  wsfs.getRawDB()->ExecSQL("create trigger NO_DELETE before delete on fat begin select raise(abort, 'read only'); end");
  EXPECT_THROW(wsfs.deleteFile("kept"), sqlw::CSQLError);
  EXPECT_TRUE(wsfs.fileExists("kept"));
}

TEST_F(WsfsTest, SystemPropertiesAreReserved) {
  for (int id : {1, 2, 65534})
    expectWSError([&] { wsfs.setFSProp(id, "x"); }, CWSError::kInvalidArg,
                  "Use system reserved property index is not permitted in this context");
  wsfs.setFSProp(65535, "it's mine");
  wsfs.setFSProp(70000, "b");
  EXPECT_EQ(column("select val from props where id>=65535 order by id"), (std::vector<std::string>{"it's mine", "b"}));
  EXPECT_EQ(column("select val from props where id=2"), std::vector<std::string>{"1.1"});
}

TEST_F(WsfsTest, TransactionIsCommittedAtClose) {
  wsfs.Open(path.c_str(), CWSFileSystem2::FS_TRANSACTION);
  EXPECT_NE(wsfs.createFile("kept"), 0);
  wsfs.Close();
  wsfs.Open(path.c_str(), CWSFileSystem2::FS_OPEN_EXISTING);
  EXPECT_TRUE(wsfs.fileExists("kept"));
}

TEST_F(WsfsTest, FailedCommitAtCloseIsReported) {
  wsfs.Open(path.c_str(), CWSFileSystem2::FS_TRANSACTION);
  wsfs.createFile("lost");
  sqlite3_busy_timeout(wsfs.getRawDB()->handle(), 0);
  // A reader in the middle of a transaction keeps the commit from taking its lock.
  sqlw::SQLDB reader;
  reader.Open(path.c_str(), 1);
  reader.ExecSQL("begin; select count(*) from props;");
  EXPECT_THROW(wsfs.Close(), sqlw::CSQLError);
  EXPECT_FALSE(wsfs.IsOpened());
  reader.ExecSQL("commit");
  wsfs.Open(path.c_str(), 0);
  EXPECT_FALSE(wsfs.fileExists("lost"));
}

TEST(WsErrorTest, DescriptionIsCutAndCopied) {
  CWSError e(7, std::string(300, 'm').c_str());
  EXPECT_EQ(std::string(e.getDescription()), std::string(255, 'm'));
  CWSError copy(e);
  EXPECT_EQ(copy.getCode(), 7);
  EXPECT_STREQ(copy.getDescription(), e.getDescription());
  EXPECT_STREQ(CWSError(0, nullptr).getDescription(), "");
}
