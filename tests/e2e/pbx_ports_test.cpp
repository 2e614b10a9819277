// PBX ports of the real program and what must never reach its files: an ODBC port's
// passwords, however its connection string spells their keys, and what a web browser
// sends when a page of another site sends it to a PBX port of TCP (its session cookie,
// its path). Every file of the working folder and every log the profile names is
// searched; only the database itself is not. The browser's part is skipped when
// Chromium or Node is not installed, the ODBC part when the SQLite ODBC driver is not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <platform/profile.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "rodi_browser_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::Wait;

// A normal PBX line of the sample driver's format.
constexpr char kPbxLine[] = "04/03/2024,09:00:05,00:01:35,5,7101,O,02071234567,11,01";
constexpr char kRefused[] = "A web request came to ";

/// A free TCP port that Chromium will connect to (it refuses a few well-known ones).
int BrowsablePort() {
  for (;;) {
    const int port = test_support::FreeTcpPort();
    if (port != 10080) return port;
  }
}

/// Until done() or the guard runs out (a guard, not a timing assertion).
bool PollUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

void SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

class PbxPortsTest : public e2e::RodiServerTest {
protected:
  void SetUp() override {
    e2e::RodiServerTest::SetUp();
    // What the test itself keeps (the browser's profile, its output, the ODBC port's
    // database) lies beside the working folder, not in it.
    aside_ = work_.string() + "-aside";
    fs::create_directories(aside_);
  }

  void TearDown() override {
    e2e::RodiServerTest::TearDown();
    std::error_code ec;
    fs::remove_all(aside_, ec);
  }

  /// A working folder made by the setup-only run, with these profile keys and rows of
  /// pabx; the program started on it.
  void Start(const std::vector<std::array<std::string, 3>>& profile, const std::vector<std::string>& rows) {
    PrepareWorkFolder("rodi-pbxports");
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run({RODI_PATH, "setup", "-silent"}, "setup.out"), 0) << ReadFile(work_ / "setup.out");
    for (const auto& [section, key, value] : profile)
      ASSERT_TRUE(platform::WritePrivateProfileString(section, key.c_str(), value.c_str(), (work_ / "rodi.ini").string()));
    OpenDatabase();
    if (HasFatalFailure()) return;
    for (const std::string& row : rows) Exec(row);
    StartProgram();
  }

  /// Raw calls whose text holds the text (no quote in it).
  int RawCallsHolding(const std::string& text) {
    return Count("select count(*) from raw_calls where instr(Data, '" + text + "') > 0");
  }

  /// Of those, the ones the driver took as calls (a failed parse leaves IsIncoming empty).
  int CallsHolding(const std::string& text) {
    return Count("select count(*) from raw_calls where IsIncoming is not null and instr(Data, '" + text + "') > 0");
  }

  std::string Log() { return ReadFile(work_ / "billlog.txt"); }
  std::string SmdrLog() { return ReadFile(work_ / "smdrlog.txt"); }

  /// Every file of the working folder but the database, and every log the profile
  /// names wherever it lies, that holds the text.
  std::vector<std::string> FilesHolding(const std::string& text) {
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(work_))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("calls.dat"))
        files.insert(entry.path());
    const std::string ini = (work_ / "rodi.ini").string();
    for (const auto& [section, key] : {std::pair{"Current_Session", "LogPath"}, {"Current_Session", "SMDRLogPath"},
                                       {"Current_Session", "WebLogPath"}, {"Main", "LogPath"}, {"Comm", "LogFile"}}) {
      const fs::path named = platform::GetPrivateProfileString(section, key, "", ini);
      if (named.empty()) continue;
      const fs::path path = named.is_absolute() ? named : work_ / named;
      if (fs::is_regular_file(path)) files.insert(path);
    }
    std::vector<std::string> holding;
    for (const fs::path& file : files)
      if (ReadFile(file).find(text) != std::string::npos) holding.push_back(file.string());
    return holding;
  }

  /// Connects to a port of the program on loopback, from the loopback address from when
  /// given; -1 when it cannot.
  static int Connect(int port, const std::string& from = "") {
    const int fd = test_support::ConnectLoopback(port, from.empty() ? nullptr : from.c_str());
    if (fd >= 0) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
  }

  /// Whether the program closes the connection, polled until it does or until the
  /// cookie shows that its bytes were taken in (then it never will).
  bool ClosedByPeer(int fd, const std::string& cookie) {
    bool closed = false;
    PollUntil([&] {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
      }
      return closed || SmdrLog().find(cookie) != std::string::npos;
    });
    return closed;
  }

  /// Whether the program has closed the connection (it never sends anything on it).
  static bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  }

  struct ListeningPort {
    std::string name;
    int port;
  };

  /// The program started with a plain TCP port and a Syslog port over TCP.
  std::vector<ListeningPort> StartTcpPorts() {
    const int tcpPort = test_support::FreeTcpPort();
    int syslogPort = test_support::FreeTcpPort();
    while (syslogPort == tcpPort) syslogPort = test_support::FreeTcpPort();
    Start({{"Syslog", "Port", std::to_string(syslogPort)}, {"Syslog", "Type", "TCP"}},
          {"insert into pabx(PBXID, PBXName, CommPort, CommBaud, DriverName) values('PBX1', 'Main PBX', 'TCP1', '" +
               std::to_string(tcpPort) + "', 'csv.js')",
           "insert into pabx(PBXID, PBXName, CommPort, DriverName) values('PBX2', 'Main PBX', 'Syslog1', 'csv.js')"});
    for (const char* name : {"TCP1", "Syslog1"})
      EXPECT_NE(Log().find(std::string("Communication thread for ") + name + " has been started."), std::string::npos)
          << Log();
    return {{"TCP1", tcpPort}, {"Syslog1", syslogPort}};
  }

  /// Starts the program with its TCP ports (StartTcpPorts) and runs check on each port on
  /// its own: a check that fails ends that port's part only.
  void OnEachTcpPort(const std::function<void(const ListeningPort&)>& check) {
    const std::vector<ListeningPort> ports = StartTcpPorts();
    if (HasFailure()) return;
    for (const ListeningPort& p : ports) {
      SCOPED_TRACE(p.name);
      check(p);
    }
  }

  /// Connections a test opened, closed when it ends, however it ends.
  struct OpenFds {
    std::vector<int> fds;
    ~OpenFds() {
      for (int fd : fds) close(fd);
    }
  };

  /// Sends a normal PBX line on a connection of its own and waits until it is stored.
  void ExpectNormalLineStored(int port, const std::string& tag) {
    const std::string line = std::string(kPbxLine) + "," + tag;
    const int fd = Connect(port);
    ASSERT_GE(fd, 0) << tag;
    SendAll(fd, line + "\r\n");
    close(fd);
    EXPECT_TRUE(PollUntil([&] { return RawCallsHolding(line) == 1; })) << tag << "\n" << Log();
    EXPECT_NE(SmdrLog().find(line + "\r\n"), std::string::npos) << tag;
  }

  fs::path aside_;
};

// An ODBC port whose connection string carries passwords under every spelling of the
// key: none of them reaches a file, neither from the start-up dump of the pabx row, nor
// from the settings as read, nor from the worker's failures (a connect that fails, a
// query that fails on a connection that succeeded).
TEST_F(PbxPortsTest, NoOdbcPasswordReachesAFile) {
  const std::string driver = CommandOutput("odbcinst -q -d -n SQLite3 2>/dev/null");
  if (driver.find("Driver") == std::string::npos) GTEST_SKIP() << "the SQLite3 ODBC driver is not installed";
  {
    sqlite3* pbx = nullptr;
    ASSERT_EQ(sqlite3_open((aside_ / "pbx.db").c_str(), &pbx), SQLITE_OK);
    sqlite3_exec(pbx, "create table other(id integer)", nullptr, nullptr, nullptr);
    sqlite3_close(pbx);
  }
  struct Port {
    std::string name, connect, query;
  } ports[] = {
      {"ODBC1",
       "DRIVER=SQLite3;Database=" + (aside_ / "missing" / "x.db").string() +
           ";UID=u;PWD=OdbcSecA1;Passwd=OdbcSecB2;pwd\t=OdbcSecC3",
       "select * from cdr1"},
      {"ODBC2",
       "Driver={SQLite3};Database=" + (aside_ / "pbx.db").string() +
           ";UID=u; PASSWORD = {OdbcSecD4;x}};y};Pass\t= OdbcSecE5;SSLPassword=\"OdbcSecF6\";PWD=OdbcSecG7",
       "select * from cdr2"},
      // Single quotes, keys of a key, an authorisation and a credential, a password in an address.
      {"ODBC3",
       "DRIVER=SQLite3;Database=" + (aside_ / "missing" / "x.db").string() +
           ";UID=u;PASSWORD='SecQa2;SecQb2';APIKEY=SecKey8;Server=mysql://dbuser:SecUri4@127.0.0.1/db;"
           "AUTH=SecAuth5;Credential=SecCred6;",
       "select * from cdr3"},
      // Passwords in braced values with a ';', a quote or a blank; a token as an address's
      // user; a signature; user:password@host without a scheme.
      {"ODBC4",
       "DRIVER=SQLite3;Database=" + (aside_ / "missing" / "x.db").string() +
           ";Server={mysql://dbu:SecE05a;SecE05b@127.0.0.1/db};Source={postgres://u:SecE09a'SecE09b@h/db};"
           "Cache={redis://u:SecE10a SecE10b@h}",
       "select * from cdr4"},
      {"ODBC5",
       "DRIVER=SQLite3;Database=" + (aside_ / "missing" / "x.db").string() +
           ";URL=https://SecE16x@h/;SharedAccessSignature=sv=1&sig=SecE17x;Server=u:SecE26x@127.0.0.1",
       "select * from cdr5"},
  };
  // A text as an SQL literal.
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  std::vector<std::string> rows;
  for (const Port& p : ports)
    rows.push_back("insert into pabx(PBXID, PBXName, CommPort, CommDTRDSR, CommXONXOFF, ExProps, CommRTSCTS, "
                   "CommStopBits, DriverName) values('" + p.name + "', 'Main PBX', '" + p.name + "', " +
                   quoted(p.connect) + ", '1', 'Min', 'Key" + p.name + "', '" + p.query + "', 'csv.js')");
  Start({}, rows);
  if (HasFatalFailure()) return;
  // Each failed pass ends with its query text on a line of its own, the last of its lines.
  for (const Port& p : ports)
    ASSERT_TRUE(PollUntil([&] { return Log().find("\t" + p.query) != std::string::npos; }))
        << p.name << "\n" << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Requested driver settings:"), std::string::npos);
  EXPECT_NE(log.find("ODBC watch thread reported:"), std::string::npos) << log;
  for (const char* secret : {"OdbcSecA1", "OdbcSecB2", "OdbcSecC3", "OdbcSecD4", "OdbcSecE5", "OdbcSecF6", "OdbcSecG7",
                             "SecQa2", "SecQb2", "SecKey8", "SecUri4", "SecAuth5", "SecCred6", "SecE05a", "SecE05b",
                             "SecE09a", "SecE09b", "SecE10a", "SecE10b", "SecE16x", "SecE17x", "SecE26x"}) {
    const std::vector<std::string> files = FilesHolding(secret);
    EXPECT_TRUE(files.empty()) << secret << " in " << files.front() << ":\n" << ReadFile(files.front());
  }
  // What is not a secret is still told.
  EXPECT_NE(log.find("UID=u"), std::string::npos) << log;
  EXPECT_NE(log.find("PWD=***"), std::string::npos) << log;
  EXPECT_NE(log.find("DRIVER=SQLite3;Database=" + (aside_ / "missing" / "x.db").string()), std::string::npos) << log;
  EXPECT_NE(log.find("Server=mysql://dbuser:***@127.0.0.1/db;AUTH=***;Credential=***;"), std::string::npos) << log;
  EXPECT_NE(log.find("Server={mysql://dbu:***@127.0.0.1/db};Source={postgres://u:***@h/db};Cache={redis://u:***@h}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("URL=https://***@h/;SharedAccessSignature=***;Server=u:***@127.0.0.1"), std::string::npos) << log;
}

// A page of another site sends a browser logged in to the program to the program's
// PBX port of TCP: the browser sends its request with the session cookie (cookies
// ignore the port). The connection is closed, one line in the main log tells of it, and
// neither the session id nor the request's path reaches any file or raw_calls; a PBX
// line sent to that port afterwards is stored as ever.
TEST_F(PbxPortsTest, ABrowserSentToAPbxPortLeavesNoCookie) {
  NeedBrowser();
  if (IsSkipped()) return;
  const int pbxPort = BrowsablePort();
  Start({}, {"insert into pabx(PBXID, PBXName, CommPort, CommBaud, DriverName) values('PBX1', 'Main PBX', 'TCP1', '" +
             std::to_string(pbxPort) + "', 'csv.js')"});
  if (HasFatalFailure()) return;
  ASSERT_NE(Log().find("Communication thread for TCP1 has been started."), std::string::npos) << Log();
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  std::ofstream(work_ / "HTML" / "elsewhere.html") << "<!DOCTYPE html><html><body>another site</body></html>\n";
  const fs::path release = aside_ / "release";
  const pid_t browser = test_support::SpawnInto(
      aside_.string(),
      {node_, E2E_DIR "/pbx_port.js", chromium_, base, "http://localhost:" + std::to_string(port_) + "/elsewhere.html",
       "http://127.0.0.1:" + std::to_string(pbxPort) + "/cdr?q=PathQuery9", (aside_ / "profile").string(), "admin",
       "admin", release.string()},
      (aside_ / "browser.out").string());
  ASSERT_GT(browser, 0);
  // Handled: refused, or (without the refusal) taken in as PBX data.
  const bool handled = PollUntil([&] {
    return Log().find(kRefused) != std::string::npos || SmdrLog().find("Cookie: RODISESSID") != std::string::npos ||
           kill(browser, 0) != 0;
  });
  std::ofstream(release) << "done\n";
  const std::string shown = ReadFile(aside_ / "browser.out");
  ASSERT_EQ(Wait(browser), 0) << shown;
  ASSERT_TRUE(handled) << shown;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("SESSION ([0-9a-f-]{36}) /calls.html\n"))) << shown;
  const std::string session = m[1].str();
  ASSERT_NE(shown.find("SENT\n"), std::string::npos) << shown;

  for (const std::string& text : {session, std::string("Cookie: RODISESSID"), std::string("PathQuery9")}) {
    const std::vector<std::string> files = FilesHolding(text);
    EXPECT_TRUE(files.empty()) << text << " in " << files.front() << ":\n" << ReadFile(files.front());
    EXPECT_EQ(RawCallsHolding(text), 0) << text;
  }
  EXPECT_EQ(RawCallsHolding("HTTP/1.1"), 0);
  const std::string log = Log();
  const size_t at = log.find(kRefused);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("A web request came to TCP1 from 127.0.0.1; the connection was closed and nothing of it kept."),
            std::string::npos)
      << log;
  ExpectNormalLineStored(pbxPort, "after-browser");
}

// A PBX on a TCP port delivers a call and stays connected, quiet. Strangers from other
// addresses then fill the port: 80 connections that send nothing, then 80 that send
// garbage (whole lines and unfinished ones). They take each other's places, never the
// PBX's: its next calls, on the same connection, are all stored. A second PBX, from an
// address of its own, that comes while the port is full of strangers gets in.
TEST_F(PbxPortsTest, APbxThatDeliveredCallsKeepsItsConnectionWhileStrangersFillThePort) {
  const int pbxPort = test_support::FreeTcpPort();
  Start({}, {"insert into pabx(PBXID, PBXName, CommPort, CommBaud, DriverName) values('PBX1', 'Main PBX', 'TCP-W4', '" +
             std::to_string(pbxPort) + "', 'csv.js')"});
  if (HasFatalFailure()) return;
  ASSERT_NE(Log().find("Communication thread for TCP-W4 has been started."), std::string::npos) << Log();
  OpenFds open;
  std::vector<int>& fds = open.fds;
  auto sendLine = [](int fd, const std::string& line) {
    const std::string bytes = line + "\r\n";
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };

  const int pbx = Connect(pbxPort, "127.0.0.1");
  ASSERT_GE(pbx, 0);
  fds.push_back(pbx);
  const std::string first = std::string(kPbxLine) + ",pbx-first";
  ASSERT_TRUE(sendLine(pbx, first));
  ASSERT_TRUE(PollUntil([&] { return CallsHolding(first) == 1; })) << Log();

  for (int i = 0; i < 160; ++i) {
    const int fd = Connect(pbxPort, "127.0.1." + std::to_string(i + 1));
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    if (i >= 80) SendAll(fd, "garbage " + std::to_string(i) + (i % 2 ? "\r\n" : ""));
  }
  // Accepted in the order they came: once the late PBX's call is stored, every stranger
  // before it was taken in (and most of them pushed out again).
  const int late = Connect(pbxPort, "127.0.2.1");
  ASSERT_GE(late, 0);
  fds.push_back(late);
  const std::string lateLine = std::string(kPbxLine) + ",late-pbx";
  ASSERT_TRUE(sendLine(late, lateLine));
  EXPECT_TRUE(PollUntil([&] { return CallsHolding(lateLine) == 1; })) << Log();
  EXPECT_NE(Log().find("Too many connections for TCP-W4: the one from 127.0.1.1, silent longest of those from "
                       "addresses that delivered no call, is closed."),
            std::string::npos)
      << Log();
  EXPECT_EQ(CallsHolding("garbage"), 0);

  for (int k = 1; k <= 3; ++k) {
    const std::string next = std::string(kPbxLine) + ",pbx-next-" + std::to_string(k);
    EXPECT_TRUE(sendLine(pbx, next)) << next;
    EXPECT_TRUE(PollUntil([&] { return CallsHolding(next) == 1; })) << next << "\n" << Log();
  }
}

// Each port type over TCP (plain TCP, Syslog over TCP, and Telnet, where the program is
// the client) closes a connection whose first line is a web request, also one that
// arrives in pieces; its cookie and path reach no file and no raw call. A normal PBX
// line on the next connection is stored.
TEST_F(PbxPortsTest, EveryTcpPortTypeClosesAWebRequest) {
  const int tcpPort = BrowsablePort(), syslogPort = BrowsablePort();
  // The Telnet port's PBX: the test listens, the program connects.
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } serverCloser{server};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 4), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const int telnetPort = ntohs(addr.sin_port);

  Start({{"Syslog", "Port", std::to_string(syslogPort)}, {"Syslog", "Type", "TCP"}},
        {"insert into pabx(PBXID, PBXName, CommPort, CommBaud, DriverName) values('PBX1', 'Main PBX', 'TCP1', '" +
             std::to_string(tcpPort) + "', 'csv.js')",
         "insert into pabx(PBXID, PBXName, CommPort, DriverName) values('PBX2', 'Main PBX', 'Syslog1', 'csv.js')",
         "insert into pabx(PBXID, PBXName, CommPort, CommDTRDSR, CommBaud, CommXONXOFF, ExProps, DriverName) "
         "values('PBX3', 'Main PBX', 'Telnet1', '127.0.0.1', '" +
             std::to_string(telnetPort) + "', '1', 'Min', 'csv.js')"});
  if (HasFatalFailure()) return;

  struct Listened {
    const char* name;
    int port;
  } listened[] = {{"TCP1", tcpPort}, {"Syslog1", syslogPort}};
  for (const Listened& l : listened) {
    const std::string cookie = std::string("RawCookie") + l.name;
    const int fd = Connect(l.port);
    ASSERT_GE(fd, 0) << l.name;
    // The request line in pieces, as a slow network may hand it over.
    for (const std::string& piece : {std::string("GE"), std::string("T /?k=RawQuery"),
                                    std::string(l.name) + " HTT",
                                    "P/1.1\r\nHost: x\r\nCookie: RODISESSID=" + cookie + "\r\n\r\n"})
      SendAll(fd, piece);
    EXPECT_TRUE(ClosedByPeer(fd, cookie)) << l.name << "\n" << SmdrLog();
    close(fd);
    ExpectNormalLineStored(l.port, l.name);
    EXPECT_NE(Log().find(std::string(kRefused) + l.name + " from 127.0.0.1;"), std::string::npos) << Log();
  }

  // Telnet: the first connection begins with a web request and is closed; the program
  // connects again, and a PBX line on that connection is stored.
  auto accepted = [&]() {
    int fd = -1;
    PollUntil([&] {
      pollfd p{server, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      return fd >= 0;
    });
    return fd;
  };
  const int first = accepted();
  ASSERT_GE(first, 0);
  SendAll(first, "GET /?k=RawQueryTelnet1 HTTP/1.1\r\nCookie: RODISESSID=RawCookieTelnet1\r\n\r\n");
  EXPECT_TRUE(ClosedByPeer(first, "RawCookieTelnet1")) << SmdrLog();
  close(first);
  const int second = accepted();
  ASSERT_GE(second, 0);
  const std::string line = std::string(kPbxLine) + ",Telnet1";
  SendAll(second, line + "\r\n");
  EXPECT_TRUE(PollUntil([&] { return RawCallsHolding(line) == 1; })) << Log();
  close(second);
  EXPECT_NE(Log().find(std::string(kRefused) + "Telnet1 from 127.0.0.1;"), std::string::npos) << Log();

  for (const char* name : {"TCP1", "Syslog1", "Telnet1"}) {
    for (const std::string& text : {std::string("RawCookie") + name, std::string("RawQuery") + name}) {
      const std::vector<std::string> files = FilesHolding(text);
      EXPECT_TRUE(files.empty()) << text << " in " << files.front() << ":\n" << ReadFile(files.front());
      EXPECT_EQ(RawCallsHolding(text), 0) << text;
    }
  }
  EXPECT_EQ(RawCallsHolding("HTTP/1.1"), 0);
}

// A PBX line of the sample driver's format from an extension, with a tag that tells it
// apart (closed, so that no tag is the start of another).
std::string CallLine(const std::string& extension, const std::string& tag) {
  return "04/03/2024,09:00:05,00:01:35,5," + extension + ",O,02071234567,11,01," + tag + "#";
}

// Strangers that deliver calls too cannot keep a PBX out. The PBX at 127.0.0.1 delivers a
// call; 63 others, each from an address of its own, send one line taken as a call and
// stay; the PBX goes and a 64th takes its place with a call: every place is held by a
// connection that delivered calls. The PBX comes back five times, a line on each
// connection: each is taken in and stored. On a plain TCP port and on Syslog over TCP.
TEST_F(PbxPortsTest, AReturningPbxGetsInWhenStrangersThatDeliveredCallsFillThePort) {
  auto check = [&](const ListeningPort& p) {
    OpenFds open;
    std::vector<int>& fds = open.fds;
    const int pbx = Connect(p.port, "127.0.0.1");
    ASSERT_GE(pbx, 0);
    const std::string first = CallLine("7101", p.name + "-pbx-0");
    SendAll(pbx, first + "\r\n");
    ASSERT_TRUE(PollUntil([&] { return CallsHolding(first) == 1; })) << Log();
    std::vector<std::string> theirs;
    for (int i = 2; i <= 64; ++i) {
      fds.push_back(Connect(p.port, "127.0.0." + std::to_string(i)));
      ASSERT_GE(fds.back(), 0) << i;
      theirs.push_back(CallLine("7102", p.name + "-other-" + std::to_string(i)));
      SendAll(fds.back(), theirs.back() + "\r\n");
    }
    for (const std::string& line : theirs) ASSERT_TRUE(PollUntil([&] { return CallsHolding(line) == 1; })) << line;
    close(pbx);
    // The 64th takes the PBX's place once the program has seen the PBX go (until then
    // the port is full and it is closed at once, its line unread).
    const std::string last = CallLine("7102", p.name + "-other-65");
    ASSERT_TRUE(PollUntil([&] {
      const int fd = Connect(p.port, "127.0.0.65");
      if (fd < 0) return false;
      SendAll(fd, last + "\r\n");
      PollUntil([&] { return CallsHolding(last) == 1 || PeerClosed(fd); });
      fds.push_back(fd);
      return CallsHolding(last) == 1;
    })) << Log();

    for (int k = 1; k <= 5; ++k) {
      const std::string line = CallLine("7101", p.name + "-pbx-" + std::to_string(k));
      const int fd = Connect(p.port, "127.0.0.1");
      ASSERT_GE(fd, 0) << k;
      SendAll(fd, line + "\r\n");
      // Closed at once, its line unread, it would stay closed for as long as the others stay.
      ASSERT_FALSE(ClosedByPeer(fd, line)) << line;
      close(fd);
      EXPECT_TRUE(PollUntil([&] { return CallsHolding(line) == 1; })) << line << "\n" << Log();
    }
    EXPECT_NE(Log().find("Too many connections for " + p.name +
                         ": the one from 127.0.0.65 is closed to make room for 127.0.0.1, which delivered calls "
                         "before it."),
              std::string::npos)
        << Log();
  };
  OnEachTcpPort(check);
}

// Ten PBXs deliver calls and stay; an idle flood from 127.0.0.100-249 keeps the port full
// and pushes out the connection silent longest, again and again. Each PBX in turn comes
// back on a new connection and stays quiet while 64 strangers come after it: the
// connection stays open, and the line it then sends is stored.
TEST_F(PbxPortsTest, AReconnectingPbxKeepsItsPlaceInAnIdleFlood) {
  constexpr int kPbxs = 10;
  auto check = [&](const ListeningPort& p) {
    OpenFds openPbxs, openFlood;
    std::vector<int>&pbxs = openPbxs.fds, &flood = openFlood.fds;
    auto pbxAddress = [](int i) { return "127.0.0." + std::to_string(i + 1); };
    for (int i = 0; i < kPbxs; ++i) {
      pbxs.push_back(Connect(p.port, pbxAddress(i)));
      ASSERT_GE(pbxs.back(), 0) << i;
      SendAll(pbxs.back(), CallLine(std::to_string(7101 + i), p.name + "-pbx" + std::to_string(i) + "-0") + "\r\n");
    }
    for (int i = 0; i < kPbxs; ++i)
      ASSERT_TRUE(PollUntil([&] { return CallsHolding(p.name + "-pbx" + std::to_string(i) + "-0#") == 1; })) << Log();
    int next = 0;
    auto floodOne = [&] {
      flood.push_back(Connect(p.port, "127.0.0." + std::to_string(100 + next++ % 150)));
      return flood.back() >= 0;
    };
    // The strangers the program has closed so far are closed here too; their count.
    auto reap = [&] {
      const size_t before = flood.size();
      std::erase_if(flood, [](int fd) {
        if (!PeerClosed(fd)) return false;
        close(fd);
        return true;
      });
      return before - flood.size();
    };
    for (int f = kPbxs; f < 64; ++f) ASSERT_TRUE(floodOne());
    for (int i = 0; i < kPbxs; ++i) {
      close(pbxs[i]);
      pbxs[i] = Connect(p.port, pbxAddress(i));
      ASSERT_GE(pbxs[i], 0) << i;
      // Strangers one at a time, each taken in before the next: the port is full, so
      // each makes one connection go (or, the first, takes the place the PBX left).
      size_t gone = 0;
      for (size_t f = 0; f < 64; ++f) {
        ASSERT_TRUE(floodOne());
        ASSERT_TRUE(PollUntil([&] {
          gone += reap();
          return gone + (PeerClosed(pbxs[i]) ? 1 : 0) >= f;
        })) << f;
      }
      ASSERT_FALSE(PeerClosed(pbxs[i])) << i;
      const std::string line = CallLine(std::to_string(7101 + i), p.name + "-pbx" + std::to_string(i) + "-1");
      SendAll(pbxs[i], line + "\r\n");
      EXPECT_FALSE(ClosedByPeer(pbxs[i], line)) << line;
      EXPECT_TRUE(PollUntil([&] { return CallsHolding(line) == 1; })) << line << "\n" << Log();
    }
    EXPECT_TRUE(std::regex_search(Log(), std::regex("Too many connections for " + p.name +
                                                    ": the one from 127\\.0\\.0\\.(1\\d\\d|2\\d\\d), silent "
                                                    "longest of those from addresses that delivered no call")))
        << Log();
  };
  OnEachTcpPort(check);
}

// A stranger sends the start of a line and stays quiet until the port is full and it is
// the one closed to make room: what it sent is no line, neither a raw line nor a call,
// and the main log says it was dropped. A PBX closing its own connection after a line
// without its line end still has that line stored.
TEST_F(PbxPortsTest, AConnectionClosedToMakeRoomLeavesNoHalfLine) {
  int n = 0;
  auto check = [&](const ListeningPort& p) {
    OpenFds open;
    std::vector<int>& fds = open.fds;
    const int pbx = Connect(p.port, "127.0.0.1");
    ASSERT_GE(pbx, 0);
    fds.push_back(pbx);
    const std::string first = CallLine("7101", p.name + "-pbx-0");
    SendAll(pbx, first + "\r\n");
    ASSERT_TRUE(PollUntil([&] { return CallsHolding(first) == 1; })) << Log();
    const std::string half = "03/03/2024,09:34:2" + std::to_string(n++) + ",0:01:10,0,7101,O,0799";
    const int cut = Connect(p.port, "127.0.0.2");
    ASSERT_GE(cut, 0);
    fds.push_back(cut);
    SendAll(cut, half);
    ASSERT_TRUE(PollUntil([&] { return SmdrLog().find(half) != std::string::npos; }));
    // Quiet strangers fill the port; one more, and the one with half a line is silent longest.
    for (int i = 3; i <= 65; ++i) {
      fds.push_back(Connect(p.port, "127.0.0." + std::to_string(i)));
      ASSERT_GE(fds.back(), 0) << i;
    }
    EXPECT_TRUE(PollUntil([&] { return PeerClosed(cut); }));
    // Lines are stored in the order they were read: once the PBX's next one is, so would
    // have been the half line.
    const std::string next = CallLine("7101", p.name + "-pbx-1");
    SendAll(pbx, next + "\r\n");
    ASSERT_TRUE(PollUntil([&] { return CallsHolding(next) == 1; })) << Log();
    EXPECT_EQ(RawCallsHolding(half), 0) << half;
    EXPECT_EQ(RawCallsHolding("0:01:10,0,7101,O,0799"), 0);
    EXPECT_NE(Log().find("The unfinished line from 127.0.0.2 for " + p.name +
                         " is dropped with its connection, closed to make room."),
              std::string::npos)
        << Log();
    // The PBX's own close completes its last line.
    const std::string own = CallLine("7101", p.name + "-pbx-2");
    SendAll(pbx, own);
    close(pbx);
    fds.erase(fds.begin());
    EXPECT_TRUE(PollUntil([&] { return CallsHolding(own) == 1; })) << Log();
  };
  OnEachTcpPort(check);
}

}  // namespace
