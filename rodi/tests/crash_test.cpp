// The real rodi, killed with SIGKILL at several points of its intake and started again:
// every line it took is stored once, none twice, the database is sound, and no call is
// stored without its raw row. And a clean stop keeps the lines it did not process.
//
// rodi runs as a program in a folder of its own with a TCP port and a File port on the
// sample driver (csv.js). Every line is told apart by its number.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
    if (rodi_ > 0) Stop(SIGKILL);
    if (HasFailure()) {
      for (const std::string& row : Rows("select Port||' '||Path||' '||FileKey||' '||Taken||' '||Done from call_queue_files"))
        std::fprintf(stderr, "file mark: %s\n", row.c_str());
      for (const auto& entry : fs::directory_iterator(dir_ + "/in")) std::fprintf(stderr, "in: %s\n", entry.path().c_str());
      std::fprintf(stderr, "--- main log:\n%s\n", ReadFile(dir_ + "/billlog.txt").c_str());
      std::fprintf(stderr, "--- output:\n%s\n", ReadFile(dir_ + "/rodi.out").c_str());
    }
    db_.reset();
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
    if (sqlite3_open_v2(db_->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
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

  std::unique_ptr<smdr_test::MainDB> db_;
  std::string dir_;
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
