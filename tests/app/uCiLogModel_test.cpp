// The communication log's model: capture, packet splitting, colours, the filter with
// its skip-next rule, Pause and Clear.
#include "app/uCiLogModel.h"

#include <gtest/gtest.h>

#include "app/uComLogModel.h"
#include "app/uLogStamp.h"
#include "protocol/uKorvel97.h"

using namespace tarvo::app;

namespace {

const std::string IdRequest = BuildPacket97(0x31, 7, 0xF3);
const std::string IdAnswer = BuildPacket97(0x31, 7, 0x00, "TARVO");
const std::string ReadRequest = BuildPacket97(0x31, 8, 0x30);
const std::string ReadAnswer = BuildPacket97(0x31, 8, 0x00, std::string("\x05", 1));
const std::string NakAnswer = BuildPacket97(0x31, 9, 0x02);

class CiLogTest : public ::testing::Test {
 protected:
  CiLogTest() : Log(false, [this] { return Now; }) { Log.SetCapturing(true); }
  void Sent(const std::string& d) { Log.CaptureFrom("link-1", d, CiLogSent); }
  void Received(const std::string& d) { Log.CaptureFrom("link-1", d, CiLogReceived); }
  TLogTime Now = std::chrono::system_clock::from_time_t(1714567890);
  TCiLogModel Log;
};

TEST_F(CiLogTest, PacketsAreShownInTheirColours) {
  Sent(ReadRequest);
  Received(ReadAnswer);
  Received(NakAnswer);
  const auto lines = Log.Drain();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Kind, TCiLineKind::Sent);
  EXPECT_EQ(lines[0].Text, HexLine(ReadRequest));
  EXPECT_EQ(lines[1].Kind, TCiLineKind::ReceivedOk);
  EXPECT_EQ(lines[2].Kind, TCiLineKind::ReceivedError);  // acknowledgement 2
  EXPECT_EQ(CiLineColour(lines[0].Kind), 0x008000u);
  EXPECT_EQ(CiLineColour(lines[1].Kind), 0xFF0000u);
  EXPECT_EQ(CiLineColour(lines[2].Kind), 0x0000FFu);
  EXPECT_EQ(CiLineColour(TCiLineKind::Unframed), 0xFF00FFu);
  EXPECT_EQ(lines[1].Time, Now);
  EXPECT_TRUE(Log.Drain().empty());
}

TEST_F(CiLogTest, AnAnswerSplitAcrossReadsIsOneLine) {
  Received(ReadAnswer.substr(0, 3));
  EXPECT_TRUE(Log.Drain().empty());
  Received(ReadAnswer.substr(3, 4));
  Received(ReadAnswer.substr(7));
  const auto lines = Log.Drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, HexLine(ReadAnswer));
}

TEST_F(CiLogTest, DisabledInstructionsHideTheRequestAndItsAnswer) {
  Log.SetDisabledInst("F3");
  Sent(IdRequest);
  Received(IdAnswer);
  Sent(ReadRequest);
  Received(ReadAnswer);
  const auto lines = Log.Drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text, HexLine(ReadRequest));
  EXPECT_EQ(lines[1].Text, HexLine(ReadAnswer));
}

TEST_F(CiLogTest, UnframedBytesShowMagentaBeforeTheNextSentPacket) {
  Received("xyz");
  EXPECT_TRUE(Log.Drain().empty());  // they might still become a packet
  Sent(ReadRequest);
  const auto lines = Log.Drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Kind, TCiLineKind::Unframed);
  EXPECT_EQ(lines[0].Text, "78 79 7A");
  EXPECT_EQ(lines[1].Kind, TCiLineKind::Sent);
  // A broken packet is not shown.
  std::string bad = ReadAnswer;
  bad[bad.size() - 2] ^= 1;
  Received(bad);
  EXPECT_TRUE(Log.Drain().empty());
}

TEST_F(CiLogTest, NothingIsDrawnWhilePausedAndAllInOrderAfter) {
  Log.SetPaused(true);
  Sent(ReadRequest);
  Received(ReadAnswer);
  EXPECT_TRUE(Log.Drain().empty());
  Log.SetPaused(false);
  const auto lines = Log.Drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Kind, TCiLineKind::Sent);
  EXPECT_EQ(lines[1].Kind, TCiLineKind::ReceivedOk);
}

TEST_F(CiLogTest, ClearKeepsAPacketWhoseFirstPartCameBefore) {
  // Part drawn before Clear (still in the model's received bytes).
  Received(ReadAnswer.substr(0, 5));
  EXPECT_TRUE(Log.Drain().empty());
  // More pending at the Clear.
  Received(ReadAnswer.substr(5, 2));
  Log.Clear();
  Received(ReadAnswer.substr(7));
  auto lines = Log.Drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, HexLine(ReadAnswer));
  // With a sent record among the pending ones, only the received tail is kept.
  Sent(ReadRequest);
  Received(ReadAnswer.substr(0, 4));
  Log.Clear();
  Received(ReadAnswer.substr(4));
  lines = Log.Drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Kind, TCiLineKind::ReceivedOk);
}

TEST_F(CiLogTest, CapturesOnlyWhileVisibleAndForTheChosenLink) {
  Log.SetCapturing(false);
  Sent(ReadRequest);
  EXPECT_TRUE(Log.Drain().empty());
  Log.SetCapturing(true);
  Log.SetFilter("link-2");
  Sent(ReadRequest);
  Log.CaptureFrom("link-2", IdRequest, CiLogSent);
  const auto lines = Log.Drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, HexLine(IdRequest));
  Log.Capture(nullptr, ReadRequest, CiLogSent);  // no link: nothing
  EXPECT_TRUE(Log.Drain().empty());
}

TEST(LogStampTest, StampFormat) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 13;
  t.tm_min = 45;
  t.tm_sec = 10;
  t.tm_isdst = -1;
  EXPECT_EQ(FormatLogStamp(std::chrono::system_clock::from_time_t(std::mktime(&t))), "[2024-05-01 13:45:10] ");
  EXPECT_EQ(FormatLogStamp(TLogTime{}), "");
}

TEST(ComLogTest, QueryViewHoldsTheLast35Lines) {
  TComLogModel log;
  for (int i = 0; i < 30; ++i) log.AddQuery("/a" + std::to_string(i));
  EXPECT_EQ(log.Tick().size(), 30u);
  for (int i = 0; i < 10; ++i) log.AddQuery("/b" + std::to_string(i));
  log.SetDataIn("type=1");
  log.SetDataOut("<root/>");
  EXPECT_EQ(log.Tick().size(), 10u);
  ASSERT_EQ(log.Query().size(), 35u);
  EXPECT_EQ(log.Query().front(), "/a5");
  EXPECT_EQ(log.Query().back(), "/b9");
  EXPECT_EQ(log.DataIn(), "type=1");
  EXPECT_EQ(log.DataOut(), "<root/>");
  EXPECT_TRUE(log.Tick().empty());
}

}  // namespace
