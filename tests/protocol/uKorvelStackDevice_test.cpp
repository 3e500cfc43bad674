/*
 * Runs a stack device through its requests, replies and bookkeeping against a scripted module. In
 * the fixture tests a request goes from the device through a real stack to a test link, whose
 * responder asks the script for the answer, and the bytes come back the same way. Assertions then
 * look at the device's state and at the packets the link recorded. Signature and tick tests skip
 * the link and call the slot allocator directly under a fake clock. Replies and notices may arrive
 * on another thread, so shared test state is locked or atomic, and tests wait for a condition
 * before they check it.
 */
#include "protocol/uKorvelStackDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/uTimeoutCounter.h"
#include "protocol/uKorvelNotice.h"
#include "tests/support/uTestBytes.h"
#include "tests/support/uTestLink.h"
#include "tests/support/uTestWait.h"

using namespace std::chrono;

namespace {

// Replies by instruction: (ack, data); instructions without an entry stay silent.
// Replies come from the request's address, or from replyAdr when the request went to $FE.
class TScript {
 public:
  // Replaces an earlier entry for the same instruction, so a test can change the module's answer
  // between two requests. The lock is needed because a responder call may be running on another
  // thread.
  void Set(std::uint8_t inst, std::uint8_t ack, const std::string& data) {
    std::lock_guard<std::mutex> g(FM);
    FReplies[inst] = {ack, data};
  }
  void Clear(std::uint8_t inst) {
    std::lock_guard<std::mutex> g(FM);
    FReplies.erase(inst);
  }
  // Echoes the request's signature so that the device can pair the reply, and puts the
  // acknowledgement where a request carries its instruction. An empty string means silence. A
  // request to $FE is answered from 0x31, the default address of TTestDevice.
  std::string operator()(const std::string& request) {
    const TKorvelFormat97 r = ParsePacket97(request);
    std::lock_guard<std::mutex> g(FM);
    auto it = FReplies.find(r.Inst);
    if (it == FReplies.end()) return {};
    const std::uint8_t adr = r.Adr == KorvelAdrUniversal ? 0x31 : r.Adr;
    return BuildPacket97(adr, r.Sig, it->second.first, it->second.second);
  }

 private:
  std::mutex FM;
  std::map<std::uint8_t, std::pair<std::uint8_t, std::string>> FReplies;
};

class TTestDevice : public TKorvelStackDevice {
 public:
  explicit TTestDevice(std::uint8_t adr = 0x31) : TKorvelStackDevice(adr) {}
  std::atomic<int> Spontaneous{0};
  std::atomic<bool> ThrowSpontaneous{false};

 protected:
  // Counts before it throws, so a report that fails is still included in Spontaneous.
  int ProcessSpontaneous(const TKorvelFormat97&) override {
    ++Spontaneous;
    if (ThrowSpontaneous) throw std::runtime_error("bad report");
    return 0;
  }
};

// Collects user notices instead of logging them.
struct TNotices {
  std::mutex M;
  std::vector<std::string> Texts;
  // The hook is global and captures this, so the object must stay alive while the hook is set, and
  // two collectors at once would replace each other's hook.
  TNotices() {
    SetKorvelNoticeHook([this](std::string_view text, std::string_view) {
      std::lock_guard<std::mutex> g(M);
      Texts.emplace_back(text);
    });
  }
  ~TNotices() { SetKorvelNoticeHook(nullptr); }
  // Returns a copy taken under the lock, so a test can inspect it while further notices come in.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(M);
    return Texts;
  }
};

struct KorvelDevice : ::testing::Test {
  std::shared_ptr<TScript> Script = std::make_shared<TScript>();
  // The responder holds its own shared pointer to the script, so the script lives as long as the
  // link can still call it.
  TRef<TTestLink> Link = MakeRef<TTestLink>([s = Script](const std::string& req) { return (*s)(req); });
  TRef<TKorvelStack> Stack = MakeRef<TKorvelStack>();
  TRef<TTestDevice> Dev = MakeRef<TTestDevice>();

  KorvelDevice() {
    Link->Open();
    Stack->SetCommunicationInterface(Link);
    Dev->SetStack(Stack);
    Dev->SetTimeout(400);
  }
  // Takes the chain apart from the device down to the link, so that neither attachment outlives
  // the test.
  ~KorvelDevice() override {
    Dev->SetStack(nullptr);
    Stack->SetCommunicationInterface(nullptr);
  }
  // Decodes what the link has written so far, in sending order, so index 0 is the first request of
  // the test.
  std::vector<TKorvelFormat97> Requests() {
    std::vector<TKorvelFormat97> out;
    for (const std::string& w : Link->Written()) out.push_back(ParsePacket97(w));
    return out;
  }
};

TEST_F(KorvelDevice, StatusAndAckForEachOutcome) {
  std::string data;
  // Reply with acknowledgement 0.
  Script->Set(0xF2, 0, "user");
  EXPECT_TRUE(Dev->ReadUserName(data));
  EXPECT_EQ(data, "user");
  EXPECT_EQ(Dev->GetLastStatus(), KorvelStatusOk);
  EXPECT_EQ(Dev->GetLastAck(), 0);

  // Negative acknowledgement: Query false, Request true with the code.
  Script->Set(0x42, 2, "why");
  EXPECT_FALSE(Dev->Query(0x42, "", {}, true, -1, data));
  EXPECT_EQ(Dev->GetLastStatus(), KorvelStatusNak);
  EXPECT_EQ(Dev->GetLastAck(), 2);
  // A start value that differs from the expected 2 shows that Request really stored the code.
  std::uint8_t ack = 0xEE;
  std::string replyData;
  EXPECT_TRUE(Dev->Request(0x42, "", -1, ack, replyData));
  EXPECT_EQ(ack, 2);
  EXPECT_EQ(replyData, "why");

  // Time-out: status 2, no acknowledgement; the device's time-out applies.
  const auto start = steady_clock::now();
  // The script has no entry for 0x55, so this runs into the 400 ms set by the fixture. The check
  // below allows 10 ms less for timer granularity.
  EXPECT_FALSE(Dev->Command(0x55, ""));
  EXPECT_GE(steady_clock::now() - start, milliseconds(390));
  EXPECT_EQ(Dev->GetLastStatus(), KorvelStatusNoReply);
  EXPECT_EQ(Dev->GetLastAck(), -1);

  Dev->ResetLastStatus();
  EXPECT_EQ(Dev->GetLastStatus(), KorvelStatusNone);

  // No stack: fails at once, status stays 0.
  Dev->SetStack(nullptr);
  EXPECT_FALSE(Dev->Command(0xF2, ""));
  EXPECT_EQ(Dev->GetLastStatus(), KorvelStatusNone);
}

// A stack whose transactions return a scripted raw reply (one that fails the check).
class TRawStack : public TKorvelStack {
 public:
  std::string Raw;
  // Reports success whatever Raw holds, even when it is empty, so the verdict on the reply is left
  // to the device alone.
  bool Transact(std::uint8_t, std::uint8_t, std::uint32_t, std::string& reply, std::string_view,
                std::uint8_t) override {
    reply = Raw;
    return true;
  }
};

TEST(KorvelDeviceStatus, ReplyFailingTheCheckIsStatusThree) {
  TRef<TRawStack> stack = MakeRef<TRawStack>();
  TRef<TTestDevice> dev = MakeRef<TTestDevice>();
  dev->SetStack(stack);
  stack->Raw = BuildPacket97(0x31, 1, 0, "x");
  // Changing a byte after the packet was built breaks its check while its length stays right.
  stack->Raw[7] ^= 1;
  EXPECT_FALSE(dev->Command(0x10, ""));
  EXPECT_EQ(dev->GetLastStatus(), KorvelStatusBadPacket);
  stack->Raw.clear();
  EXPECT_FALSE(dev->Command(0x10, ""));
  EXPECT_EQ(dev->GetLastStatus(), KorvelStatusNoReply);
  // A valid packet with another signature is no reply either.
  stack->Raw = BuildPacket97(0x31, 0x99, 0, "");
  EXPECT_FALSE(dev->Command(0x10, ""));
  // The command fails because of the signature, yet the acknowledgement carried by that packet is
  // still recorded: 0 here, where a time-out would leave -1.
  EXPECT_EQ(dev->GetLastAck(), 0);
  dev->SetStack(nullptr);
}

TEST_F(KorvelDevice, SignaturesRunInOrderAndWaitedSlotsAreFreed) {
  Script->Set(0x20, 0, "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Dev->Command(0x20, ""));
  const auto r = Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Sig, 1);
  EXPECT_EQ(r[1].Sig, 2);
  EXPECT_EQ(r[2].Sig, 3);
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int s = 0; s < 256; ++s) EXPECT_TRUE(Dev->GetSigItem(static_cast<std::uint8_t>(s)).Free);
  EXPECT_EQ(r[0].Adr, 0x31);
  EXPECT_EQ(r[0].Inst, 0x20);
}

// Atomic because tests move the clock while another thread waits inside AllocSig.
std::atomic<std::uint32_t> gFakeTicks{1000};
std::uint32_t FakeTicks() { return gFakeTicks; }

// Puts the device's signature deadlines on a clock that moves only when a test sets it. The source
// is global, so the destructor must reset it or later tests would run on frozen time.
struct KorvelSignatures : ::testing::Test {
  TRef<TTestDevice> Dev = MakeRef<TTestDevice>();
  KorvelSignatures() {
    gFakeTicks = 1000;
    SetTickCountSource(&FakeTicks);
  }
  ~KorvelSignatures() override { SetTickCountSource(nullptr); }
};

TEST_F(KorvelSignatures, WrapAroundSkipsPendingSlotsAndWaitsWhenAllAreBusy) {
  TNotices notices;
  std::vector<int> order;
  // Fills the whole table at tick 1000, so each deadline is 1100. The search starts behind the
  // last signature used, which gives 1 to 255 and then 0.
  for (int i = 0; i < 256; ++i) order.push_back(Dev->AllocSig(0x20, 100));
  for (int i = 0; i < 255; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(order[255], 0);

  // A reply frees its slot; the search meets it next, skipping busy ones.
  TKorvelFormat97 reply;
  // The last signature given out was 0, so the next search passes the busy slots 1 to 9 and stops
  // at 10.
  reply.Sig = 10;
  Dev->ReceivePacket(reply);
  EXPECT_TRUE(Dev->GetSigItem(10).Free);
  EXPECT_EQ(Dev->AllocSig(0x20, 100), 10);

  // All busy: the next request waits (1 ms per pass), tells the user once, and takes
  // the first slot the search meets after the deadlines have passed.
  std::atomic<int> got{-1};
  std::thread t([&] { got = Dev->AllocSig(0x21, 100); });
  // The notice proves that the thread has found the table full and is waiting. Without this step,
  // the check for -1 could pass merely because the thread had not started.
  ASSERT_TRUE(WaitUntil([&] { return !notices.Get().empty(); }));
  EXPECT_EQ(got.load(), -1);
  gFakeTicks = 1000 + 101;  // past every deadline
  t.join();
  // Which slot is taken depends on where the search stands when the clock jumps, so any valid
  // signature is accepted.
  EXPECT_GE(got.load(), 0);
  EXPECT_EQ(Dev->GetSigItem(static_cast<std::uint8_t>(got.load())).Inst, 0x21);
  // The wait makes many passes, but the list must hold a single text.
  EXPECT_EQ(notices.Get(), std::vector<std::string>{"SIG stack overload"});
}

TEST_F(KorvelSignatures, DeadlinesSurviveTickWrap) {
  TNotices notices;  // the waits below would otherwise log overload notices
  // Deadlines that wrap past zero are not yet due shortly before the wrap.
  gFakeTicks = 0xFFFFFF00u;
  // The deadline is 0xFFFFFF00 + 1000, which wraps to 0x000002E8. At 0xFFFFFF10 a plain "now >
  // deadline" would call it due at once, so the comparison has to work on the wrapped difference.
  for (int i = 0; i < 256; ++i) Dev->AllocSig(0x20, 1000);
  gFakeTicks = 0xFFFFFF10u;
  std::atomic<int> got{-1};
  std::thread t([&] { got = Dev->AllocSig(0x21, 1000); });
  ASSERT_TRUE(WaitUntil([&] { return !notices.Get().empty(); }));
  EXPECT_EQ(got.load(), -1);
  // 0x300 lies 24 ticks past the wrapped deadline 0x2E8, so the waiting thread can now take a
  // slot.
  gFakeTicks = 0x00000300u;  // past 0xFFFFFF00 + 1000
  t.join();
  EXPECT_GE(got.load(), 0);

  // Deadlines before the wrap are due once the counter has wrapped.
  TRef<TTestDevice> dev = MakeRef<TTestDevice>();
  gFakeTicks = 0xFFFFF000u;
  // These deadlines are 0xFFFFF064. At tick 0x10 they are 4012 ticks old, although the plain
  // number 0x10 is far smaller, so a comparison without wrap handling would keep waiting.
  for (int i = 0; i < 256; ++i) dev->AllocSig(0x20, 100);
  gFakeTicks = 0x00000010u;
  std::atomic<int> got2{-1};
  std::thread t2([&] { got2 = dev->AllocSig(0x21, 100); });
  const bool prompt = WaitUntil([&] { return got2.load() >= 0; }, 1000);
  // Without this jump, a search that compares plain numbers would spin on and the join below would
  // hang the test run instead of failing it.
  if (!prompt) gFakeTicks = 0xFFFFFFFFu;  // let a faulty search finish
  t2.join();
  EXPECT_TRUE(prompt);
  // After 256 allocations the search stands at 0, so the first slot it meets is 1.
  EXPECT_EQ(got2.load(), 1);
}

TEST_F(KorvelDevice, FixedSigUsesOneSignatureWithoutBookkeeping) {
  Dev->SetFixedSig(7);
  EXPECT_EQ(Dev->GetFixedSig(), 7);
  Script->Set(0x20, 0, "");
  std::atomic<int> callbacks{0};
  EXPECT_TRUE(Dev->Command(0x20, ""));
  EXPECT_TRUE(Dev->Command(0x20, "", [&](const TKorvelFormat97&, const TKorvelFormat97&) { ++callbacks; }, false));
  // Both replies must have been delivered before the callback count is read. Otherwise a zero
  // could just mean that the reply was still on its way.
  ASSERT_TRUE(Link->WaitIdle(2000));
  for (const auto& r : Requests()) EXPECT_EQ(r.Sig, 7);
  EXPECT_EQ(Requests().size(), 2u);
  // With a fixed signature no slot is taken, so there is nowhere to keep the callback and it is
  // not called, although the command itself succeeds.
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_TRUE(Dev->GetSigItem(7).Free);
}

TEST_F(KorvelDevice, UnwaitedRequestCallsCallbackWithRequestAndReply) {
  Script->Set(0x20, 0, "done");
  Link->SetReplyDelayMs(300);  // keeps the slot visibly taken until the reply arrives
  std::mutex m;
  TKorvelFormat97 gotRequest, gotReply;
  std::atomic<bool> called{false};
  std::thread::id callbackThread;
  EXPECT_TRUE(Dev->Command(0x20, B({0x81}),
                           [&](const TKorvelFormat97& request, const TKorvelFormat97& reply) {
                             std::lock_guard<std::mutex> g(m);
                             gotRequest = request;
                             gotReply = reply;
                             callbackThread = std::this_thread::get_id();
                             called = true;
                           },
                           false));
  // A new device starts at signature 1, so slot 1 belongs to this request.
  EXPECT_FALSE(Dev->GetSigItem(1).Free);  // taken until the reply comes
  ASSERT_TRUE(WaitUntil([&] { return called.load(); }));
  // Waited for separately because the callback may run before the slot is released.
  ASSERT_TRUE(WaitUntil([&] { return Dev->GetSigItem(1).Free; }));
  // The callback sets called while it still holds the mutex, so taking it here waits until the
  // callback has let go of the captured variables.
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(gotRequest.Inst, 0x20);
  EXPECT_EQ(gotRequest.Data, B({0x81}));
  EXPECT_EQ(gotReply.Data, "done");
  EXPECT_EQ(gotReply.Sig, 1);
  // The callback comes from the thread that delivers the reply, so callers have to protect what
  // they share with it.
  EXPECT_NE(callbackThread, std::this_thread::get_id());
}

TEST_F(KorvelDevice, ReceiveErrorsBecomeNoticesAndAreSwallowed) {
  TNotices notices;
  Script->Set(0x20, 0, "");
  EXPECT_TRUE(Dev->Command(0x20, "", [](const TKorvelFormat97&, const TKorvelFormat97&) {
    throw std::runtime_error("callback failed");
  }, false));
  ASSERT_TRUE(WaitUntil([&] { return notices.Get().size() == 1; }));
  // The notice text is a fixed code, not the exception's message. TNotices drops the hook's second
  // argument.
  EXPECT_EQ(notices.Get()[0], "e1");
  EXPECT_TRUE(WaitUntil([&] { return Dev->GetSigItem(1).Free; }));  // freed all the same

  Dev->ThrowSpontaneous = true;
  // Nobody asked for this packet. Its instruction 0x0D marks it as spontaneous, which leads it to
  // ProcessSpontaneous instead of a waiting slot.
  Link->Inject(BuildPacket97(0x31, 0, 0x0D, B({0x01})));
  ASSERT_TRUE(WaitUntil([&] { return notices.Get().size() == 2; }));
  EXPECT_EQ(notices.Get()[1], "e2");

  // Other instruction codes are ignored; spontaneous codes are $0C..$0F only.
  Dev->ThrowSpontaneous = false;
  for (int inst : {0x06, 0x0B, 0x0C, 0x0F, 0x10}) Link->Inject(BuildPacket97(0x31, 0, static_cast<std::uint8_t>(inst)));
  ASSERT_TRUE(Link->WaitIdle(2000));
  // Three is the throwing 0x0D from above plus 0x0C and 0x0F. The codes 0x06, 0x0B and 0x10 lie
  // outside the range and add nothing.
  EXPECT_EQ(Dev->Spontaneous.load(), 3);
}

TEST_F(KorvelDevice, ReadIdentificationSplitsTheText) {
  // The parts are split at semicolons and trimmed. The version loses its "fw v" prefix, and the
  // fourth part is left out of the three fields but stays in the raw string.
  Script->Set(0xF3, 0, " TARVO ETH 8/8 ; fw v0123.02.05 ; f97,66; extra");
  EXPECT_TRUE(Dev->ReadIdentification());
  EXPECT_TRUE(Dev->GetIdentified());
  EXPECT_EQ(Dev->GetName(), "TARVO ETH 8/8");
  EXPECT_EQ(Dev->GetFirmwareVersion(), "0123.02.05");
  EXPECT_EQ(Dev->GetDetails(), "f97,66");
  std::string raw;
  EXPECT_TRUE(Dev->ReadIdentificationString(raw));
  EXPECT_EQ(raw, " TARVO ETH 8/8 ; fw v0123.02.05 ; f97,66; extra");

  Script->Clear(0xF3);
  // A failed read also clears the earlier values, so an old identity cannot be taken for that of a
  // module that no longer answers.
  EXPECT_FALSE(Dev->ReadIdentification());
  EXPECT_FALSE(Dev->GetIdentified());
  EXPECT_EQ(Dev->GetName(), "");
  EXPECT_EQ(Dev->GetFirmwareVersion(), "");
  EXPECT_EQ(Dev->GetDetails(), "");
}

TEST_F(KorvelDevice, WriteAddressReadsSettingsEnablesAndWrites) {
  Dev->SetAddress(KorvelAdrUniversal);
  // The settings are the module's address and its baud rate index, where 6 means 9600.
  // WriteAddress reads them first so that it can send the rate back unchanged, as {0x40, 0x06}.
  Script->Set(0xF0, 0, B({0x31, 0x06}));
  Script->Set(0xE4, 0, "");
  Script->Set(0xE0, 0, "");
  EXPECT_TRUE(Dev->WriteAddress(0x40));
  EXPECT_EQ(Dev->GetAddress(), 0x40);
  const auto r = Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Inst, 0xF0);
  EXPECT_EQ(r[0].Adr, 0xFE);
  EXPECT_EQ(r[1].Inst, 0xE4);
  EXPECT_EQ(r[1].Adr, 0x31);  // the address the module reported
  EXPECT_EQ(r[2].Inst, 0xE0);
  EXPECT_EQ(r[2].Data, B({0x40, 0x06}));

  // Configuration refused: false, the reported address is kept.
  Script->Set(0xE4, 1, "");
  Dev->SetAddress(KorvelAdrUniversal);
  EXPECT_FALSE(Dev->WriteAddress(0x41));
  // The first step already moved the device from $FE to the address in the settings, and the
  // refusal does not undo that.
  EXPECT_EQ(Dev->GetAddress(), 0x31);
  // Settings too short to write back: not a success, nothing written.
  Script->Set(0xF0, 0, B({0x31}));
  const std::size_t writes = Link->WriteCount();
  EXPECT_FALSE(Dev->WriteAddress(0x42));
  // The one extra write is the settings request itself. Neither $E4 nor $E0 followed it.
  EXPECT_EQ(Link->WriteCount(), writes + 1);
}

// The module takes $E0 only as the request right after $E4: another thread's requests
// through the same device wait until the pair is out.
TEST_F(KorvelDevice, EnableAndConfigurationWriteGoOutBackToBack) {
  Script->Set(0x30, 0, "r");
  Script->Set(0xF0, 0, B({0x31, 0x06}));
  Script->Set(0xE4, 0, "");
  Script->Set(0xE0, 0, "");
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 2; ++t)
    pollers.emplace_back([&] {
      std::string data;
      while (!stop) Dev->Query(0x30, "", {}, true, 2000, data);
    });
  for (int i = 0; i < 4; ++i) {
    // Both calls keep address 0x31, so the pollers' requests go to the same module throughout.
    // EXPECT is used because an early return here would destroy running threads and end the
    // program.
    EXPECT_TRUE(Dev->WriteCommSettings(0x31, 9600));
    EXPECT_TRUE(Dev->WriteAddress(0x31));
  }
  stop = true;
  for (auto& t : pollers) t.join();
  const auto r = Requests();
  int pairs = 0;
  for (std::size_t k = 0; k < r.size(); ++k) {
    if (r[k].Inst != 0xE4) continue;
    // Guards the access to the next request: an $E4 at the very end would have no partner.
    ASSERT_LT(k + 1, r.size());
    EXPECT_EQ(r[k + 1].Inst, 0xE0) << "request " << k + 1;
    ++pairs;
  }
  // Four rounds with two writes each give 8 pairs. The count also keeps the loop from passing
  // without having seen a single $E4.
  EXPECT_EQ(pairs, 8);
}

TEST_F(KorvelDevice, SetAddressBySerialNumberGoesToUniversalAddress) {
  Script->Set(0xEB, 0, "");
  Dev->SetAddress(0x05);
  EXPECT_TRUE(Dev->SetAddressBySerialNumber(0x1234, 0x0102, 0x31));
  EXPECT_EQ(Dev->GetAddress(), 0x31);
  auto r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Adr, 0xFE);
  // The data is the new address, then both numbers with the high byte first: 0x1234 becomes 0x12,
  // 0x34.
  EXPECT_EQ(r[0].Data, B({0x31, 0x12, 0x34, 0x01, 0x02}));

  Script->Clear(0xEB);
  Dev->SetAddress(0x05);
  EXPECT_FALSE(Dev->SetAddressBySerialNumber(0x1234, 0x0102, 0x31));
  // Without an acknowledgement the device keeps its old address, since the module may not have
  // taken the new one.
  EXPECT_EQ(Dev->GetAddress(), 0x05);

  // Same address: sent to it directly. At $FF: only sent, not awaited.
  Dev->SetAddress(0x31);
  Script->Set(0xEB, 0, "");
  EXPECT_TRUE(Dev->SetAddressBySerialNumber(1, 2, 0x31));
  EXPECT_EQ(Requests().back().Adr, 0x31);
  Script->Clear(0xEB);
  Dev->SetAddress(KorvelAdrSpecial);
  Dev->SetTimeout(5000);  // a wait would be unmistakable even on a loaded machine
  const auto start = steady_clock::now();
  // The script is silent for 0xEB, so success within 2 seconds shows that no reply was awaited.
  // The new address is then adopted without confirmation.
  EXPECT_TRUE(Dev->SetAddressBySerialNumber(1, 2, 0x33));
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(Dev->GetAddress(), 0x33);
  EXPECT_EQ(Requests().back().Adr, 0xFF);
}

TEST_F(KorvelDevice, CommonReadsAndWritesEncodeTheirData) {
  Script->Set(0xE2, 0, "");
  EXPECT_TRUE(Dev->WriteUserName("Hall"));
  // A short name is sent with a zero before and after it. In the next case 20 characters are cut
  // to 16, and a name that fills the field gets no closing zero.
  EXPECT_EQ(Requests().back().Data, B({0}) + "Hall" + B({0}));
  EXPECT_TRUE(Dev->WriteUserName(std::string(20, 'x')));
  EXPECT_EQ(Requests().back().Data, B({0}) + std::string(16, 'x'));

  // The values are signed, high byte first: 00 2A is 42, FF FE is -2 and 00 00 01 00 is 256. The
  // ninth byte is ignored, while 7 bytes are too few and make the read fail.
  Script->Set(0xFA, 0, B({0x00, 0x2A, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0x00, 0x99}));
  std::int16_t product = 0, serial = 0;
  std::int32_t extra = 0;
  EXPECT_TRUE(Dev->ReadSerialNumber(product, serial, extra));
  EXPECT_EQ(product, 42);
  EXPECT_EQ(serial, -2);
  EXPECT_EQ(extra, 256);
  Script->Set(0xFA, 0, B({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(Dev->ReadSerialNumber(product, serial, extra));

  Script->Set(0xF0, 0, B({0x22, 10}));
  std::uint8_t adr = 0;
  int baud = 0;
  EXPECT_TRUE(Dev->ReadCommSettings(adr, baud));
  EXPECT_EQ(adr, 0x22);
  EXPECT_EQ(baud, 115200);
  // Reading the settings also moves the device to the address that was reported, here from 0x31 to
  // 0x22.
  EXPECT_EQ(Dev->GetAddress(), 0x22);

  Script->Set(0xE4, 0, "");
  Script->Set(0xE0, 0, "");
  EXPECT_TRUE(Dev->WriteCommSettings(0x23, 12345));
  // A rate missing from the table has index -1, which is 0xFF as a byte. The write is still sent
  // and the new address adopted.
  EXPECT_EQ(Requests().back().Data, B({0x23, 0xFF}));  // unknown rate
  EXPECT_EQ(Dev->GetAddress(), 0x23);

  Script->Set(0xF1, 0, B({0x07}));
  std::uint8_t f1 = 0;
  EXPECT_TRUE(Dev->ReadParameterF1(f1));
  EXPECT_EQ(f1, 7);
  Script->Set(0xE1, 0, "");
  EXPECT_TRUE(Dev->WriteParameterE1(9));
  // A successful write updates the stored parameter, so no read is needed to see the 9.
  EXPECT_EQ(Dev->GetParameterF1(), 9);
  Script->Set(0xFE, 0, B({0x01}));
  bool fe = false;
  EXPECT_TRUE(Dev->ReadParameterFE(fe));
  EXPECT_TRUE(fe);
  Script->Set(0xEE, 0, "");
  EXPECT_TRUE(Dev->WriteParameterEE(false));
  EXPECT_EQ(Requests().back().Data, B({0x00}));
  Script->Set(0xE3, 0, "");
  EXPECT_TRUE(Dev->SendCommandE3());
}

TEST(KorvelDeviceBaud, TableBothWays) {
  EXPECT_EQ(KorvelBaudRateOfIndex(0), 110);
  EXPECT_EQ(KorvelBaudRateOfIndex(6), 9600);
  EXPECT_EQ(KorvelBaudRateOfIndex(11), 230400);
  // The table has indexes 0 to 11. Outside it the rate is 0, and a rate it lacks gives -1 in the
  // other direction.
  EXPECT_EQ(KorvelBaudRateOfIndex(12), 0);
  EXPECT_EQ(KorvelBaudRateOfIndex(-1), 0);
  EXPECT_EQ(KorvelIndexOfBaudRate(19200), 7);
  EXPECT_EQ(KorvelIndexOfBaudRate(14400), -1);
}

TEST(KorvelDeviceConfig, AdrTextsAndPersistence) {
  struct {
    const char* text;
    int adr;
  } cases[] = {{"#$1F", 31}, {"#31", 31}, {"A", 65}, {"#300", 44}, {"#$1G", 0}, {"31", 0}, {"", 0}};
  for (const auto& c : cases) {
    pugi::xml_document doc;
    pugi::xml_node node = doc.append_child("dev");
    node.append_attribute("ADR") = c.text;
    node.append_attribute("fixedSIG") = "5";
    // Starting from 0x77 shows that unreadable text really sets the address to 0 and does not
    // leave the old one.
    TRef<TTestDevice> dev = MakeRef<TTestDevice>(0x77);
    dev->LoadConfig(node, true, false);
    EXPECT_EQ(dev->GetAddress(), c.adr) << c.text;
    EXPECT_EQ(dev->GetFixedSig(), 5);
  }

  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("dev");
  node.append_attribute("ADR") = "#$1F";
  TRef<TKorvelStack> stack = MakeRef<TKorvelStack>();
  // This constructor loads the node and also joins the stack, so the stack counts one child
  // straight away. The device keeps using the node, and SaveConfig below writes into it.
  TRef<TKorvelStackDevice> dev = MakeRef<TKorvelStackDevice>(node, stack);
  EXPECT_EQ(dev->GetAddress(), 0x1F);
  EXPECT_TRUE(SameObject(dev->GetStack(), stack));
  EXPECT_EQ(stack->ChildCount(), 1);
  dev->SetAddress(0x0A);
  dev->SetFixedSig(3);
  dev->SaveConfig();
  EXPECT_STREQ(node.attribute("ADR").value(), "#$0A");
  EXPECT_STREQ(node.attribute("fixedSIG").value(), "3");
  EXPECT_EQ(node.attribute("GUID").value(), dev->GetGUIDString());
  dev->SetStack(nullptr);
  EXPECT_EQ(stack->ChildCount(), 0);

  TRef<TKorvelStackDevice> withId = MakeRef<TKorvelStackDevice>("{11111111-2222-3333-4444-555555555555}", 0x31);
  EXPECT_EQ(withId->GetGUIDString(), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(withId->GetAddress(), 0x31);
}

TEST(KorvelDeviceRegistry, LiveDevicesAreListed) {
  std::atomic<int> changes{0};
  int tag = 0;
  // The address of tag is the key for removing the callback later. That has to happen before the
  // test returns, because the lambda refers to the local counter.
  KorvelDeviceListChangedEventer().AddCallback(&tag, [&](const std::vector<IKorvelStackDevice*>&) { ++changes; });
  // Compared as a difference, because devices from elsewhere in the process could be in the list
  // too.
  const std::size_t before = KorvelDeviceList().size();
  {
    TRef<TKorvelStackDevice> dev = MakeRef<TKorvelStackDevice>(std::uint8_t{0x31});
    // The list holds plain pointers that do not keep a device alive, so it is used only while dev
    // exists.
    const std::vector<IKorvelStackDevice*> live = KorvelDeviceList();
    EXPECT_EQ(live.size(), before + 1);
    EXPECT_NE(std::find(live.begin(), live.end(), static_cast<IKorvelStackDevice*>(dev.get())), live.end());
  }
  EXPECT_EQ(KorvelDeviceList().size(), before);
  // One change for the construction and one for the destruction at the end of the block.
  EXPECT_EQ(changes.load(), 2);
  KorvelDeviceListChangedEventer().RemoveCallback(&tag);
}

TEST_F(KorvelDevice, ConcurrentRequestsFromSeveralThreads) {
  Script->Set(0x30, 0, "r");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        std::string data;
        // Four threads with five requests each must give 20 matching replies. The 2000 ms leave
        // room for a request to queue behind those of the other threads.
        if (Dev->Query(0x30, "", {}, true, 2000, data) && data == "r") ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

}  // namespace
