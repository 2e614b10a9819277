// ports/stream_admission.cpp: which connection of a full TCP port gives way to one more.
#include "ports/stream_admission.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace ports {

void CAddressSeniority::Follow(const std::string& address, std::shared_ptr<std::atomic<bool>> callsTaken) {
  // Nothing more to learn of an address already remembered, nor of one without a name.
  if (!callsTaken || address.empty() || address == "unknown" || rank_.count(address)) return;
  followed_.push_back({address, std::move(callsTaken)});
  if (followed_.size() > kMaxFollowed) followed_.pop_front();
}

void CAddressSeniority::Update(const std::function<bool(const std::string&)>& holdsPlace) {
  for (auto it = followed_.begin(); it != followed_.end();) {
    // Only this record left: the connection is closed and no line of it waits, so
    // nothing can set it any more. The fence makes a record set before its last
    // holder let go of it read as set.
    const bool alone = it->callsTaken.use_count() == 1;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (it->callsTaken->load()) {
      NoteDelivered(it->address, holdsPlace);
    } else if (!alone) {
      ++it;
      continue;
    }
    it = followed_.erase(it);
  }
}

void CAddressSeniority::NoteDelivered(const std::string& address,
                                      const std::function<bool(const std::string&)>& holdsPlace) {
  if (address.empty() || address == "unknown" || rank_.count(address)) return;
  if (order_.size() >= kCapacity) {
    // The youngest address that holds no place is forgotten: the elder ones keep their
    // rank whatever others deliver.
    auto youngest = std::find_if(order_.rbegin(), order_.rend(), [&](const std::string& a) { return !holdsPlace(a); });
    if (youngest == order_.rend()) return;
    order_.erase(std::next(youngest).base());
    rank_.clear();
    for (size_t i = 0; i < order_.size(); ++i) rank_[order_[i]] = i;
  }
  rank_[address] = order_.size();
  order_.push_back(address);
}

size_t CAddressSeniority::Rank(const std::string& address) const {
  auto it = rank_.find(address);
  return it == rank_.end() ? kUnranked : it->second;
}

CRoom CAddressSeniority::MakeRoom(const std::string& newcomer, const std::vector<CHeldConnection>& held) const {
  std::vector<size_t> ranks;
  std::unordered_map<std::string, size_t> places;
  for (const CHeldConnection& c : held) {
    ranks.push_back(Rank(c.address));
    ++places[c.address];
  }
  // Of the connections that pass, the one that delivered no call before one that did,
  // then the one silent longest.
  auto pick = [&](auto passes) {
    size_t best = kUnranked;
    for (size_t i = 0; i < held.size(); ++i)
      if (passes(i) && (best == kUnranked || std::tie(held[i].delivered, held[i].heard) <
                                                 std::tie(held[best].delivered, held[best].heard)))
        best = i;
    return best;
  };
  auto room = [](GiveWay why, size_t i) { return i == kUnranked ? CRoom{} : CRoom{why, i}; };

  const size_t stranger = pick([&](size_t i) { return ranks[i] == kUnranked && !held[i].delivered; });
  const size_t mine = Rank(newcomer);
  if (stranger != kUnranked || mine == kUnranked) return room(GiveWay::kStranger, stranger);
  const size_t forgotten = pick([&](size_t i) { return ranks[i] == kUnranked; });
  if (forgotten != kUnranked) return room(GiveWay::kYounger, forgotten);

  const size_t own = places.count(newcomer) ? places.at(newcomer) : 0;
  // The address with the most places, at least two more than the newcomer's, so that it
  // keeps as many as the newcomer's will have; of equals, the youngest.
  const std::string* crowded = nullptr;
  std::pair<size_t, size_t> most{own + 2, 0};
  for (const auto& [address, count] : places) {
    const std::pair<size_t, size_t> weight{count, Rank(address)};
    if (address != newcomer && weight >= most) {
      most = weight;
      crowded = &address;
    }
  }
  if (crowded) return room(GiveWay::kCrowded, pick([&](size_t i) { return held[i].address == *crowded; }));

  if (own > 0) return room(GiveWay::kSameAddress, pick([&](size_t i) { return held[i].address == newcomer; }));
  if (held.empty()) return CRoom{};
  const size_t youngest = *std::max_element(ranks.begin(), ranks.end());
  if (youngest <= mine) return CRoom{};
  return room(GiveWay::kYounger, pick([&](size_t i) { return ranks[i] == youngest; }));
}

}  // namespace ports
