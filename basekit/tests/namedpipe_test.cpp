#include <basekit/namedpipe.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr const char* kName = "38C5E9A7_4A5A_8393_46E8_1A6AD1861E08";
constexpr uint32_t kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

struct PipeTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("pipe_test_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::create_directories(dir);
    ::setenv("RODI_PIPE_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("RODI_PIPE_DIR");
    fs::remove_all(dir);
  }
  // The server as the service manager makes it: duplex, messages, one instance, 1 ms.
  void serve(CNamedPipe& server, uint32_t mode = kMessageMode) {
    server.Create(kName, PIPE_ACCESS_DUPLEX, mode, 1, 0, 0, 1);
  }
};

int errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CNamedPipeException& e) {
    return e.GetError();
  }
  return 0;
}

// A thread of this process that runs the call and notes when it has returned.
struct CallThread {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread thread;
  explicit CallThread(std::function<void()> call)
      : thread([this, call] {
          tid = ::gettid();
          call();
          returned = true;
        }) {}
  ~CallThread() {
    if (thread.joinable()) thread.join();
  }
  // Waits until the call has returned or its thread sleeps (blocked in the call, the
  // moment the caller wants to act on).
  void WaitBlockedOrReturned() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!returned && std::chrono::steady_clock::now() < end) {
      if (tid != 0) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') return;
      }
      std::this_thread::yield();
    }
  }
};

std::string readText(CNamedPipe& pipe, uint32_t size = 1023) {
  std::string buf(size, 0);
  buf.resize(pipe.Read(buf.data(), size));
  return buf;
}

void writeText(CNamedPipe& pipe, const std::string& text) {
  EXPECT_EQ(pipe.Write(text.data(), static_cast<uint32_t>(text.size())), text.size());
}

}  // namespace

TEST_F(PipeTest, ClientsReachTheServerOneAfterAnother) {
  CNamedPipe server;
  serve(server);
  std::vector<std::string> received;
  std::string user;
  std::thread serving([&] {
    for (int i = 0; i < 2; ++i) {
      server.ConnectClient();
      user = server.GetClientUserName();
      std::string text = readText(server);
      received.push_back(text);
      if (text == "ping") writeText(server, "pong");
      server.DisconnectClient();
    }
  });

  ASSERT_TRUE(CNamedPipe::ServerAvailable(".", kName, 100));
  {
    CNamedPipe note;  // as the service writes its note
    note.Open(".", kName, GENERIC_WRITE, 0);
    writeText(note, "refreshstate\n");
  }
  char reply[16];
  uint32_t n = CNamedPipe::Call(".", kName, "ping", 4, reply, sizeof reply, 1000);
  serving.join();

  EXPECT_EQ(std::string(reply, n), "pong");
  EXPECT_EQ(received, (std::vector<std::string>{"refreshstate\n", "ping"}));
  EXPECT_EQ(user, ::getpwuid(::geteuid())->pw_name);
}

TEST_F(PipeTest, MessagesKeepTheirBoundaries) {
  CNamedPipe server, client;
  serve(server);
  client.Open(".", kName, GENERIC_READ | GENERIC_WRITE);
  server.ConnectClient();  // the client is already queued
  EXPECT_TRUE(server.IsServerPipe());
  EXPECT_TRUE(client.IsClientPipe());
  EXPECT_TRUE(client.IsMessagePipe());

  for (const char* m : {"one", "two", "three"}) writeText(client, m);
  uint32_t total = 0, left = 0;
  char peeked[2];
  EXPECT_EQ(server.Peek(peeked, 2, &total, &left), 2u);
  EXPECT_EQ(total, 11u);
  EXPECT_EQ(left, 1u);
  for (const char* m : {"one", "two", "three"}) EXPECT_EQ(readText(server), m);

  // A message longer than the buffer: in message read mode each short read says so,
  // and nothing of the message is lost; in byte mode the rest just follows.
  struct Case {
    bool byteMode;
    std::vector<std::string> parts;
    std::vector<int> errors;
  };
  const Case cases[] = {
      {false, {"abc", "def", "gh"}, {EMSGSIZE, EMSGSIZE, 0}},
      {true, {"abc", "def", "gh"}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byteMode ? "byte mode" : "message mode");
    server.SetMode(c.byteMode, true);
    EXPECT_TRUE(server.IsBlockingPipe());
    writeText(client, "abcdefgh");
    for (size_t i = 0; i < c.parts.size(); ++i) {
      char buf[3];
      uint32_t got = 0;
      int error = errorOf([&] { got = server.Read(buf, 3); });
      if (error) got = 3;
      EXPECT_EQ(error, c.errors[i]);
      EXPECT_EQ(std::string(buf, got), c.parts[i]);
    }
  }

  server.SetMode(false, false);
  EXPECT_FALSE(server.IsBlockingPipe());
  char buf[8];
  EXPECT_EQ(errorOf([&] { server.Read(buf, sizeof buf); }), EAGAIN);
  client.Close();
  server.SetMode(false, true);
  EXPECT_EQ(server.Read(buf, sizeof buf), 0u);  // the client has gone
  server.DisconnectClient();
}

TEST_F(PipeTest, BytePipesHaveNoMessageMode) {
  CNamedPipe server, client;
  serve(server, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT);
  client.Open(".", kName, GENERIC_READ | GENERIC_WRITE);
  server.ConnectClient();
  EXPECT_FALSE(client.IsMessagePipe());
  EXPECT_EQ(errorOf([&] { client.SetMode(false, true); }), EINVAL);
  writeText(server, "stream");
  {
    // The flush returns once the client has read it.
    CallThread flush([&] { server.Flush(); });
    flush.WaitBlockedOrReturned();
    EXPECT_FALSE(flush.returned);
    EXPECT_EQ(readText(client), "stream");
  }
}

TEST_F(PipeTest, APipeNobodyServesIsMissing) {
  auto missing = [] {
    EXPECT_EQ(errorOf([] { CNamedPipe::ServerAvailable(".", kName, 100); }), ENOENT);
    EXPECT_EQ(errorOf([] { CNamedPipe().Open(".", kName, GENERIC_WRITE); }), ENOENT);
  };
  missing();
  {
    CNamedPipe server;
    serve(server);
  }
  missing();

  // What a server that crashed leaves behind: a socket nobody listens on, and an
  // unlocked lock file.
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / kName).string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  std::ofstream(path + ".lock").put('x');
  missing();

  CNamedPipe server;
  serve(server);  // takes the name over
  EXPECT_TRUE(CNamedPipe::ServerAvailable(".", kName, 100));
  CNamedPipe second;
  EXPECT_EQ(errorOf([&] { serve(second); }), EBUSY);  // one instance only
  EXPECT_EQ(server.GetMaxInstances(), 1u);
  EXPECT_EQ(server.GetCurrentInstances(), 1u);
  EXPECT_FALSE(second.IsOpen());
}

TEST_F(PipeTest, NamesThatCannotBeServed) {
  struct Case {
    const char* server;
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"otherhost", kName, EREMOTE},  // no pipes to other machines
      {"", kName, EINVAL},           {".", "", EINVAL},       {".", "..", EINVAL},
      {".", "up/../out", EINVAL},    {".", "x.lock", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.name);
    EXPECT_EQ(errorOf([&] { CNamedPipe().Open(c.server, c.name, GENERIC_WRITE); }), c.error);
    EXPECT_EQ(errorOf([&] { CNamedPipe::ServerAvailable(c.server, c.name, 10); }), c.error);
    if (*c.server == '.') {
      EXPECT_EQ(errorOf([&] { CNamedPipe().Create(c.name, PIPE_ACCESS_DUPLEX, kMessageMode, 1, 0, 0, 1); }), c.error);
    }
  }
  try {
    CNamedPipe().Open("otherhost", kName, GENERIC_WRITE);
  } catch (const CNamedPipeException& e) {
    EXPECT_EQ(e.GetErrorMessage(), "Object is remote");
  }
}

TEST_F(PipeTest, OnlyOwnedHandlesAreClosed) {
  CNamedPipe server;
  serve(server);
  PipeHandle h = server.Detach();
  EXPECT_FALSE(server.IsOpen());
  {
    CNamedPipe borrower;
    borrower.Attach(h, false);
    borrower.Close();
    EXPECT_FALSE(borrower.IsOpen());
  }
  EXPECT_TRUE(IsNamedPipeHandle(h));
  {
    CNamedPipe owner;
    owner.Attach(h, true);
  }
  EXPECT_FALSE(IsNamedPipeHandle(h));
}

TEST_F(PipeTest, CloseWakesAWaitingServer) {
  CNamedPipe server;
  serve(server);
  int error = 0;
  {
    CallThread waiting([&] { error = errorOf([&] { server.ConnectClient(); }); });
    waiting.WaitBlockedOrReturned();
    EXPECT_FALSE(waiting.returned);
    server.Close();
  }
  EXPECT_EQ(error, ECANCELED);
  EXPECT_EQ(errorOf([] { CNamedPipe::ServerAvailable(".", kName, 10); }), ENOENT);
}

TEST(PipeExceptionTest, MessagesAreTheSystemsTexts) {
  struct Case {
    int error;
    bool known;
    const char* text;
  };
  const Case cases[] = {{ENOENT, true, "No such file or directory"}, {99999, false, ""}};
  for (const Case& c : cases) {
    CNamedPipeException e(c.error);
    char buf[64] = "junk";
    EXPECT_EQ(e.GetErrorMessage(buf, sizeof buf), c.known);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(e.GetErrorMessage(), c.text);
  }
  char small[6];
  EXPECT_TRUE(CNamedPipeException(ENOENT).GetErrorMessage(small, sizeof small));
  EXPECT_STREQ(small, "No su");
  CNamedPipe pipe;
  EXPECT_EQ(errorOf([&] { pipe.Read(small, 1); }), EBADF);  // no handle
  EXPECT_EQ(CNamedPipeException(0).GetError(), EBADF);     // the failed call's code
}
