// ports/syslog_worker.h: the receivers of "Syslog", "TCP" and "UDP" ports.
//
// No Syslog header is parsed: a datagram or a TCP stream is raw text for the line
// splitter. The port and the socket kind come from the frame (Syslog: profile section
// Syslog; TCP and UDP: CommBaud), 9000 when 0. Both receivers bind to 0.0.0.0.
//
// Over UDP each datagram goes to the listener with its sender's address and no line
// buffer of its own. Over TCP one thread serves every connection; each connection is
// a data source with its own line buffer, so lines of different senders never mix.
// At most kMaxStreamConnections connections are served at once, so that a flood of
// connections cannot exhaust the process's descriptors. A further one takes the place of
// another as stream_admission.h says: by the order in which addresses first delivered
// calls, so that what others open or send cannot keep a PBX out; when none may give way,
// it is accepted and closed at once. The unfinished line of a connection closed to make
// room is dropped. Each kind of turn-away is logged once until the port has room again.
#pragma once

#include <cstddef>

namespace ports {

/// Connections a TCP receiver serves at once.
inline constexpr size_t kMaxStreamConnections = 64;
/// The receive buffer of each connection (SO_RCVBUF), fixed so that the system cannot
/// grow it while reading is held; it then holds at most kStreamUnreadBytes of data.
inline constexpr int kStreamReceiveBuffer = 8 * 1024;
inline constexpr size_t kStreamUnreadBytes = 2 * kStreamReceiveBuffer;

}  // namespace ports
