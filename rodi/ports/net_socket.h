// ports/net_socket.h: what the Telnet and Syslog workers share: an owned socket, the
// data source that names a sender, and waits that a stop event ends.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>

#include "ports/thread_worker.h"
#include "ports/worker_frame.h"

namespace ports {

/// A socket descriptor, closed with its owner.
class CSocket {
public:
  CSocket() = default;
  explicit CSocket(int fd) : fd_(fd) {}
  ~CSocket() { Close(); }
  CSocket(CSocket&& other) noexcept : fd_(other.Release()) {}
  CSocket& operator=(CSocket&& other) noexcept;
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  int Release();

private:
  int fd_ = -1;
};

/// A sender as the line splitter sees it: its address and, for a stream connection of
/// its own, the buffer of its partial line.
class CNetDataSource : public CDataSource {
public:
  /// withBuffer: the source keeps a line buffer of its own; stream: it stands for a TCP
  /// connection, whose start is judged (CStreamStart).
  explicit CNetDataSource(bool withBuffer = false, bool stream = false);
  std::string GetAddress() const override { return address_.empty() ? "unknown" : address_; }
  CLineBuffer* GetLineBuffer() override { return buffer_.get(); }
  CStreamStart* GetStreamStart() override { return stream_ ? &start_ : nullptr; }
  /// A new connection begins: its start is judged afresh.
  void NewConnection() { start_ = CStreamStart(); }
  /// The listener refused the connection: the worker closes it.
  bool IsRefused() const { return stream_ && start_.verdict == CStreamStart::kRefused; }
  /// A stream connection's record of calls taken from it: a PBX that is known.
  std::shared_ptr<std::atomic<bool>> GetCallsTaken() const override { return callsTaken_; }
  bool HasDeliveredCalls() const { return callsTaken_ && callsTaken_->load(); }
  /// The dotted IPv4 address of addr; "unknown" for another family.
  void SetAddress(const sockaddr_in& addr);
  void SetAddress(const std::string& address) { address_ = address.substr(0, 32); }

private:
  std::string address_;
  std::unique_ptr<CLineBuffer> buffer_;
  bool stream_;
  CStreamStart start_;
  std::shared_ptr<std::atomic<bool>> callsTaken_;
};

/// The dotted form of an IPv4 address.
std::string DottedAddress(const in_addr& addr);

/// What a wait on a socket and a stop event saw.
enum WaitResult { kWaitReady, kWaitStopped, kWaitTimeout, kWaitError };

/// Waits at most ms (negative: without end) until fd has one of events or stop is set.
WaitResult WaitSocket(int fd, short events, const CStopEvent& stop, int ms = -1);

}  // namespace ports
