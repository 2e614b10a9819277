// warden/monitor_socket.cpp: the UDP socket of the service-monitor channel.
#include "monitor_socket.h"

#include <platform/syserror.h>

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// Exchanges datagrams with the server through a non-blocking UDP socket and GLib sources. Create
// binds, connects and starts reading; Send queues a datagram, and Flush sends from the front,
// leaving a write source behind when the socket is full. Incoming bytes pass through lines_ to the
// callback. The sources hold a bare pointer to the object, so Close removes them before it closes
// the descriptor.
CMonitorSocket::CMonitorSocket(LineCallback onLine)
    : onLine_(std::move(onLine)), send_([](int fd, const void* data, size_t size) {
        return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      }) {}

CMonitorSocket::~CMonitorSocket() { Close(); }

void CMonitorSocket::SetError(int error) { error_ = platform::ErrorText(static_cast<uint32_t>(error)); }

bool CMonitorSocket::Create(const std::string& host, int port) {
  Close();
  error_.clear();
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    SetError(errno);
    return false;
  }
  // Loopback only: no other host can reach the socket.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The local port stays 0, so the system picks a free one.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || !Connect(host, port)) {
    // Connect records its own error; after a failed bind the text is still empty, and errno must
    // be read before Close can change it.
    if (error_.empty()) SetError(errno);
    Close();
    return false;
  }
  readSource_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR),
                              reinterpret_cast<GUnixFDSourceFunc>(&CMonitorSocket::OnRead), this);
  return true;
}

bool CMonitorSocket::Connect(const std::string& host, int port) {
  if (fd_ < 0) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  // The range is tested before the cast below, which would turn 65537 into port 1.
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1) {
    SetError(EINVAL);
    return false;
  }
  server.sin_port = htons(static_cast<uint16_t>(port));
  // On a datagram socket this only sets the peer, so it can be repeated to change servers.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    SetError(errno);
    return false;
  }
  // A datagram from the old server may have ended half a line.
  lines_.Clear();
  return true;
}

void CMonitorSocket::Close() {
  if (readSource_) g_source_remove(readSource_);
  if (writeSource_) g_source_remove(writeSource_);
  readSource_ = writeSource_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  queue_.clear();
  lines_.Clear();
}

int CMonitorSocket::GetLocalPort() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

void CMonitorSocket::Send(const std::string& datagram) {
  if (fd_ < 0) return;
  queue_.push_back(datagram);
  Flush();
}

void CMonitorSocket::Flush() {
  bool retried = false;
  while (!queue_.empty()) {
    const std::string& next = queue_.front();
    ssize_t n = send_(fd_, next.data(), next.size());
    if (n >= 0) {
      queue_.pop_front();  // a datagram leaves whole or not at all
      retried = false;
      continue;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      // The datagram stays at the front of the queue, and one source is enough, since OnWrite
      // resumes from there.
      if (!writeSource_)
        writeSource_ = g_unix_fd_add(fd_, G_IO_OUT, reinterpret_cast<GUnixFDSourceFunc>(&CMonitorSocket::OnWrite),
                                     this);
      return;
    }
    if (error == ECONNREFUSED && !retried) {
      // The refusal of an earlier datagram, reported now: this one may still go.
      retried = true;
      continue;
    }
    if (error != ECONNREFUSED) SetError(error);
    // Dropped after a second refusal or another error, so that one datagram cannot hold up those
    // behind it.
    queue_.pop_front();
    retried = false;
  }
}

int CMonitorSocket::OnWrite(int, unsigned, void* self) {
  auto* socket = static_cast<CMonitorSocket*>(self);
  // Cleared before Flush, because this source ends on return and Flush must be able to attach a
  // new one if the socket is full again.
  socket->writeSource_ = 0;
  socket->Flush();
  return G_SOURCE_REMOVE;
}

int CMonitorSocket::OnRead(int, unsigned, void* self) {
  static_cast<CMonitorSocket*>(self)->OnReadable();
  return G_SOURCE_CONTINUE;
}

void CMonitorSocket::OnReadable() {
  char buffer[kMaxDatagram];
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return;  // drained, or a refusal of our own datagram: nothing to read
    // The callback may close or reconnect the socket.
    int fd = fd_;
    lines_.Feed(std::string_view(buffer, static_cast<size_t>(n)), onLine_);
    // After Close fd_ is -1, so reading must not go on once the callback has given up the socket.
    if (fd_ != fd || fd_ < 0) return;
  }
}
