// The real program on a working folder of a small volume of its own while a PBX sends
// over TCP and a reader asks the database once a second, as pages do: a filler takes the
// volume's last byte for a while and then goes. On a volume with room for every call the
// lines wait while it is full and are all stored once it is gone, without a restart. On
// a volume too small for them all, a stop while the disk is full keeps every line the
// program read (each is stored or waits in the queue) and says none was not queued; once
// the volume has room again, a restart stores the lines that waited. A stop while the
// disk is still full ends at once and in order, whatever a port waits for: a File port
// that waits for its lines' commit, a start with little room, lines the system holds
// unread for a PBX.
//
// The main log and the SMDR log lie beside the volume, so that what the program read is
// known whatever the volume held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <platform/profile.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rodi_browser_fixture.h"
#include "small_volume.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kPbxLine[] = "04/03/2024,09:00:05,00:01:35,5,7101,O,02071234567,11,01";
constexpr char kRefused[] = "Call lines could not be queued";
constexpr char kNotQueued[] = "Call line not queued";
constexpr int kLinesPerSecond = 600;
// While the disk fills: fast enough to be held soon, and far slower than the program
// reads while it may.
constexpr int kPushPerSecond = 3000;
// Bytes sent and not read that show the program reads no more: the system holds them
// (its buffers may grow to megabytes on loopback, so a full buffer is not waited for).
constexpr uint64_t kUnread = 256 * 1024;
// Lines the PBX may send beyond those stored (unless it is told to push on): a slow
// machine does not pile up a backlog that takes minutes to store.
constexpr int kWindow = 3000;

/// Until done() or the guard runs out (a guard, not a timing assertion).
bool PollUntil(const std::function<bool()>& done, int seconds = 180) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

/// A PBX that sends numbered lines over one TCP connection at a steady pace, waiting
/// whenever the program reads nothing. Its send buffer is small, so that it is held
/// soon after the program stops reading. It keeps within kWindow lines of those stored
/// in the database, unless pushing.
class PbxSender {
public:
  PbxSender(int port, const fs::path& database) {
    sqlite3_open(database.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_) thread_ = std::thread([this] { Run(); });
  }
  ~PbxSender() {
    Stop();
    close(fd_);
    sqlite3_close(db_);
  }

  bool Connected() const { return connected_; }
  /// Lines sent whole so far.
  int Sent() const { return sent_.load(); }
  /// Whether the sender waits right now for the program to read.
  bool Held() const { return held_.load(); }
  /// Sends no more than limit lines in all.
  void Limit(int limit) { limit_.store(limit); }
  /// Beyond the window (kPaced), or beyond it and faster (kFast), until the program
  /// reads no more; kWindowed again after.
  enum Mode { kWindowed, kPaced, kFast };
  /// Bytes sent so far.
  uint64_t Bytes() const { return bytes_.load(); }
  /// The lines sent whole whose bytes the program's system has taken (none of them
  /// waits in the sender's own buffer any more).
  int Accepted() const {
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return 0;
    uint64_t left = bytes_.load() - static_cast<uint64_t>(queued), length;
    int n = 0;
    for (; n < sent_.load() && left >= (length = Line(n).size() + 2); ++n) left -= length;
    return n;
  }
  void Push(Mode mode) { mode_.store(mode); }
  bool Done() const { return done_.load(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  static std::string Line(int n) { return std::string(kPbxLine) + ",L" + std::to_string(n); }

private:
  void Run() {
    const auto start = std::chrono::steady_clock::now();
    auto paced = start;
    int stored = 0;
    for (int n = 0; !stop_.load() && n < limit_.load(); ++n) {
      paced += std::chrono::microseconds(1000000 / (mode_.load() == kFast ? kPushPerSecond : kLinesPerSecond));
      std::this_thread::sleep_until(paced);
      while (mode_.load() == kWindowed && !stop_.load() && n >= stored + kWindow) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db_, "select count(*) from raw_calls", -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW)
          stored = sqlite3_column_int(q, 0);
        sqlite3_finalize(q);
        if (n >= stored + kWindow) std::this_thread::sleep_for(100ms);
        paced = std::chrono::steady_clock::now();
      }
      const std::string bytes = Line(n) + "\r\n";
      for (size_t sent = 0; sent < bytes.size() && !stop_.load();) {
        const ssize_t got = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (got > 0) {
          sent += static_cast<size_t>(got);
          bytes_.fetch_add(static_cast<uint64_t>(got));
          held_.store(false);
          continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
          stop_.store(true);
          break;
        }
        // Held: the program leaves the socket full, not just a moment behind.
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 50) == 0) held_.store(true);
      }
      if (!stop_.load()) sent_.store(n + 1);
    }
    held_.store(false);
    done_.store(true);
  }

  int fd_ = -1;
  sqlite3* db_ = nullptr;
  bool connected_ = false;
  std::atomic<int> sent_{0}, limit_{1 << 30};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> held_{false}, stop_{false}, done_{false};
  std::atomic<Mode> mode_{kWindowed};
  std::thread thread_;
};

/// Asks the database once a second, as a page or a report would, until it is stopped.
class Reader {
public:
  explicit Reader(const fs::path& database) {
    thread_ = std::thread([this, database] {
      sqlite3* db = nullptr;
      sqlite3_open(database.c_str(), &db);
      sqlite3_busy_timeout(db, 5000);
      std::unique_lock<std::mutex> guard(lock_);
      while (!stop_) {
        guard.unlock();
        sqlite3_exec(db, "select count(*), max(ID) from raw_calls", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "select count(*) from calls3", nullptr, nullptr, nullptr);
        guard.lock();
        stopped_.wait_for(guard, 1s, [this] { return stop_; });
      }
      sqlite3_close(db);
    });
  }
  ~Reader() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

private:
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

class FullDiskTest : public e2e::RodiServerTest {
protected:
  void TearDown() override {
    e2e::RodiServerTest::TearDown();
    std::error_code ec;
    fs::remove_all(aside_, ec);
  }

  /// The working folder on a new volume of bytes, the logs in the folder SetUp made; the
  /// program started with a TCP port (and a File port on the folder in/ beside the logs),
  /// with freeAtStart bytes free on the volume when not 0.
  void Start(unsigned long long bytes, unsigned long long freeAtStart = 0, bool filePort = false) {
    std::string why;
    if (!volume_.Mount(bytes, &why)) GTEST_SKIP() << why;
    aside_ = work_;
    work_ = volume_.Path() / "work";
    fs::create_directories(work_);
    PrepareWorkFolder("rodi-fulldisk");
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
    const std::string ini = (work_ / "rodi.ini").string();
    ASSERT_TRUE(platform::WritePrivateProfileString("Main", "LogPath", (aside_ / "billlog.txt").c_str(), ini));
    ASSERT_TRUE(platform::WritePrivateProfileString("Comm", "LogFile", (aside_ / "smdrlog.txt").c_str(), ini));
    // The SMDR log is the record of what was read: it is not cut.
    ASSERT_TRUE(platform::WritePrivateProfileString("SMDR", "LogLimit", "1000000000", ini));
    OpenDatabase();
    if (HasFatalFailure()) return;
    pbxPort_ = test_support::FreeTcpPort();
    Exec("insert into pabx(PBXID, PBXName, CommPort, CommBaud, DriverName) values('PBX1', 'Main PBX', 'TCP1', '" +
         std::to_string(pbxPort_) + "', 'csv.js')");
    if (filePort) {
      fs::create_directories(aside_ / "in");
      // Watching the folder, keeping the files read.
      Exec("insert into pabx(PBXID, PBXName, CommPort, CommDTRDSR, CommRTSCTS, CommStopBits, DriverName) values("
           "'PBX2', 'File PBX', 'File1', '" + (aside_ / "in" / "*.txt").string() + "', 'Changes', 'None', 'csv.js')");
    }
    if (freeAtStart > 0) {
      const unsigned long long free = volume_.FreeBytes();
      ASSERT_GT(free, freeAtStart);
      const int fd = open((volume_.Path() / ".ballast").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(free - freeAtStart)), 0);
      close(fd);
    }
    Launch();
  }

  std::string Log() { return ReadFile(aside_ / "billlog.txt"); }

  /// The database's files and their sizes, and whether the program still runs (else what
  /// it said), for a failure's message.
  std::string Files() {
    std::string text = rodi_ > 0 && kill(rodi_, 0) == 0 ? "running; " : "ended: " + ReadFile(aside_ / "rodi.out") + "; ";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work_, ec))
      if (entry.path().filename().string().starts_with("calls.dat"))
        text += entry.path().filename().string() + " " + std::to_string(entry.file_size(ec)) + "; ";
    return text;
  }

  /// Starts the program and waits until it says it has started (once more than before).
  void Launch() {
    const size_t started = Occurrences(Log(), "Intialization has been done.");
    rodi_ = test_support::SpawnInto(work_, {RODI_PATH, "-silent"}, aside_ / "rodi.out");
    ASSERT_GT(rodi_, 0);
    ASSERT_TRUE(PollUntil([&] { return Occurrences(Log(), "Intialization has been done.") > started; })) << Log();
  }

  /// Ends the program as a service manager does, and waits for it; its exit status.
  int Terminate() {
    EXPECT_EQ(kill(rodi_, SIGTERM), 0);
    const int status = e2e::Wait(rodi_);
    rodi_ = -1;
    return status;
  }

  /// Puts a file of lines into the File port's folder whole (written aside, then renamed).
  void DropFile(const std::string& name, const std::vector<std::string>& lines) {
    const fs::path part = aside_ / "in" / (name + ".part");
    {
      std::ofstream out(part, std::ios::binary);
      for (const std::string& line : lines) out << line << "\r\n";
    }
    fs::rename(part, aside_ / "in" / (name + ".txt"));
  }

  /// The lines of the SMDR log: every line the program read (the last one maybe without
  /// its line end, which a stop makes whole).
  std::vector<std::string> LinesRead() {
    const std::string text = ReadFile(aside_ / "smdrlog.txt");
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
      size_t end = text.find("\r\n", begin);
      if (end == std::string::npos) end = text.size();
      if (end > begin) lines.push_back(text.substr(begin, end - begin));
      begin = end + 2;
    }
    return lines;
  }

  std::multiset<std::string> Column(const std::string& sql) {
    std::multiset<std::string> values;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sqlite3_errmsg(db_.get());
    while (sqlite3_step(q) == SQLITE_ROW)
      values.insert(sqlite3_column_text(q, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(q, 0)) : "");
    sqlite3_finalize(q);
    return values;
  }

  /// Whether the program leaves the PBX's lines unread: the PBX waits, or the system holds
  /// kUnread bytes more than the SMDR log has.
  bool Unread(const PbxSender& pbx) {
    std::error_code ec;
    const uint64_t read = fs::file_size(aside_ / "smdrlog.txt", ec);
    return pbx.Held() || (!ec && pbx.Bytes() >= read + kUnread);
  }

  /// Fills the volume until the program, refused by the disk, reads no more of the PBX;
  /// then the filler goes, unless the volume is to stay full.
  void FillUntilHeld(PbxSender& pbx, bool release = true) {
    pbx.Push(PbxSender::kFast);
    volume_.Fill();
    const bool held = PollUntil([&] { return Log().find(kRefused) != std::string::npos && Unread(pbx); });
    if (release) volume_.Release();
    pbx.Push(PbxSender::kWindowed);
    ASSERT_TRUE(held) << "the program went on reading while the disk refused its lines; sent " << pbx.Sent()
                      << ", " << Files() << "\n" << Log().substr(0, 20000);
  }

  test_support::SmallVolume volume_;
  fs::path aside_;
  int pbxPort_ = 0;
};

// Room for every call once the filler goes: the lines read while the disk was full wait,
// and all of them are stored without a restart, each once, while the reader goes on.
TEST_F(FullDiskTest, EveryCallIsStoredOnceTheDiskHasRoomAgain) {
  Start(18ull << 20);
  if (IsSkipped() || HasFatalFailure()) return;
  Reader reader(work_ / "calls.dat");
  PbxSender pbx(pbxPort_, work_ / "calls.dat");
  ASSERT_TRUE(pbx.Connected());
  ASSERT_TRUE(PollUntil([&] { return Count("select count(*) from raw_calls") >= 500; })) << Log();
  FillUntilHeld(pbx);
  if (HasFatalFailure()) return;
  pbx.Limit(pbx.Sent() + 1500);
  ASSERT_TRUE(PollUntil([&] { return pbx.Done(); })) << pbx.Sent();
  const int sent = pbx.Sent();
  const bool stored = PollUntil([&] {
    return Count("select count(*) from raw_calls") >= sent && Count("select count(*) from call_queue") == 0;
  });
  EXPECT_TRUE(stored) << "raw_calls " << Count("select count(*) from raw_calls") << ", call_queue "
                      << Count("select count(*) from call_queue") << " of " << sent << " lines sent; "
                      << volume_.FreeBytes() << " bytes free, " << Files() << "\n" << Log().substr(0, 20000);
  const std::multiset<std::string> raw = Column("select Data from raw_calls");
  for (int n = 0; n < sent; ++n)
    if (raw.count(PbxSender::Line(n)) != 1) {
      ADD_FAILURE() << PbxSender::Line(n) << " stored " << raw.count(PbxSender::Line(n)) << " times";
      break;
    }
  EXPECT_EQ(Count("select count(*) from calls3"), sent);
  EXPECT_EQ(Log().find(kNotQueued), std::string::npos);
}

// Too small for every call: the program fills the volume again with calls after the
// filler goes. A stop then loses nothing it read: every line of the SMDR log is stored
// or waits in the queue, and none is said not queued. With room again, a restart stores
// the lines that waited.
TEST_F(FullDiskTest, AStopOnAFullDiskKeepsEveryLineRead) {
  Start(10ull << 20);
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<std::string> read;
  {
    Reader reader(work_ / "calls.dat");
    PbxSender pbx(pbxPort_, work_ / "calls.dat");
    ASSERT_TRUE(pbx.Connected());
    ASSERT_TRUE(PollUntil([&] { return Count("select count(*) from raw_calls") >= 500; })) << Log();
    FillUntilHeld(pbx);
    if (HasFatalFailure()) return;
    const size_t refusals = Occurrences(Log(), kRefused);
    // The program's own calls fill the volume.
    pbx.Push(PbxSender::kPaced);
    ASSERT_TRUE(PollUntil([&] { return Occurrences(Log(), kRefused) > refusals && Unread(pbx); }))
        << pbx.Sent() << " sent, held " << pbx.Held() << ", done " << pbx.Done() << ", " << volume_.FreeBytes()
        << " bytes free, " << Files() << " queue " << Count("select count(*) from call_queue") << " raw "
        << Count("select count(*) from raw_calls") << "\n" << Log().substr(Log().size() > 8000 ? Log().size() - 8000 : 0);
    Terminate();
    pbx.Stop();
  }
  const std::string log = Log();
  EXPECT_EQ(log.find(kNotQueued), std::string::npos) << log.substr(log.find(kNotQueued), 2000);
  read = LinesRead();
  ASSERT_GT(read.size(), 500u);
  std::multiset<std::string> kept = Column("select Data from raw_calls");
  const std::multiset<std::string> waiting = Column("select Data from call_queue");
  EXPECT_GT(waiting.size(), 0u) << "the test meant the queue to hold lines at the stop";
  kept.insert(waiting.begin(), waiting.end());
  size_t missing = 0;
  std::string first;
  for (const std::string& line : read)
    if (kept.count(line) != 1 && missing++ == 0) first = line;
  EXPECT_EQ(missing, 0u) << "of " << read.size() << " lines read, e.g. " << first;

  // Room again: the lines that waited are stored after a restart, each once.
  ASSERT_TRUE(volume_.Resize(64ull << 20));
  Launch();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PollUntil([&] { return Count("select count(*) from call_queue") == 0; }))
      << Count("select count(*) from call_queue") << "\n" << Log().substr(0, 20000);
  const std::multiset<std::string> raw = Column("select Data from raw_calls");
  for (const std::string& line : read)
    if (raw.count(line) != 1) {
      ADD_FAILURE() << line << " stored " << raw.count(line) << " times";
      break;
    }
}

// With less room than the reserve needs, the TCP port reads nothing, as on a full disk, and
// the main log says why; once there is room, the reserve is made and every line is stored.
TEST_F(FullDiskTest, WithoutRoomForTheReserveTheTcpPortWaits) {
  Start(32ull << 20, 1ull << 20);
  if (IsSkipped() || HasFatalFailure()) return;
  PbxSender pbx(pbxPort_, work_ / "calls.dat");
  ASSERT_TRUE(pbx.Connected());
  constexpr int kLines = 200;
  pbx.Limit(kLines);
  ASSERT_TRUE(PollUntil([&] { return pbx.Done() && Log().find("kept in reserve beside the database") != std::string::npos; }))
      << Log();
  EXPECT_EQ(ReadFile(aside_ / "smdrlog.txt"), "") << "lines were read that a stop could not keep";
  std::error_code ec;
  fs::remove(volume_.Path() / ".ballast", ec);
  ASSERT_TRUE(PollUntil([&] { return Count("select count(*) from raw_calls") >= kLines; })) << Log();
  const std::multiset<std::string> raw = Column("select Data from raw_calls");
  for (int n = 0; n < kLines; ++n) EXPECT_EQ(raw.count(PbxSender::Line(n)), 1u) << PbxSender::Line(n);
  EXPECT_NE(Log().find("is there again"), std::string::npos);
}

// A stop while the disk is full, in the ways a port may still hold lines: it ends in order
// (exit status 0, no thread left behind, no line said not queued), every line the TCP port
// read is stored or waits in the queue, and after a restart with room every line is
// stored once: a File port's lines, read again from their file when their commit did not
// come, and every line the PBX's system handed over before the stop.
struct StopCase {
  const char* name;
  unsigned long long volume, freeAtStart;  // freeAtStart 0: all of it
  bool filePort;       // a File port reads a file of 2,000 lines while the disk is full
  bool pbxStopsFirst;  // the PBX stops sending before the stop, its last lines unread
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopOnFullDiskTest : public FullDiskTest, public ::testing::WithParamInterface<StopCase> {};

std::string FileLine(int n) { return "05/03/2024,10:00:00,00:00:42,3,7102,O,0799123456,12,01,F" + std::to_string(n); }

TEST_P(StopOnFullDiskTest, EndsInOrderAndKeepsEveryLine) {
  const StopCase& c = GetParam();
  Start(c.volume, c.freeAtStart, c.filePort);
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kFileLines = 2000;
  std::vector<std::string> fileLines;
  for (int n = 0; n < kFileLines; ++n) fileLines.push_back(FileLine(n));
  int accepted = 0;
  int status = -1;
  {
    Reader reader(work_ / "calls.dat");
    PbxSender pbx(pbxPort_, work_ / "calls.dat");
    ASSERT_TRUE(pbx.Connected());
    ASSERT_TRUE(PollUntil([&] { return Count("select count(*) from raw_calls") >= 500; })) << Log();
    FillUntilHeld(pbx, false);
    if (HasFatalFailure()) return;
    if (c.filePort) {
      DropFile("calls", fileLines);
      // The File port has read the whole file and waits for its commit.
      ASSERT_TRUE(PollUntil([&] { return ReadFile(aside_ / "smdrlog.txt").find(fileLines.back()) != std::string::npos; }))
          << Log();
    }
    if (c.pbxStopsFirst) {
      pbx.Stop();
      accepted = pbx.Accepted();
      const std::string smdr = ReadFile(aside_ / "smdrlog.txt");
      EXPECT_EQ(smdr.find(PbxSender::Line(accepted - 1) + "\r\n"), std::string::npos)
          << "the test meant lines to wait unread in the system's buffers at the stop";
    }
    status = Terminate();
    pbx.Stop();
  }
  const std::string log = Log();
  EXPECT_EQ(status, 0) << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  for (const char* said : {kNotQueued, "did not end in time", "did not stop in time"})
    EXPECT_EQ(log.find(said), std::string::npos) << said << ": " << log.substr(log.find(said), 2000);

  // Every line the TCP port read is stored or waits in the queue.
  std::multiset<std::string> kept = Column("select Data from raw_calls");
  const std::multiset<std::string> waiting = Column("select Data from call_queue");
  kept.insert(waiting.begin(), waiting.end());
  const std::set<std::string> fromFile(fileLines.begin(), fileLines.end());
  std::vector<std::string> read;
  for (const std::string& line : LinesRead())
    if (!fromFile.count(line)) read.push_back(line);
  ASSERT_GT(read.size(), 500u);
  size_t missing = 0;
  std::string first;
  for (const std::string& line : read)
    if (kept.count(line) != 1 && missing++ == 0) first = line;
  EXPECT_EQ(missing, 0u) << "of " << read.size() << " lines read, e.g. " << first;

  // Room again: a restart stores every line once.
  volume_.Release();
  std::error_code ec;
  fs::remove(volume_.Path() / ".ballast", ec);
  ASSERT_TRUE(volume_.Resize(64ull << 20));
  Launch();
  if (HasFatalFailure()) return;
  if (c.filePort) {
    // A new file makes the port look at its folder again.
    fileLines.push_back(FileLine(kFileLines));
    DropFile("more", {fileLines.back()});
  }
  ASSERT_TRUE(PollUntil([&] {
    return Count("select count(*) from call_queue") == 0 &&
           (!c.filePort || Count("select count(*) from raw_calls where Data like '%,F%'") >= kFileLines + 1);
  })) << Count("select count(*) from call_queue") << "\n" << Log().substr(0, 20000);
  const std::multiset<std::string> raw = Column("select Data from raw_calls");
  std::vector<std::string> expected = read;
  if (c.filePort) expected.insert(expected.end(), fileLines.begin(), fileLines.end());
  for (int n = 0; n < accepted; ++n) expected.push_back(PbxSender::Line(n));
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  size_t wrong = 0;
  for (const std::string& line : expected)
    if (raw.count(line) != 1 && wrong++ == 0)
      ADD_FAILURE() << line << " stored " << raw.count(line) << " times";
  EXPECT_EQ(wrong, 0u) << "of " << expected.size() << " lines; " << accepted << " handed over by the PBX";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopOnFullDiskTest,
    ::testing::Values(StopCase{"FilePortWaitsForItsCommit", 18ull << 20, 0, true, false},
                      StopCase{"LittleRoomAtStart", 32ull << 20, 6ull << 20, false, true},
                      StopCase{"LinesLeftUnread", 18ull << 20, 0, false, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
