/*
 * Feeds a session with byte streams as a connection would deliver them: split, joined, damaged or
 * late. Replies to be sent at once are the return value of Feed, while late replies and
 * spontaneous reports come through the output handler, and hang-ups through the drop handler. Time
 * stands still until a test moves the clock.
 */
#include "sim/uSimSession.h"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/uKorvel97.h"
#include "uSimCapture.h"
#include "uSimTestSupport.h"

namespace {

// One session on one module, with its output collected and its drops counted. The order of the
// members matters: Module is built from Clock and Session from Module, and they are destroyed in
// reverse.
class SimSessionTest : public ::testing::Test {
 protected:
  SimSessionTest() {
    Session.SetHandlers([this](const std::string& b) { Output.Add(b); }, [this] { ++Drops; });
  }
  static std::string Ident(std::uint8_t sig) { return BuildPacket97(0x31, sig, 0xF3); }
  static std::uint8_t SigOf(const std::string& reply) { return static_cast<std::uint8_t>(reply[5]); }

  std::shared_ptr<TSimManualClock> Clock = std::make_shared<TSimManualClock>(1000);
  // The module uses the hand-driven clock, so a late reply goes out when a test has moved the
  // clock and calls RunTimers.
  TSimModule Module{TSimModelConfig{}, TSimModule::TOptions{Clock, false}};
  TSimSession Session{Module};
  TSimCapture Output;
  int Drops = 0;
};

TEST_F(SimSessionTest, RequestSplitIntoSingleBytesIsAnsweredAtItsLastByte) {
  const std::string request = Ident(1);
  // Stops one byte short of the end, so each of these pieces must give an empty reply.
  for (std::size_t i = 0; i + 1 < request.size(); ++i) EXPECT_EQ(Session.Feed(request.substr(i, 1)), "");
  const std::string reply = Session.Feed(request.substr(request.size() - 1));
  EXPECT_EQ(CheckPacket97(reply), 0);
  EXPECT_EQ(SigOf(reply), 1);
  EXPECT_EQ(Session.Buffered(), 0u);
}

TEST_F(SimSessionTest, NoiseAndBrokenPacketsAreSkipped) {
  std::string broken = Ident(2);
  broken[8] ^= 0x10;  // a data byte: checksum fails
  std::string bytes = std::string("\x00\xFFgarbage*x*", 11) + broken + Ident(3) + "\r\n" + Ident(4);
  std::string replies = Session.Feed(bytes);
  std::string first = ExtractPacket97(replies, true);
  std::string second = ExtractPacket97(replies, true);
  EXPECT_EQ(SigOf(first), 3);
  EXPECT_EQ(SigOf(second), 4);
  EXPECT_TRUE(replies.empty());
}

TEST_F(SimSessionTest, ImpossibleLengthDoesNotSwallowTheNextRequest) {
  // FFFF announces 65535 bytes. Waiting for them would hold back request 5, which follows
  // directly.
  const std::string reply = Session.Feed(std::string("*a\xFF\xFF", 4) + Ident(5));
  EXPECT_EQ(CheckPacket97(reply), 0);
  EXPECT_EQ(SigOf(reply), 5);
  // The shortest packet has length 5: address, signature, instruction, checksum and closing byte.
  // The same query gives a reply of the same size.
  EXPECT_EQ(Session.Feed(std::string("*a\x00\x02", 4) + Ident(6)).size(), reply.size());  // LEN below 5
}

TEST_F(SimSessionTest, TextIdentityQueryBetweenPackets) {
  // Address 1 and $ are answered, 7 is another address, and *Bx is no query at all, so the text
  // comes twice between the two packet replies.
  const std::string out = Session.Feed(Ident(1) + "*B1?\r" + "*B$?\r" + "*B7?\r" + "*Bx" + Ident(2));
  std::string rest = out;
  EXPECT_EQ(SigOf(ExtractPacket97(rest, true)), 1);
  const std::string text = "TARVO ETH 8/8; v0100.03.30; f97,66\r";
  ASSERT_EQ(rest.substr(0, 2 * text.size()), text + text);
  rest.erase(0, 2 * text.size());
  EXPECT_EQ(SigOf(rest), 2);
  // Split over two deliveries.
  EXPECT_EQ(Session.Feed("*B1"), "");
  EXPECT_EQ(Session.Feed("?\r"), text);
}

TEST_F(SimSessionTest, PauseDiscardsAPartialRequest) {
  const std::string request = Ident(7);
  EXPECT_EQ(Session.Feed(request.substr(0, 6)), "");
  // One millisecond beyond the gap discards the first six bytes; a pause of exactly SimFrameGapMs,
  // as below, still joins the pieces.
  Clock->Advance(SimFrameGapMs + 1);
  EXPECT_EQ(Session.Feed(request.substr(6)), "");  // the tail alone is no request
  EXPECT_EQ(SigOf(Session.Feed(Ident(8))), 8);
  // Within the gap the pieces still join.
  EXPECT_EQ(Session.Feed(request.substr(0, 6)), "");
  Clock->Advance(SimFrameGapMs);
  EXPECT_EQ(SigOf(Session.Feed(request.substr(6))), 7);
}

TEST_F(SimSessionTest, LateReplyComesThroughTheOutputHandler) {
  Module.ModifyFaults([](TSimFaults& f) {
    f.Late.Remaining = 1;
    f.LateMs = 400;
  });
  EXPECT_EQ(Session.Feed(Ident(9)), "");
  // The reply is due 400 ms after the request, so at 399 RunTimers must not deliver it yet.
  Clock->Advance(399);
  Module.RunTimers();
  EXPECT_EQ(Output.Count(), 0u);
  Clock->Advance(1);
  Module.RunTimers();
  ASSERT_EQ(Output.Count(), 1u);
  EXPECT_EQ(SigOf(Output.Items()[0]), 9);
}

TEST_F(SimSessionTest, LateReplyForAClosedSessionGoesNowhere) {
  Module.ModifyFaults([](TSimFaults& f) { f.Late.Remaining = 1; });
  TSimCapture other;
  {
    TSimSession s(Module);
    s.SetHandlers([&](const std::string& b) { other.Add(b); }, nullptr);
    // The session is destroyed while its reply is still waiting. The clock then moves far enough
    // for the reply to fall due, and the handler must not be called.
    EXPECT_EQ(s.Feed(Ident(1)), "");
  }
  Clock->Advance(10000);
  Module.RunTimers();
  EXPECT_EQ(other.Count(), 0u);
}

TEST_F(SimSessionTest, DropFaultHangsUpAndForgetsTheRest) {
  Module.ModifyFaults([](TSimFaults& f) { f.Drop.Remaining = 1; });
  // The fault hits the first request, and the second one in the same delivery is lost with it
  // instead of being answered.
  EXPECT_EQ(Session.Feed(Ident(1) + Ident(2)), "");
  EXPECT_EQ(Drops, 1);
  Module.DropConnections();
  EXPECT_EQ(Drops, 2);
}

TEST_F(SimSessionTest, SpontaneousReportsReachTheSession) {
  // Switches reporting on with mask 01, which covers input 1.
  Session.Feed(BuildPacket97(0x31, 1, 0x10, HexBytes("01 01")));
  Module.SetInput(1, true);
  // The report arrives during SetInput itself, without RunTimers.
  ASSERT_EQ(Output.Count(), 1u);
  EXPECT_EQ(ParsePacket97(Output.Items()[0]).Inst, 0x0D);
}

TEST_F(SimSessionTest, WorksAsARequestResponder) {
  // The shape an in-memory test link takes: request bytes in, reply bytes out.
  const std::function<std::string(const std::string&)> responder = [this](const std::string& request) {
    return Session.Feed(request);
  };
  // FE reaches the module without knowing its address; the reply shows the real one and repeats
  // signature 11.
  const std::string reply = responder(BuildPacket97(0xFE, 0x11, 0xFA));
  const TKorvelFormat97 p = ParsePacket97(reply);
  EXPECT_EQ(p.Adr, 0x31);
  EXPECT_EQ(p.Sig, 0x11);
  EXPECT_EQ(ToHex(p.Data), "00 0C 01 59 00 00 00 00");
}

}  // namespace
