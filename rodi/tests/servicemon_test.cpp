// The service-monitor channel against fake peers on loopback, with a clock the
// test sets: which datagrams count as commands, who hears the replies and states,
// how long peers are kept, how many, and where the socket binds.
#include <platform/profile.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "app/rodi_app.h"
#include "app/servicemon_socket.h"
#include "tray_peer.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(ServiceMonDatagramTest, Requests) {
  using R = ServiceMonRequest;
  struct Case {
    std::string text;
    R request;
  } cases[] = {
      {"", R::kNothing},
      {"shutdown", R::kShutdown},
      {"shutdown\n", R::kShutdown},
      {"shutdown\r\n", R::kShutdown},
      // Only the whole word stops the service; neither more text nor its first letters.
      {"shutdownx", R::kRegister},
      {"shutdown now", R::kRegister},
      {"shutdown\n\n", R::kRegister},
      {std::string("shutdown\0", 9), R::kRegister},
      {"shutdow", R::kRegister},
      {"shut", R::kRegister},
      {"s", R::kRegister},
      {"Shutdown", R::kRegister},
      {"gethint", R::kGetHint},
      {"gethint\n", R::kGetHint},
      {"gethint please", R::kGetHint},
      {"gethin", R::kRegister},
      {"register", R::kRegister},
      {"state:1\n", R::kRegister},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseServiceMonDatagram(c.text), c.request) << "\"" << c.text << "\"";
}

class ServiceMonTest : public ::testing::Test {
protected:
  void SetUp() override {
    socket_ = std::make_unique<CServiceMonSocket>(io_, [this] { ++shutdowns_; }, [this] { return now_; });
    ASSERT_TRUE(socket_->Open(0)) << socket_->GetErrorText();
    port_ = socket_->GetPort();
    ASSERT_NE(port_, 0);
    socket_->SetHint("Rodi V2.6.1.97.6 (http://pbx:8080)");
  }

  // The peer's datagram, received and handled by the service.
  void Send(const FakePeer& peer, const std::string& text) {
    ASSERT_TRUE(peer.Send(port_, text));
    ASSERT_EQ(io_.run_one_for(30s), 1u);
  }

  asio::io_context io_;
  time_t now_ = 1700000000;
  int shutdowns_ = 0;
  std::unique_ptr<CServiceMonSocket> socket_;
  int port_ = 0;
};

TEST_F(ServiceMonTest, DatagramsFromOnePeerEach) {
  struct Case {
    std::string text;
    int shutdowns;
    bool registered;
  } cases[] = {
      {"register", 0, true},
      {"shutdown", 1, true},
      {"shutdown\r\n", 1, true},
      {"shutdown and more text", 0, true},
      {"", 0, false},  // an empty datagram does nothing at all
      {std::string(1024, 'x'), 0, true},
      {std::string(1025, 'x'), 0, false},  // too long: not taken
  };
  for (const Case& c : cases) {
    shutdowns_ = 0;
    FakePeer peer;
    Send(peer, c.text);
    std::vector<std::string> keys = socket_->PeerKeys();
    bool registered = std::find(keys.begin(), keys.end(), peer.Key()) != keys.end();
    EXPECT_EQ(shutdowns_, c.shutdowns) << c.text.substr(0, 20);
    EXPECT_EQ(registered, c.registered) << c.text.substr(0, 20);
    EXPECT_EQ(peer.Pending(), "<none>") << c.text.substr(0, 20);
  }
}

TEST_F(ServiceMonTest, RegisteredPeersHearHintsAndStates) {
  FakePeer warden, late;
  Send(warden, "register");
  EXPECT_EQ(warden.Pending(), "<none>");
  Send(warden, "gethint");
  EXPECT_EQ(warden.Pending(), "hint:Rodi V2.6.1.97.6 (http://pbx:8080)\n");

  // A first "gethint" is answered before its sender is known: only the others hear it.
  Send(late, "gethint");
  EXPECT_EQ(late.Pending(), "<none>");
  EXPECT_EQ(warden.Pending(), "hint:Rodi V2.6.1.97.6 (http://pbx:8080)\n");
  Send(late, "gethint");
  EXPECT_EQ(late.Pending(), "hint:Rodi V2.6.1.97.6 (http://pbx:8080)\n");
  EXPECT_EQ(warden.Pending(), "hint:Rodi V2.6.1.97.6 (http://pbx:8080)\n");

  socket_->SendToAll("state:2\n");
  EXPECT_EQ(warden.Pending(), "state:2\n");
  EXPECT_EQ(late.Pending(), "state:2\n");
  EXPECT_EQ(socket_->PeerKeys(), (std::vector<std::string>{warden.Key(), late.Key()}));

  // Closed: no peers, no sends, and a "shutdown" on the old port reaches nobody.
  socket_->Close();
  EXPECT_FALSE(socket_->IsOpen());
  EXPECT_TRUE(socket_->PeerKeys().empty());
  socket_->SendToAll("state:0\n");
  EXPECT_EQ(warden.Pending(), "<none>");
  warden.Send(port_, "shutdown");
  io_.restart();
  io_.poll();
  EXPECT_EQ(shutdowns_, 0);
}

TEST_F(ServiceMonTest, PeersSilentForMoreThan1800SecondsAreDropped) {
  FakePeer old, recent, other;
  Send(old, "register");
  now_ += 1000;
  Send(recent, "register");

  // Peers are tested only when a datagram arrives: a silent peer still hears
  // states until then.
  now_ += 800;
  socket_->SendToAll("state:1\n");
  EXPECT_EQ(old.Pending(), "state:1\n");
  EXPECT_EQ(recent.Pending(), "state:1\n");
  now_ += 1;
  socket_->SendToAll("state:2\n");
  EXPECT_EQ(old.Pending(), "state:2\n");
  EXPECT_EQ(recent.Pending(), "state:2\n");
  EXPECT_EQ(socket_->PeerKeys(), (std::vector<std::string>{old.Key(), recent.Key()}));

  // 1800 seconds after its last datagram a peer still counts; one second later a
  // datagram from anyone drops it. The reply goes out before that.
  Send(other, "register");
  EXPECT_EQ(socket_->PeerKeys(), (std::vector<std::string>{recent.Key(), other.Key()}));
  socket_->SendToAll("state:1\n");
  EXPECT_EQ(old.Pending(), "<none>");
  EXPECT_EQ(recent.Pending(), "state:1\n");
  EXPECT_EQ(other.Pending(), "state:1\n");

  now_ += 1000;
  Send(other, "gethint");
  EXPECT_EQ(recent.Pending(), "hint:Rodi V2.6.1.97.6 (http://pbx:8080)\n");
  EXPECT_EQ(other.Pending(), "hint:Rodi V2.6.1.97.6 (http://pbx:8080)\n");
  EXPECT_EQ(socket_->PeerKeys(), std::vector<std::string>{other.Key()});
  socket_->SendToAll("state:0\n");
  EXPECT_EQ(recent.Pending(), "<none>");
  EXPECT_EQ(other.Pending(), "state:0\n");

  // A peer that speaks again is heard again.
  Send(old, "register");
  socket_->SendToAll("state:2\n");
  EXPECT_EQ(old.Pending(), "state:2\n");
}

TEST_F(ServiceMonTest, PeerTableDropsTheOldestPastItsBound) {
  std::vector<std::unique_ptr<FakePeer>> peers;
  for (size_t i = 0; i < CServiceMonSocket::kMaxPeers; ++i) {
    peers.push_back(std::make_unique<FakePeer>());
    Send(*peers.back(), "register");
    ++now_;
  }
  // The first peer speaks again: now the second is the one heard from longest ago.
  Send(*peers[0], "register");
  ++now_;
  FakePeer extra;
  Send(extra, "register");

  std::vector<std::string> keys = socket_->PeerKeys();
  EXPECT_EQ(keys.size(), CServiceMonSocket::kMaxPeers);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), peers[1]->Key()), keys.end());
  socket_->SendToAll("state:1\n");
  EXPECT_EQ(peers[1]->Pending(), "<none>");
  EXPECT_EQ(peers[0]->Pending(), "state:1\n");
  EXPECT_EQ(peers[2]->Pending(), "state:1\n");
  EXPECT_EQ(extra.Pending(), "state:1\n");
}

// Start reads the port from the profile, falls back to any free port, and writes
// the port it bound back for warden.
TEST(ServiceMonStartTest, FallsBackToAFreePortAndWritesIt) {
  char dir[] = "/tmp/rodi servicemon XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  fs::path root = dir;
  platform::SetProfilePath((root / "rodi.ini").string());
  ASSERT_TRUE(MainLog().Open((root / "billlog.txt").c_str()));
  asio::io_context io;

  FakePeer taken;  // holds a loopback port
  std::string takenPort = taken.Key().substr(taken.Key().find(':') + 1);
  for (const std::string& configured : {takenPort, std::string("70000")}) {
    ASSERT_TRUE(platform::WriteProfileString("ServiceMon", "Port", configured.c_str()));
    CServiceMonSocket socket(io, nullptr);
    EXPECT_TRUE(socket.Start()) << configured;
    EXPECT_TRUE(socket.IsOpen());
    EXPECT_NE(std::to_string(socket.GetPort()), configured);
    EXPECT_EQ(platform::GetProfileInt("ServiceMon", "Port", 0), socket.GetPort()) << configured;
  }
  // A free configured port is taken as it is.
  CServiceMonSocket probe(io, nullptr);
  ASSERT_TRUE(probe.Open(0));
  int freePort = probe.GetPort();
  probe.Close();
  ASSERT_TRUE(platform::WriteProfileInt("ServiceMon", "Port", freePort));
  CServiceMonSocket socket(io, nullptr);
  EXPECT_TRUE(socket.Start());
  EXPECT_EQ(socket.GetPort(), freePort);

  MainLog().Close();
  std::string log = ReadFile(root / "billlog.txt");
  size_t first = log.find("Unable to instantiate service control object: ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Unable to instantiate service control object: ", first + 1), std::string::npos) << log;
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
