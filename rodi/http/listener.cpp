// http/listener.cpp: the listening socket and the engine thread's open step.
#include "http/listener.h"

#include <platform/profile.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "app/utils.h"

namespace {

// After a failed accept (out of descriptors, say) the next one waits this long, so
// that the thread does not spin while the cause lasts.
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr size_t kSystemMessageMax = 1024;

std::shared_ptr<CListenSocket> g_listener;

}  // namespace

CListenSocket::CListenSocket(asio::io_context& io, std::shared_ptr<CHttpServices> services)
    : services_(std::move(services)), acceptor_(io), retry_(io) {}

CListenSocket::~CListenSocket() { Close(); }

CListenSocket::OpenResult CListenSocket::Open(uint16_t port, std::error_code& error, int backlog) {
  Close();
  error.clear();
  acceptor_.open(asio::ip::tcp::v4(), error);
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT;
  // it does not let two servers share a port.
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), error);
  if (error) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return OpenResult::kCreateFailed;
  }
  acceptor_.listen(backlog, error);
  if (error) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return OpenResult::kListenFailed;
  }
  Accept();
  return OpenResult::kListening;
}

void CListenSocket::Close() {
  std::error_code ignored;
  retry_.cancel();
  acceptor_.close(ignored);
}

uint16_t CListenSocket::Port() const {
  std::error_code error;
  auto endpoint = acceptor_.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

namespace {

// The dotted form of an IPv4 address without inet_ntop's formatted printing, which
// cost more than the rest of an accept; other addresses as asio writes them.
std::string AddressText(const asio::ip::address& address) {
  if (!address.is_v4()) return address.to_string();
  const auto bytes = address.to_v4().to_bytes();
  std::string text;
  text.reserve(15);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

}  // namespace

void CListenSocket::Accept() {
  // The peer's address comes with the accept: no system call to ask for it later.
  acceptor_.async_accept(peer_, [self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!error) {
      CHttpSettings settings = self->services_->readSettings ? self->services_->readSettings() : CHttpSettings();
      std::string peer = AddressText(self->peer_.address());
      // A host at its own limit waits for its own places; when the whole server is full,
      // the connection that has made the least progress gives way.
      if (CRequestSocket::OpenCountOf(peer) >= settings.maxConnectionsPerHost ||
          (CRequestSocket::OpenCount() >= settings.maxConnections && !CRequestSocket::GiveWayToNewcomer()))
        CRequestSocket::Refuse(socket);
      else
        std::make_shared<CRequestSocket>(std::move(socket), self->services_)
            ->Start(std::move(settings), std::move(peer));
      self->Accept();
      return;
    }
    self->retry_.expires_after(kAcceptRetry);
    self->retry_.async_wait([self](const std::error_code& e) {
      if (!e && self->acceptor_.is_open()) self->Accept();
    });
  });
}

bool OpenListenSocket(asio::io_context& io, const ListenSocketOptions& options,
                      std::shared_ptr<CHttpServices> services) {
  CloseListenSocket();
  const std::string prefix = options.reopen ? "\t" : "";
  auto mainLog = [&](const std::string& text) {
    if (services->writeMainLog) services->writeMainLog(text);
  };
  auto bothLogs = [&](const std::string& text) {
    mainLog(text);
    if (services->writeWebLog) services->writeWebLog(text + "\n");
  };
  auto logError = [&](const std::error_code& error) { bothLogs(error.message().substr(0, kSystemMessageMax)); };

  if (platform::GetProfileString("Web", "Root").empty()) {
    char buffer[PATH_MAX];
    std::string root = std::string(getcwd(buffer, sizeof buffer) ? buffer : ".") + "/HTML";
    platform::WriteProfileString("Web", "Root", root.c_str());
  }
  int port;
  if (options.reopen) {
    std::string text = platform::GetProfileString("Web", "Port");
    if (SafeAtoi(text.c_str()) == 0) {
      text = "80";
      platform::WriteProfileString("Web", "Port", text.c_str());
    }
    port = SafeAtoi(text.c_str());
  } else {
    port = platform::GetProfileInt("Web", "Port", 80);
  }

  auto listener = std::make_shared<CListenSocket>(io, services);
  std::error_code error;
  CListenSocket::OpenResult result;
  if (port < 0 || port > 65535) {
    error = std::make_error_code(std::errc::invalid_argument);
    result = CListenSocket::OpenResult::kCreateFailed;
  } else {
    result = listener->Open(static_cast<uint16_t>(port), error);
  }
  if (result == CListenSocket::OpenResult::kCreateFailed) {
    logError(error);
    mainLog(prefix + "Trying other port");
    result = listener->Open(0, error);
  }
  if (result != CListenSocket::OpenResult::kListening) {
    logError(error);
    listener->Close();
    return false;
  }
  int bound = listener->Port();
  platform::WriteProfileInt("Web", "Port", bound);
  bothLogs(prefix + "Port " + std::to_string(bound) + " has been opened successfully");
  if (options.onPortOpened) options.onPortOpened(bound);
  g_listener = std::move(listener);
  return true;
}

void CloseListenSocket() {
  if (g_listener) g_listener->Close();
  g_listener.reset();
}

int GetListenPort() { return g_listener ? g_listener->Port() : 0; }
