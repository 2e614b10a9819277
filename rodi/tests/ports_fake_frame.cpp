#include "ports_fake_frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/rodi_app.h"
#include "spawn_process.h"

namespace ports_test {

namespace {

std::string g_logDir;

int RemainingMs(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

FakeFrame::FakeFrame(const std::string& commPort, const std::map<std::string, std::string>& settings,
                     int socketPort, int socketKind) {
  commPort_ = commPort;
  for (const auto& [key, value] : settings) settings_.SetAt(key, value);
  socketPort_ = socketPort;
  socketKind_ = socketKind;
}

FakeFrame::~FakeFrame() { StopWorker(); }

void FakeFrame::OnThreadStarted() {
  std::lock_guard<std::mutex> guard(lock);
  ++starts;
  changed_.notify_all();
}

void FakeFrame::OnThreadStopped(bool success, const char* text) {
  std::lock_guard<std::mutex> guard(lock);
  ++stops;
  stoppedOk = success;
  stopText = text ? text : "";
  changed_.notify_all();
}

void FakeFrame::OnData(const char* data, size_t count, CDataSource* source) {
  inData = true;
  std::lock_guard<std::mutex> guard(lock);
  bytes.append(data, count);
  addresses.insert(source ? source->GetAddress() : "none");
  CLineBuffer* buffer = source ? source->GetLineBuffer() : nullptr;
  buffers.insert(buffer);
  if (!buffer) buffer = &own_;
  for (size_t i = 0; i < count; ++i) {
    if (data[i] == '\r' || data[i] == '\n') {
      if (buffer->count) {
        lines.emplace_back(buffer->data, buffer->count);
        callsTaken[lines.back()] = source ? source->GetCallsTaken() : nullptr;
      }
      buffer->count = 0;
    } else if (buffer->count < kLineBufferSize) {
      buffer->data[buffer->count++] = data[i];
    }
  }
  changed_.notify_all();
}

void FakeFrame::OnEndOfData(CDataSource* source) {
  std::lock_guard<std::mutex> guard(lock);
  CLineBuffer* buffer = source && source->GetLineBuffer() ? source->GetLineBuffer() : &own_;
  if (buffer->count) {
    lines.emplace_back(buffer->data, buffer->count);
    callsTaken[lines.back()] = source ? source->GetCallsTaken() : nullptr;
  }
  buffer->count = 0;
  changed_.notify_all();
}

void FakeFrame::DropPartialLine(CDataSource* source) {
  std::lock_guard<std::mutex> guard(lock);
  CLineBuffer* buffer = source && source->GetLineBuffer() ? source->GetLineBuffer() : &own_;
  if (buffer->count) droppedLines.emplace_back(buffer->data, buffer->count);
  buffer->count = 0;
  changed_.notify_all();
}

bool FakeFrame::WaitFor(const std::function<bool()>& check) {
  std::unique_lock<std::mutex> guard(lock);
  return changed_.wait_for(guard, kWait, check);
}

bool FakeFrame::WaitLines(size_t n) {
  return WaitFor([&] { return lines.size() >= n; });
}

void MainLogEnvironment::SetUp() {
  char pattern[] = "/tmp/rodi_ports_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  g_logDir = pattern;
  ASSERT_TRUE(MainLog().Open((g_logDir + "/billlog.txt").c_str()));
}

void MainLogEnvironment::TearDown() {
  MainLog().Close();
  std::filesystem::remove_all(g_logDir);
}

std::string MainLogEnvironment::Dir() { return g_logDir; }

std::string MainLogEnvironment::Text() {
  std::ifstream in(g_logDir + "/billlog.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int FreePort(int type) { return test_support::FreeLoopbackPort(type); }

int ListenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int ConnectLoopback(int port, const char* from) { return test_support::ConnectLoopback(port, from); }

int AcceptWithin(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

std::string ReadExactly(int fd, size_t n) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + kWait;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(end)) != 1) break;
    char buffer[512];
    ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool WaitClosed(int fd) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(end)) != 1) return false;
    char buffer[256];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
}

void SendDatagram(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace ports_test
