// som/login_throttle.cpp: the attempt table of the login throttle.
#include "som/login_throttle.h"

#include <platform/profile.h>

#include <algorithm>

CLoginThrottle::CLoginThrottle(size_t capacity, std::function<Clock::time_point()> now)
    : capacity_(std::max<size_t>(capacity, 1)), now_(std::move(now)) {}

CLoginThrottle& CLoginThrottle::Get() {
  static CLoginThrottle* throttle = new CLoginThrottle;  // used by pages until the process ends
  using std::chrono::seconds;
  const int first = platform::GetProfileInt("Web", "LoginDelay", static_cast<int>(kDefaultFirstDelay.count()));
  const int longest = platform::GetProfileInt("Web", "LoginDelayMax", static_cast<int>(kDefaultLongestDelay.count()));
  throttle->SetDelays(seconds(std::max(first, 1)), seconds(std::max(longest, 1)));
  return *throttle;
}

void CLoginThrottle::SetDelays(Duration first, Duration longest) {
  std::lock_guard<std::mutex> guard(lock_);
  first_ = first;
  longest_ = std::max(first, longest);
}

CLoginThrottle::Duration CLoginThrottle::DelayOf(int attempt) const {
  if (attempt <= kFreeAttempts) return Duration::zero();
  Duration delay = first_;
  for (int n = kFreeAttempts + 1; n < attempt && delay < longest_; ++n) delay *= 2;
  return std::min(delay, longest_);
}

CLoginThrottle::Order::iterator CLoginThrottle::Find(const std::string& address, Clock::time_point now) {
  auto found = byAddress_.find(address);
  if (found == byAddress_.end()) return order_.end();
  Order::iterator entry = found->second;
  if (now - entry->answeredAt >= kQuiet) {
    byAddress_.erase(found);
    order_.erase(entry);
    return order_.end();
  }
  return entry;
}

CLoginThrottle::Duration CLoginThrottle::Attempt(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  const Clock::time_point now = now_();
  Order::iterator entry = Find(address, now);
  if (entry == order_.end()) {
    if (byAddress_.size() >= capacity_) {
      byAddress_.erase(order_.back().address);
      order_.pop_back();
    }
    order_.push_front(Entry{address, 0, now});
    entry = order_.begin();
    byAddress_[address] = entry;
  } else {
    order_.splice(order_.begin(), order_, entry);
  }
  // After the answer of the attempt before it, which may itself still wait.
  const Clock::time_point answerAt = std::max(now, entry->answeredAt) + DelayOf(entry->attempts + 1);
  // A guess queued behind others would hold its connection for all their waits: it is
  // refused instead, and the queue stays as it was (the address counts as heard of).
  if (answerAt - now > longest_) return kRefused;
  ++entry->attempts;
  entry->answeredAt = answerAt;
  return std::chrono::duration_cast<Duration>(answerAt - now);
}

void CLoginThrottle::Forget(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = byAddress_.find(address);
  if (found == byAddress_.end()) return;
  order_.erase(found->second);
  byAddress_.erase(found);
}

CLoginThrottle::Duration CLoginThrottle::NextDelay(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  const Clock::time_point now = now_();
  Order::iterator entry = Find(address, now);
  if (entry == order_.end()) return Duration::zero();
  const Duration delay = DelayOf(entry->attempts + 1);
  if (delay == Duration::zero()) return delay;
  return std::chrono::duration_cast<Duration>(std::max(now, entry->answeredAt) + delay - now);
}

size_t CLoginThrottle::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return byAddress_.size();
}
