// ports/telnet_worker.cpp: the Telnet negotiation parser and the Telnet client worker.
#include "ports/telnet_worker.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "app/rodi_app.h"
#include "ports/drivers.h"
#include "ports/net_socket.h"
#include "ports/syslog_worker.h"
#include "ports/thread_worker.h"

namespace ports {

namespace {

constexpr unsigned char kEscape = 27;
constexpr size_t kReceiveSize = 2048;
// A server that closes the connection is called again after this pause, not at once:
// one that accepts and closes straight away would otherwise keep the worker spinning.
constexpr int64_t kReconnectPauseMs = 1000;
// The shortest reconnect period, for a schedule of 0.
constexpr int64_t kMinPeriodMs = 1000;

}  // namespace

void CTelnetParser::Feed(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) Step(static_cast<unsigned char>(bytes[i]));
  if (!pending_.empty()) {
    std::string out;
    out.swap(pending_);
    if (data_) data_(out.data(), out.size());
  }
}

void CTelnetParser::Step(unsigned char c) {
  switch (state_) {
    case 0:
      if (c == kIAC)
        state_ = 1;
      else
        Data(c);
      return;
    case 1:
      state_ = 0;
      if (c == kSE) {
        handler_ = terminalCount_ == 0 ? kPlain : kAnsi;
      } else if (c == kSB || c == kWILL || c == kWONT || c == kDO || c == kDONT) {
        command_ = c;
        state_ = 2;
      } else if (c == kIAC) {
        Data(kIAC);
      }
      // Commands 241 to 249 and bytes below 240 mean nothing to a log reader.
      return;
    default:
      state_ = 0;
      if (command_ == kSB)
        handler_ = c == kOptTerminalType ? kTerminalType : kDiscard;
      else
        Answer(command_, c);
      return;
  }
}

void CTelnetParser::Data(unsigned char c) {
  switch (handler_) {
    case kTerminalType:
      if (c == kTerminalSend) {
        terminalCount_ = (terminalCount_ + 1) % 3;
        std::string answer = {char(kIAC), char(kSB), char(kOptTerminalType), char(kTerminalIs)};
        answer += TerminalName();
        answer += {char(kIAC), char(kSE)};
        if (reply_) reply_(answer.data(), answer.size());
      }
      return;
    case kDiscard:
      return;
    case kAnsi:
      if (escape_ == 1) {
        // A control sequence ("ESC [") or a character-set choice ("ESC (") goes on to a
        // final letter; any other byte after ESC ends a two-byte sequence, so the
        // digits of the next call line are not taken for its parameters.
        escape_ = (c == '[' || (c >= 0x20 && c < 0x30)) ? 2 : 0;
        return;
      }
      if (escape_ == 2) {
        if (c >= 'A') escape_ = 0;
        return;
      }
      if (c == kEscape) {
        escape_ = 1;
        return;
      }
      [[fallthrough]];
    case kPlain:
      if (c != 0) pending_ += static_cast<char>(c);
      return;
  }
}

void CTelnetParser::Send(std::initializer_list<unsigned char> bytes) {
  std::string out;
  for (unsigned char b : bytes) out += static_cast<char>(b);
  if (reply_) reply_(out.data(), out.size());
}

void CTelnetParser::Answer(unsigned char command, unsigned char option) {
  switch (option) {
    case kOptEcho:
      if (command == kWONT) Send({kIAC, kDONT, kOptEcho});
      if (command == kDO || command == kDONT) Send({kIAC, kWONT, kOptEcho});
      return;
    case kOptSuppressGoAhead:
      if (command == kWONT) {
        Send({kIAC, kDONT, kOptSuppressGoAhead});
        Send({kIAC, kWONT, kOptSuppressGoAhead});
      }
      if (command == kDONT) Send({kIAC, kDONT, kOptSuppressGoAhead});
      return;
    case kOptTerminalType:
      if (command == kWILL) Send({kIAC, kDONT, kOptTerminalType});
      if (command == kDO) Send({kIAC, kWILL, kOptTerminalType});
      return;
    default:
      if (command == kWILL) Send({kIAC, kDONT, option});
      if (command == kDO) Send({kIAC, kWONT, option});
      return;
  }
}

namespace {

class CTelnetJob : public CWorkerJob {
public:
  explicit CTelnetJob(CWorkerFrame& frame) : CWorkerJob(frame, "TelnetWatchProc") {
    server_ = SettingOf(frame, "commdtrdsr");
    port_ = frame.GetSocketPort();
    if (port_ == 0) port_ = std::atoi(SettingOf(frame, "commbaud").c_str());
    if (port_ == 0) port_ = 23;
    count_ = std::atoi(SettingOf(frame, "commxonxoff").c_str());
    timeBase_ = SettingOf(frame, "exprops");
  }

protected:
  void Run() override {
    int64_t period = 3600000;
    if (!PeriodOf(count_, timeBase_, period)) return Fail("Invalid time base");
    if (server_.empty()) return Fail("Invalid server name");
    // A port the socket cannot carry would silently become another one.
    if (port_ < 1 || port_ > 65535) return Fail("Invalid port number");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (!Resolve(addr.sin_addr)) return Fail("Unable to resolve server name");
    if (period < kMinPeriodMs) period = kMinPeriodMs;
    source_.SetAddress(addr);
    Ready();

    while (KeepRunning()) {
      CSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!socket.IsOpen()) {
        LogMain("%.32s: %s", link_.PortName().c_str(), SystemText(errno).c_str());
        if (!Pause(kReconnectPauseMs)) break;
        continue;
      }
      // Fixed before the connection offers its first window: while reading is held, the
      // system keeps no more for the PBX than a stop can keep.
      int size = kStreamReceiveBuffer;
      setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      int error = Connect(socket, addr);
      if (error < 0) break;  // stopped
      if (error == 0) {
        Serve(socket);
        socket.Close();
        if (!Pause(kReconnectPauseMs)) break;
      } else {
        LogMain("%.32s: %s", link_.PortName().c_str(), SystemText(error).c_str());
        if (!Pause(period)) break;
      }
    }
    Finish();
  }

private:
  bool Resolve(in_addr& out) const {
    // A name that begins with a digit is a dotted address, never looked up.
    if (std::isdigit(static_cast<unsigned char>(server_[0]))) return inet_aton(server_.c_str(), &out) != 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server_.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
  }

  /// 0 when connected, -1 when stopped, else the errno of the failure.
  int Connect(CSocket& socket, const sockaddr_in& addr) {
    if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    switch (WaitSocket(socket.Fd(), POLLOUT, stop_)) {
      case kWaitStopped:
        return -1;
      case kWaitReady:
        break;
      default:
        return errno ? errno : EIO;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }

  void Serve(CSocket& socket) {
    const int fd = socket.Fd();
    CTelnetParser parser([fd](const char* bytes, size_t count) { send(fd, bytes, count, MSG_NOSIGNAL); },
                         [this](const char* bytes, size_t count) { link_.OnData(bytes, count, &source_); });
    char buffer[kReceiveSize];
    source_.NewConnection();
    while (link_.IsRunning()) {
      // Nothing more is read while the queue keeps no more: the PBX holds the rest.
      if (!WaitForRoom() || WaitSocket(fd, POLLIN, stop_) != kWaitReady) break;
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      parser.Feed(buffer, static_cast<size_t>(n));
      // The peer began with a web request: the connection ends here.
      if (source_.IsRefused()) break;
    }
    // At a stop, what the system holds for the connection is taken as far as it can be
    // kept; a last line without its line end is whole when the PBX closes, and at a stop
    // that left nothing unread.
    if ((stop_.IsSet() || !link_.IsRunning()) && !source_.IsRefused()) {
      if (const uint64_t unread =
              DrainAtStop(fd, [&](const char* bytes, size_t count) { parser.Feed(bytes, count); });
          unread > 0) {
        LogMain("At the stop, %llu bytes that the connection had sent to %.32s could not be kept; they are lost.",
                static_cast<unsigned long long>(unread), link_.PortName().c_str());
        link_.DropPartialLine(&source_);
        return;
      }
    }
    link_.OnEndOfData(&source_);
  }

  /// Waits for ms; false when the worker is to end (stop event or a failed wait).
  bool Pause(int64_t ms) { return stop_.Wait(ms) == 0 && link_.IsRunning(); }

  std::string server_;
  int port_ = 23;
  int count_ = 0;
  std::string timeBase_;
  CNetDataSource source_{false, true};
};

}  // namespace

std::unique_ptr<CPortWorker> MakeTelnetWorker() {
  return std::make_unique<CThreadWorker>(
      [](CWorkerFrame& frame) -> std::shared_ptr<CWorkerJob> { return std::make_shared<CTelnetJob>(frame); });
}

}  // namespace ports
