// ports/syslog_worker.cpp: the UDP and TCP receivers of Syslog, TCP and UDP ports.
#include "ports/syslog_worker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/rodi_app.h"
#include "ports/drivers.h"
#include "ports/net_socket.h"
#include "ports/stream_admission.h"
#include "ports/thread_worker.h"

namespace ports {

namespace {

constexpr int kDefaultPort = 9000;
// The most a UDP datagram over IPv4 carries.
constexpr size_t kDatagramSize = 65507;
// Senders whose unfinished line is kept, and how long a line waits for the rest of it.
constexpr size_t kMaxDatagramSenders = 256;
constexpr std::chrono::seconds kSenderSilence{10};
constexpr size_t kStreamReceiveSize = 1023;
// Room for several PBXs that connect at the same moment; a full queue drops SYNs,
// which then wait a second for their retry.
constexpr int kListenBacklog = 16;
// A connection whose peer is gone without a word (a PBX switched off) is found by the
// system's keep-alive probes and closed: one from an address that delivered calls gives
// way to strangers never, and would otherwise hold its place for good.
constexpr int kKeepAliveIdleS = 120, kKeepAliveIntervalS = 30, kKeepAliveProbes = 4;

class CSyslogJob : public CWorkerJob {
public:
  CSyslogJob(CWorkerFrame& frame, const char* procName) : CWorkerJob(frame, procName), port_(frame.GetSocketPort()) {
    if (port_ == 0) port_ = kDefaultPort;
  }

protected:
  /// A socket bound to 0.0.0.0 and the port; closed (with the last error text set) on failure.
  CSocket Bind(int type) {
    // A port the socket cannot carry would silently become another one.
    if (port_ < 1 || port_ > 65535) {
      Fail("Invalid port number");
      return CSocket();
    }
    CSocket socket(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen()) {
      Fail(SystemText(errno));
      return socket;
    }
    if (type == SOCK_STREAM) {
      // A restart of the listeners must be able to bind again while closed connections linger.
      int on = 1;
      setsockopt(socket.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // Accepted connections inherit it before their first window is offered: while
      // reading is held, the system keeps no more for a sender than a stop can keep.
      int size = kStreamReceiveBuffer;
      setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(socket.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && listen(socket.Fd(), kListenBacklog) != 0)) {
      Fail(SystemText(errno));
      socket.Close();
    }
    return socket;
  }

  int port_;
};

class CDatagramJob : public CSyslogJob {
public:
  explicit CDatagramJob(CWorkerFrame& frame) : CSyslogJob(frame, "SyslogWatchProcDgram") {}

protected:
  // A sender whose last datagram left a line without its line end: the line waits in a
  // buffer of the sender's own, so that lines of two PBXs on one port never mix.
  struct CSender {
    CNetDataSource source{true};
    std::chrono::steady_clock::time_point heard;
  };

  void Run() override {
    CSocket socket = Bind(SOCK_DGRAM);
    if (!socket.IsOpen()) return;
    Ready();
    std::vector<char> buffer(kDatagramSize);
    bool evicting = false;
    std::chrono::steady_clock::time_point nextFullLog{};
    while (KeepRunning()) {
      // A datagram cannot be held back by its sender: while the queue keeps no more, the
      // datagrams wait in the system's buffer, and those beyond it are lost. Said once a
      // minute while it lasts.
      bool ending = false;
      while (!link_.MayReadDatagrams()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextFullLog) {
          LogMain("The call queue is full: datagrams for %.32s wait in the system's buffer; those beyond it are lost.",
                  link_.PortName().c_str());
          nextFullLog = now + std::chrono::minutes(1);
        }
        ending = stop_.Wait(kRoomPollMs) != 0 || !link_.IsRunning();
        if (ending) break;
      }
      if (ending) break;
      const WaitResult waited = WaitSocket(socket.Fd(), POLLIN, stop_, MsUntilSilent());
      if (waited == kWaitTimeout) {
        EndSilentLines();
        continue;
      }
      if (waited != kWaitReady) break;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // MSG_TRUNC: the datagram's whole length, also when it did not fit.
      const ssize_t n = recvfrom(socket.Fd(), buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) break;
      // An empty datagram carries nothing; the stop comes through the stop event.
      if (n == 0 || !KeepRunning()) continue;
      const std::string address = length >= sizeof from ? DottedAddress(from.sin_addr) : "unknown";
      size_t count = static_cast<size_t>(n);
      if (count > buffer.size()) {
        LogMain("Datagram of %zu bytes from %s for %.32s was cut to its first %zu bytes.", count, address.c_str(),
                link_.PortName().c_str(), buffer.size());
        count = buffer.size();
      }
      const std::string key = address + ":" + std::to_string(ntohs(from.sin_port));
      auto it = senders_.find(key);
      if (it == senders_.end()) {
        if (senders_.size() >= kMaxDatagramSenders) {
          // The table is full: the sender silent longest makes room, its line stored as it stands.
          auto idle = std::min_element(senders_.begin(), senders_.end(), [](const auto& a, const auto& b) {
            return a.second->heard < b.second->heard;
          });
          if (!evicting)
            LogMain("Too many senders with an unfinished line for %.32s: the line from %s, silent longest, is "
                    "stored as it stands.",
                    link_.PortName().c_str(), idle->second->source.GetAddress().c_str());
          evicting = true;
          link_.OnEndOfData(&idle->second->source);
          senders_.erase(idle);
        }
        auto sender = std::make_unique<CSender>();
        sender->source.SetAddress(address);
        it = senders_.emplace(key, std::move(sender)).first;
      }
      it->second->heard = std::chrono::steady_clock::now();
      link_.OnData(buffer.data(), count, &it->second->source);
      // Only senders with a line still open are kept.
      const CLineBuffer* line = it->second->source.GetLineBuffer();
      if (line->count == 0 && !line->overflowed) senders_.erase(it);
      if (senders_.size() < kMaxDatagramSenders) evicting = false;
    }
    // A datagram's line without its line end waits for the sender's next datagram; at a
    // stop it is whole.
    for (auto& [key, sender] : senders_) link_.OnEndOfData(&sender->source);
    senders_.clear();
    Finish();
  }

private:
  /// Until the line of the sender silent longest is due to be ended; -1: none waits.
  int MsUntilSilent() const {
    if (senders_.empty()) return -1;
    auto oldest = senders_.begin()->second->heard;
    for (const auto& [key, sender] : senders_) oldest = std::min(oldest, sender->heard);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(oldest + kSenderSilence -
                                                                            std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, INT32_MAX));
  }

  /// A sender silent for kSenderSilence sends no more of its line: it is stored as it stands.
  void EndSilentLines() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = senders_.begin(); it != senders_.end();) {
      if (now - it->second->heard < kSenderSilence) {
        ++it;
        continue;
      }
      LogMain("The line from %s for %.32s had no line end after %lld seconds; it is stored as it stands.",
              it->second->source.GetAddress().c_str(), link_.PortName().c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kSenderSilence).count()));
      link_.OnEndOfData(&it->second->source);
      it = senders_.erase(it);
    }
  }

  std::map<std::string, std::unique_ptr<CSender>> senders_;
};

class CStreamJob : public CSyslogJob {
public:
  explicit CStreamJob(CWorkerFrame& frame) : CSyslogJob(frame, "SyslogWatchProcStream") {}

protected:
  struct CConnection {
    CSocket socket;
    CNetDataSource source{true, true};
    std::chrono::steady_clock::time_point heard;  // accepted or last data
  };

  void Run() override {
    CSocket listener = Bind(SOCK_STREAM);
    if (!listener.IsOpen()) return;
    Ready();
    std::vector<std::unique_ptr<CConnection>> connections;
    std::vector<pollfd> polled;
    CAddressSeniority seniority;
    auto holdsPlace = [&](const std::string& address) {
      return std::any_of(connections.begin(), connections.end(),
                         [&](const auto& c) { return c->source.GetAddress() == address; });
    };
    // Each kind of turn-away is logged once until the port has room again.
    unsigned logged = 0;
    char buffer[kStreamReceiveSize];
    while (KeepRunning()) {
      // While the queue keeps no more, the connections are not read: what they send waits
      // in the system's buffers and the sender's.
      const bool room = link_.MayRead();
      polled.assign({{stop_.Fd(), POLLIN, 0}, {listener.Fd(), POLLIN, 0}});
      for (auto& c : connections) polled.push_back({room ? c->socket.Fd() : -1, POLLIN, 0});
      int n = poll(polled.data(), polled.size(), room ? -1 : static_cast<int>(kRoomPollMs));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || polled[0].revents) break;

      // Data or close on the connections polled this round.
      size_t kept = 0;
      for (size_t i = 0; i < connections.size(); ++i) {
        bool open = true;
        if (i + 2 < polled.size() && polled[i + 2].revents && link_.MayRead()) {
          ssize_t got = recv(connections[i]->socket.Fd(), buffer, sizeof buffer, 0);
          if (got > 0) {
            connections[i]->heard = std::chrono::steady_clock::now();
            link_.OnData(buffer, static_cast<size_t>(got), &connections[i]->source);
            // A web browser sent here: closed at once, nothing more of it is read.
            if (connections[i]->source.IsRefused()) open = false;
          } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            open = false;
            // A last line without its line end is whole when its sender closes.
            link_.OnEndOfData(&connections[i]->source);
          }
        }
        if (open) connections[kept++] = std::move(connections[i]);
      }
      connections.resize(kept);
      if (connections.size() < kMaxStreamConnections) logged = 0;
      // Looked at every round, so that addresses are remembered in the order their calls
      // were taken.
      seniority.Update(holdsPlace);

      if (polled[1].revents & POLLIN) {
        std::unique_ptr<CConnection> connection = Accept(listener);
        if (!connection) continue;  // a failed accept is skipped
        const std::string address = connection->source.GetAddress();
        if (connections.size() >= kMaxStreamConnections) {
          std::vector<CHeldConnection> held;
          for (const auto& c : connections)
            held.push_back({c->source.GetAddress(), c->source.HasDeliveredCalls(), c->heard});
          const CRoom room = seniority.MakeRoom(address, held);
          LogGiveWay(room, held, address, logged);
          if (room.why == GiveWay::kNone) continue;
          CNetDataSource& out = connections[room.index]->source;
          // Closed by this side, its sender may still send the rest of the line: what
          // was read of it is no line.
          const CStreamStart* start = out.GetStreamStart();
          if ((out.GetLineBuffer()->count > 0 || (start && !start->held.empty())) && !(logged & kLoggedDrop)) {
            LogMain("The unfinished line from %s for %.32s is dropped with its connection, closed to make room.",
                    out.GetAddress().c_str(), link_.PortName().c_str());
            logged |= kLoggedDrop;
          }
          link_.DropPartialLine(&out);
          connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(room.index));
        }
        for (const auto& [level, name, value] : {std::tuple{SOL_SOCKET, SO_KEEPALIVE, 1},
                                                 {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS},
                                                 {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS},
                                                 {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes}})
          setsockopt(connection->socket.Fd(), level, name, &value, sizeof value);
        seniority.Follow(address, connection->source.GetCallsTaken());
        connections.push_back(std::move(connection));
      }
    }
    // A stop keeps what each sender sent: what the system holds for it is read while the
    // queue can keep it (on a full disk, into the room of the reserve), and a last line
    // without its line end is whole, as when the sender closes. What is left is said.
    // Connections the system completed but the port had not yet taken hold lines too; the
    // listen backlog bounds how many.
    for (;;) {
      std::unique_ptr<CConnection> pending = Accept(listener);
      if (pending) {
        connections.push_back(std::move(pending));
      } else if (errno != EINTR && errno != ECONNABORTED) {
        break;
      }
    }
    uint64_t lostBytes = 0;
    size_t lostConnections = 0;
    for (auto& c : connections) {
      const uint64_t unread = DrainAtStop(
          c->socket.Fd(), [&](const char* bytes, size_t count) { link_.OnData(bytes, count, &c->source); });
      if (unread > 0) {
        // The line begun is not whole: its rest is among what is lost.
        lostBytes += unread + c->source.GetLineBuffer()->count;
        ++lostConnections;
        link_.DropPartialLine(&c->source);
      } else {
        link_.OnEndOfData(&c->source);
      }
    }
    if (lostBytes > 0)
      LogMain("At the stop, %llu bytes that %zu connections had sent to %.32s could not be kept; they are lost.",
              static_cast<unsigned long long>(lostBytes), lostConnections, link_.PortName().c_str());
    connections.clear();
    listener.Close();
    Finish();
  }

private:
  static constexpr unsigned kLoggedDrop = 1u << 8;

  /// The next connection the listener holds, its address known when the system gave
  /// one; null with errno set when there is none.
  static std::unique_ptr<CConnection> Accept(const CSocket& listener) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    CSocket accepted(
        accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted.IsOpen()) return nullptr;
    auto connection = std::make_unique<CConnection>();
    connection->socket = std::move(accepted);
    connection->heard = std::chrono::steady_clock::now();
    if (length >= sizeof peer) connection->source.SetAddress(peer);
    return connection;
  }

  /// Logs a turn-away of the port, each kind once in logged.
  void LogGiveWay(const CRoom& room, const std::vector<CHeldConnection>& held, const std::string& newcomer,
                  unsigned& logged) {
    const unsigned kind = 1u << static_cast<unsigned>(room.why);
    if (logged & kind) return;
    logged |= kind;
    const std::string name = link_.PortName();
    const char* port = name.c_str();
    const char* out = room.why == GiveWay::kNone ? "" : held[room.index].address.c_str();
    switch (room.why) {
      case GiveWay::kNone:
        LogMain("Too many connections for %.32s: none may give way to the new one from %s, which is closed.", port,
                newcomer.c_str());
        break;
      case GiveWay::kStranger:
        LogMain("Too many connections for %.32s: the one from %s, silent longest of those from addresses that "
                "delivered no call, is closed.",
                port, out);
        break;
      case GiveWay::kYounger:
        LogMain("Too many connections for %.32s: the one from %s is closed to make room for %s, which delivered "
                "calls before it.",
                port, out, newcomer.c_str());
        break;
      case GiveWay::kCrowded:
        LogMain("Too many connections for %.32s: one of the %zu from %s is closed to make room for %s, which holds "
                "fewer.",
                port,
                static_cast<size_t>(std::count_if(held.begin(), held.end(),
                                                  [&](const CHeldConnection& c) { return c.address == out; })),
                out, newcomer.c_str());
        break;
      case GiveWay::kSameAddress:
        LogMain("Too many connections for %.32s: the one from %s silent longest is closed to make room for a new "
                "one from the same address.",
                port, out);
        break;
    }
  }
};

}  // namespace

std::unique_ptr<CPortWorker> MakeSyslogWorker() {
  return std::make_unique<CThreadWorker>([](CWorkerFrame& frame) -> std::shared_ptr<CWorkerJob> {
    bool stream;
    switch (frame.GetPortType()) {
      case kPortTcp:
        stream = true;
        break;
      case kPortUdp:
        stream = false;
        break;
      default:
        stream = frame.GetSocketKind() != kSocketDatagram;
        break;
    }
    if (stream) return std::make_shared<CStreamJob>(frame);
    return std::make_shared<CDatagramJob>(frame);
  });
}

}  // namespace ports
