// app/servicemon_socket.cpp: the service-monitor channel's UDP socket and peer table.
#include "app/servicemon_socket.h"

#include <platform/profile.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <system_error>

#include "app/rodi_app.h"

namespace {

constexpr size_t kMaxErrorText = 255;

bool IsLineEnd(std::string_view rest) { return rest.empty() || rest == "\n" || rest == "\r\n"; }

}  // namespace

ServiceMonRequest ParseServiceMonDatagram(std::string_view datagram) {
  constexpr std::string_view kShutdown = "shutdown";
  constexpr std::string_view kGetHint = "gethint";
  // An empty datagram, or one that holds only the first letters of a word, is
  // no command: only a whole "shutdown" may stop the service.
  if (datagram.empty()) return ServiceMonRequest::kNothing;
  // Only the whole word, with at most a line end after it, stops the service: a longer
  // datagram that merely begins with it is no command.
  if (datagram.substr(0, kShutdown.size()) == kShutdown && IsLineEnd(datagram.substr(kShutdown.size())))
    return ServiceMonRequest::kShutdown;
  if (datagram.substr(0, kGetHint.size()) == kGetHint) return ServiceMonRequest::kGetHint;
  return ServiceMonRequest::kRegister;
}

struct CServiceMonSocket::Impl : std::enable_shared_from_this<CServiceMonSocket::Impl> {
  struct Peer {
    std::string key;
    asio::ip::udp::endpoint endpoint;
    time_t last;
  };

  Impl(asio::io_context& io, std::function<void()> onShutdown, Clock clock)
      : socket(io), onShutdown(std::move(onShutdown)), clock(std::move(clock)) {
    if (!this->clock) this->clock = [] { return time(nullptr); };
  }

  void StartReceive() {
    // A completion that belongs to an earlier open of the socket is dropped.
    unsigned opened = generation;
    auto received = [self = shared_from_this(), opened](const std::error_code& ec, size_t n) {
      if (opened != self->generation || !self->socket.is_open()) return;
      // One byte more than allowed is read, to see a datagram that is too long.
      if (!ec && n <= kMaxDatagram) self->OnDatagram(std::string_view(self->buffer.data(), n));
      if (opened == self->generation && self->socket.is_open()) self->StartReceive();
    };
    socket.async_receive_from(asio::buffer(buffer), sender, std::move(received));
  }

  void OnDatagram(std::string_view datagram) {
    ServiceMonRequest request = ParseServiceMonDatagram(datagram);
    if (request == ServiceMonRequest::kNothing) return;
    asio::ip::udp::endpoint from = sender;
    if (request == ServiceMonRequest::kShutdown) {
      std::function<void()> shutdown = onShutdown;
      if (shutdown) shutdown();
      if (!socket.is_open()) return;  // closed by the shut-down
    } else if (request == ServiceMonRequest::kGetHint) {
      SendToAll("hint:" + hint + "\n");
    }
    Register(from);
    Prune();
  }

  void Register(const asio::ip::udp::endpoint& from) {
    std::string key = from.address().to_string() + ":" + std::to_string(from.port());
    time_t now = clock();
    for (Peer& peer : peers) {
      if (peer.key == key) {
        peer.endpoint = from;
        peer.last = now;
        return;
      }
    }
    if (peers.size() >= kMaxPeers) {
      auto oldest = std::min_element(peers.begin(), peers.end(),
                                     [](const Peer& a, const Peer& b) { return a.last < b.last; });
      peers.erase(oldest);
    }
    peers.push_back({std::move(key), from, now});
  }

  void Prune() {
    time_t now = clock();
    std::erase_if(peers, [now](const Peer& peer) { return now - peer.last > kPeerLifetime; });
  }

  void SendToAll(std::string_view text) {
    // Silent peers are dropped only when a datagram arrives; until then they hear
    // everything.
    if (!socket.is_open()) return;
    for (const Peer& peer : peers) {
      std::error_code ec;
      socket.send_to(asio::buffer(text.data(), text.size()), peer.endpoint, 0, ec);  // a gone peer is no error
    }
  }

  void Close() {
    ++generation;
    std::error_code ec;
    socket.close(ec);
    peers.clear();
  }

  asio::ip::udp::socket socket;
  std::function<void()> onShutdown;
  Clock clock;
  std::string error;
  std::string hint;
  std::vector<Peer> peers;  // in the order first heard
  std::array<char, kMaxDatagram + 1> buffer{};
  asio::ip::udp::endpoint sender;
  unsigned generation = 0;
};

CServiceMonSocket::CServiceMonSocket(asio::io_context& io, std::function<void()> onShutdown, Clock clock)
    : impl_(std::make_shared<Impl>(io, std::move(onShutdown), std::move(clock))) {}

CServiceMonSocket::~CServiceMonSocket() { Close(); }

bool CServiceMonSocket::Open(int port) {
  impl_->Close();
  impl_->error.clear();
  std::error_code ec;
  if (port < 0 || port > 65535) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    asio::ip::udp::endpoint local(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    impl_->socket.open(local.protocol(), ec);
    if (!ec) impl_->socket.bind(local, ec);
    // Sends to the peers never hold up the main thread.
    if (!ec) impl_->socket.non_blocking(true, ec);
  }
  if (ec) {
    impl_->error = ec.message().substr(0, kMaxErrorText);
    impl_->Close();
    return false;
  }
  impl_->StartReceive();
  return true;
}

bool CServiceMonSocket::Start() {
  bool open = Open(platform::GetProfileInt("ServiceMon", "Port", kDefaultPort));
  if (!open) {
    LogMain("Unable to instantiate service control object: %s", impl_->error.c_str());
    open = Open(0);
    if (!open) LogMain("Unable to instantiate service control object: %s", impl_->error.c_str());
  }
  if (!open) return false;
  // warden finds the service's port under this key.
  return platform::WriteProfileInt("ServiceMon", "Port", GetPort());
}

void CServiceMonSocket::Close() { impl_->Close(); }

bool CServiceMonSocket::IsOpen() const { return impl_->socket.is_open(); }

int CServiceMonSocket::GetPort() const {
  std::error_code ec;
  if (!impl_->socket.is_open()) return 0;
  asio::ip::udp::endpoint local = impl_->socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

const std::string& CServiceMonSocket::GetErrorText() const { return impl_->error; }

void CServiceMonSocket::SetHint(std::string hint) { impl_->hint = std::move(hint); }

const std::string& CServiceMonSocket::GetHint() const { return impl_->hint; }

void CServiceMonSocket::SendToAll(std::string_view text) { impl_->SendToAll(text); }

std::vector<std::string> CServiceMonSocket::PeerKeys() const {
  std::vector<std::string> keys;
  for (const Impl::Peer& peer : impl_->peers) keys.push_back(peer.key);
  return keys;
}
