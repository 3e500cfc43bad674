/*
 * Runs TTimeoutCounter on a tick count set by hand, so expiry, restart and the 32-bit wrap are
 * checked at exact milliseconds without sleeping. The tick source is a global setting: the fixture
 * installs the fake one before each of its tests and puts the real clock back afterwards.
 */
#include "foundation/uTimeoutCounter.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<std::uint32_t> gFakeTicks{0};
std::uint32_t FakeTicks() { return gFakeTicks.load(); }

struct TTimeoutCounterTest : ::testing::Test {
  void SetUp() override { SetTickCountSource(&FakeTicks); }
  void TearDown() override { SetTickCountSource(nullptr); }
};

TEST_F(TTimeoutCounterTest, StartExpireRestart) {
  gFakeTicks = 1000;
  TTimeoutCounter t;
  t.Start(0);
  EXPECT_TRUE(t.Expired());  // 0 ms left counts as expired
  t.Start(100);
  gFakeTicks = 1099;
  EXPECT_EQ(t.Remaining(100), 1);
  EXPECT_FALSE(t.Expired());
  gFakeTicks = 1100;
  EXPECT_TRUE(t.Expired());
  // Measured against the timeout passed in, not the one started with: 40 - 100 elapsed = -60.
  EXPECT_EQ(t.Remaining(40), -60);
  EXPECT_TRUE(t.ExpiredAfter(40));
  t.Restart();
  EXPECT_EQ(t.TimeoutMs, 100);
  EXPECT_EQ(t.Remaining(t.TimeoutMs), 100);
}

TEST_F(TTimeoutCounterTest, AcrossTheWrapOfTheTickCounter) {
  gFakeTicks = 0xFFFFFFF0u;  // 16 ms before the wrap
  TTimeoutCounter t;
  t.Start(50);
  gFakeTicks = 0x00000010u;  // 32 ms elapsed
  // Unsigned subtraction carries over the wrap: 0x10 - 0xFFFFFFF0 is 32, and 50 - 32 = 18.
  EXPECT_EQ(t.Remaining(50), 18);
  EXPECT_FALSE(t.Expired());
  gFakeTicks = 0x00000030u;  // 64 ms elapsed
  EXPECT_EQ(t.Remaining(50), -14);
  EXPECT_TRUE(t.Expired());
}

TEST(TTimeoutCounter, RealClockMovesForward) {
  SetTickCountSource(nullptr);
  TTimeoutCounter t;
  t.Start(20);
  while (!t.Expired()) {
  }
  EXPECT_LE(t.Remaining(20), 0);
  // The lower bound catches a nonsensical, hugely negative result.
  EXPECT_GT(t.Remaining(20), -1000);
}

}  // namespace
