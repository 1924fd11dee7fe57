// The login throttle on a clock the test turns: when it holds back, for how
// long, and what clears it.
#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <memory>

namespace plexora::auth {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

struct Fixture {
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint() + seconds(1000));
  LoginThrottle throttle;

  explicit Fixture(LoginThrottle::Limits limits = {})
      : throttle(limits, [clock = now] { return *clock; }) {}
  void Pass(seconds s) { *now += s; }
};

TEST(LoginThrottle, AnAccountIsHeldBackLongerWithEveryFailure) {
  Fixture f;
  // The wait after each failure: none for the first four, then doubling.
  const int64_t want[] = {0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i + 1);
    // Each from a fresh address, so only the account's count matters.
    f.throttle.Failed("ada@example.org", "10.0.0." + std::to_string(i));
    EXPECT_EQ(f.throttle.Check("ada@example.org", "10.1.1.1").count(), want[i]);
    EXPECT_EQ(f.throttle.Check("ADA@example.org", "10.1.1.1").count(), want[i])
        << "case is no way out";
    EXPECT_EQ(f.throttle.Check("bob@example.org", "10.1.1.1").count(), 0);
    f.Pass(seconds(want[i]));  // the client waits as told
    EXPECT_EQ(f.throttle.Check("ada@example.org", "10.1.1.1").count(), 0);
  }
}

TEST(LoginThrottle, TheWaitCountsDownAndASuccessClearsTheAccount) {
  Fixture f;
  for (int i = 0; i < 7; ++i) f.throttle.Failed("ada@example.org", "10.0.0.1");
  EXPECT_EQ(f.throttle.Check("ada@example.org", "10.0.0.2").count(), 4);
  f.Pass(seconds(3));
  EXPECT_EQ(f.throttle.Check("ada@example.org", "10.0.0.2").count(), 1);
  f.Pass(seconds(1));
  f.throttle.Succeeded("ada@example.org");
  f.throttle.Failed("ada@example.org", "10.0.0.2");
  EXPECT_EQ(f.throttle.Check("ada@example.org", "10.0.0.3").count(), 0)
      << "the count starts again after a success";
}

TEST(LoginThrottle, AnAddressGuessingAtManyAccountsIsHeldBack) {
  Fixture f;
  for (int i = 0; i < 19; ++i) f.throttle.Failed("user" + std::to_string(i) + "@x", "192.0.2.7");
  EXPECT_EQ(f.throttle.Check("fresh@x", "192.0.2.7").count(), 0);
  f.throttle.Failed("user19@x", "192.0.2.7");
  EXPECT_EQ(f.throttle.Check("fresh@x", "192.0.2.7").count(), 1);
  EXPECT_EQ(f.throttle.Check("fresh@x", "192.0.2.8").count(), 0) << "another address goes on";
  // A success for one account does not clear the address.
  f.throttle.Succeeded("user0@x");
  EXPECT_EQ(f.throttle.Check("fresh@x", "192.0.2.7").count(), 1);
}

TEST(LoginThrottle, AFloodOfNamesStaysWithinItsBound) {
  LoginThrottle::Limits limits;
  limits.max_entries = 100;
  Fixture f(limits);
  for (int i = 0; i < 10; ++i) f.throttle.Failed("held@x", "198.51.100.1");
  for (int i = 0; i < 1000; ++i) f.throttle.Failed("n" + std::to_string(i), "198.51.100.2");
  // The held account was touched first, yet its hold outlives the flood.
  f.Pass(seconds(1));
  EXPECT_GT(f.throttle.Check("held@x", "198.51.100.3").count(), 0);
}

}  // namespace
}  // namespace plexora::auth
