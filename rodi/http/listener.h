// http/listener.h: the web server's listening socket.
//
// CListenSocket accepts connections on an io_context and hands each to a new
// CRequestSocket; one beyond MaxConnections, or beyond MaxConnectionsPerHost of its
// peer's address, is answered 503 and closed. OpenListenSocket is the open step of the HTTP engine thread: it
// binds key Port of section Web, falls back once to any free port when that fails,
// and writes the bound port back to the key, so that a port the system chose is
// kept for the next start. The engine thread plugs it in as its listener hooks:
//
//   hooks.openListener = [](asio::io_context& io) {
//     return OpenListenSocket(io, {false, [](int port) { post ID_SETHINT_PORT }});
//   };
//   hooks.closeListener = CloseListenSocket;
//
// and runs the reopen (ID_WEB_RESTART) with reopen = true.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include <sys/socket.h>

#include "http/request_socket.h"

class CListenSocket : public std::enable_shared_from_this<CListenSocket> {
public:
  enum class OpenResult { kListening, kCreateFailed, kListenFailed };
  /// Pending connections the system queues for us: as many as it allows. A short queue
  /// drops connection attempts under load, and each waits a second for its SYN retry.
  static constexpr int kBacklog = SOMAXCONN;

  CListenSocket(asio::io_context& io, std::shared_ptr<CHttpServices> services);
  ~CListenSocket();
  CListenSocket(const CListenSocket&) = delete;
  CListenSocket& operator=(const CListenSocket&) = delete;

  /// Binds port (0: any free one) on every IPv4 address and listens; connections are
  /// accepted from then on. error holds the system's reason when it fails.
  OpenResult Open(uint16_t port, std::error_code& error, int backlog = kBacklog);
  /// Stops accepting. Connections already accepted carry on.
  void Close();
  bool IsOpen() const { return acceptor_.is_open(); }
  /// The bound port; 0 when closed.
  uint16_t Port() const;

private:
  void Accept();

  std::shared_ptr<CHttpServices> services_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint peer_;  // of the connection being accepted
  asio::steady_timer retry_;
};

struct ListenSocketOptions {
  /// The reopen of a running engine: key Port read as text (empty or 0 becomes "80",
  /// written back), and the log lines start with a tab.
  bool reopen = false;
  /// Told the bound port once the socket listens (the tray hint).
  std::function<void(int port)> onPortOpened;
};

/// The open step on the engine thread: closes the process-wide listening socket,
/// makes sure key Root of section Web is set, and opens a new one on key Port of
/// section Web, else on any free port. Logs "Port %d has been opened successfully"
/// (main and web log) and writes the port back. False when it does not listen; the
/// caller logs "Unable to create listen socket.".
bool OpenListenSocket(asio::io_context& io, const ListenSocketOptions& options = {},
                      std::shared_ptr<CHttpServices> services = DefaultHttpServices());
/// Closes the process-wide listening socket.
void CloseListenSocket();
/// The port the process-wide socket listens on; 0 when there is none.
int GetListenPort();
