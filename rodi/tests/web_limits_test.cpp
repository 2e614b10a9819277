// The real rodi's web server under large bodies and many connections: a long body is
// gathered in a temporary file in the working folder (the server's memory stays
// bounded, the file goes when the request does), pages read small and large forms
// alike, forms beyond [Web] MaxFormSize are refused, [Web] MaxConnections answers 503
// beyond its count once no connection still reading its request can give way, slow
// requests are cut, a stop during reports answers their pages, and a stop that a page
// holds past its limit ends with a failing exit code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <platform/profile.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main_db.h"
#include "spawn_process.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: CI may run this on two busy cores.
constexpr auto kDeadline = std::chrono::minutes(3);

bool WaitUntil(const std::function<bool()>& check) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pages echo what they read of the form and save the upload under the name the
// form gives; the first also takes the whole body as text.
constexpr char kSavePage[] =
    "t=<%=Form('t')%>|up=<%=Form('up[0]')%>|save=<%=MPFormSave('up', 'saved-' + Form('t') + '.bin')%>";
constexpr char kEchoPage[] =
    "t=<%=Form('t')%>|up=<%=Form('up[0]')%>|save=<%=MPFormSave('up', 'saved-' + Form('t') + '.bin')%>"
    "|a=<%=Form('a')%>|big=<%=Form('big').length%>|post=<%=PostString.length%>";

constexpr char kBoundary[] = "----b0und4ry";

std::string Multipart(const std::string& title, const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + title +
         "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"c:\\x.bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

// size bytes of every value, none of which ends a line.
std::string Bytes(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) % 256);
  for (char& c : data)
    if (c == '\r' || c == '\n' || c == '-') c = 'x';
  return data;
}

class WebLimitsTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = std::make_unique<smdr_test::MainDB>("rodi web limits");
    dir_ = db_->dir;
    db_->db.Close();
    fs::create_directories(dir_ + "/HTML");
    std::ofstream(dir_ + "/HTML/global.js") << "";
    std::ofstream(dir_ + "/HTML/echo.html") << kEchoPage;
    std::ofstream(dir_ + "/HTML/save.html") << kSavePage;
    std::ofstream(dir_ + "/HTML/a.txt") << "static";
    int status = -1;
    pid_t label = test_support::SpawnInto(
        dir_, {MKLABEL_PATH, "-o", "vadu.ptl", "AppID={rodi-web-" + std::to_string(getpid()) + "}"},
        dir_ + "/mklabel.out");
    ASSERT_GT(label, 0);
    waitpid(label, &status, 0);
    ASSERT_EQ(status, 0);
  }

  void TearDown() override {
    if (rodi_ > 0) {
      kill(rodi_, SIGKILL);
      waitpid(rodi_, nullptr, 0);
    }
    if (HasFailure()) {
      std::fprintf(stderr, "--- main log:\n%s\n", ReadFile(dir_ + "/billlog.txt").c_str());
      std::fprintf(stderr, "--- output:\n%s\n", ReadFile(dir_ + "/rodi.out").c_str());
    }
    db_.reset();
  }

  /// Starts rodi with the lines of section Web and waits until its web port answers.
  /// heldReports: rodi makes its reports with the stand-in library, whose report
  /// "HoldFile:<path>" is held until the test makes <path> (HoldRequest, Release).
  void Start(const std::string& web, bool heldReports = false) {
    std::ofstream(dir_ + "/rodi.ini") << "[Web]\nPort=0\n" << web << "[Storage]\nDataPath=" << db_->path
                                      << "\n[Settings]\nRunBrowser=0\n[Report]\nMaxConcurrent=50\n";
    if (heldReports) {
      // The libraries are looked for beside basekit first: both come from a folder of
      // the test's own, which the loader searches before the program's.
      const std::string libs = dir_ + "/libs";
      fs::create_directories(libs);
      fs::create_directories(dir_ + "/HTML/Reports");
      std::error_code ignored;
      fs::create_symlink(BASEKIT_LIB, libs + "/" + fs::path(BASEKIT_LIB).filename().string(), ignored);
      fs::create_symlink(FAKE_REPORTLIB, libs + "/libfolioprint.so", ignored);
      std::ofstream(dir_ + "/HTML/hold.html")
          << "<% var r = GenFolioprint('HoldFile:' + Form('h'), 'Reports/' + Form('t') + '.pdf', '');"
             " Write('r=' + r + '|' + GetReportError()); %>";
      setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
    }
    rodi_ = test_support::SpawnInto(dir_, {RODI_PATH, "-silent"}, dir_ + "/rodi.out");
    unsetenv("LD_LIBRARY_PATH");
    ASSERT_GT(rodi_, 0);
    ASSERT_TRUE(WaitUntil([&] {
      port_ = std::atoi(platform::GetPrivateProfileString("Web", "Port", "0", dir_ + "/rodi.ini").c_str());
      if (port_ <= 0) return false;
      int fd = Connect();
      if (fd < 0) return false;
      close(fd);
      return true;
    })) << "rodi's web server does not answer";
  }

  int Connect() { return test_support::ConnectLoopback(port_); }

  /// A connection from a loopback address of its own (127.x.y.z), standing for
  /// another host; -1 when it cannot be made.
  int ConnectFrom(const char* source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  /// The response to a whole request sent from source.
  std::string ExchangeFrom(const char* source, const std::string& request) {
    int fd = ConnectFrom(source);
    if (fd < 0) return std::string();
    SendAll(fd, request);
    return ReadAll(fd);
  }

  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  /// Everything the server sends until it closes; the connection is closed then.
  static std::string ReadAll(int fd) {
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  /// True when the server has answered or closed fd (it has something to read).
  static bool Answered(int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  static std::string PostHead(const std::string& path, const std::string& type, size_t length) {
    return "POST " + path + " HTTP/1.0\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }

  /// The response to a whole request.
  std::string Exchange(const std::string& request) {
    int fd = Connect();
    if (fd < 0) return std::string();
    SendAll(fd, request);
    return ReadAll(fd);
  }

  /// A request for the page that makes the held report tag.
  std::string HoldRequest(const std::string& tag) {
    const std::string form = "h=" + dir_ + "/hold-" + tag + "&t=" + tag;
    return PostHead("/hold.html", "application/x-www-form-urlencoded", form.size()) + form;
  }
  bool Held(const std::string& tag) { return fs::exists(dir_ + "/hold-" + tag + ".held"); }
  void Release(const std::string& tag) { std::ofstream(dir_ + "/hold-" + tag) << "go"; }

  /// Waits for rodi to end; its exit status.
  int WaitForExit() {
    int status = -1;
    waitpid(rodi_, &status, 0);
    rodi_ = -1;
    return status;
  }

  /// The body files in the working folder.
  std::vector<std::string> BodyFiles() {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().rfind("httpbody-", 0) == 0) files.push_back(entry.path());
    return files;
  }

  /// The descriptors the rodi process holds open.
  size_t OpenDescriptors() {
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(rodi_) + "/fd", error), end; !error && it != end;
         it.increment(error))
      ++count;
    return count;
  }

  /// The connections from source to rodi's web port that the system still holds for
  /// the server: accepted or waiting to be, open or closed by the peer only.
  size_t HeldFrom(const char* source) {
    in_addr address{};
    inet_pton(AF_INET, source, &address);
    char hex[16];
    // The tables print an address as the number its bytes make on this machine.
    std::snprintf(hex, sizeof hex, "%08X", address.s_addr);
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", port_);
    size_t held = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the column names
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::string remoteAddress = remote.substr(0, remote.find(':'));
        const bool toServer = local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0;
        const bool fromSource = remoteAddress.size() >= 8 && remoteAddress.compare(remoteAddress.size() - 8, 8, hex) == 0;
        // 01 established, 08 closed by the peer (CLOSE-WAIT).
        if (toServer && fromSource && (state == "01" || state == "08")) ++held;
      }
    }
    return held;
  }

  /// A figure of the rodi process's status file, in kB.
  long StatusKb(const char* key) {
    std::ifstream status("/proc/" + std::to_string(rodi_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
  }

  std::unique_ptr<smdr_test::MainDB> db_;
  std::string dir_;
  pid_t rodi_ = -1;
  int port_ = 0;
};

std::string BodyOfResponse(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST_F(WebLimitsTest, SmallAndLargeFormsReachThePageAlike) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  // 1 MiB and one byte more of form: the first stays in memory, the second goes to a file.
  for (size_t size : {size_t{1000}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string data = Bytes(size);
    const std::string title = std::string("T").append(std::to_string(size));
    const std::string body = Multipart(title, data);
    const std::string response = Exchange(PostHead("/echo.html", type, body.size()) + body);
    EXPECT_EQ(response.rfind("HTTP/1.0 200", 0), 0u) << response;
    // The body as text has as many characters as bytes only when it is ASCII.
    EXPECT_EQ(BodyOfResponse(response).rfind("t=" + title + "|up=c:\\x.bin|save=0|a=|big=0|post=", 0), 0u)
        << response;
    EXPECT_TRUE(ReadFile(dir_ + "/saved-" + title + ".bin") == data);

    const std::string form = "a=J%C3%B6rg+M&big=" + std::string(size, 'x');
    EXPECT_EQ(BodyOfResponse(Exchange(PostHead("/echo.html", "application/x-www-form-urlencoded", form.size()) + form)),
              "t=|up=|save=1|a=J\xC3\xB6rg M|big=" + std::to_string(size) + "|post=" + std::to_string(form.size()));
  }
  EXPECT_TRUE(WaitUntil([&] { return BodyFiles().empty(); }));
}

TEST_F(WebLimitsTest, ALargeBodyWaitsInAFileAndTheMemoryStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  // A first request, so that what serving itself takes is in the starting figure.
  const std::string small = Multipart("small", Bytes(1000));
  ASSERT_EQ(Exchange(PostHead("/save.html", type, small.size()) + small).rfind("HTTP/1.0 200", 0), 0u);
  const long before = StatusKb("VmHWM");
  ASSERT_GT(before, 0);

  const std::string data = Bytes(50u << 20);
  const std::string body = Multipart("big", data);
  int fd = Connect();
  ASSERT_GE(fd, 0);
  const size_t half = body.size() / 2;
  ASSERT_TRUE(SendAll(fd, PostHead("/save.html", type, body.size()) + body.substr(0, half)));
  // Half of it sent: it waits in a file of the working folder.
  std::vector<std::string> files;
  ASSERT_TRUE(WaitUntil([&] {
    files = BodyFiles();
    return files.size() == 1 && fs::file_size(files[0]) > 0;
  }));
  ASSERT_TRUE(SendAll(fd, std::string_view(body).substr(half)));
  const std::string response = ReadAll(fd);
  EXPECT_EQ(BodyOfResponse(response), "t=big|up=c:\\x.bin|save=0") << response.substr(0, 400);
  EXPECT_TRUE(ReadFile(dir_ + "/saved-big.bin") == data);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(files[0]); })) << files[0];

  // 50 MB in memory would have raised the peak by at least as much; the sanitizers'
  // own bookkeeping stays far below it.
  const long after = StatusKb("VmHWM");
  std::printf("rodi's peak memory (VmHWM) before the 50 MB upload %ld kB, after %ld kB\n", before, after);
  EXPECT_LT(after - before, 20 * 1024) << "VmHWM before " << before << " kB, after " << after << " kB";

  // A connection that breaks mid-body leaves no file behind.
  fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, PostHead("/save.html", type, body.size()) + body.substr(0, half)));
  ASSERT_TRUE(WaitUntil([&] { return BodyFiles().size() == 1; }));
  close(fd);
  EXPECT_TRUE(WaitUntil([&] { return BodyFiles().empty(); }));

  // Nor does a stop in the middle of one.
  fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, PostHead("/save.html", type, body.size()) + body.substr(0, half)));
  ASSERT_TRUE(WaitUntil([&] { return BodyFiles().size() == 1; }));
  kill(rodi_, SIGTERM);
  int status = -1;
  waitpid(rodi_, &status, 0);
  rodi_ = -1;
  close(fd);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(BodyFiles().empty());

  // A run killed in the middle of one leaves its file; the next start removes it.
  ASSERT_NO_FATAL_FAILURE(Start(""));
  fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, PostHead("/save.html", type, body.size()) + body.substr(0, half)));
  ASSERT_TRUE(WaitUntil([&] { return BodyFiles().size() == 1; }));
  kill(rodi_, SIGKILL);
  waitpid(rodi_, nullptr, 0);
  rodi_ = -1;
  close(fd);
  ASSERT_EQ(BodyFiles().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(Start(""));
  EXPECT_TRUE(BodyFiles().empty());
}

TEST_F(WebLimitsTest, ConnectionsBeyondMaxConnectionsAreAnswered503) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxConnections=3\n", true));
  // Three pages that wait for their reports hold the server's three places; being past
  // their requests, none of them gives way to a newcomer.
  std::vector<int> pages;
  for (const char* tag : {"m0", "m1", "m2"}) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, HoldRequest(tag)));
    pages.push_back(fd);
    ASSERT_TRUE(WaitUntil([&] { return Held(tag); }));
  }
  std::string response = Exchange("GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.0 503", 0), 0u) << response;
  EXPECT_EQ(response.find("static"), std::string::npos);
  // One of them ends: a new connection is served again.
  Release("m0");
  EXPECT_EQ(BodyOfResponse(ReadAll(pages[0])), "r=0|");
  ASSERT_TRUE(WaitUntil([&] {
    response = Exchange("GET /a.txt HTTP/1.0\r\n\r\n");
    return response.rfind("HTTP/1.0 200", 0) == 0;
  })) << response;
  EXPECT_EQ(BodyOfResponse(response), "static");
  Release("m1");
  Release("m2");
  for (size_t i = 1; i < pages.size(); ++i) EXPECT_EQ(BodyOfResponse(ReadAll(pages[i])), "r=0|");
}

// Connections that send nothing give way, when every place is taken, to one that comes
// with its whole request.
TEST_F(WebLimitsTest, SilentConnectionsGiveWayToAWholeRequest) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxConnections=3\n"));
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(ConnectFrom("127.0.0.5"));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(BodyOfResponse(ExchangeFrom("127.0.0.6", "GET /a.txt HTTP/1.0\r\n\r\n")), "static");
  for (int fd : silent) close(fd);
}

// A client's request can still be on its way when the next newcomer needs a place: the
// client, just made and not heard yet, is not the one that gives way.
TEST_F(WebLimitsTest, AClientWhoseRequestIsStillOnItsWayKeepsItsPlace) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxConnections=3\nMaxConnectionsPerHost=8\nHeadTimeout=3600\n"));
  std::vector<int> slow;
  auto trickle = [&] {
    int fd = ConnectFrom("127.0.3.1");
    SendAll(fd, "GET /a.txt HTTP/1.0\r\nX-Slow: ");
    slow.push_back(fd);
  };
  auto cut = [&] { return std::count_if(slow.begin(), slow.end(), Answered); };
  for (int i = 0; i < 3; ++i) trickle();
  // The client takes a place: a slow one gives way.
  int client = ConnectFrom("127.0.3.2");
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitUntil([&] { return cut() == 1; }));
  // So must one for the next slow newcomer, not the client that has sent nothing yet.
  trickle();
  ASSERT_TRUE(WaitUntil([&] { return cut() == 2 || Answered(client); }));
  EXPECT_FALSE(Answered(client));
  SendAll(client, "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(BodyOfResponse(ReadAll(client)), "static");
  for (int fd : slow) close(fd);
}

TEST_F(WebLimitsTest, OneHostTricklingHeadersLeavesRoomForOthers) {
  // A head deadline far away: the host keeps its connections for as long as it trickles.
  ASSERT_NO_FATAL_FAILURE(Start("MaxConnections=12\nMaxConnectionsPerHost=4\nHeadTimeout=3600\n"));
  // More connections from one host than the whole server holds, each sending its head
  // a byte at a time.
  std::vector<int> flood;
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectFrom("127.0.0.2");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    SendAll(fd, "GET /a.txt HTTP/1.0\r\nX-Slow: ");
    flood.push_back(fd);
  }
  // The host holds four places; the rest of its connections are answered 503.
  ASSERT_TRUE(WaitUntil([&] { return std::count_if(flood.begin(), flood.end(), Answered) == 16; }));
  std::vector<int> held;
  for (int fd : flood) {
    if (Answered(fd))
      EXPECT_EQ(ReadAll(fd).rfind("HTTP/1.0 503", 0), 0u);
    else
      held.push_back(fd);
  }
  // While they trickle on, another host is served.
  std::string response;
  ASSERT_TRUE(WaitUntil([&] {
    for (int fd : held) SendAll(fd, "x");
    response = ExchangeFrom("127.0.0.3", "GET /a.txt HTTP/1.0\r\n\r\n");
    return response.rfind("HTTP/1.0 200", 0) == 0;
  })) << response;
  EXPECT_EQ(BodyOfResponse(response), "static");
  for (int fd : held) {
    // A held one still gets its answer once its head is whole.
    EXPECT_FALSE(Answered(fd));
    ASSERT_TRUE(SendAll(fd, "\r\n\r\n"));
    EXPECT_EQ(BodyOfResponse(ReadAll(fd)), "static");
  }
}

TEST_F(WebLimitsTest, AHeadOrBodyThatTricklesIsCutOffAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(Start("HeadTimeout=1\n"));
  // A byte at a time, never idle for long, never done: closed once its time is up. A
  // body gets the head's time and then must keep a minimum rate.
  const char* kStarts[] = {
      "GET /a.txt HTTP/1.0\r\nX-Slow: ",
      "POST /echo.html HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000\r\n\r\na=",
  };
  for (const char* start : kStarts) {
    SCOPED_TRACE(start);
    int slow = ConnectFrom("127.0.0.4");
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(SendAll(slow, start));
    ASSERT_TRUE(WaitUntil([&] {
      if (Answered(slow) || !SendAll(slow, "x")) return true;
      std::this_thread::sleep_for(50ms);
      return false;
    }));
    char buffer[256];
    EXPECT_LE(recv(slow, buffer, sizeof buffer, 0), 0) << "the slow request was answered";
    close(slow);
  }
  // A head that comes whole is served as ever.
  EXPECT_EQ(BodyOfResponse(ExchangeFrom("127.0.0.4", "GET /a.txt HTTP/1.0\r\n\r\n")), "static");
}

// Twenty hosts hold every place with requests that never end, connecting again as soon as
// one of theirs is cut; a client that sends its request whole is served all the same.
TEST_F(WebLimitsTest, AClientWithAWholeRequestIsServedDuringASlowFloodFromManyHosts) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxConnections=30\nMaxConnectionsPerHost=3\nHeadTimeout=3600\n"));
  const char* kFloods[] = {
      "GET /a.txt HTTP/1.0\r\nX-Slow: ",
      "POST /echo.html HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000\r\n\r\na=",
  };
  for (const char* flood : kFloods) {
    SCOPED_TRACE(flood);
    struct Slot {
      std::string source;
      int fd = -1;
    };
    std::vector<Slot> slots;
    for (int host = 1; host <= 20; ++host)
      for (int i = 0; i < 3; ++i) slots.push_back({"127.0.1." + std::to_string(host), -1});
    auto refill = [&] {
      for (Slot& slot : slots) {
        if (slot.fd >= 0 && !Answered(slot.fd)) continue;
        if (slot.fd >= 0) close(slot.fd);
        slot.fd = ConnectFrom(slot.source.c_str());
        if (slot.fd >= 0) SendAll(slot.fd, flood);
      }
    };
    // Sixty connections for thirty places: every place is taken.
    refill();
    std::atomic<bool> done{false};
    std::thread flooder([&] {
      while (!done) {
        refill();
        std::this_thread::sleep_for(20ms);
      }
    });
    int served = 0;
    std::string response;
    for (int i = 0; i < 20; ++i) {
      response = ExchangeFrom("127.0.2.1", "GET /a.txt HTTP/1.0\r\n\r\n");
      if (response.rfind("HTTP/1.0 200", 0) == 0 && BodyOfResponse(response) == "static") ++served;
    }
    done = true;
    flooder.join();
    EXPECT_EQ(served, 20) << response;
    for (Slot& slot : slots)
      if (slot.fd >= 0) close(slot.fd);
  }
}

TEST_F(WebLimitsTest, FormsAndFieldsBeyondTheFormLimitAreRefused413) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxFormSize=100000\n"));
  const std::string urlType = "application/x-www-form-urlencoded";
  const std::string multiType = std::string("multipart/form-data; boundary=") + kBoundary;
  auto field = [](const std::string& name, const std::string& value) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  struct Case {
    const char* what;
    std::string type, body;
    const char* status;
  };
  const std::string atLimit = "a=" + std::string(100000 - 2, 'x');
  const std::vector<Case> cases = {
      {"url-encoded at the limit", urlType, atLimit, "HTTP/1.0 200"},
      {"url-encoded one byte beyond", urlType, atLimit + "x", "HTTP/1.0 413"},
      {"a large file beside small fields", multiType, Multipart("file", Bytes(1u << 20)), "HTTP/1.0 200"},
      {"a field beyond the limit", multiType,
       field("t", "big") + field("a", std::string(100001, 'y')) + "--" + kBoundary + "--\r\n", "HTTP/1.0 413"},
      {"fields beyond the limit together", multiType,
       field("a", std::string(60000, 'y')) + field("b", std::string(60000, 'z')) + "--" + kBoundary + "--\r\n",
       "HTTP/1.0 413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string response = Exchange(PostHead("/echo.html", c.type, c.body.size()) + c.body);
    EXPECT_EQ(response.substr(0, 12), c.status) << response.substr(0, 200);
  }
  EXPECT_TRUE(ReadFile(dir_ + "/saved-file.bin") == Bytes(1u << 20));
}

TEST_F(WebLimitsTest, TheDefaultFormLimitIsAFewMegabytes) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  const std::string form = "a=" + std::string((4u << 20) - 1, 'x');
  EXPECT_EQ(Exchange(PostHead("/echo.html", "application/x-www-form-urlencoded", form.size()) + form).substr(0, 12),
            "HTTP/1.0 413");
}

// Reports running when the stop comes are waited for while the server goes on serving; a
// report asked for meanwhile is refused at once rather than made on the server's thread.
TEST_F(WebLimitsTest, AReportAskedForDuringAStopIsAnswered503) {
  ASSERT_NO_FATAL_FAILURE(Start("", true));
  std::vector<std::string> tags = {"p0", "p1", "p2"};
  std::vector<int> pages;
  for (const std::string& tag : tags) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, HoldRequest(tag)));
    pages.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return std::all_of(tags.begin(), tags.end(), [&](auto& t) { return Held(t); }); }));
  kill(rodi_, SIGTERM);
  // A report asked for before the stop began is held as the others; one asked for once
  // it has begun is answered at once.
  std::string late;
  for (int n = 0; late.empty(); ++n) {
    const std::string tag = "late" + std::to_string(n);
    int fd = Connect();
    ASSERT_GE(fd, 0) << "the server stopped listening before the reports were done";
    ASSERT_TRUE(SendAll(fd, HoldRequest(tag)));
    ASSERT_TRUE(WaitUntil([&] { return Answered(fd) || Held(tag); })) << tag << " neither answered nor held";
    if (Answered(fd)) {
      late = ReadAll(fd);
    } else {
      tags.push_back(tag);
      pages.push_back(fd);
    }
  }
  EXPECT_EQ(late.rfind("HTTP/1.0 503", 0), 0u) << late;
  EXPECT_EQ(BodyOfResponse(late), "the server is stopping");
  // Static pages are served meanwhile, and the pages from before still wait.
  EXPECT_EQ(BodyOfResponse(Exchange("GET /a.txt HTTP/1.0\r\n\r\n")), "static");
  for (int fd : pages) EXPECT_FALSE(Answered(fd));
  for (const std::string& tag : tags) Release(tag);
  for (int fd : pages) EXPECT_EQ(BodyOfResponse(ReadAll(fd)), "r=0|");
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(ReadFile(dir_ + "/billlog.txt").find("HTTP engine has been stopped."), std::string::npos);
}

// A report that outlasts the stop's wait: its page is answered 503, the storage still
// closes in order, and the program ends.
TEST_F(WebLimitsTest, APageStillWaitingWhenTheStopsTimeIsUpIsAnswered503) {
  ASSERT_NO_FATAL_FAILURE(Start("", true));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, HoldRequest("never")));
  ASSERT_TRUE(WaitUntil([&] { return Held("never"); }));
  kill(rodi_, SIGTERM);
  const std::string response = ReadAll(fd);
  EXPECT_EQ(response.rfind("HTTP/1.0 503", 0), 0u) << response;
  EXPECT_EQ(BodyOfResponse(response), "the server is stopping");
  const int status = WaitForExit();
  Release("never");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = ReadFile(dir_ + "/billlog.txt");
  EXPECT_NE(log.find("HTTP engine has been stopped."), std::string::npos);
  EXPECT_NE(log.find("System has been halted."), std::string::npos);
}

// A page that holds the engine thread itself (a support request to a server that never
// answers) keeps the stop from closing the storage: the thread is left, the log says
// so, and the exit code tells that the storage was not closed in order.
TEST_F(WebLimitsTest, AStopTheEngineThreadOutlastsEndsWithAFailingExitCode) {
  // The support server: it takes the connection and never answers while rodi runs.
  int supportPort = 0;
  const int server = test_support::SilentLoopbackServer(supportPort);
  ASSERT_GE(server, 0);
  ASSERT_EQ(fcntl(server, F_SETFL, O_NONBLOCK), 0);
  fs::create_directories(dir_ + "/bak");
  std::ofstream(dir_ + "/bak/info.gz") << "info";
  std::ofstream(dir_ + "/HTML/support.html") << "<%=SendRequest('127.0.0.1', Number(Form('p')), '/up', 'info.gz')%>";
  // The support request's stall limit lies far beyond the stop's wait.
  ASSERT_NO_FATAL_FAILURE(Start("[Support]\nTimeout=3600\n"));

  const std::string form = "p=" + std::to_string(supportPort);
  int page = Connect();
  ASSERT_GE(page, 0);
  ASSERT_TRUE(SendAll(page, PostHead("/support.html", "application/x-www-form-urlencoded", form.size()) + form));
  // Held once its request has come: the page waits for the answer on the engine thread.
  int held = -1;
  std::string asked;
  ASSERT_TRUE(WaitUntil([&] {
    if (held < 0) held = accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    char buffer[4096];
    ssize_t n = held < 0 ? -1 : recv(held, buffer, sizeof buffer, 0);
    if (n > 0) asked.append(buffer, static_cast<size_t>(n));
    return asked.find("\r\n\r\n") != std::string::npos;
  })) << asked;
  EXPECT_EQ(asked.rfind("GET ", 0), 0u) << asked;

  kill(rodi_, SIGTERM);
  // A stop that hangs fails here rather than at the run's time limit.
  int status = -1;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(rodi_, &status, WNOHANG) == rodi_; })) << "rodi did not end";
  rodi_ = -1;
  close(held);
  close(server);
  close(page);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  const std::string log = ReadFile(dir_ + "/billlog.txt");
  const size_t left = log.find("HTTP engine did not stop in time; it is left to end on its own.");
  EXPECT_NE(left, std::string::npos) << log;
  EXPECT_EQ(log.find("HTTP engine has been stopped."), std::string::npos) << log;
  EXPECT_NE(log.find("System has been halted.", left == std::string::npos ? 0 : left), std::string::npos) << log;
  const std::string output = ReadFile(dir_ + "/rodi.out");
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
}

// Password guessing through the shipped login page: after 5 failed logins from one
// address its next attempt is held (the delay is set far beyond the test's reach, so
// "held" needs no clock), while another address is answered at once, wrong and right
// alike. The stop does not wait for the held attempt: it is refused unchecked.
TEST_F(WebLimitsTest, GuessingFromOneAddressIsSlowedAndOthersAreNot) {
  for (const char* page : {"index.html", "global.js"}) fs::copy_file(std::string(RODI_WEBROOT "/") + page,
                                                                      dir_ + "/HTML/" + page,
                                                                      fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(Start("LoginDelay=600\nLoginDelayMax=600\n"));
  const auto login = [](const std::string& password) {
    const std::string form = "user=admin&password=" + password;
    return PostHead("/index.html", "application/x-www-form-urlencoded", form.size()) + form;
  };
  const std::string wrong = "Wrong user name or password.";
  const std::string slowed = "attempts from it are being slowed, the next is answered after 600 seconds.";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string body = BodyOfResponse(ExchangeFrom("127.0.0.2", login("guess" + std::to_string(attempt))));
    EXPECT_NE(body.find(wrong), std::string::npos) << body;
    // The fifth failure warns of what comes next.
    EXPECT_EQ(body.find(slowed) != std::string::npos, attempt == 5) << body;
  }
  int sixth = ConnectFrom("127.0.0.2");
  ASSERT_GE(sixth, 0);
  ASSERT_TRUE(SendAll(sixth, login("guess6")));

  // Another address, meanwhile: answered, and its right password lets it in.
  const std::string other = BodyOfResponse(ExchangeFrom("127.0.0.3", login("nope")));
  EXPECT_NE(other.find(wrong), std::string::npos) << other;
  EXPECT_EQ(other.find("slowed"), std::string::npos) << other;
  const std::string in = ExchangeFrom("127.0.0.3", login("admin"));
  EXPECT_EQ(in.rfind("HTTP/1.0 302", 0), 0u) << in;
  EXPECT_NE(in.find("Location: calls.html"), std::string::npos) << in;
  EXPECT_FALSE(Answered(sixth));

  kill(rodi_, SIGTERM);
  const std::string held = ReadAll(sixth);
  EXPECT_EQ(held.rfind("HTTP/1.0 200", 0), 0u) << held;
  EXPECT_NE(held.find("Your login was not checked."), std::string::npos) << held;
  EXPECT_EQ(held.find(wrong), std::string::npos) << held;
  EXPECT_EQ(held.find("Set-Cookie"), std::string::npos) << held;
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The logs are served to every login with full rights: no session id, cookie or
// password may reach them. Two pipelined requests carry the administrator's cookie, a
// login's body runs past its Content-Length, and GET forms carry passwords in their
// queries; afterwards no file of the working folder but the database holds any of them,
// while the warning about the dropped bytes is still in the main log.
TEST_F(WebLimitsTest, NoSessionIdOrPasswordReachesALog) {
  for (const char* page : {"index.html", "global.js", "calls.html"})
    fs::copy_file(std::string(RODI_WEBROOT "/") + page, dir_ + "/HTML/" + page, fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(Start("Logging=1\n"));
  const std::string form = "user=admin&password=admin";
  const std::string in = Exchange(PostHead("/index.html", "application/x-www-form-urlencoded", form.size()) + form);
  const std::string cookieName = "Set-Cookie: RODISESSID=";
  const size_t at = in.find(cookieName);
  ASSERT_NE(at, std::string::npos) << in;
  const std::string id = in.substr(at + cookieName.size(), in.find(';', at) - at - cookieName.size());
  ASSERT_EQ(id.size(), 36u) << in;

  const std::string calls = "GET /calls.html HTTP/1.0\r\nCookie: RODISESSID=" + id + "\r\n\r\n";
  const std::string listed = Exchange(calls + calls);
  EXPECT_EQ(listed.rfind("HTTP/1.0 200", 0), 0u) << listed.substr(0, 400);
  const std::vector<std::string> secrets = {id, "Secret-PW-123", "Query-PW-456", "Piped-PW-789"};
  Exchange(PostHead("/index.html", "application/x-www-form-urlencoded", 11) + "user=nobody&password=Secret-PW-123");
  Exchange("GET /index.html?user=nobody&password=Query-PW-456 HTTP/1.0\r\n\r\n"
           "GET /index.html?user=nobody&password=Piped-PW-789 HTTP/1.0\r\n\r\n");
  // Stopped, so that every log is written out and closed.
  kill(rodi_, SIGTERM);
  const int status = WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Every file of the working folder, the logs wherever the profile names them, and the
  // program's own output; not the database, which keeps the sessions.
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.rfind(db_->path, 0) != 0) files.insert(fs::canonical(path));
  }
  for (const char* key : {"LogPath", "WebLogPath", "SMDRLogPath", "StartupLogPath"}) {
    const std::string path = platform::GetPrivateProfileString("Current_Session", key, "", dir_ + "/rodi.ini");
    if (!path.empty() && fs::exists(path)) files.insert(fs::canonical(path));
  }
  const std::string mainLog = ReadFile(dir_ + "/billlog.txt");
  ASSERT_FALSE(mainLog.empty());
  for (const std::string& file : files) {
    const std::string text = ReadFile(file);
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << file;
  }
  // The warnings stay, with what they may say: how much was dropped and which request.
  EXPECT_NE(mainLog.find("WARNING! Data after request done: " + std::to_string(calls.size()) +
                         " bytes dropped, beginning with the request GET /calls.html"),
            std::string::npos)
      << mainLog;
  EXPECT_NE(mainLog.find("WARNING! Data after request done: 23 bytes dropped"), std::string::npos) << mainLog;
  EXPECT_NE(mainLog.find("bytes dropped, beginning with the request GET /index.html"), std::string::npos) << mainLog;
  const std::string webLog = ReadFile(dir_ + "/weblog.txt");
  EXPECT_NE(webLog.find("GET /calls.html HTTP/1.0 (headers: cookie)"), std::string::npos) << webLog;
  EXPECT_NE(webLog.find("Set-Cookie: (withheld)"), std::string::npos) << webLog;
}

// Guesses whose clients have left hold nothing. Once guessing from an address is slowed,
// its next attempt waits (here 600 s, the longest) and those behind it would wait
// longer still. 80 attempts closed as soon as they are sent: every one of them is ended
// by the server (none stays in CLOSE-WAIT or waits to be accepted), and its open
// descriptors come back to what they were. An attempt that stays is answered at once:
// refused unchecked (its right password is not looked at), with the wait in words.
TEST_F(WebLimitsTest, LoginAttemptsWhoseClientsHaveGoneHoldNothing) {
  for (const char* page : {"index.html", "global.js"})
    fs::copy_file(std::string(RODI_WEBROOT "/") + page, dir_ + "/HTML/" + page, fs::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(Start("LoginDelay=600\nLoginDelayMax=600\n"));
  const auto login = [](const std::string& password) {
    const std::string form = "user=admin&password=" + password;
    return PostHead("/index.html", "application/x-www-form-urlencoded", form.size()) + form;
  };
  for (int attempt = 1; attempt <= 5; ++attempt)
    EXPECT_EQ(ExchangeFrom("127.0.0.2", login("guess")).rfind("HTTP/1.0 200", 0), 0u) << attempt;
  const size_t before = OpenDescriptors();
  ASSERT_GT(before, 0u);

  for (int i = 0; i < 80; ++i) {
    int fd = ConnectFrom("127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(SendAll(fd, login("guess")));
    close(fd);
  }
  size_t held = 0, open = 0;
  EXPECT_TRUE(WaitUntil([&] {
    held = HeldFrom("127.0.0.2");
    open = OpenDescriptors();
    return held == 0 && open <= before + 2;
  })) << held << " connections still held, " << open << " descriptors open, " << before << " before";

  int stays = ConnectFrom("127.0.0.2");
  ASSERT_GE(stays, 0);
  // A guard against a test that hangs, not a timing assertion.
  timeval guard{std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count(), 0};
  setsockopt(stays, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ASSERT_TRUE(SendAll(stays, login("admin")));
  const std::string answer = ReadAll(stays);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
  // The right password, but it was not looked at: the page does not call it wrong.
  EXPECT_NE(answer.find("Your login was not checked."), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Wrong user name or password."), std::string::npos) << answer;
  EXPECT_NE(answer.find("attempts from it are being slowed, the next is answered after "), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
}

TEST_F(WebLimitsTest, ALargeFormToAScriptPageTakesTheMemoryOfWhatItReads) {
  // A form far above what a form needs, where the limit was raised for it.
  ASSERT_NO_FATAL_FAILURE(Start("MaxFormSize=64000000\n"));
  std::ofstream(dir_ + "/HTML/form.html") << "a=<%=Form('a')%>|f=<%=Form('f77')%>|z=<%=Form('z')%>";
  const std::string type = "application/x-www-form-urlencoded";
  // A small form first, so that what serving a page takes is in the starting figure.
  const std::string small = "a=1&z=2";
  ASSERT_EQ(BodyOfResponse(Exchange(PostHead("/form.html", type, small.size()) + small)), "a=1|f=|z=2");
  const long before = StatusKb("VmHWM");
  ASSERT_GT(before, 0);

  std::string form = "a=J%C3%B6rg+M&big=";
  form.reserve(50u << 20);
  while (form.size() < (48u << 20)) form += "%41+%%";
  for (int i = 0; i < 100; ++i) form += "&f" + std::to_string(i) + "=v" + std::to_string(i);
  form += "&z=end%21";
  const std::string response = Exchange(PostHead("/form.html", type, form.size()) + form);
  EXPECT_EQ(BodyOfResponse(response), "a=J\xC3\xB6rg M|f=v77|z=end!") << response.substr(0, 400);

  // Reading a form whole would raise the peak by its size at least.
  const long after = StatusKb("VmHWM");
  std::printf("rodi's peak memory (VmHWM) before the 48 MB form %ld kB, after %ld kB\n", before, after);
  EXPECT_LT(after - before, 20 * 1024) << "VmHWM before " << before << " kB, after " << after << " kB";
}

}  // namespace
