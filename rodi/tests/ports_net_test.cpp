// Telnet and Syslog drivers: the Telnet negotiation as a table, then the workers
// against real sockets on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "ports/drivers.h"
#include "ports/stream_admission.h"
#include "ports/syslog_worker.h"
#include "ports/telnet_worker.h"
#include "ports/thread_worker.h"
#include "ports_fake_frame.h"

using namespace ports_test;
using ports::CTelnetParser;

namespace {

::testing::Environment* const g_log = ::testing::AddGlobalTestEnvironment(new MainLogEnvironment);

/// Bytes from a list of numbers and texts.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

constexpr int IAC = 255, SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr int ECHO_ = 1, SGA = 3, TTYPE = 24;

const std::string kSend = B({IAC, SB, TTYPE, 1, IAC, SE});
std::string Is(const std::string& name) { return B({IAC, SB, TTYPE, 0}) + name + B({IAC, SE}); }

struct Parsed {
  std::string replies;
  std::string data;
};

Parsed Parse(const std::string& input) {
  Parsed out;
  CTelnetParser parser([&](const char* b, size_t n) { out.replies.append(b, n); },
                       [&](const char* b, size_t n) { out.data.append(b, n); });
  // Byte by byte as well as in one block: the parser keeps its state between feeds.
  for (char c : input) parser.Feed(&c, 1);
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NetTest : public ::testing::Test {
protected:
  void SetUp() override { RegisterPortDrivers(); }
  void TearDown() override { SetPortWorkerFactory(nullptr); }
};

}  // namespace

TEST(TelnetParserTest, Negotiation) {
  struct Case {
    const char* name;
    std::string input;
    std::string replies;
    std::string data;
  } cases[] = {
      {"DO TERMINAL-TYPE", B({IAC, DO, TTYPE}), B({IAC, WILL, TTYPE}), ""},
      {"WILL TERMINAL-TYPE", B({IAC, WILL, TTYPE}), B({IAC, DONT, TTYPE}), ""},
      {"WONT and DONT TERMINAL-TYPE", B({IAC, WONT, TTYPE, IAC, DONT, TTYPE}), "", ""},
      {"ECHO", B({IAC, WILL, ECHO_, IAC, WONT, ECHO_, IAC, DO, ECHO_, IAC, DONT, ECHO_}),
       B({IAC, DONT, ECHO_, IAC, WONT, ECHO_, IAC, WONT, ECHO_}), ""},
      {"SUPPRESS-GO-AHEAD", B({IAC, WILL, SGA, IAC, WONT, SGA, IAC, DO, SGA, IAC, DONT, SGA}),
       B({IAC, DONT, SGA, IAC, WONT, SGA, IAC, DONT, SGA}), ""},
      {"other option", B({IAC, WILL, 42, IAC, WONT, 42, IAC, DO, 42, IAC, DONT, 42}),
       B({IAC, DONT, 42, IAC, WONT, 42}), ""},
      {"terminal names in turn", kSend + kSend + kSend + kSend, Is("ANSI") + Is("ANSI") + Is("NVT") + Is("ANSI"), ""},
      {"doubled 255 is one data byte", std::string("A").append(B({IAC, IAC})) + "B\r\n", "", "A\xff" "B\r\n"},
      {"commands and bytes below 240 after IAC", B({IAC, 241, 'x', IAC, 249, 'y', IAC, 16, 'z'}), "", "xyz"},
      {"zero bytes dropped", std::string("a\0b", 3), "", "ab"},
      {"other subnegotiation discarded", B({IAC, SB, 31, 0, 80, 0, 24, IAC, SE}) + "z", "", "z"},
      {"NVT keeps escape bytes", "\x1b[2J1", "", "\x1b[2J1"},
      {"ANSI drops escape sequences", kSend + "\x1b[2J12\x1b[1;31mX\x1b(BY\x1b" "7Z34\r\n", Is("ANSI"),
       "12XYZ34\r\n"},
      {"NVT again after the third request", kSend + kSend + kSend + "\x1b[m", Is("ANSI") + Is("ANSI") + Is("NVT"),
       "\x1b[m"},
  };
  for (const auto& c : cases) {
    Parsed got = Parse(c.input);
    EXPECT_EQ(got.replies, c.replies) << c.name;
    EXPECT_EQ(got.data, c.data) << c.name;
  }
}

TEST_F(NetTest, TelnetStartChecks) {
  struct Case {
    const char* server;
    const char* timeBase;
    int port;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "min", 23, "Invalid time base"},
      {"", "Min", 23, "Invalid server name"},
      {"1.2.3.4.5", "Min", 23, "Unable to resolve server name"},
      {"127.0.0.1", "Min", 70000, "Invalid port number"},
  };
  for (const auto& c : cases) {
    FakeFrame frame("Telnet", {{"commdtrdsr", c.server}, {"commxonxoff", "1"}, {"exprops", c.timeBase}}, c.port);
    EXPECT_FALSE(frame.StartWorker()) << c.error;
    EXPECT_EQ(frame.GetLastErrorText(), c.error);
    EXPECT_FALSE(frame.IsRunning());
  }
}

// A PBX on loopback negotiates, sends a line with a doubled 255 and one without its
// line end, closes (which completes that line); the driver calls again after a pause.
TEST_F(NetTest, TelnetSessionAndReconnect) {
  int port = 0;
  int server = ListenLoopback(port);
  ASSERT_GE(server, 0);
  FakeFrame frame("Telnet PBX", {{"commdtrdsr", "127.0.0.1"}, {"commxonxoff", "1"}, {"exprops", "Min"}}, port);
  ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
  EXPECT_TRUE(frame.IsRunning());

  int peer = AcceptWithin(server);
  ASSERT_GE(peer, 0);
  SendAll(peer, B({IAC, DO, TTYPE}));
  EXPECT_EQ(ReadExactly(peer, 3), B({IAC, WILL, TTYPE}));
  SendAll(peer, kSend);
  EXPECT_EQ(ReadExactly(peer, Is("ANSI").size()), Is("ANSI"));
  SendAll(peer, "\x1b[1m04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01" + B({IAC, IAC}) + "\r\n");
  ASSERT_TRUE(frame.WaitLines(1));
  {
    std::lock_guard<std::mutex> guard(frame.lock);
    EXPECT_EQ(frame.lines[0], "04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01\xff");
    EXPECT_EQ(frame.addresses, std::set<std::string>{"127.0.0.1"});
    EXPECT_EQ(frame.buffers, std::set<CLineBuffer*>{nullptr});
  }

  SendAll(peer, "no line end");
  ASSERT_TRUE(frame.WaitFor([&] { return frame.bytes.find("no line end") != std::string::npos; }));
  auto closed = std::chrono::steady_clock::now();
  close(peer);
  ASSERT_TRUE(frame.WaitLines(2));
  peer = AcceptWithin(server);
  ASSERT_GE(peer, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(800));
  // The new connection starts its negotiation afresh: NVT keeps the escape byte.
  SendAll(peer, "\x1b" "B2\r\n");
  ASSERT_TRUE(frame.WaitLines(3));

  EXPECT_TRUE(frame.StopWorker());
  EXPECT_FALSE(frame.IsRunning());
  std::lock_guard<std::mutex> guard(frame.lock);
  EXPECT_EQ(frame.lines[1], "no line end");
  EXPECT_EQ(frame.lines[2], "\x1b" "B2");
  EXPECT_EQ(frame.stops, 1);
  EXPECT_TRUE(frame.stoppedOk);
  close(peer);
  close(server);
}

TEST_F(NetTest, TelnetRefusedIsLoggedAndStopWakesTheWait) {
  int port = FreePort(SOCK_STREAM);
  FakeFrame frame("TelnetRefused", {{"commdtrdsr", "127.0.0.1"}, {"commxonxoff", "1"}, {"exprops", "Hour"}}, port);
  ASSERT_TRUE(frame.StartWorker());
  const std::string expected = "TelnetRefused: Connection refused";
  auto end = std::chrono::steady_clock::now() + kWait;
  while (MainLogEnvironment::Text().find(expected) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(MainLogEnvironment::Text().find(expected), std::string::npos);
  // The worker now waits an hour; the stop ends the wait.
  EXPECT_TRUE(frame.StopWorker());
  std::lock_guard<std::mutex> guard(frame.lock);
  EXPECT_TRUE(frame.stoppedOk);
}

// Each kind of port reaches the receiver it asks for.
TEST_F(NetTest, SyslogPortKinds) {
  struct Case {
    const char* port;
    int kind;
    int socketType;
  } cases[] = {
      {"Syslog", ports::kSocketUnset, SOCK_STREAM},
      {"Syslog", ports::kSocketDatagram, SOCK_DGRAM},
      {"TCP1", ports::kSocketStream, SOCK_STREAM},
      {"UDP1", ports::kSocketDatagram, SOCK_DGRAM},
  };
  for (const auto& c : cases) {
    int port = FreePort(c.socketType);
    FakeFrame frame(c.port, {}, port, c.kind);
    ASSERT_TRUE(frame.StartWorker()) << c.port << ": " << frame.GetLastErrorText();
    int fd = -1;
    if (c.socketType == SOCK_STREAM) {
      fd = ConnectLoopback(port);
      ASSERT_GE(fd, 0) << c.port;
      SendAll(fd, "<13>hello\n");
    } else {
      SendDatagram(port, "<13>hello\n");
    }
    EXPECT_TRUE(frame.WaitLines(1)) << c.port;
    EXPECT_TRUE(frame.StopWorker()) << c.port;
    if (fd >= 0) close(fd);
    std::lock_guard<std::mutex> guard(frame.lock);
    EXPECT_EQ(frame.lines, std::vector<std::string>{"<13>hello"}) << c.port;
    EXPECT_EQ(frame.addresses, std::set<std::string>{"127.0.0.1"}) << c.port;
    // Every sender, of datagrams too, gathers its line in a buffer of its own.
    EXPECT_EQ(frame.buffers.count(nullptr), 0u) << c.port;
    EXPECT_TRUE(frame.stoppedOk) << c.port;
  }
}

TEST_F(NetTest, UdpSeveralSendersAndTwoLinesInOneDatagram) {
  int port = FreePort(SOCK_DGRAM);
  FakeFrame frame("UDP", {}, port, ports::kSocketDatagram);
  ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
  constexpr int kSenders = 4, kLines = 10;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([port, s] {
      for (int i = 0; i < kLines; ++i)
        SendDatagram(port, "sender " + std::to_string(s) + " line " + std::to_string(i) + "\r\n");
    });
  for (auto& t : senders) t.join();
  SendDatagram(port, "first of two\r\nsecond of two\r\n");

  ASSERT_TRUE(frame.WaitLines(kSenders * kLines + 2));
  EXPECT_TRUE(frame.StopWorker());
  std::lock_guard<std::mutex> guard(frame.lock);
  std::multiset<std::string> got(frame.lines.begin(), frame.lines.end());
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ(got.count("sender " + std::to_string(s) + " line " + std::to_string(i)), 1u);
  ASSERT_EQ(frame.lines.size(), size_t(kSenders * kLines + 2));
  EXPECT_EQ(frame.lines[frame.lines.size() - 2], "first of two");
  EXPECT_EQ(frame.lines.back(), "second of two");
}

// Lines of several TCP senders, cut into pieces that interleave, arrive whole: each
// connection keeps its partial line in a buffer of its own.
TEST_F(NetTest, TcpSendersKeepTheirLinesApart) {
  int port = FreePort(SOCK_STREAM);
  FakeFrame frame("TCP", {}, port, ports::kSocketStream);
  ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
  constexpr int kSenders = 5, kLines = 20;
  std::vector<int> fds;
  for (int s = 0; s < kSenders; ++s) {
    fds.push_back(ConnectLoopback(port));
    ASSERT_GE(fds.back(), 0);
  }
  for (int i = 0; i < kLines; ++i) {
    for (int s = 0; s < kSenders; ++s) SendAll(fds[s], "sender " + std::to_string(s) + " li");
    for (int s = 0; s < kSenders; ++s) SendAll(fds[s], "ne " + std::to_string(i) + "\r\n");
  }
  ASSERT_TRUE(frame.WaitLines(kSenders * kLines));
  for (int fd : fds) close(fd);
  EXPECT_TRUE(frame.StopWorker());
  std::lock_guard<std::mutex> guard(frame.lock);
  std::multiset<std::string> got(frame.lines.begin(), frame.lines.end());
  EXPECT_EQ(got.size(), size_t(kSenders * kLines));
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ(got.count("sender " + std::to_string(s) + " line " + std::to_string(i)), 1u);
  EXPECT_EQ(frame.buffers.count(nullptr), 0u);
}

// A PBX that connected and sent its lines just as the port stops, before the port took
// its connection: the system completed it, and its lines are kept.
TEST_F(NetTest, AStopTakesTheLinesOfAConnectionNotYetTaken) {
  const int port = FreePort(SOCK_STREAM);
  FakeFrame frame("TCP PBX", {}, port, ports::kSocketStream);
  ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
  const int first = ConnectLoopback(port);
  ASSERT_GE(first, 0);
  std::future<bool> stopped;
  int second = -1;
  {
    // The worker waits in OnData for the first line while the second PBX connects and
    // sends, and while the stop begins.
    std::unique_lock<std::mutex> held(frame.lock);
    SendAll(first, "first\r\n");
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!frame.inData && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_TRUE(frame.inData);
    second = ConnectLoopback(port);
    ASSERT_GE(second, 0);
    SendAll(second, "second 1\r\nsecond 2\r\n");
    stopped = std::async(std::launch::async, [&frame] { return frame.StopWorker(); });
    while (frame.IsRunning() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_FALSE(frame.IsRunning());
  }
  EXPECT_TRUE(stopped.get());
  std::lock_guard<std::mutex> guard(frame.lock);
  EXPECT_EQ(frame.lines, (std::vector<std::string>{"first", "second 1", "second 2"}));
  close(first);
  close(second);
}

// While reading is held (a full disk), the system keeps no more for a TCP or Telnet
// connection than its fixed receive buffer holds; at a stop what it holds is taken as far
// as the queue can keep it, else it is said to be lost and no piece of a line is left.
TEST_F(NetTest, AStopTakesWhatTheSystemHoldsForAHeldConnection) {
  struct Case {
    bool telnet, keep;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(std::string(c.telnet ? "Telnet" : "TCP") + (c.keep ? ", kept" : ", not kept"));
    const std::string name = c.telnet ? "Telnet PBX" : "TCP PBX";
    int server = -1, port = 0;
    if (c.telnet) {
      server = ListenLoopback(port);
      ASSERT_GE(server, 0);
    } else {
      port = FreePort(SOCK_STREAM);
    }
    std::map<std::string, std::string> settings;
    if (c.telnet) settings = {{"commdtrdsr", "127.0.0.1"}, {"commxonxoff", "1"}, {"exprops", "Min"}};
    const size_t lost = Occurrences(MainLogEnvironment::Text(), "could not be kept; they are lost.");
    FakeFrame frame(name, settings, port, c.telnet ? ports::kSocketUnset : ports::kSocketStream);
    frame.mayKeep = c.keep;
    ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
    const int pbx = c.telnet ? AcceptWithin(server) : ConnectLoopback(port);
    ASSERT_GE(pbx, 0);
    // A first line is read; then the disk fills.
    SendAll(pbx, "first\r\n");
    ASSERT_TRUE(frame.WaitLines(1));
    frame.mayRead = false;
    int small = 4096;
    setsockopt(pbx, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(pbx, F_SETFL, fcntl(pbx, F_GETFL) | O_NONBLOCK);
    // Lines until the PBX may send no more: nobody reads them.
    std::vector<std::string> lines;
    uint64_t sent = 0;
    for (bool room = true; room;) {
      const std::string line = "04/03/2024,10:00:05,00:01:35,5,201,O,0044207,1234,L" + std::to_string(lines.size());
      const std::string bytes = line + "\r\n";
      for (size_t at = 0; room && at < bytes.size();) {
        const ssize_t n = send(pbx, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        room = n > 0;
        if (room) at += static_cast<size_t>(n), sent += static_cast<uint64_t>(n);
      }
      if (room) lines.push_back(line);
    }
    int outq = 0;
    ASSERT_EQ(ioctl(pbx, SIOCOUTQ, &outq), 0);
    const uint64_t taken = sent - static_cast<uint64_t>(outq);
    // A Telnet worker that waited for data when the disk filled reads once more.
    EXPECT_LE(taken, ports::kStreamUnreadBytes + 4096) << "the system's buffer grew while reading was held";
    EXPECT_TRUE(frame.StopWorker());
    std::lock_guard<std::mutex> guard(frame.lock);
    if (c.keep) {
      // Every line the system had taken is there once.
      std::multiset<std::string> got(frame.lines.begin(), frame.lines.end());
      uint64_t left = taken;
      size_t whole = 0;
      for (; whole < lines.size() && left >= lines[whole].size() + 2; ++whole) left -= lines[whole].size() + 2;
      EXPECT_GT(whole, 0u);
      for (size_t i = 0; i < whole; ++i) EXPECT_EQ(got.count(lines[i]), 1u) << lines[i];
    } else {
      // No piece of a line: each one came whole before the disk filled.
      const std::set<std::string> whole(lines.begin(), lines.end());
      for (const std::string& line : frame.lines) EXPECT_TRUE(line == "first" || whole.count(line)) << line;
      EXPECT_EQ(Occurrences(MainLogEnvironment::Text(), "could not be kept; they are lost."), lost + 1);
    }
    close(pbx);
    if (server >= 0) close(server);
  }
}

// Which held connection gives way to a newcomer at a full port. Addresses .1, .2 and .3
// delivered calls in that order; the others never did.
TEST(StreamAdmissionTest, WhoGivesWay) {
  using ports::GiveWay;
  struct Held {
    const char* address;
    bool delivered;
    int heard;  // seconds after a common start
  };
  struct Case {
    const char* what;
    const char* newcomer;
    std::vector<Held> held;
    GiveWay why;
    size_t index;
  } cases[] = {
      {"a stranger takes the place of the stranger silent longest", "10.0.0.9",
       {{"10.0.0.1", true, 0}, {"10.0.0.7", false, 5}, {"10.0.0.8", false, 3}, {"10.0.0.2", false, 1}},
       GiveWay::kStranger, 2},
      {"a stranger finds none: an address that delivered calls holds its places also on a new connection",
       "10.0.0.9", {{"10.0.0.1", false, 0}, {"10.0.0.8", true, 1}}, GiveWay::kNone, 0},
      {"an elder address takes a stranger's place before any other", "10.0.0.1",
       {{"10.0.0.3", false, 0}, {"10.0.0.8", true, 1}, {"10.0.0.7", false, 9}}, GiveWay::kStranger, 2},
      {"then the place of one that delivered from an address not remembered", "10.0.0.2",
       {{"10.0.0.3", true, 0}, {"10.0.0.8", true, 5}, {"10.0.0.1", true, 1}}, GiveWay::kYounger, 1},
      {"a remembered address without a place takes the youngest address's", "10.0.0.1",
       {{"10.0.0.3", true, 5}, {"10.0.0.2", true, 0}}, GiveWay::kYounger, 0},
      {"the youngest address finds none", "10.0.0.3", {{"10.0.0.1", true, 0}, {"10.0.0.2", false, 1}},
       GiveWay::kNone, 0},
      {"an address that holds two places gives one to an address that holds none", "10.0.0.3",
       {{"10.0.0.1", true, 0}, {"10.0.0.1", true, 3}, {"10.0.0.2", true, 1}}, GiveWay::kCrowded, 0},
      {"of two crowded addresses the youngest gives way, its connection that delivered no call first",
       "10.0.0.3", {{"10.0.0.1", true, 0}, {"10.0.0.1", true, 3}, {"10.0.0.2", true, 1}, {"10.0.0.2", false, 4}},
       GiveWay::kCrowded, 3},
      {"an address that holds places replaces its own connection silent longest", "10.0.0.1",
       {{"10.0.0.1", true, 4}, {"10.0.0.2", true, 0}, {"10.0.0.1", true, 2}, {"10.0.0.3", true, 1}},
       GiveWay::kSameAddress, 2},
      {"but takes from one that holds two more than its own", "10.0.0.1",
       {{"10.0.0.1", true, 4}, {"10.0.0.2", true, 0}, {"10.0.0.2", true, 2}, {"10.0.0.2", true, 1}},
       GiveWay::kCrowded, 1},
      {"and not from one that holds one more", "10.0.0.2",
       {{"10.0.0.1", true, 0}, {"10.0.0.1", true, 1}, {"10.0.0.2", true, 2}}, GiveWay::kSameAddress, 2},
  };
  ports::CAddressSeniority seniority;
  const auto none = [](const std::string&) { return false; };
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) seniority.NoteDelivered(address, none);
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    std::vector<ports::CHeldConnection> held;
    for (const Held& h : c.held) held.push_back({h.address, h.delivered, start + std::chrono::seconds(h.heard)});
    const ports::CRoom room = seniority.MakeRoom(c.newcomer, held);
    EXPECT_EQ(room.why, c.why) << c.what;
    if (c.why != GiveWay::kNone) {
      EXPECT_EQ(room.index, c.index) << c.what;
    }
  }
}

// Addresses are remembered in the order their calls were taken, also when the
// connection closed before while its line still waited; a full list forgets its
// youngest address that holds no place.
TEST(StreamAdmissionTest, AddressesInTheOrderTheyDelivered) {
  ports::CAddressSeniority seniority;
  const auto none = [](const std::string&) { return false; };
  auto record = [] { return std::make_shared<std::atomic<bool>>(false); };
  // Each record is held here as the connection, or after its close the queued line, would.
  auto stranger = record(), pbx = record(), closed = record(), never = record();
  seniority.Follow("10.0.0.5", stranger);
  seniority.Follow("10.0.0.1", pbx);
  seniority.Follow("10.0.0.2", closed);
  seniority.Follow("10.0.0.3", never);
  never.reset();
  pbx->store(true);
  seniority.Update(none);
  closed->store(true);
  closed.reset();
  seniority.Update(none);
  stranger->store(true);
  seniority.Update(none);
  EXPECT_EQ(seniority.Rank("10.0.0.1"), 0u);
  EXPECT_EQ(seniority.Rank("10.0.0.2"), 1u);
  EXPECT_EQ(seniority.Rank("10.0.0.5"), 2u);
  EXPECT_EQ(seniority.Rank("10.0.0.3"), ports::CAddressSeniority::kUnranked);
  seniority.NoteDelivered("unknown", none);
  EXPECT_EQ(seniority.Rank("unknown"), ports::CAddressSeniority::kUnranked);

  for (size_t i = 3; i < ports::CAddressSeniority::kCapacity; ++i)
    seniority.NoteDelivered("10.1.0." + std::to_string(i), none);
  const std::string youngest = "10.1.0." + std::to_string(ports::CAddressSeniority::kCapacity - 1);
  const auto placed = [&](const std::string& a) { return a == youngest; };
  seniority.NoteDelivered("10.2.0.1", placed);
  EXPECT_EQ(seniority.Rank("10.2.0.1"), ports::CAddressSeniority::kCapacity - 1);
  EXPECT_NE(seniority.Rank(youngest), ports::CAddressSeniority::kUnranked);
  EXPECT_EQ(seniority.Rank("10.1.0." + std::to_string(ports::CAddressSeniority::kCapacity - 2)),
            ports::CAddressSeniority::kUnranked);
  EXPECT_EQ(seniority.Rank("10.0.0.1"), 0u);
}

// A full TCP port of a worker on real sockets, each connection from an address of its
// own: a PBX that delivered calls keeps its place, strangers give way to each other, an
// unfinished line of a connection closed to make room is dropped, and a PBX that comes
// back takes the place of an address that delivered after it.
TEST_F(NetTest, AtTheCapAnElderAddressKeepsItsPlace) {
  int port = FreePort(SOCK_STREAM);
  FakeFrame frame("TCP capped", {}, port, ports::kSocketStream);
  ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
  std::vector<int> fds;
  auto dial = [&](const std::string& from) {
    const int fd = ConnectLoopback(port, from.c_str());
    EXPECT_GE(fd, 0) << from;
    fds.push_back(fd);
    return fd;
  };
  size_t count = 0;
  auto sendLine = [&](int fd, const std::string& line) {
    SendAll(fd, line + "\r\n");
    ASSERT_TRUE(frame.WaitLines(++count)) << line;
  };
  auto takeAsCall = [&](const std::string& line) {
    std::lock_guard<std::mutex> guard(frame.lock);
    ASSERT_TRUE(frame.callsTaken[line]) << line;
    frame.callsTaken[line]->store(true);
  };
  auto logged = [](const std::string& text) { return MainLogEnvironment::Text().find(text) != std::string::npos; };

  int pbx = dial("127.0.0.1");
  sendLine(pbx, "pbx 1");
  takeAsCall("pbx 1");
  std::vector<int> strangers;
  // One at a time, so that each was accepted before the next.
  for (size_t i = 0; i + 1 < ports::kMaxStreamConnections; ++i) {
    strangers.push_back(dial("127.0.1." + std::to_string(i + 1)));
    sendLine(strangers.back(), "hello " + std::to_string(i));
  }
  // The second stranger's line was taken as a call; the first sends half a line.
  takeAsCall("hello 1");
  SendAll(strangers[0], "half of a line");
  ASSERT_TRUE(frame.WaitFor([&] { return frame.bytes.find("half of a line") != std::string::npos; }));

  // A newcomer from elsewhere: of the strangers, the third is silent longest.
  const int first = dial("127.0.2.1");
  EXPECT_TRUE(WaitClosed(strangers[2]));
  EXPECT_TRUE(logged("Too many connections for TCP capped: the one from 127.0.1.3, silent longest of those from "
                     "addresses that delivered no call, is closed."));
  sendLine(first, "first newcomer");
  for (size_t i = 3; i < strangers.size(); ++i) takeAsCall("hello " + std::to_string(i));
  takeAsCall("first newcomer");
  // Now the one with half a line is the only stranger: it goes, and its half line with it.
  const int second = dial("127.0.2.2");
  EXPECT_TRUE(WaitClosed(strangers[0]));
  EXPECT_TRUE(frame.WaitFor([&] { return frame.droppedLines.size() == 1; }));
  EXPECT_TRUE(logged("The unfinished line from 127.0.1.1 for TCP capped is dropped with its connection, closed to "
                     "make room."));
  sendLine(second, "second newcomer");
  takeAsCall("second newcomer");
  // Every place is held by an address that delivered calls: a stranger is closed.
  const int late = dial("127.0.2.3");
  EXPECT_TRUE(WaitClosed(late));
  EXPECT_TRUE(logged("Too many connections for TCP capped: none may give way to the new one from 127.0.2.3, which "
                     "is closed."));

  // The PBX goes (its last line without a line end is whole) and a stranger that delivers
  // takes its place; the PBX comes back and takes the place of that youngest address.
  SendAll(pbx, "pbx last words");
  close(pbx);
  ASSERT_TRUE(frame.WaitLines(++count));
  const int usurper = dial("127.0.3.1");
  sendLine(usurper, "usurper");
  takeAsCall("usurper");
  pbx = dial("127.0.0.1");
  EXPECT_TRUE(WaitClosed(usurper));
  EXPECT_TRUE(logged("Too many connections for TCP capped: the one from 127.0.3.1 is closed to make room for "
                     "127.0.0.1, which delivered calls before it."));
  sendLine(pbx, "pbx 2");
  // At a stop, the half line of a connection still open is its last line.
  SendAll(strangers[3], "cut by the stop");
  ASSERT_TRUE(frame.WaitFor([&] { return frame.bytes.find("cut by the stop") != std::string::npos; }));
  EXPECT_TRUE(frame.StopWorker());
  for (int fd : fds) close(fd);
  std::lock_guard<std::mutex> guard(frame.lock);
  EXPECT_EQ(frame.droppedLines, std::vector<std::string>{"half of a line"});
  const size_t before = ports::kMaxStreamConnections;
  ASSERT_EQ(frame.lines.size(), before + 6);
  EXPECT_EQ(std::vector<std::string>(frame.lines.begin() + before, frame.lines.end()),
            (std::vector<std::string>{"first newcomer", "second newcomer", "pbx last words", "usurper", "pbx 2",
                                      "cut by the stop"}));
}

TEST_F(NetTest, PortInUseFailsTheStart) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int busy = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(listen(busy, 1), 0);
    }
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    FakeFrame frame(type == SOCK_STREAM ? "TCP" : "UDP", {}, ntohs(addr.sin_port));
    EXPECT_FALSE(frame.StartWorker());
    EXPECT_EQ(frame.GetLastErrorText(), "Address already in use");
    close(busy);
  }
}

namespace {

// A job that ignores its stop until the test lets it go, then tries to hand over data.
class StuckJob : public ports::CWorkerJob {
public:
  StuckJob(CWorkerFrame& frame, std::shared_future<void> release, std::promise<bool>& delivered)
      : CWorkerJob(frame, "StuckProc"), release_(std::move(release)), delivered_(delivered) {}

protected:
  void Run() override {
    Ready();
    release_.wait();
    delivered_.set_value(link_.OnData("late\n", 5, nullptr));
    Finish();
  }

private:
  std::shared_future<void> release_;
  std::promise<bool>& delivered_;
};

}  // namespace

// A thread that does not end within the stop's wait is cut off from its frame, which
// may then go: what the thread does afterwards reaches nothing.
TEST(ThreadWorkerTest, StopGivesUpOnAStuckThread) {
  std::promise<void> release;
  std::promise<bool> delivered;
  auto frame = std::make_unique<FakeFrame>("Stuck", std::map<std::string, std::string>{});
  ports::CThreadWorker worker([&](CWorkerFrame& f) {
    return std::make_shared<StuckJob>(f, release.get_future().share(), delivered);
  });
  ASSERT_TRUE(worker.Start(*frame));
  EXPECT_TRUE(frame->IsRunning());
  EXPECT_TRUE(worker.Stop(*frame));
  EXPECT_FALSE(frame->IsRunning());
  EXPECT_NE(MainLogEnvironment::Text().find("Communication thread for Stuck did not end in time"), std::string::npos);
  EXPECT_EQ(frame->stops, 0);
  frame.reset();
  release.set_value();
  EXPECT_FALSE(delivered.get_future().get());
}
