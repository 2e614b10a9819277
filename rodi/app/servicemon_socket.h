// app/servicemon_socket.h: CServiceMonSocket, the service-monitor channel.
//
// In service mode the main window owns one UDP socket through which the service
// manager warden learns the hint text and the activity state, and through which
// it could ask the service to stop. Peers are whoever sent a datagram; each is
// kept for 1800 seconds after its last one. Datagrams (single-byte text):
//
//   peer to service:  "shutdown"   stop the service (the whole word alone, or with
//                                  a line end; nothing longer)
//                     "gethint"    send "hint:<text>\n" to the known peers
//                     other text   registers the sender only (warden: "register")
//   service to peers: "hint:<text>\n", "state:<n>\n", "refreshstate\n"
//
// A sender is registered after the reply to its datagram, so a peer registers
// first and then asks. The socket listens on the loopback address only: the
// channel can stop the service, and warden runs on the same machine.
//
// Everything runs on the thread of the io_context that the socket is given.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

/// What a received datagram asks for.
enum class ServiceMonRequest { kNothing, kShutdown, kGetHint, kRegister };
/// Nothing for an empty datagram; "shutdown" for that word alone (a line end may
/// follow); "gethint" when the datagram begins with the whole word; any other text,
/// first letters of a word included, registers.
ServiceMonRequest ParseServiceMonDatagram(std::string_view datagram);

class CServiceMonSocket {
public:
  /// Seconds since 1970; replaceable for tests.
  using Clock = std::function<time_t()>;

  static constexpr int kDefaultPort = 3777;
  /// A peer is forgotten this many seconds after its last datagram.
  static constexpr time_t kPeerLifetime = 1800;
  /// Past this many peers the one heard from longest ago is dropped, so a flood
  /// of senders cannot grow the table.
  static constexpr size_t kMaxPeers = 64;
  /// A longer datagram is not taken at all, as the old receive refused it.
  static constexpr size_t kMaxDatagram = 1024;

  /// onShutdown runs on the io_context's thread for a "shutdown" datagram.
  CServiceMonSocket(asio::io_context& io, std::function<void()> onShutdown, Clock clock = {});
  /// Closes the socket.
  ~CServiceMonSocket();
  CServiceMonSocket(const CServiceMonSocket&) = delete;
  CServiceMonSocket& operator=(const CServiceMonSocket&) = delete;

  /// Opens the socket on 127.0.0.1:port (0: any free port) and starts receiving.
  /// False on failure, with the system's message as the error text.
  bool Open(int port);
  /// Opens on key Port of section ServiceMon (default 3777), else on any free
  /// port, logging "Unable to instantiate service control object: <error>" for
  /// each failed open; then writes the bound port back to the key. False when no
  /// port could be opened or the key could not be written.
  bool Start();
  /// Frees every peer and closes the socket. onShutdown is not called after it.
  void Close();

  bool IsOpen() const;
  /// The bound port; 0 when closed.
  int GetPort() const;
  /// The system's message for the last failed open (at most 255 characters).
  const std::string& GetErrorText() const;

  /// The text that "gethint" is answered with.
  void SetHint(std::string hint);
  const std::string& GetHint() const;

  /// Sends the bytes to every peer in the table, in the order they were first
  /// heard; peers silent for longer than kPeerLifetime leave the table only when
  /// the next datagram arrives. Nothing when the socket is closed; a failed send
  /// is ignored.
  void SendToAll(std::string_view text);
  /// The peers' keys ("<address>:<port>") in table order.
  std::vector<std::string> PeerKeys() const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};
