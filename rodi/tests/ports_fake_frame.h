// A worker frame for the port driver tests: it cuts the bytes it receives into lines
// as the listener does (the source's own buffer when it has one), remembers the
// sources, and lets a test wait for what it expects. Plus a main log in a temporary
// folder and small socket helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ports/worker_frame.h"

namespace ports_test {

/// Generous: a loaded CI machine is slow, and a wait that is met returns at once.
inline constexpr auto kWait = std::chrono::seconds(30);

class FakeFrame : public CWorkerFrame {
public:
  FakeFrame(const std::string& commPort, const std::map<std::string, std::string>& settings, int socketPort = 0,
            int socketKind = ports::kSocketUnset);
  ~FakeFrame() override;

  void OnThreadStarted() override;
  void OnThreadStopped(bool success, const char* text) override;
  void OnData(const char* bytes, size_t count, CDataSource* source) override;
  void OnEndOfData(CDataSource* source) override;
  bool MayRead() override { return mayRead.load(); }
  bool MayKeepAtStop() override { return mayKeep.load(); }
  void DropPartialLine(CDataSource* source) override;

  /// Waits until check (called under the frame's lock) holds; false after kWait.
  bool WaitFor(const std::function<bool()>& check);
  /// Waits until at least n lines have come.
  bool WaitLines(size_t n);

  std::mutex lock;
  std::string bytes;                // everything received, as it came
  std::vector<std::string> lines;   // cut at CR and LF; runs make no empty lines
  std::set<std::string> addresses;  // the data sources' addresses ("none" without a source)
  std::set<CLineBuffer*> buffers;   // the sources' own buffers (null when the frame's served)
  // Each line's source's record of calls taken (null when it keeps none): a test sets it
  // where the driver would have taken the line as a call.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> callsTaken;
  // Whether the queue takes more lines, and at a stop what the system still holds.
  std::atomic<bool> mayRead{true}, mayKeep{true};
  std::vector<std::string> droppedLines;  // unfinished lines forgotten unqueued
  std::atomic<bool> inData{false};        // OnData was entered (it may wait for lock)
  int starts = 0;
  int stops = 0;
  bool stoppedOk = false;
  std::string stopText;

private:
  std::condition_variable changed_;
  CLineBuffer own_;
};

/// Opens the main log in a temporary folder for the whole test program.
class MainLogEnvironment : public ::testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;
  static std::string Dir();
  /// The main log so far.
  static std::string Text();
};

/// A port on loopback that nothing uses at the moment (type SOCK_STREAM or SOCK_DGRAM).
int FreePort(int type);
/// A TCP listener on 127.0.0.1 and a free port; fd and port out.
int ListenLoopback(int& port);
/// Connects to 127.0.0.1:port, from the loopback address from when given; -1 on failure.
int ConnectLoopback(int port, const char* from = nullptr);
/// Waits up to kWait for a connection on a listener; -1 on time-out.
int AcceptWithin(int listener);
/// Reads exactly n bytes within kWait; fewer when the peer closed or time ran out.
std::string ReadExactly(int fd, size_t n);
/// True when the peer closes the connection within kWait.
bool WaitClosed(int fd);
void SendAll(int fd, const std::string& bytes);
/// Sends one datagram to 127.0.0.1:port from a socket of its own.
void SendDatagram(int port, const std::string& bytes);

}  // namespace ports_test
