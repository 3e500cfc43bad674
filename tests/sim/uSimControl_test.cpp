/*
 * Runs text commands against a module in the same process and compares both the reply text and the
 * module's resulting state. Commands enter through Control and protocol packets through
 * HandlePacket, but both act on one Module, so a test can set something on one side and observe it
 * on the other. Module state is read back through Snapshot and Faults. The last test places a
 * connection on top of the same Control to check how a byte stream is split into command lines.
 */
#include "sim/uSimControl.h"

#include <gtest/gtest.h>

#include "protocol/uKorvel97.h"
#include "uSimTestSupport.h"

namespace {

// Member order matters: Control is built from Module and its callback writes Shutdowns, so both
// are declared before it. Each test gets a new fixture and so starts with fresh counters, faults
// and shutdown count.
class SimControlTest : public ::testing::Test {
 protected:
  // Keeps the reply text and drops EndSession; tests that need that flag call Execute directly.
  std::string Run(std::string_view line) { return Control.Execute(line).Text; }
  TSimModule Module{TSimModelConfig{}, TSimModule::TOptions{std::make_shared<TSimManualClock>(), false}};
  int Shutdowns = 0;
  TSimControl Control{Module, [this] { ++Shutdowns; }};
};

TEST_F(SimControlTest, InputsAndCounters) {
  EXPECT_EQ(Run("input 3 1"), "ok\n");
  EXPECT_EQ(Run("input 3 off"), "ok\n");
  // Switching input 3 on and off again counts once, not twice.
  EXPECT_EQ(Run("counter 3"), "ok 1\n");
  EXPECT_EQ(Run("inputs 1101"), "ok\n");
  // The four digits given fill the first four places; the remaining inputs read 0.
  EXPECT_EQ(Run("status").find("inputs=11010000") != std::string::npos, true);
  EXPECT_EQ(Run("edges 8 4"), "ok\n");
  EXPECT_EQ(Run("counter 8"), "ok 4\n");
  EXPECT_EQ(Run("counter 8 $10"), "ok\n");
  // $10 is hexadecimal, and the value replaces the 4 counted before, giving 16 rather than 20.
  // Input 8 sits at index 7.
  EXPECT_EQ(Module.Snapshot().Counters[7], 16u);
}

TEST_F(SimControlTest, OutputsShowWhatRequestsSet) {
  // In each data byte 0x80 means on and the low bits name the output: 82 switches on output 2, 88
  // output 8. The reply lists output 1 first, hence 01000001.
  Module.HandlePacket(BuildPacket97(0x31, 1, 0x20, HexBytes("82 88")));
  EXPECT_EQ(Run("outputs"), "ok 01000001\n");
  EXPECT_EQ(Run("output 2"), "ok 1\n");
  EXPECT_EQ(Run("output 1"), "ok 0\n");
}

TEST_F(SimControlTest, TemperatureAddressAndStatus) {
  EXPECT_EQ(Run("temp -5.5"), "ok\n");
  EXPECT_EQ(Module.Snapshot().Thermometer.TenthsC, -55);
  EXPECT_EQ(Run("temp fail"), "ok\n");
  EXPECT_TRUE(Module.Snapshot().Thermometer.Fault);
  // Ends the fault without touching the reading: the status below still shows -5.5.
  EXPECT_EQ(Run("temp ok"), "ok\n");
  EXPECT_EQ(Run("address 0x20"), "ok\n");
  const std::string status = Run("status");
  // 0x20 is reported in decimal. The trailing space in the search text keeps a longer number such
  // as 320 from matching.
  EXPECT_NE(status.find("address=32 "), std::string::npos) << status;
  EXPECT_NE(status.find("temperature=-5.5 units=C thermometer=ok"), std::string::npos) << status;
  EXPECT_NE(status.find("ident=TARVO ETH 8/8"), std::string::npos) << status;
  EXPECT_NE(status.find(" sampling=10\n"), std::string::npos) << status;
  EXPECT_EQ(status.substr(status.size() - 3), "ok\n");
}

TEST_F(SimControlTest, FaultsSwitchOnAndOff) {
  EXPECT_EQ(Run("fault silent on").substr(0, 3), "ok ");
  EXPECT_EQ(Module.Faults().Silent.Remaining, SimFaultAlways);
  // The first number is how many times the fault applies, the second its own value, here the nak
  // code.
  Run("fault nak 2 4");
  EXPECT_EQ(Module.Faults().Nak.Remaining, 2);
  EXPECT_EQ(Module.Faults().NakCode, 4);
  Run("fault late on 1500");
  EXPECT_EQ(Module.Faults().LateMs, 1500u);
  Run("fault garbage 1 12");
  EXPECT_EQ(Module.Faults().GarbageBytes, 12u);
  Run("fault checksum 3");
  Run("fault drop 1");
  // The listing has its own fixed order, not the order in which faults were set; counts appear as
  // 2x and values in brackets.
  EXPECT_EQ(Run("faults"), "ok silent=on drop=1x nak=2x(4) late=on(1500ms) garbage=1x(12) checksum=3x\n");
  EXPECT_EQ(Run("fault clear"), "ok\n");
  EXPECT_FALSE(Module.Faults().Silent.On());
  Run("fault nak on 4 inst=$FA");
  Run("fault silent 2 inst=0x51");
  EXPECT_EQ(Module.Faults().Nak.Inst, std::optional<std::uint8_t>(0xFA));
  EXPECT_EQ(Module.Faults().Silent.Inst, std::optional<std::uint8_t>(0x51));
  // The nak is tied to instruction FA, so this request gets code 4 while F0 below gets 0. The
  // silent fault waits for 51 and leaves both replies alone.
  EXPECT_EQ(ParsePacket97(Module.HandlePacket(BuildPacket97(0x31, 1, 0xFA)).Bytes).Inst, 4);
  EXPECT_EQ(ParsePacket97(Module.HandlePacket(BuildPacket97(0x31, 2, 0xF0)).Bytes).Inst, 0);
  Run("fault clear");
  EXPECT_FALSE(Module.Faults().Silent.On());
}

TEST_F(SimControlTest, RequestsShowsWhatArrived) {
  Module.HandlePacket(BuildPacket97(0x31, 7, 0x60, "\x83"));
  EXPECT_EQ(Run("requests"), "adr=31 sig=07 inst=60 data=83\nok\n");
}

TEST_F(SimControlTest, BadCommandsSayWhy) {
  // says is a fragment looked for in the reply, so the rest of the wording may change freely.
  struct Row { const char* line; const char* says; };
  for (const Row& r : {Row{"input 9 1", "no input 9"}, Row{"input 1 2", "state must be"}, Row{"inputs 12", "0/1"},
                       Row{"inputs 111111111", "8 inputs"}, Row{"counter 0", "no counter"}, Row{"output x", "no output"},
                       Row{"temp hot", "temp takes"}, Row{"address 255", "0..254"}, Row{"fault loud on", "unknown fault"},
                       Row{"fault silent maybe", "on, off"}, Row{"fault silent on 5", "takes no value"},
                       Row{"fault nak on 0", "nak code"},
                       Row{"fault nak on inst=300", "inst= takes"}, Row{"fault nak inst=1", "fault KIND"}, Row{"jump", "unknown command"}}) {
    const std::string reply = Run(r.line);
    EXPECT_EQ(reply.substr(0, 7), "error: ") << r.line;
    EXPECT_NE(reply.find(r.says), std::string::npos) << r.line << " -> " << reply;
  }
  // A blank line is not an error and gets no reply, not even ok.
  EXPECT_EQ(Run("   "), "");
}

TEST_F(SimControlTest, QuitEndsTheSessionAndShutdownTheProgram) {
  EXPECT_TRUE(Control.Execute("quit").EndSession);
  EXPECT_EQ(Shutdowns, 0);
  // shutdown calls the callback but leaves the session open; quit does the reverse.
  EXPECT_FALSE(Control.Execute("shutdown").EndSession);
  EXPECT_EQ(Shutdowns, 1);
  EXPECT_NE(Run("help").find("fault KIND"), std::string::npos);
}

TEST_F(SimControlTest, ConnectionReadsLinesAndHangsUpOnQuit) {
  TSimControlConnection c(Control);
  int drops = 0;
  c.SetHandlers(nullptr, [&] { ++drops; });
  // Without a line end the text is held back, so no reply comes yet; the \r\n in the next call
  // completes the command.
  EXPECT_EQ(c.Feed("input 1 1"), "");
  EXPECT_EQ(c.Feed("\r\noutputs\n"), "ok\nok 00000000\n");
  // Lines after quit in the same chunk are discarded, which is why input 2, at index 1, is still
  // off below.
  EXPECT_EQ(c.Feed("quit\ninput 2 1\n"), "ok bye\n");
  EXPECT_EQ(drops, 1);
  EXPECT_FALSE(Module.Snapshot().Inputs[1]);
}

}  // namespace
