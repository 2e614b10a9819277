// ports/stream_admission.h: which connection of a full TCP port gives way to one more.
//
// A PBX port takes lines from whoever can reach it, and it serves a bounded number of
// connections. So that what others open or send cannot keep a PBX out, the port
// remembers the addresses whose lines the driver took as calls, in the order they first
// were, and judges a connection by its address: the elder the address, the firmer its
// places. When the port is full:
// - a newcomer from an address never remembered takes the place of the connection
//   silent longest among those from addresses never remembered that delivered no call
//   themselves; when there is none, it is closed;
// - a newcomer from a remembered address takes, in this order, the place of such a
//   connection, of one that delivered calls from an address no longer remembered, of one
//   from an address that holds at least two places more than the newcomer's (so that
//   every remembered address may keep one); then, when its own address holds no
//   place, of one from the youngest address remembered after its own, and when its own
//   address already holds places, of its own connection silent longest (a PBX that
//   reconnects may have left a dead one behind); else it is closed. Within an address,
//   a connection that delivered no call gives way first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ports {

/// A connection a full port holds, as the choice sees it.
struct CHeldConnection {
  std::string address;
  /// The driver took a line of this connection as a call.
  bool delivered = false;
  /// Accepted or last data.
  std::chrono::steady_clock::time_point heard;
};

/// Why a held connection gives way, or that none does.
enum class GiveWay {
  kNone,         // the newcomer is closed
  kStranger,     // neither it nor its address ever delivered a call
  kYounger,      // its address delivered calls after the newcomer's, or is not remembered
  kCrowded,      // its address holds at least two places more than the newcomer's
  kSameAddress,  // the newcomer's own address: the new connection replaces an old one
};

struct CRoom {
  GiveWay why = GiveWay::kNone;
  size_t index = 0;  // into the held connections; none for kNone
};

class CAddressSeniority {
public:
  /// Addresses remembered; well above the connections a port serves, so that every one
  /// held can be ranked.
  static constexpr size_t kCapacity = 256;
  /// Records of connections followed until their calls are seen or nothing can set them.
  static constexpr size_t kMaxFollowed = 4096;
  static constexpr size_t kUnranked = static_cast<size_t>(-1);

  /// Follows a connection's record of calls taken (set from the engine thread, also
  /// after the connection closed, while a line of it still waits in the queue).
  void Follow(const std::string& address, std::shared_ptr<std::atomic<bool>> callsTaken);
  /// Remembers the addresses of followed connections whose calls were taken since the
  /// last look, in the order they were followed. holdsPlace tells whether an address
  /// holds a place now: when the list is full, the youngest that holds none is forgotten.
  void Update(const std::function<bool(const std::string&)>& holdsPlace);
  /// Remembers address after those before it (nothing for an address already there).
  void NoteDelivered(const std::string& address, const std::function<bool(const std::string&)>& holdsPlace);
  /// 0 for the eldest; kUnranked for an address not remembered.
  size_t Rank(const std::string& address) const;
  /// Which held connection gives way to a newcomer from address (the port is full).
  CRoom MakeRoom(const std::string& newcomer, const std::vector<CHeldConnection>& held) const;

private:
  struct CFollowed {
    std::string address;
    std::shared_ptr<std::atomic<bool>> callsTaken;
  };
  std::vector<std::string> order_;
  std::unordered_map<std::string, size_t> rank_;
  std::deque<CFollowed> followed_;
};

}  // namespace ports
