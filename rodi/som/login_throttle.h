// som/login_throttle.h: slows password guessing from one address.
//
// Every login attempt is counted against the address it comes from. The first
// kFreeAttempts since the address last logged in (or last fell quiet) are answered at
// once; each further one only after a delay, the first delay doubling with every
// attempt up to the longest. Attempts that come side by side wait one after another,
// so opening more connections gains nothing; one that would wait longer than the
// longest delay is refused at once, uncounted, so that queued guesses hold no
// connection. A login that succeeds, or kQuiet without any attempt, forgets the
// address. Other addresses are never held: nobody can slow or lock out a login but
// from its own address.
//
// The table is capped: under a flood of addresses the one unheard of longest goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class CLoginThrottle {
public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::minutes kQuiet{10};
  static constexpr size_t kDefaultCapacity = 10000;
  static constexpr std::chrono::seconds kDefaultFirstDelay{1};
  static constexpr std::chrono::seconds kDefaultLongestDelay{30};

  /// now: the clock, which tests replace.
  explicit CLoginThrottle(size_t capacity = kDefaultCapacity, std::function<Clock::time_point()> now = Clock::now);

  /// The one the web sessions use; its delays come from keys LoginDelay and
  /// LoginDelayMax of section Web (seconds; 1 and 30 by default).
  static CLoginThrottle& Get();

  /// What Attempt answers for an attempt that would wait longer than the longest delay:
  /// it is refused at once, unchecked and uncounted (NextDelay tells how long an attempt
  /// made now would have to wait).
  static constexpr Duration kRefused = Duration::max();

  /// Counts an attempt from address; how long its answer must wait (zero for one of
  /// the first attempts), or kRefused.
  Duration Attempt(const std::string& address);
  /// Forgets address: a login from it has succeeded.
  void Forget(const std::string& address);
  /// How long the next attempt from address would wait; zero when it would not.
  Duration NextDelay(const std::string& address);

  void SetDelays(Duration first, Duration longest);
  size_t Size();

private:
  struct Entry {
    std::string address;
    int attempts = 0;
    Clock::time_point answeredAt;  // when its latest attempt is (or was) answered
  };
  using Order = std::list<Entry>;  // most recently heard of first

  Duration DelayOf(int attempt) const;
  /// The address's entry, null when it has none or has been quiet long enough.
  Order::iterator Find(const std::string& address, Clock::time_point now);

  std::mutex lock_;
  size_t capacity_;
  std::function<Clock::time_point()> now_;
  Duration first_ = kDefaultFirstDelay;
  Duration longest_ = kDefaultLongestDelay;
  Order order_;
  std::unordered_map<std::string, Order::iterator> byAddress_;
};
