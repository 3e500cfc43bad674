/*
 * Checks how reply faults are planned and carried out. TakeReplyFaults looks at the counters in a
 * TSimFaults, uses up the ones that apply to the next reply and returns a plan; ApplyReplyFaults
 * then turns that plan into damaged bytes. The counters carry over from one call to the next, so
 * the order of the calls in a test is part of what it checks.
 */
#include "sim/uSimFaults.h"

#include <gtest/gtest.h>

#include "protocol/uKorvel97.h"

namespace {

TEST(SimFaults, CountedFaultsApplyToTheNextRepliesOnly) {
  TSimFaults f;
  f.Late.Remaining = 2;
  f.LateMs = 300;
  EXPECT_EQ(TakeReplyFaults(f, 0xF3).DelayMs, 300u);
  EXPECT_EQ(TakeReplyFaults(f, 0xF3).DelayMs, 300u);
  EXPECT_EQ(TakeReplyFaults(f, 0xF3).DelayMs, 0u);
  // SimFaultAlways is not a count that runs down, so the fifth reply is damaged just like the
  // first.
  f.BadChecksum.Remaining = SimFaultAlways;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(TakeReplyFaults(f, 0xF3).BadChecksum);
}

TEST(SimFaults, DropWinsOverSilenceAndSilenceOverTheRest) {
  TSimFaults f;
  f.Drop.Remaining = 1;
  f.Silent.Remaining = 1;
  f.Nak.Remaining = 1;
  // Only Drop is used up here. Silent and Nak wait for the second and third reply.
  TSimFaultPlan p = TakeReplyFaults(f, 0xF3);
  EXPECT_TRUE(p.Drop);
  EXPECT_FALSE(p.Silent);
  EXPECT_EQ(f.Silent.Remaining, 1);  // not consumed by a reply that never happened
  p = TakeReplyFaults(f, 0xF3);
  EXPECT_TRUE(p.Silent);
  EXPECT_FALSE(p.Nak.has_value());
  // The refusal carries code 1, the default NakCode.
  EXPECT_EQ(TakeReplyFaults(f, 0xF3).Nak, std::optional<std::uint8_t>(1));
}

TEST(SimFaults, TextRepliesDoNotUseUpPacketFaults) {
  TSimFaults f;
  f.Nak.Remaining = 1;
  f.BadChecksum.Remaining = 1;
  f.Garbage.Remaining = 1;
  // std::nullopt means a text reply without an instruction. Nak and BadChecksum need a packet, but
  // garbage can precede any reply, here with the default 8 bytes.
  const TSimFaultPlan p = TakeReplyFaults(f, std::nullopt);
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
  // CheckPacket97 gives 5 for a wrong checksum and 0 for a good packet.
  EXPECT_EQ(CheckPacket97(ApplyReplyFaults(p, reply, seed)), 5);
  p = {};
  p.GarbageBytes = 200;
  const std::string noisy = ApplyReplyFaults(p, reply, seed);
  ASSERT_EQ(noisy.size(), 200 + reply.size());
  EXPECT_EQ(noisy.substr(200), reply);
  EXPECT_EQ(noisy.substr(0, 200).find('*'), std::string::npos);
}

TEST(SimFaults, FaultForOneInstructionLeavesTheOthersAlone) {
  TSimFaults f;
  f.Nak.Remaining = 2;
  f.Nak.Inst = 0xFA;
  f.Silent.Remaining = SimFaultAlways;
  f.Silent.Inst = 0x51;
  EXPECT_FALSE(TakeReplyFaults(f, 0x31).Nak.has_value());
  EXPECT_FALSE(TakeReplyFaults(f, 0x31).Silent);
  EXPECT_FALSE(TakeReplyFaults(f, std::nullopt).Silent);  // the text query has no instruction
  // Three replies passed, but none was for 0xFA, so the count is still 2.
  EXPECT_EQ(f.Nak.Remaining, 2);
  EXPECT_TRUE(TakeReplyFaults(f, 0xFA).Nak.has_value());
  EXPECT_TRUE(TakeReplyFaults(f, 0x51).Silent);
  // Silence limited to one instruction does not count as a silent module.
  EXPECT_FALSE(f.SilentForGood());
  // "1x@FA(1)" reads as one refusal left, for instruction FA, with code 1.
  EXPECT_EQ(f.Describe(), "silent=on@51 drop=off nak=1x@FA(1) late=off(500ms) garbage=off(8) checksum=off");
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
