// The real rodi, killed with SIGKILL at several points of its intake and started again:
// every line it took is stored once, none twice, the database is sound, and no call is
// stored without its raw row. A clean stop keeps the lines it did not process, and the
// half line a sender had not ended; a disk that fills and frees again loses nothing, and
// UDP senders' lines arrive whole.
//
// rodi runs as a program in a folder of its own with a TCP port and a File port on the
// sample driver (csv.js), and a UDP port where a test adds one. Every line is told apart
// by its number.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spawn_process.h"
#include "main_db.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: CI may run this on two busy cores.
constexpr auto kDeadline = std::chrono::minutes(5);

std::string Line(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "%07d", i);
  return std::string("04/03/2024,10:00:05,00:01:35,5,201,O,0044207") + number + ",1234,01";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// SQLite's own layer follows symbolic links in a database's path, and /proc/<pid>/root
// is one that would lead back to this process's own root: this layer takes paths as given.
const char* PathAsGivenVfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_initialize();
    sqlite3_vfs copy = *sqlite3_vfs_find(nullptr);
    copy.zName = "path-as-given";
    copy.pNext = nullptr;
    copy.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
      if (static_cast<int>(std::strlen(name)) >= size) return SQLITE_CANTOPEN;
      std::strcpy(out, name);
      return SQLITE_OK;
    };
    return copy;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? vfs.zName : nullptr;
}

bool WaitUntil(const std::function<bool()>& check) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class CrashTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = std::make_unique<smdr_test::MainDB>("rodi crash");
    dir_ = db_->dir;
    fs::copy(RODI_WEBROOT "/SMDR", dir_ + "/SMDR", fs::copy_options::recursive);
    // A driver that takes its time over each line, so that a stop finds lines waiting.
    std::string slow = ReadFile(dir_ + "/SMDR/csv.js");
    const std::string head = "function parse_call(row) {";
    slow.replace(slow.find(head), head.size(),
                 head + " var t0 = new Date().getTime(); while (new Date().getTime() - t0 < 25) {}");
    std::ofstream(dir_ + "/SMDR/slow.js") << slow;
    fs::create_directories(dir_ + "/in");
    port_ = test_support::FreeTcpPort();
    db_->exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, CommBaud, IsDeleted, CommRowLimit) "
              "values(1, '1', 'csv.js', 'SMDR', 'TCP1', '" + std::to_string(port_) + "', 0, '13,10')");
    db_->exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, CommDTRDSR, CommXONXOFF, ExProps, "
              "CommStopBits, CommRTSCTS, IsDeleted, CommRowLimit) values(2, '2', 'csv.js', 'SMDR', 'File1', '" +
              dir_ + "/in/*.txt', '1', 'Min', 'Rename', 'Scheduled', 0, '13,10')");
    db_->db.Close();
    std::ofstream(dir_ + "/rodi.ini") << "[Web]\nPort=0\n[Storage]\nDataPath=" << db_->path
                                      << "\n[Settings]\nRunBrowser=0\n";
    int status = -1;
    pid_t label = test_support::SpawnInto(
        dir_, {MKLABEL_PATH, "-o", "vadu.ptl", "AppID={rodi-crash-" + std::to_string(getpid()) + "}"},
        dir_ + "/mklabel.out", true);
    ASSERT_GT(label, 0);
    waitpid(label, &status, 0);
    ASSERT_EQ(status, 0);
  }

  void TearDown() override {
    // Read while rodi runs: a disk of its own goes with it.
    if (HasFailure()) {
      for (const std::string& row : Rows("select Port||' '||Path||' '||FileKey||' '||Taken||' '||Done from call_queue_files"))
        std::fprintf(stderr, "file mark: %s\n", row.c_str());
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir_ + "/in", ec)) std::fprintf(stderr, "in: %s\n", entry.path().c_str());
      std::fprintf(stderr, "--- main log:\n%s\n", Log().c_str());
      std::fprintf(stderr, "--- output:\n%s\n", ReadFile(dir_ + "/rodi.out").c_str());
    }
    if (rodi_ > 0) Stop(SIGKILL);
    root_.clear();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_ + "-seed", ec);
  }

  /// Starts rodi and waits until its TCP port takes connections.
  void Start() {
    rodi_ = test_support::SpawnInto(dir_, {RODI_PATH, "-silent"}, dir_ + "/rodi.out", true);
    ASSERT_GT(rodi_, 0);
    ASSERT_TRUE(WaitUntil([&] {
      const int fd = Connect();
      if (fd < 0) return false;
      close(fd);
      return true;
    })) << "rodi does not listen on its TCP port";
  }

  /// Sends the signal and waits for the end; rodi's exit status.
  int Stop(int signal) {
    kill(rodi_, signal);
    int status = 0;
    waitpid(rodi_, &status, 0);
    rodi_ = -1;
    return status;
  }

  int Connect() { return test_support::ConnectLoopback(port_); }

  void SendLines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += Line(i) + "\r\n";
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
    close(fd);
  }

  /// A file of lines from..to-1, written aside and renamed into the port's pattern.
  void DropFile(const std::string& name, int from, int to) {
    {
      std::ofstream file(dir_ + "/in/" + name + ".tmp", std::ios::binary);
      for (int i = from; i < to; ++i) file << Line(i) << "\r\n";
    }
    fs::rename(dir_ + "/in/" + name + ".tmp", dir_ + "/in/" + name);
  }

  /// The rows of a query as the sqlite3 shell reads them beside the running rodi.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root_ + db_->path).c_str(), &db, SQLITE_OPEN_READONLY,
                        root_.empty() ? nullptr : PathAsGivenVfs()) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(stmt, 0);
          rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
  }
  long long Number(const std::string& sql) {
    std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? -1 : std::atoll(rows[0].c_str());
  }
  long long Stored() { return Number("select count(*) from raw_calls"); }
  long long Waiting() { return Number("select count(*) from call_queue"); }

  /// How often each line is held, stored or still queued.
  std::map<std::string, int> Held() {
    std::map<std::string, int> held;
    for (const std::string& line : Rows("select Data from raw_calls union all select Data from call_queue"))
      ++held[line];
    return held;
  }

  /// Lines from..to-1 are each held exactly once, and nothing else is.
  void ExpectEachOnce(int from, int to) {
    std::map<std::string, int> held = Held();
    int missing = 0, twice = 0;
    for (int i = from; i < to; ++i) {
      auto it = held.find(Line(i));
      if (it == held.end())
        ++missing;
      else if (it->second != 1)
        ++twice;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(held.size(), static_cast<size_t>(to - from));
  }

  /// The database is sound and every stored call has its raw row, and every raw row
  /// that names a call has the whole call.
  void ExpectSound() {
    EXPECT_EQ(Rows("pragma integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Number("select count(*) from calls3 where ID not in (select CallID from raw_calls where CallID is not "
                     "null)"),
              0);
    EXPECT_EQ(Number("select count(*) from raw_calls where CallID is not null and (CallID not in (select ID from "
                     "calls3) or CallID not in (select ID from calls union all select ID from incoming))"),
              0);
    EXPECT_EQ(Number("select count(*) from calls3"), Number("select count(*) from calls") + Number("select count(*) "
                                                                                                    "from incoming"));
  }

  /// After a full disk: lines 0..lines-1 are each stored once in a sound database, none
  /// was ever said to be lost, and rodi stops cleanly.
  void ExpectKeptThroughTheFullDisk(int lines) {
    ExpectEachOnce(0, lines);
    ExpectSound();
    const std::string log = Log();
    EXPECT_EQ(log.find("was not stored"), std::string::npos);
    EXPECT_EQ(log.find("Call line not queued"), std::string::npos);
    EXPECT_EQ(Stop(SIGTERM), 0);
  }

  /// The main log as it stands.
  std::string Log() { return ReadFile(logFile_.empty() ? root_ + dir_ + "/billlog.txt" : logFile_); }

  /// Starts rodi with its working folder (database, logs) on a file system of its own of
  /// megabytes, in a mount namespace of its own; the test reaches the folder through
  /// rodi's root (root_). False (the test is skipped) where user namespaces are not allowed.
  bool StartOnSmallDisk(int megabytes) {
    int status = -1;
    const pid_t probe = test_support::SpawnInto(dir_, {"/usr/bin/unshare", "-Urm", "/bin/true"}, dir_ + "/probe.out");
    if (probe < 0 || waitpid(probe, &status, 0) != probe || status != 0) return false;
    // What rodi needs goes aside; the small disk is mounted over the folder and filled from there.
    const std::string seed = dir_ + "-seed";
    fs::create_directories(seed);
    for (const char* name : {"calls.dat", "rodi.ini", "vadu.ptl"}) fs::copy(dir_ + "/" + name, seed + "/" + name);
    fs::copy(dir_ + "/SMDR", seed + "/SMDR", fs::copy_options::recursive);
    fs::copy(dir_ + "/in", seed + "/in", fs::copy_options::recursive);
    // The main log stays off the small disk: what rodi says while the disk is full is read
    // whole.
    logFile_ = seed + "/billlog.txt";
    std::ofstream(seed + "/rodi.ini", std::ios::app) << "[Main]\nLogPath=" << logFile_ << "\n";
    const std::string script =
        "mount -t tmpfs -o size=" + std::to_string(megabytes) +
        "m tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ && cd \"$1\" && exec \"$3\" -silent";
    rodi_ = test_support::SpawnInto(seed, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script, "sh", dir_, seed,
                                           RODI_PATH},
                                    seed + "/rodi.out", true);
    if (rodi_ <= 0) return false;
    root_ = "/proc/" + std::to_string(rodi_) + "/root";
    const bool listening = WaitUntil([&] {
      const int fd = Connect();
      if (fd < 0) return false;
      close(fd);
      return true;
    });
    EXPECT_TRUE(listening) << ReadFile(seed + "/rodi.out");
    return listening;
  }

  /// Fills rodi's small disk to the last byte.
  void FillDisk() {
    const int fd = open((root_ + dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> block(1 << 20, 'f');
    for (size_t size = block.size(); size > 0; size /= 2)
      while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    close(fd);
  }
  void FreeDisk() { ASSERT_EQ(unlink((root_ + dir_ + "/filler").c_str()), 0); }

  std::unique_ptr<smdr_test::MainDB> db_;
  std::string dir_;
  // Where rodi's files are seen from here: empty, or rodi's root when it has a disk of its own.
  std::string root_;
  // Where the main log is, when not in the working folder.
  std::string logFile_;
  int port_ = 0;
  pid_t rodi_ = -1;
};

// Killed while a sender is still sending: what was stored and queued is a gapless
// start of what was sent (only the last moment's lines, not yet committed, may be
// missing), each line once.
TEST_F(CrashTest, KillWhileLinesArrive) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const int fd = Connect();
    for (int i = 0; sending && fd >= 0; ++i) {
      const std::string line = Line(i) + "\r\n";
      if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
      sent = i + 1;
      if (i % 50 == 49) std::this_thread::sleep_for(1ms);
      // Held to the storing's pace: what the restart drains stays small however busy the machine.
      while (i % 50 == 49 && sending && sent - Stored() > 1000) std::this_thread::sleep_for(20ms);
    }
    if (fd >= 0) close(fd);
  });
  const bool some = WaitUntil([&] { return Stored() >= 300; });
  Stop(SIGKILL);
  sending = false;
  sender.join();
  ASSERT_TRUE(some);

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return Waiting() == 0; }));
  EXPECT_EQ(Stop(SIGTERM), 0);
  const int held = static_cast<int>(Held().size());
  EXPECT_GE(held, 300);
  EXPECT_LE(held, sent.load());
  ExpectEachOnce(0, held);
  ExpectSound();
}

// Killed while queued lines are being stored, twice, at different points: every line
// is stored once in the end.
TEST_F(CrashTest, KillWhileQueuedLinesAreStored) {
  constexpr int kLines = 2000;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SendLines(0, kLines));
  ASSERT_TRUE(WaitUntil([&] { return Stored() + Waiting() == kLines && Stored() >= 200; }));
  Stop(SIGKILL);
  ExpectEachOnce(0, kLines);

  ASSERT_NO_FATAL_FAILURE(Start());
  const long long before = Stored();
  ASSERT_TRUE(WaitUntil([&] { return Stored() >= before + 300 || Waiting() == 0; }));
  Stop(SIGKILL);
  ExpectEachOnce(0, kLines);

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return Waiting() == 0; }));
  EXPECT_EQ(Stop(SIGTERM), 0);
  EXPECT_EQ(Stored(), kLines);
  ExpectEachOnce(0, kLines);
  ExpectSound();
  EXPECT_NE(ReadFile(dir_ + "/billlog.txt").find("call lines are waiting from the last run."), std::string::npos);
}

// A File port killed in the middle of a file, and right after its last line: the next
// run resumes the file where it stopped, and renames it once all its lines are queued.
TEST_F(CrashTest, KillDuringAFileImport) {
  constexpr int kBig = 150000, kSmall = 3000;
  // Each file is in place before the start: the port's first pass follows at once.
  DropFile("big.txt", 0, kBig);
  ASSERT_NO_FATAL_FAILURE(Start());
  const bool midFile = WaitUntil([&] { return Number("select count(*) from call_queue_files where Done=0") > 0; });
  Stop(SIGKILL);
  ASSERT_TRUE(midFile);
  ASSERT_TRUE(fs::exists(dir_ + "/in/big.txt"));
  EXPECT_LT(Held().size(), static_cast<size_t>(kBig));

  // The next run takes the file up again where it stopped.
  DropFile("small.txt", kBig, kBig + kSmall);
  ASSERT_NO_FATAL_FAILURE(Start());
  // Killed once a file's last line is queued: before or just after it is renamed.
  const bool whole = WaitUntil([&] {
    return Number("select count(*) from call_queue_files where Done=1") > 0 || !fs::exists(dir_ + "/in/small.txt");
  });
  Stop(SIGKILL);
  ASSERT_TRUE(whole);

  DropFile("last.txt", kBig + kSmall, kBig + kSmall + 1);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] {
    return !fs::exists(dir_ + "/in/big.txt") && !fs::exists(dir_ + "/in/small.txt") &&
           !fs::exists(dir_ + "/in/last.txt");
  }));
  ASSERT_TRUE(WaitUntil([&] { return Number("select count(*) from call_queue_files") == 0; }));
  Stop(SIGKILL);
  ExpectEachOnce(0, kBig + kSmall + 1);
  ExpectSound();
}

// A File port killed while its mark stands in an overlong line, whose bytes are being
// dropped: the next run takes the file up again where that line begins, so the line's
// tail never passes for a line of its own.
TEST_F(CrashTest, KillWithTheMarkInsideAnOverlongLine) {
  // How often the port records its progress in a file.
  constexpr size_t kMarkEvery = 256 * 1024;
  // Every such point of the file falls inside an overlong line, well past its first
  // 4,095 bytes: whichever mark the kill finds stands in one.
  std::string text;
  std::vector<size_t> overlong;  // where each overlong line begins
  int lines = 0;
  for (size_t mark = kMarkEvery; mark <= 40 * kMarkEvery; mark += kMarkEvery) {
    while (text.size() + Line(lines).size() + 2 < mark - 4300) text += Line(lines++) + "\r\n";
    overlong.push_back(text.size());
    text += std::string(mark + 100 - text.size(), 'X') + "\r\n";
  }
  for (int i = 0; i < 100; ++i) text += Line(lines++) + "\r\n";
  {
    std::ofstream file(dir_ + "/in/big.tmp", std::ios::binary);
    file << text;
  }
  fs::rename(dir_ + "/in/big.tmp", dir_ + "/in/big.txt");

  ASSERT_NO_FATAL_FAILURE(Start());
  const bool midFile = WaitUntil([&] { return Number("select count(*) from call_queue_files where Done=0") > 0; });
  Stop(SIGKILL);
  ASSERT_TRUE(midFile);
  ASSERT_TRUE(fs::exists(dir_ + "/in/big.txt"));
  // The mark that the next run starts from is where an overlong line begins.
  const long long taken = Number("select Taken from call_queue_files where Done=0");
  EXPECT_NE(std::find(overlong.begin(), overlong.end(), static_cast<size_t>(taken)), overlong.end()) << taken;

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(dir_ + "/in/big.txt"); }));
  ASSERT_TRUE(WaitUntil([&] { return Number("select count(*) from call_queue_files") == 0; }));
  Stop(SIGKILL);
  ExpectEachOnce(0, lines);
  EXPECT_EQ(Number("select count(*) from raw_calls where Data like 'X%'"), 0);
  ExpectSound();
}

// A TCP sender whose last line has no line end yet when rodi is told to stop: the line is
// stored as the connection's last, as when the sender closes.
TEST_F(CrashTest, AHalfLineAtAStopIsStored) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  const std::string text = Line(0) + "\r\n" + Line(1);
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  // rodi has read it all once the SMDR log holds it.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir_ + "/smdrlog.txt").find(text) != std::string::npos; }));
  EXPECT_EQ(Stop(SIGTERM), 0);
  close(fd);
  ExpectEachOnce(0, 2);
}

// The working folder's disk fills while lines arrive and are stored: what the engine
// could not store stays queued and is never logged as lost, and once there is room again
// every line is stored, once, without a restart.
TEST_F(CrashTest, AFullDiskKeepsLinesQueuedUntilThereIsRoom) {
  constexpr int kBefore = 600, kDuring = 100;
  // The driver takes its time: lines wait in the queue when the disk fills.
  db_->db.Open(db_->path.c_str(), 2);
  db_->exec("update pabx set DriverName='slow.js' where ID=1");
  db_->db.Close();
  if (!StartOnSmallDisk(48)) GTEST_SKIP() << "user namespaces are not allowed here";
  ASSERT_NO_FATAL_FAILURE(SendLines(0, kBefore));
  ASSERT_TRUE(WaitUntil([&] { return Stored() + Waiting() == kBefore && Stored() > 0; }));

  ASSERT_NO_FATAL_FAILURE(FillDisk());
  ASSERT_NO_FATAL_FAILURE(SendLines(kBefore, kBefore + kDuring));
  // Both the queue's writer and the engine meet the full disk.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("Call lines could not be queued") != std::string::npos; }));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = Log();
    return log.find("could not be stored now") != std::string::npos ||
           log.find("was not stored") != std::string::npos || log.find("was rolled back") != std::string::npos;
  }));
  const long long storedWhenFull = Stored();
  ASSERT_NO_FATAL_FAILURE(FreeDisk());

  ASSERT_TRUE(WaitUntil([&] { return Waiting() == 0 && Stored() == kBefore + kDuring; }))
      << Waiting() << " still queued, " << Stored() << " stored (" << storedWhenFull << " when the disk was full)";
  ExpectKeptThroughTheFullDisk(kBefore + kDuring);
}

// A File port has queued a whole file, and the disk fills while its lines are stored:
// once there is room again they are all stored on their own, with no line arriving
// after (the retry is not left waiting for one), once each.
TEST_F(CrashTest, AfterAFullDiskAFilesQueuedLinesAreStoredWithoutANewLine) {
  constexpr int kLines = 800;
  // 25 ms a line: most of the file still waits in the queue when the disk fills.
  db_->db.Open(db_->path.c_str(), 2);
  db_->exec("update pabx set DriverName='slow.js' where ID=2");
  db_->db.Close();
  DropFile("big.txt", 0, kLines);
  if (!StartOnSmallDisk(48)) GTEST_SKIP() << "user namespaces are not allowed here";
  ASSERT_TRUE(WaitUntil([&] {
    return !fs::exists(root_ + dir_ + "/in/big.txt") && Number("select count(*) from call_queue_files") == 0 &&
           Stored() + Waiting() == kLines;
  }));

  // A reader holds the log: it cannot start over, and the next group needs new room.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root_ + db_->path).c_str(), &reader, SQLITE_OPEN_READONLY, PathAsGivenVfs()), SQLITE_OK);
  sqlite3_busy_timeout(reader, 10000);
  ASSERT_EQ(sqlite3_exec(reader, "begin; select count(*) from call_queue", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_NO_FATAL_FAILURE(FillDisk());
  const bool met = WaitUntil([&] { return Log().find("could not be stored now") != std::string::npos; });
  sqlite3_exec(reader, "commit", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  ASSERT_TRUE(met) << Waiting() << " still queued";
  const long long waitingWhenFull = Waiting();
  EXPECT_GT(waitingWhenFull, 0);
  ASSERT_NO_FATAL_FAILURE(FreeDisk());

  ASSERT_TRUE(WaitUntil([&] { return Waiting() == 0 && Stored() == kLines; }))
      << Waiting() << " still queued, " << Stored() << " stored (" << waitingWhenFull
      << " queued when the disk was full)";
  ExpectKeptThroughTheFullDisk(kLines);
}

// PBXs that send over UDP: a datagram is read whole however long it is, two senders'
// unfinished lines never mix, and a line that waits for its end is stored, and said so,
// when too many senders wait or when its sender stays silent; none is lost.
TEST_F(CrashTest, UdpDatagramsAreReadWholeAndSendersKeepTheirLinesApart) {
  const int udp = test_support::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_GT(udp, 0);
  db_->db.Open(db_->path.c_str(), 2);
  // Before the TCP port: once that takes connections, this one is bound.
  db_->exec("insert into pabx(ID, PBXID, DriverName, DriverRootPath, CommPort, CommBaud, IsDeleted, CommRowLimit) "
            "values(0, '3', 'csv.js', 'SMDR', 'UDP1', '" + std::to_string(udp) + "', 0, '13,10')");
  db_->db.Close();
  ASSERT_NO_FATAL_FAILURE(Start());

  std::vector<int> senders;
  auto sender = [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udp));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    senders.push_back(fd);
    return fd;
  };
  auto send = [&](int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
  };
  // The port has read the datagram once the SMDR log holds its end: the next one cannot
  // overrun the socket's buffer.
  auto heard = [&](const std::string& tail) {
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir_ + "/smdrlog.txt").find(tail) != std::string::npos; })) << tail;
  };
  std::vector<std::string> expected;
  int next = 0;

  // 70 lines in a datagram of 4,270 bytes, then 65,507 bytes, the most one holds.
  const int many = sender();
  std::string datagram;
  for (int i = 0; i < 70; ++i, ++next) {
    expected.push_back(Line(next));
    datagram += Line(next) + "\r\n";
  }
  ASSERT_NO_FATAL_FAILURE(send(many, datagram));
  ASSERT_NO_FATAL_FAILURE(heard(expected.back()));
  datagram.clear();
  const size_t lineSize = Line(0).size() + 2;
  while (datagram.size() + 3 * lineSize <= 65507) {
    expected.push_back(Line(next));
    datagram += Line(next++) + "\r\n";
  }
  // The last line is padded to fill the datagram to its last byte.
  const size_t pad = 65507 - datagram.size() - lineSize - 1;
  expected.push_back(Line(next++) + "," + std::string(pad, 'P'));
  datagram += expected.back() + "\r\n";
  ASSERT_EQ(datagram.size(), 65507u);
  ASSERT_NO_FATAL_FAILURE(send(many, datagram));
  ASSERT_NO_FATAL_FAILURE(heard(expected.back()));

  // Sender A's half line, sender B's whole line, then the rest of A's.
  const int a = sender(), b = sender();
  const std::string lineA = Line(next++), lineB = Line(next++);
  expected.push_back(lineA);
  expected.push_back(lineB);
  ASSERT_NO_FATAL_FAILURE(send(a, lineA.substr(0, 30)));
  ASSERT_NO_FATAL_FAILURE(send(b, lineB + "\r\n"));
  ASSERT_NO_FATAL_FAILURE(heard(lineB));
  ASSERT_NO_FATAL_FAILURE(send(a, lineA.substr(30) + "\r\n"));
  ASSERT_NO_FATAL_FAILURE(heard(lineA.substr(30)));

  // More senders with a line waiting for its end than are kept: the first one's line is
  // stored to make room; every other one once its sender has been silent a while.
  for (int i = 0; i < 257; ++i) {
    expected.push_back(Line(next++));
    ASSERT_NO_FATAL_FAILURE(send(sender(), expected.back()));
    if (i % 64 == 63 || i == 256) {
      ASSERT_NO_FATAL_FAILURE(heard(expected.back()));
    }
  }

  ASSERT_TRUE(WaitUntil([&] { return Waiting() == 0 && Stored() >= static_cast<long long>(expected.size()); }))
      << Stored() << " stored of " << expected.size();
  std::map<std::string, int> held = Held();
  int missing = 0, twice = 0;
  for (const std::string& line : expected) {
    if (held[line] == 0) ++missing;
    if (held[line] > 1) ++twice;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(held.size(), expected.size());
  const std::string log = Log();
  EXPECT_NE(log.find("Too many senders with an unfinished line for UDP1: the line from 127.0.0.1, silent longest, is "
                     "stored as it stands."),
            std::string::npos);
  EXPECT_NE(log.find("The line from 127.0.0.1 for UDP1 had no line end after 10 seconds; it is stored as it stands."),
            std::string::npos);
  for (int fd : senders) close(fd);
  EXPECT_EQ(Stop(SIGTERM), 0);
}

// A clean stop with lines still waiting keeps them, and says how many; the next start
// stores them.
TEST_F(CrashTest, CleanStopKeepsWaitingLines) {
  constexpr int kLines = 3000;
  db_->db.Open(db_->path.c_str(), 2);
  db_->exec("update pabx set DriverName='slow.js' where ID=1");
  db_->db.Close();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SendLines(0, kLines));
  ASSERT_TRUE(WaitUntil([&] { return Stored() + Waiting() == kLines && Stored() > 0; }));
  EXPECT_EQ(Stop(SIGTERM), 0);
  const long long waiting = Waiting();
  EXPECT_GT(waiting, 0);
  EXPECT_NE(ReadFile(dir_ + "/billlog.txt").find(std::to_string(waiting) + " call lines wait in the queue for the next "
                                                                           "start."),
            std::string::npos);
  ExpectEachOnce(0, kLines);

  db_->db.Open(db_->path.c_str(), 2);
  db_->exec("update pabx set DriverName='csv.js' where ID=1");
  db_->db.Close();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return Waiting() == 0; }));
  EXPECT_EQ(Stop(SIGTERM), 0);
  EXPECT_EQ(Stored(), kLines);
  ExpectEachOnce(0, kLines);
  ExpectSound();
}

}  // namespace
