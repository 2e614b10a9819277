// warden/monitor_socket.h: CMonitorSocket, the client end of the server's
// service-monitor channel: one UDP socket on the main thread's loop.
//
// The socket is bound to 127.0.0.1 and connected to the server's address and
// port, so only the server's datagrams arrive. Datagrams to send wait in a queue
// and leave whole, one each; a send that would block is retried when the socket
// can write, and a refused send (no server listening yet) drops the datagram,
// which is no error. Received datagrams are cut into lines (CLineBuffer), and
// each line goes to the line callback.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>

#include "line_parser.h"

class CMonitorSocket {
public:
  using LineCallback = std::function<void(const std::string& line)>;
  /// The send call, replaceable for tests: as send(2).
  using SendFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;

  static constexpr int kDefaultPort = 3777;
  static constexpr size_t kMaxDatagram = 1024;

  explicit CMonitorSocket(LineCallback onLine);
  ~CMonitorSocket();
  CMonitorSocket(const CMonitorSocket&) = delete;
  CMonitorSocket& operator=(const CMonitorSocket&) = delete;

  /// Makes the socket and connects it to host:port. False with the system's text
  /// as the error text; there is then no socket.
  bool Create(const std::string& host, int port);
  /// Points the socket at another host and port.
  bool Connect(const std::string& host, int port);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  /// Queues one datagram and sends what the socket takes now.
  void Send(const std::string& datagram);

  const std::string& GetErrorText() const { return error_; }
  /// The local port, 0 without a socket.
  int GetLocalPort() const;
  void SetSendFunction(SendFunction send) { send_ = std::move(send); }

private:
  void Flush();
  void OnReadable();
  void SetError(int error);
  static int OnRead(int fd, unsigned condition, void* self);
  static int OnWrite(int fd, unsigned condition, void* self);

  LineCallback onLine_;
  SendFunction send_;
  int fd_ = -1;
  unsigned readSource_ = 0;
  unsigned writeSource_ = 0;
  std::deque<std::string> queue_;
  CLineBuffer lines_;
  std::string error_;
};
