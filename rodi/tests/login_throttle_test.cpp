// The login throttle on a clock of the test's own: which attempt waits how long, side
// by side attempts, what frees an address, and the table's bound.
#include "som/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = CLoginThrottle::Clock;

class LoginThrottleTest : public ::testing::Test {
protected:
  CLoginThrottle Make(size_t capacity = CLoginThrottle::kDefaultCapacity) {
    return CLoginThrottle(capacity, [this] { return now; });
  }
  Clock::time_point now = Clock::time_point() + 1000h;
};

TEST_F(LoginThrottleTest, AttemptsPastTheFifthWaitLongerEachTimeUpToTheLongest) {
  CLoginThrottle throttle(CLoginThrottle::kDefaultCapacity, [this] { return now; });
  // One attempt after the other, each made once the one before was answered.
  const std::vector<std::chrono::milliseconds> expected = {0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(throttle.NextDelay("10.0.0.1"), expected[i]);
    const auto wait = throttle.Attempt("10.0.0.1");
    EXPECT_EQ(wait, expected[i]);
    now += wait;
    // Another address is never held by this one.
    EXPECT_EQ(throttle.NextDelay("10.0.0.2"), 0ms);
  }
  EXPECT_EQ(throttle.Attempt("10.0.0.2"), 0ms);
}

TEST_F(LoginThrottleTest, AttemptsSideBySideWaitOneAfterAnother) {
  CLoginThrottle throttle = Make();
  for (int i = 0; i < 5; ++i) throttle.Attempt("10.0.0.1");
  // Three connections at once: no more guesses a second than one after another.
  EXPECT_EQ(throttle.Attempt("10.0.0.1"), 1s);
  EXPECT_EQ(throttle.Attempt("10.0.0.1"), 3s);
  EXPECT_EQ(throttle.Attempt("10.0.0.1"), 7s);
  now += 2s;
  EXPECT_EQ(throttle.NextDelay("10.0.0.1"), 5s + 8s);
}

// A guess that would queue beyond the longest delay is refused at once and not counted:
// queued guesses hold no connection, and the queue stays as it was.
TEST_F(LoginThrottleTest, AnAttemptThatWouldWaitBeyondTheLongestIsRefusedUncounted) {
  CLoginThrottle throttle = Make();
  for (int i = 0; i < CLoginThrottle::kFreeAttempts; ++i) throttle.Attempt("10.0.0.1");
  for (auto wait : {1s, 3s, 7s, 15s}) EXPECT_EQ(throttle.Attempt("10.0.0.1"), wait);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.Attempt("10.0.0.1"), CLoginThrottle::kRefused) << i;
  EXPECT_EQ(throttle.NextDelay("10.0.0.1"), 15s + 16s);
  // A second later the wait is the longest one exactly: admitted.
  now += 1s;
  EXPECT_EQ(throttle.Attempt("10.0.0.1"), 30s);
  EXPECT_EQ(throttle.Attempt("10.0.0.1"), CLoginThrottle::kRefused);
  EXPECT_EQ(throttle.Attempt("10.0.0.2"), 0ms);
}

TEST_F(LoginThrottleTest, ASuccessOrQuietFreesTheAddress) {
  struct Case {
    const char* what;
    bool succeeded;
    Clock::duration quiet;
    std::chrono::milliseconds next;
  } cases[] = {
      {"a login succeeds", true, 0s, 0ms},
      {"quiet for the whole time", false, CLoginThrottle::kQuiet, 0ms},
      {"quiet, but not long enough", false, CLoginThrottle::kQuiet - 1s, 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CLoginThrottle throttle = Make();
    for (int i = 0; i < 7; ++i) now += throttle.Attempt("10.0.0.1");
    if (c.succeeded) throttle.Forget("10.0.0.1");
    now += c.quiet;
    EXPECT_EQ(throttle.NextDelay("10.0.0.1"), c.next);
    EXPECT_EQ(throttle.Attempt("10.0.0.1"), c.next);
  }
}

TEST_F(LoginThrottleTest, DelaysFollowTheSettings) {
  CLoginThrottle throttle = Make();
  throttle.SetDelays(3s, 10s);
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(throttle.Attempt("10.0.0.1"));
    now += waits.back();
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{0s, 0s, 0s, 0s, 0s, 3s, 6s, 10s, 10s}));
}

// A flood of addresses keeps the table at its bound; the address heard of longest ago
// goes first, and one heard of again stays.
TEST_F(LoginThrottleTest, AFloodOfAddressesKeepsTheTableBounded) {
  CLoginThrottle throttle = Make(100);
  for (int i = 0; i < 6; ++i) now += throttle.Attempt("10.0.0.1");
  for (int i = 0; i < 6; ++i) now += throttle.Attempt("10.0.0.2");
  for (int n = 0; n < 10000; ++n) {
    throttle.Attempt("192.168." + std::to_string(n / 256) + "." + std::to_string(n % 256));
    if (n % 50 == 0) throttle.Attempt("10.0.0.2");  // still guessing
    EXPECT_LE(throttle.Size(), 100u);
  }
  EXPECT_EQ(throttle.Size(), 100u);
  EXPECT_EQ(throttle.NextDelay("10.0.0.1"), 0ms);  // gone with the flood
  EXPECT_GT(throttle.NextDelay("10.0.0.2"), 0ms);
}

}  // namespace
