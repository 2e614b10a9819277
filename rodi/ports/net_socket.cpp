// ports/net_socket.cpp: owned sockets, sender addresses, waits with a stop event.
#include "ports/net_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ports {

CSocket& CSocket::operator=(CSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void CSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int CSocket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

CNetDataSource::CNetDataSource(bool withBuffer, bool stream) : stream_(stream) {
  if (withBuffer) buffer_ = std::make_unique<CLineBuffer>();
  if (stream) callsTaken_ = std::make_shared<std::atomic<bool>>(false);
}

void CNetDataSource::SetAddress(const sockaddr_in& addr) {
  address_ = addr.sin_family == AF_INET ? DottedAddress(addr.sin_addr) : std::string();
}

std::string DottedAddress(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = "";
  return inet_ntop(AF_INET, &addr, text, sizeof text) ? text : "unknown";
}

WaitResult WaitSocket(int fd, short events, const CStopEvent& stop, int ms) {
  pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {fd, events, 0}};
  while (true) {
    int n = poll(p, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kWaitError;
    if (n == 0) return kWaitTimeout;
    if (p[0].revents) return kWaitStopped;
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    return kWaitReady;
  }
}

}  // namespace ports
