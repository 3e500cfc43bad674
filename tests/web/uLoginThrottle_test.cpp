// The failed-login throttle on a fake clock: the wait after five failures in a minute,
// doubling to 30 s, forgotten after a quiet minute or a success, addresses apart, and
// a bounded memory of addresses. (The server's use of it is tested on the wire.)
#include "web/http/uLoginThrottle.h"

#include <gtest/gtest.h>

using namespace tarvo::web;

namespace {

struct TThrottleFixture {
  std::int64_t Now = 5000000;
  TLoginThrottle Throttle{[this] { return Now; }};
};

TEST(LoginThrottle, FiveFailuresInAMinuteThenDoublingWaits) {
  TThrottleFixture f;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.Throttle.Failed("a"), 0) << i;
    f.Now += 10000;  // four failures over 40 s
  }
  EXPECT_EQ(f.Throttle.WaitFor("a"), 0);
  EXPECT_EQ(f.Throttle.Failed("a"), 1000);
  EXPECT_EQ(f.Throttle.WaitFor("a"), 1000);
  EXPECT_EQ(f.Throttle.WaitFor("b"), 0);  // other addresses are not touched
  f.Now += 400;
  EXPECT_EQ(f.Throttle.WaitFor("a"), 600);
  f.Now += 600;
  EXPECT_EQ(f.Throttle.WaitFor("a"), 0);
  EXPECT_EQ(f.Throttle.Failed("a"), 2000);
  f.Now += 2000;
  EXPECT_EQ(f.Throttle.Failed("a"), 4000);
  f.Throttle.Succeeded("a");
  EXPECT_EQ(f.Throttle.WaitFor("a"), 0);
  EXPECT_EQ(f.Throttle.Failures("a"), 0u);
  EXPECT_EQ(f.Throttle.Failed("a"), 0);
}

TEST(LoginThrottle, FailuresOlderThanAMinuteAreForgotten) {
  TThrottleFixture f;
  for (int i = 0; i < 4; ++i) f.Throttle.Failed("a");
  f.Now += 60000;
  EXPECT_EQ(f.Throttle.Failures("a"), 0u);
  EXPECT_EQ(f.Throttle.Failed("a"), 0);  // one failure in this minute
  // Slow guessing stays below the count: four a minute never waits.
  for (int minute = 0; minute < 5; ++minute) {
    f.Now += 60000;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(f.Throttle.Failed("a"), 0);
      f.Now += 1000;
    }
  }
  // A wait level reached is forgotten after a quiet minute too.
  for (int i = 0; i < 5; ++i) f.Throttle.Failed("b");
  for (std::int64_t wait : {1000, 2000, 4000, 8000, 16000}) {
    f.Now += wait;
    f.Throttle.Failed("b");
  }
  EXPECT_EQ(f.Throttle.WaitFor("b"), 30000);
  f.Now += 30000 + 60000;
  for (int i = 0; i < 4; ++i) f.Throttle.Failed("b");
  EXPECT_EQ(f.Throttle.Failed("b"), 1000);
}

TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
  std::int64_t now = 0;
  TLoginThrottleOptions options;
  options.MaxAddresses = 8;
  TLoginThrottle throttle([&] { return now; }, options);
  for (int i = 0; i < 5; ++i) throttle.Failed("blocked");
  ASSERT_GT(throttle.WaitFor("blocked"), 0);
  for (int i = 0; i < 100; ++i) {
    ++now;
    throttle.Failed("other-" + std::to_string(i));
  }
  // Only the most recent ones are remembered; the oldest gave way.
  EXPECT_EQ(throttle.Failures("other-99"), 1u);
  EXPECT_EQ(throttle.Failures("other-0"), 0u);
  EXPECT_EQ(throttle.WaitFor("blocked"), 0);
}

}  // namespace
