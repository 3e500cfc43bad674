/*
 * Drives a whole module the way a link would. Requests go in through HandlePacket or
 * HandleTextQuery, pass the injected faults and come back as a TResponse with the bytes, a delay
 * and a drop flag; input changes travel the other way, as reports to attached peers. The fixture
 * tests move a manual clock and run the timers themselves. The last two tests use real time and
 * several threads.
 */
#include "sim/uSimModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/uKorvel97.h"
#include "uSimCapture.h"
#include "uSimTestSupport.h"

namespace {

class SimModuleTest : public ::testing::Test {
 protected:
  std::shared_ptr<TSimManualClock> Clock = std::make_shared<TSimManualClock>(1000);
  // Pulses in this fixture end when a test advances Clock and calls RunTimers, so no test has to
  // sleep.
  TSimModule Module{TSimModelConfig{}, TSimModule::TOptions{Clock, false}};

  TSimModule::TResponse Send(std::uint8_t inst, std::string_view dataHex = "", std::uint8_t adr = 0x31) {
    // Each request gets a new signature, and Sig keeps the last one so that a test can compare it
    // with the reply.
    return Module.HandlePacket(BuildPacket97(adr, ++Sig, inst, HexBytes(dataHex)));
  }
  // The index counts from 0 as in the model, while SetInput, InputEdges and SetCounter of the
  // module count from 1.
  bool Output(int index) {
    bool state = false;
    Module.Modify([&](TSimModel& m) { state = m.Outputs[index]; });
    return state;
  }
  std::shared_ptr<TSimPeer> Peer(TSimCapture& capture) {
    auto peer = std::make_shared<TSimPeer>();
    // The handler keeps a reference, so the capture has to outlive the reports sent to this peer.
    peer->SetHandlers([&capture](const std::string& b) { capture.Add(b); }, nullptr);
    Module.Attach(peer);
    return peer;
  }
  std::uint8_t Sig = 0;
};

TEST_F(SimModuleTest, AnswersAndLogsRequests) {
  const TSimModule::TResponse r = Send(0xF0);
  EXPECT_EQ(CheckPacket97(r.Bytes), 0);
  EXPECT_EQ(ToHex(ParsePacket97(r.Bytes).Data), "31 0A");
  EXPECT_EQ(r.DelayMs, 0u);
  EXPECT_TRUE(Send(0xF0, "", 0x40).Bytes.empty());  // another module's request
  const std::vector<TSimRequestRecord> log = Module.RequestLog();
  ASSERT_EQ(log.size(), 1u);  // only requests for this module
  EXPECT_EQ(log[0].Inst, 0xF0);
  Module.ClearRequestLog();
  EXPECT_TRUE(Module.RequestLog().empty());
}

TEST_F(SimModuleTest, SilentModuleDoesNotCarryOutRequests) {
  Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
  // 0x81 is output 1 with the top bit set for on. The output must stay off: silence suppresses the
  // action as well as the answer.
  EXPECT_TRUE(Send(0x20, "81").Bytes.empty());
  EXPECT_FALSE(Output(0));
  Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = 0; });
  EXPECT_FALSE(Send(0x20, "81").Bytes.empty());
  EXPECT_TRUE(Output(0));
}

TEST_F(SimModuleTest, InjectedNakRefusesOnce) {
  Module.ModifyFaults([](TSimFaults& f) {
    f.Nak.Remaining = 1;
    f.NakCode = 3;
  });
  TKorvelFormat97 reply = ParsePacket97(Send(0x20, "81").Bytes);
  // A refusal puts the code where the instruction would be, keeps the signature of the request and
  // has no data. The output is untouched until the request is repeated.
  EXPECT_EQ(reply.Inst, 3);
  EXPECT_EQ(reply.Sig, Sig);
  EXPECT_TRUE(reply.Data.empty());
  EXPECT_FALSE(Output(0));
  EXPECT_EQ(ParsePacket97(Send(0x20, "81").Bytes).Inst, 0);
  EXPECT_TRUE(Output(0));
}

TEST_F(SimModuleTest, OtherFaultsShapeTheResponse) {
  Module.ModifyFaults([](TSimFaults& f) {
    f.Drop.Remaining = 1;
    f.Late.Remaining = 1;
    f.LateMs = 250;
  });
  // Drop wins for the first reply and leaves Late for the second.
  TSimModule::TResponse r = Send(0xF0);
  EXPECT_TRUE(r.Drop);
  EXPECT_TRUE(r.Bytes.empty());
  r = Send(0xF0);
  EXPECT_EQ(r.DelayMs, 250u);
  EXPECT_EQ(CheckPacket97(r.Bytes), 0);
  Module.ModifyFaults([](TSimFaults& f) {
    f.Garbage.Remaining = 1;
    f.GarbageBytes = 3;
    f.BadChecksum.Remaining = 1;
  });
  r = Send(0xF0);
  // Three bytes of garbage stand before a packet of 11. The packet is cut out at 3 to show that
  // the checksum fault reached it as well.
  ASSERT_EQ(r.Bytes.size(), 3u + 11u);
  EXPECT_EQ(CheckPacket97(r.Bytes.substr(3)), 5);
  EXPECT_EQ(CheckPacket97(Send(0xF0).Bytes), 0);
}

TEST_F(SimModuleTest, TextQueryHonoursSilence) {
  EXPECT_EQ(Module.HandleTextQuery('1').Bytes, "TARVO ETH 8/8; v0100.03.30; f97,66\r");
  Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = 1; });
  EXPECT_TRUE(Module.HandleTextQuery('1').Bytes.empty());
  // The single silence was used up by the query before, so this one is empty for another reason:
  // '7' is not a query the module answers.
  EXPECT_TRUE(Module.HandleTextQuery('7').Bytes.empty());
}

TEST_F(SimModuleTest, ReportsReachEveryAttachedPeer) {
  TSimCapture a, b;
  auto peerA = Peer(a);
  auto peerB = Peer(b);
  EXPECT_EQ(Module.PeerCount(), 2u);
  // The first byte switches reporting on and the second is a bit mask, 0x05 being bits 0 and 2.
  ASSERT_EQ(ParsePacket97(Send(0x10, "01 05").Bytes).Inst, 0);  // inputs 1 and 3 report
  EXPECT_TRUE(Module.SetInput(2, true));  // not reported
  EXPECT_EQ(a.Count(), 0u);
  EXPECT_TRUE(Module.SetInput(3, true));
  ASSERT_EQ(a.Count(), 1u);
  ASSERT_EQ(b.Count(), 1u);
  const TKorvelFormat97 report = ParsePacket97(a.Items()[0]);
  EXPECT_EQ(report.Inst, 0x0D);
  // The report shows all inputs that are on, including those outside the mask: input 2 gives 2 and
  // input 3 gives 4, together 06.
  EXPECT_EQ(ToHex(report.Data), "06");
  Module.Detach(peerB);
  EXPECT_TRUE(Module.SetInputs({true}));
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_EQ(b.Count(), 1u);
  Module.ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
  // A silent module sends no reports either, so the count stays at 2 although the input changes.
  Module.SetInput(1, false);
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_FALSE(Module.SetInput(9, true));
  // Nine states for eight inputs are refused.
  EXPECT_FALSE(Module.SetInputs(std::vector<bool>(9, true)));
}

TEST_F(SimModuleTest, InputEdgesCountAndReportEveryChange) {
  TSimCapture a;
  auto peer = Peer(a);
  Send(0x10, "01 01");
  // Three cycles make three rising edges for the counter but six changes, each with a report of
  // its own. The input ends up off.
  EXPECT_TRUE(Module.InputEdges(1, 3));
  EXPECT_EQ(Module.Snapshot().Counters[0], 3u);
  EXPECT_FALSE(Module.Snapshot().Inputs[0]);
  EXPECT_EQ(a.Count(), 6u);
  EXPECT_FALSE(Module.InputEdges(9, 1));
  EXPECT_TRUE(Module.SetCounter(8, 77));
  EXPECT_FALSE(Module.SetCounter(9, 77));
  // 77 is 0x4D; the counter comes as four bytes with the highest first.
  EXPECT_EQ(ToHex(ParsePacket97(Send(0x60, "08").Bytes).Data), "20 00 00 00 4D");
}

TEST_F(SimModuleTest, PulseTimersRunFromTheClock) {
  // The length is 5 units of the default 100 ms.
  Send(0x23, "05 81");  // 500 ms
  EXPECT_TRUE(Output(0));
  Clock->Advance(499);
  Module.RunTimers();
  EXPECT_TRUE(Output(0));
  Clock->Advance(1);
  Module.RunTimers();
  EXPECT_FALSE(Output(0));
}

TEST_F(SimModuleTest, TemperatureAndThermometerFault) {
  Module.SetTemperature(-20.04);
  // -20.04 is rounded to -200 tenths, which is FF 38 as a signed 16-bit number.
  EXPECT_EQ(ToHex(ParsePacket97(Send(0x51, "01").Bytes).Data), "00 FF 38");
  Module.SetThermometerFault(true);
  EXPECT_EQ(ParsePacket97(Send(0x51, "01").Bytes).Inst, 4);
  // The new address holds at once: the old one gets no answer from here on.
  Module.SetAddress(0x22);
  EXPECT_TRUE(Send(0xF0).Bytes.empty());
  EXPECT_FALSE(Send(0xF0, "", 0x22).Bytes.empty());
}

TEST(SimModule, PulseEndsOnItsOwnInRealTime) {
  TSimModelConfig c;
  c.PulseUnitMs = 10;
  // Built without the fixture's options, this module has to end the pulse by itself; nobody calls
  // RunTimers.
  TSimModule module(c);
  const auto start = std::chrono::steady_clock::now();
  module.HandlePacket(BuildPacket97(0x31, 1, 0x23, HexBytes("05 81")));  // 50 ms
  bool on = true;
  // The limit of 5 s turns a pulse that never ends into a failure instead of an endless loop.
  while (on && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    module.Modify([&](TSimModel& m) { on = m.Outputs[0]; });
    if (on) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(on);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));  // whole-millisecond clock
}

TEST(SimModule, SharedBetweenThreads) {
  TSimModelConfig c;
  // Pulses of 1 ms keep ending while the threads are at work, so the timers take part in the
  // contention.
  c.PulseUnitMs = 1;
  TSimModule module(c);
  TSimCapture capture;
  auto peer = std::make_shared<TSimPeer>();
  peer->SetHandlers([&](const std::string& b) { capture.Add(b); }, nullptr);
  module.Attach(peer);
  module.HandlePacket(BuildPacket97(0x31, 1, 0x10, HexBytes("01 FF")));
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The shift by t makes the threads pulse different outputs at the same step, going round 1
        // to 8.
        const std::string data{static_cast<char>(1), static_cast<char>(0x81 + (i + t) % 8)};
        if (!module.HandlePacket(BuildPacket97(0x31, static_cast<std::uint8_t>(i), 0x23, data)).Bytes.empty())
          ++answered;
        module.HandlePacket(BuildPacket97(0x31, static_cast<std::uint8_t>(i), 0x60, "\x00"));
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) module.SetInput(1 + i % 8, i % 2 == 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)module.Snapshot();
      // Late adds a delay to a response but does not empty it, so this switching must not lower
      // the count of answers.
      module.ModifyFaults([&](TSimFaults& f) { f.Late.Remaining = i % 2; });
    }
  });
  for (auto& th : threads) th.join();
  // Three threads with 200 requests each must give 600 answers; a lost one would show here.
  EXPECT_EQ(answered.load(), 600);
  EXPECT_GT(capture.Count(), 0u);
  module.Detach(peer);
}

}  // namespace
