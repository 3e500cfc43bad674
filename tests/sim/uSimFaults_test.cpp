#include "sim/uSimFaults.h"

#include <gtest/gtest.h>

#include "protocol/uKorvel97.h"

namespace {

TEST(SimFaults, CountedFaultsApplyToTheNextRepliesOnly) {
  TSimFaults f;
  f.Late.Remaining = 2;
  f.LateMs = 300;
  EXPECT_EQ(TakeReplyFaults(f).DelayMs, 300u);
  EXPECT_EQ(TakeReplyFaults(f).DelayMs, 300u);
  EXPECT_EQ(TakeReplyFaults(f).DelayMs, 0u);
  f.BadChecksum.Remaining = SimFaultAlways;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(TakeReplyFaults(f).BadChecksum);
}

TEST(SimFaults, DropWinsOverSilenceAndSilenceOverTheRest) {
  TSimFaults f;
  f.Drop.Remaining = 1;
  f.Silent.Remaining = 1;
  f.Nak.Remaining = 1;
  TSimFaultPlan p = TakeReplyFaults(f);
  EXPECT_TRUE(p.Drop);
  EXPECT_FALSE(p.Silent);
  EXPECT_EQ(f.Silent.Remaining, 1);  // not consumed by a reply that never happened
  p = TakeReplyFaults(f);
  EXPECT_TRUE(p.Silent);
  EXPECT_FALSE(p.Nak.has_value());
  EXPECT_EQ(TakeReplyFaults(f).Nak, std::optional<std::uint8_t>(1));
}

TEST(SimFaults, TextRepliesDoNotUseUpPacketFaults) {
  TSimFaults f;
  f.Nak.Remaining = 1;
  f.BadChecksum.Remaining = 1;
  f.Garbage.Remaining = 1;
  const TSimFaultPlan p = TakeReplyFaults(f, false);
  EXPECT_FALSE(p.Nak.has_value());
  EXPECT_FALSE(p.BadChecksum);
  EXPECT_EQ(p.GarbageBytes, 8u);
  EXPECT_EQ(f.Nak.Remaining, 1);
  EXPECT_EQ(f.BadChecksum.Remaining, 1);
}

TEST(SimFaults, DamageIsWhatThePlanSays) {
  const std::string reply = BuildPacket97(0x31, 1, 0, "\x05");
  std::uint32_t seed = 7;
  TSimFaultPlan p;
  EXPECT_EQ(ApplyReplyFaults(p, reply, seed), reply);
  p.BadChecksum = true;
  EXPECT_EQ(CheckPacket97(ApplyReplyFaults(p, reply, seed)), 5);
  p = {};
  p.GarbageBytes = 200;
  const std::string noisy = ApplyReplyFaults(p, reply, seed);
  ASSERT_EQ(noisy.size(), 200 + reply.size());
  EXPECT_EQ(noisy.substr(200), reply);
  EXPECT_EQ(noisy.substr(0, 200).find('*'), std::string::npos);
}

TEST(SimFaults, ClearSwitchesEverythingOff) {
  TSimFaults f;
  f.Silent.Remaining = SimFaultAlways;
  f.NakCode = 4;
  f.Clear();
  EXPECT_FALSE(f.Silent.On());
  EXPECT_EQ(f.NakCode, 1);
  EXPECT_EQ(f.Describe(), "silent=off drop=off nak=off(1) late=off(500ms) garbage=off(8) checksum=off");
}

}  // namespace
