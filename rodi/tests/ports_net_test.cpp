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

// At the cap a new connection takes the place of the one silent longest among those
// whose lines were never taken as calls; a PBX that delivered calls keeps its place, and
// when every connection has delivered calls the newcomer is the one closed.
TEST_F(NetTest, AtTheCapAConnectionThatDeliveredCallsKeepsItsPlace) {
  int port = FreePort(SOCK_STREAM);
  FakeFrame frame("TCP capped", {}, port, ports::kSocketStream);
  ASSERT_TRUE(frame.StartWorker()) << frame.GetLastErrorText();
  std::vector<int> fds;
  for (size_t i = 0; i < ports::kMaxStreamConnections; ++i) {
    fds.push_back(ConnectLoopback(port));
    ASSERT_GE(fds.back(), 0);
    // One at a time, so that each was accepted before the next.
    SendAll(fds.back(), "hello " + std::to_string(i) + "\r\n");
    ASSERT_TRUE(frame.WaitLines(i + 1));
  }
  auto takeAsCall = [&](const std::string& line) {
    std::lock_guard<std::mutex> guard(frame.lock);
    ASSERT_TRUE(frame.callsTaken[line]) << line;
    frame.callsTaken[line]->store(true);
  };
  // The second one's line was taken as a call: silent longest, it still stays.
  takeAsCall("hello 1");
  // The first one speaks again (a half line) and is no longer the one silent longest.
  SendAll(fds[0], "half of a line");
  ASSERT_TRUE(frame.WaitFor([&] { return frame.bytes.find("half of a line") != std::string::npos; }));

  size_t count = ports::kMaxStreamConnections;
  int pbx = ConnectLoopback(port);
  ASSERT_GE(pbx, 0);
  SendAll(pbx, "the PBX's line\r\n");
  ASSERT_TRUE(frame.WaitLines(++count));
  EXPECT_TRUE(WaitClosed(fds[2]));
  EXPECT_NE(MainLogEnvironment::Text().find("Too many connections for TCP capped: the one from 127.0.0.1, silent "
                                            "longest of those that delivered no call, is closed."),
            std::string::npos);
  SendAll(fds[1], "hello 1 again\r\n");
  ASSERT_TRUE(frame.WaitLines(++count));

  // Every connection has delivered calls: a newcomer is closed, and none of them.
  takeAsCall("the PBX's line");
  for (size_t i = 3; i < fds.size(); ++i) takeAsCall("hello " + std::to_string(i));
  takeAsCall("hello 0");
  const int late = ConnectLoopback(port);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(WaitClosed(late));
  close(late);
  EXPECT_NE(MainLogEnvironment::Text().find(
                "Too many connections for TCP capped: every one has delivered calls; the new one from 127.0.0.1 is "
                "closed."),
            std::string::npos);
  SendAll(pbx, "the PBX's second line\r\n");
  ASSERT_TRUE(frame.WaitLines(++count));

  // A peer that closes after a line without its line end: the line is whole.
  SendAll(fds[3], "last words");
  close(fds[3]);
  ASSERT_TRUE(frame.WaitLines(++count));
  EXPECT_TRUE(frame.StopWorker());
  for (size_t i = 0; i < fds.size(); ++i)
    if (i != 3) close(fds[i]);
  close(pbx);
  std::lock_guard<std::mutex> guard(frame.lock);
  const size_t before = ports::kMaxStreamConnections;
  EXPECT_EQ(frame.lines[before], "the PBX's line");
  EXPECT_EQ(frame.lines[before + 1], "hello 1 again");
  EXPECT_EQ(frame.lines[before + 2], "the PBX's second line");
  EXPECT_EQ(frame.lines[before + 3], "last words");
  // The half line of a connection still open at the stop is its last line, as at a close.
  ASSERT_EQ(frame.lines.size(), before + 5);
  EXPECT_EQ(frame.lines[before + 4], "half of a line");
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
