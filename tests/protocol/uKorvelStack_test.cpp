#include "protocol/uKorvelStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "protocol/uKorvelStackDevice.h"
#include "tests/support/uTestLink.h"
#include "tests/support/uTestWait.h"

using namespace std::chrono;
using tarvo::comm::ICommunicationInterface;
using tarvo::comm::TCIErrorEvent;
using tarvo::comm::TStringList;

namespace {

// A device that records every packet the stack hands it.
class TRecordingDevice : public TKorvelStackDevice {
 public:
  explicit TRecordingDevice(std::uint8_t adr) : TKorvelStackDevice(adr) {}
  int ReceivePacket(const TKorvelFormat97& packet) override {
    std::lock_guard<std::mutex> g(FM);
    FPackets.push_back(packet);
    return 0;
  }
  std::vector<TKorvelFormat97> Packets() {
    std::lock_guard<std::mutex> g(FM);
    return FPackets;
  }
  std::size_t Count() { return Packets().size(); }
  std::vector<std::uint8_t> Sigs() {
    std::vector<std::uint8_t> s;
    for (const auto& p : Packets()) s.push_back(p.Sig);
    return s;
  }

 private:
  std::mutex FM;
  std::vector<TKorvelFormat97> FPackets;
};

std::string Pkt(std::uint8_t adr, std::uint8_t sig, std::uint8_t inst = 0, const std::string& data = "") {
  return BuildPacket97(adr, sig, inst, data);
}

// A stack with devices at the given addresses, taken apart at the end.
struct TStackFixture : ::testing::Test {
  TRef<TKorvelStack> Stack = MakeRef<TKorvelStack>();
  std::vector<TRef<TRecordingDevice>> Devices;

  TRecordingDevice& Add(std::uint8_t adr) {
    Devices.push_back(MakeRef<TRecordingDevice>(adr));
    EXPECT_TRUE(Stack->AddDevice(Devices.back()));
    return *Devices.back();
  }
  TRef<TTestLink> Attach(TTestResponder responder = {}) {
    TRef<TTestLink> link = MakeRef<TTestLink>(std::move(responder));
    link->Open();
    Stack->SetCommunicationInterface(link);
    return link;
  }
  ~TStackFixture() override {
    Stack->SetCommunicationInterface(nullptr);
    Stack->ReleaseTree();
  }
};

using KorvelStack = TStackFixture;

TEST_F(KorvelStack, GarbageSplitAndBadPacketsAreHandledLikeAStream) {
  TRecordingDevice& d = Add(0x31);
  // Garbage (with a false start) before two packets in one delivery.
  Stack->ProcessReceived("xx*a\x01" + Pkt(0x31, 1) + Pkt(0x31, 2, 0, "ab"));
  EXPECT_EQ(d.Sigs(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(d.Packets()[1].Data, "ab");

  // A packet split over two deliveries is handed on after the second.
  const std::string p3 = Pkt(0x31, 3, 0, "split");
  Stack->ProcessReceived(p3.substr(0, 5));
  EXPECT_EQ(d.Count(), 2u);
  Stack->ProcessReceived(p3.substr(5));
  EXPECT_EQ(d.Sigs().back(), 3);

  // A wrong checksum, a LEN below 5 and a missing CR, each followed by a good packet.
  std::string bad = Pkt(0x31, 4);
  bad[bad.size() - 2] ^= 1;
  std::string noCr = Pkt(0x31, 6);
  noCr.back() = '\n';
  Stack->ProcessReceived(bad + Pkt(0x31, 5) + std::string("*a\x00\x02", 4) + noCr + Pkt(0x31, 7));
  EXPECT_EQ(d.Sigs(), (std::vector<std::uint8_t>{1, 2, 3, 5, 7}));
  EXPECT_EQ(Stack->RxBufferSize(), 0u);
}

TEST_F(KorvelStack, RoutesByAddressWithUniversalFanOut) {
  TRecordingDevice& a = Add(0x31);
  TRecordingDevice& b = Add(0x32);
  TRecordingDevice& any = Add(KorvelAdrUniversal);
  Stack->ProcessReceived(Pkt(0x31, 1) + Pkt(0x32, 2) + Pkt(0xFE, 3) + Pkt(0x40, 4));
  EXPECT_EQ(a.Sigs(), (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(b.Sigs(), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(any.Sigs(), (std::vector<std::uint8_t>{1, 2, 3, 4}));  // a device at $FE gets everything
  EXPECT_EQ(Stack->RxBufferSize(), 0u);                            // unclaimed packets are dropped too
}

TEST_F(KorvelStack, SpecialAddressIsRejectedAndStopsTheDelivery) {
  TRecordingDevice& d = Add(KorvelAdrUniversal);
  try {
    Stack->ProcessReceived(Pkt(0x31, 1) + Pkt(0xFF, 2) + Pkt(0x31, 3));
    FAIL() << "no error";
  } catch (const EKorvelStackError& e) {
    EXPECT_STREQ(e.what(), "RCV packet ADR=$FF !");
  }
  EXPECT_EQ(d.Sigs(), std::vector<std::uint8_t>{1});
  // The $FF packet is gone; the rest waits for the next delivery.
  EXPECT_EQ(Stack->RxBufferSize(), Pkt(0x31, 3).size());
  Stack->ProcessReceived(Pkt(0x31, 4));
  EXPECT_EQ(d.Sigs(), (std::vector<std::uint8_t>{1, 3, 4}));

  // From a link, the error becomes the link's receive error.
  TRef<TTestLink> link = Attach();
  std::atomic<int> errors{0};
  link->SetOnError(TCIErrorEvent::Callback(this, [&](ICommunicationInterface*, const std::string& name,
                                                     const TStringList&, std::int32_t) {
    if (name == "DoDataRcv") ++errors;
  }));
  link->Inject(Pkt(0xFF, 9));
  ASSERT_TRUE(WaitUntil([&] { return errors.load() == 1; }));
  link->SetOnError({});
}

TEST_F(KorvelStack, ReceiveBufferKeepsNewestBytesBeyondLimit) {
  TRecordingDevice& d = Add(0x31);
  Stack->ProcessReceived(std::string(131072, 'g'));
  EXPECT_EQ(Stack->RxBufferSize(), 131072u);
  // A packet start whose length is never completed sits at the front; the packet in
  // the last byte-delivery must still come through after the cut.
  Stack->ProcessReceived(std::string("*a\xFF\xFF") + "x");
  EXPECT_EQ(Stack->RxBufferSize(), 86016u);
  Stack->ProcessReceived(Pkt(0x31, 8));
  EXPECT_EQ(d.Sigs(), std::vector<std::uint8_t>{8});
}

TEST_F(KorvelStack, YieldsAfterThousandPacketsWhenMoreBytesWait) {
  TRecordingDevice& d = Add(0x31);
  TRef<TTestLink> link = Attach();
  std::string burst;
  for (int i = 0; i < 1500; ++i) burst += Pkt(0x31, static_cast<std::uint8_t>(i));
  link->InjectWaiting("pending");
  Stack->ProcessReceived(burst);
  EXPECT_EQ(d.Count(), 1001u);
  EXPECT_EQ(Stack->RxBufferSize(), 499 * Pkt(0x31, 0).size());
  // The next delivery (the waiting bytes) carries on with the rest.
  std::string waiting;
  link->Read(waiting);
  Stack->ProcessReceived(waiting);
  EXPECT_EQ(d.Count(), 1500u);

  // Without bytes waiting there is no reason to stop.
  Stack->ProcessReceived(burst);
  EXPECT_EQ(d.Count(), 3000u);
}

TEST_F(KorvelStack, ReceivesFromLinkDeliveryThread) {
  TRecordingDevice& d = Add(0x31);
  TRef<TTestLink> link = Attach();
  const std::string p = Pkt(0x31, 1, 0x0D, "\x01");
  link->Inject(p.substr(0, 3));
  link->Inject(p.substr(3) + Pkt(0x31, 2));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 2; }));

  // Detaching stops deliveries and resets the buffer.
  link->Inject(std::string("*a\x00", 3));
  ASSERT_TRUE(link->WaitIdle(1000));
  EXPECT_EQ(Stack->RxBufferSize(), 3u);
  Stack->SetCommunicationInterface(nullptr);
  EXPECT_EQ(Stack->RxBufferSize(), 0u);
  link->Inject(Pkt(0x31, 3));
  ASSERT_TRUE(link->WaitIdle(1000));
  EXPECT_EQ(d.Count(), 2u);
}

TEST_F(KorvelStack, NoticeOfALinkLetGoOfTakesNothing) {
  TRecordingDevice& d = Add(0x31);
  TRef<TTestLink> old = Attach();
  old->InjectWaiting(Pkt(0x31, 1));
  TRef<TTestLink> current = Attach();
  // A receive notice of the old link that was already running when the stack moved
  // on: the old link's bytes are not this stack's stream any more.
  Stack->icDataRcv(old.get());
  EXPECT_EQ(d.Count(), 0u);
  EXPECT_EQ(old->BytesWaiting(), static_cast<std::int32_t>(Pkt(0x31, 1).size()));
  EXPECT_EQ(Stack->RxBufferSize(), 0u);
  current->Inject(Pkt(0x31, 2));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 1; }));
  EXPECT_EQ(d.Sigs(), std::vector<std::uint8_t>{2});
}

TEST_F(KorvelStack, BadInputNeverCrashes) {
  TRecordingDevice& d = Add(KorvelAdrUniversal);
  TRef<TTestLink> link = Attach();
  std::mt19937 rng(64);
  std::string garbage(65536, '\0');
  for (char& c : garbage) c = static_cast<char>(rng() % 5 == 0 ? '*' : rng() % 5 == 0 ? 'a' : rng());
  link->Inject(garbage);
  for (int i = 0; i < 200; ++i) {
    std::string chunk(rng() % 64, '\0');
    for (char& c : chunk) c = static_cast<char>(rng());
    if (i % 7 == 0) chunk += Pkt(0x31, 1).substr(0, rng() % 9);  // truncated packets
    link->Inject(chunk);
  }
  ASSERT_TRUE(link->WaitIdle(5000));
  EXPECT_LE(Stack->RxBufferSize(), TKorvelStack::RxBufferLimit);
  // After garbage a long enough run of good packets always gets through.
  const std::size_t before = d.Count();
  for (int i = 0; i < 200; ++i) link->Inject(Pkt(0x31, 0x55));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() > before && d.Packets().back().Sig == 0x55; }));
}

// ---- transactions ------------------------------------------------------------------

TEST_F(KorvelStack, TransactPairsReplyBySignatureAndDispatchesTheRest) {
  TRecordingDevice& d = Add(KorvelAdrUniversal);
  TRef<TTestLink> link = Attach([](const std::string& req) {
    const TKorvelFormat97 r = ParsePacket97(req);
    // Foreign traffic first: another signature, a spontaneous message with the right
    // signature, another address, garbage, then the reply; and a packet after it.
    return Pkt(r.Adr, r.Sig + 1) + Pkt(r.Adr, r.Sig, 0x0D, "\x05") + Pkt(r.Adr + 1, r.Sig) + "zz" +
           Pkt(r.Adr, r.Sig, 0, "ok") + Pkt(r.Adr, 0x77);
  });
  link->InjectWaiting(Pkt(0x31, 9));  // waiting before the request: ordinary stream
  std::string reply;
  const auto start = steady_clock::now();
  ASSERT_TRUE(Stack->Transact(0x31, 9, 5000, reply, "q", 0x42));
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));  // found in the first chunk
  EXPECT_EQ(reply, Pkt(0x31, 9, 0, "ok"));
  EXPECT_EQ(link->Written(), std::vector<std::string>{Pkt(0x31, 9, 0x42, "q")});

  // Everything but the reply reaches the devices, in stream order.
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 5; }));
  const auto got = d.Packets();
  EXPECT_EQ(got[0].Sig, 9);  // the waiting one
  EXPECT_EQ(got[1].Sig, 10);
  EXPECT_EQ(got[2].Inst, 0x0D);
  EXPECT_EQ(got[3].Adr, 0x32);
  EXPECT_EQ(got[4].Sig, 0x77);
}

TEST_F(KorvelStack, TransactFindsReplyStartingInsideFalseStart) {
  TRecordingDevice& d = Add(KorvelAdrUniversal);
  TRef<TTestLink> link = Attach([](const std::string& req) {
    const TKorvelFormat97 r = ParsePacket97(req);
    // A false start whose length covers the first 12 bytes of the reply.
    return std::string("*a\x00\x0C", 4) + Pkt(r.Adr, r.Sig, 0, "0123456789");
  });
  std::string reply;
  ASSERT_TRUE(Stack->Transact(0x31, 2, 1000, reply, "", 0xF3));
  EXPECT_EQ(reply, Pkt(0x31, 2, 0, "0123456789"));
  EXPECT_EQ(d.Count(), 0u);
  // The false start goes back to the ordinary stream, where it waits for its length.
  EXPECT_EQ(Stack->RxBufferSize(), 4u);
}

TEST_F(KorvelStack, TransactAddressRules) {
  TRecordingDevice& d = Add(KorvelAdrUniversal);
  TRef<TTestLink> link = Attach([](const std::string& req) {
    const TKorvelFormat97 r = ParsePacket97(req);
    return Pkt(0x32, r.Sig, 0, "from32");
  });
  std::string reply;
  // To $FE: a reply from any address counts.
  EXPECT_TRUE(Stack->Transact(KorvelAdrUniversal, 3, 1000, reply, "", 0xF3));
  EXPECT_EQ(ParsePacket97(reply).Adr, 0x32);
  // To $31: the reply from $32 is ignored and goes through the ordinary dispatch.
  const auto start = steady_clock::now();
  EXPECT_FALSE(Stack->Transact(0x31, 4, 300, reply, "", 0xF3));
  const auto took = steady_clock::now() - start;
  EXPECT_TRUE(reply.empty());
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(1000));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 1; }));
  EXPECT_EQ(d.Packets()[0].Sig, 4);
}

TEST_F(KorvelStack, TransactAndSendNeedAnActiveLink) {
  std::string reply = "old";
  EXPECT_FALSE(Stack->Transact(0x31, 1, 1000, reply, "", 0xF3));
  EXPECT_TRUE(reply.empty());
  EXPECT_FALSE(Stack->SendPacket(0x31, 1, "", 0xF3));
  TRef<TTestLink> link = Attach();
  EXPECT_TRUE(Stack->SendPacket(0x31, 1, "d", 0xF3));
  EXPECT_EQ(link->Written(), std::vector<std::string>{Pkt(0x31, 1, 0xF3, "d")});
  link->Close(false);
  const auto start = steady_clock::now();
  EXPECT_FALSE(Stack->Transact(0x31, 1, 5000, reply, "", 0xF3));
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));  // no waiting for the time-out
  EXPECT_FALSE(Stack->SendPacket(0x31, 1, "", 0xF3));
}

TEST_F(KorvelStack, TransactPassesSpecialAddressErrorAfterReleasingLocks) {
  TRef<TTestLink> link = Attach([](const std::string& req) {
    const TKorvelFormat97 r = ParsePacket97(req);
    return Pkt(0xFF, 1) + Pkt(r.Adr, r.Sig);
  });
  std::string reply;
  EXPECT_THROW(Stack->Transact(0x31, 5, 1000, reply, "", 0xF3), EKorvelStackError);
  // The link's receive notice may take the stack's lock right after the transaction
  // let go of it; once the link is idle nobody may hold it any more.
  ASSERT_TRUE(link->WaitIdle(2000));
  EXPECT_EQ(Stack->WriteDepth(), 0);
  // Both locks are free again: another thread can run a transaction.
  link->SetResponder([](const std::string& req) {
    const TKorvelFormat97 r = ParsePacket97(req);
    return Pkt(r.Adr, r.Sig);
  });
  bool ok = false;
  std::thread([&] { ok = Stack->Transact(0x31, 6, 1000, reply, "", 0xF3); }).join();
  EXPECT_TRUE(ok);
}

// ---- waiting for the reply --------------------------------------------------------------

TEST_F(KorvelStack, TransactTakesTheReplyAsSoonAsItArrives) {
  Add(0x31);
  TRef<TTestLink> link = Attach([](const std::string& req) {
    const TKorvelFormat97 r = ParsePacket97(req);
    return Pkt(r.Adr, r.Sig, 0, "ok");
  });
  // Many runs, so the reply also lands between a look and the wait that follows it.
  std::vector<double> ms;
  for (int run = 0; run < 300; ++run) {
    std::string reply;
    const auto start = steady_clock::now();
    ASSERT_TRUE(Stack->Transact(0x31, static_cast<std::uint8_t>(run), 2000, reply, "", 0x31)) << run;
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 10.0) << "median";
  EXPECT_LT(std::count_if(ms.begin(), ms.end(), [](double v) { return v >= TKorvelStack::TransactPollMs - 5; }), 4)
      << "a missed wake-up costs the whole step";
}

TEST_F(KorvelStack, TransactAssemblesAReplyArrivingOneByteAtATime) {
  Add(0x31);
  TRef<TTestLink> link = Attach();
  const std::string answer = Pkt(0x31, 5, 0, "one byte at a time");
  std::thread far([&] {
    if (!link->WaitForWrites(1, 3000)) return;
    for (char c : answer) {
      link->Inject(std::string(1, c));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::string reply;
  const auto start = steady_clock::now();
  EXPECT_TRUE(Stack->Transact(0x31, 5, 3000, reply, "", 0x31));
  const auto took = steady_clock::now() - start;
  far.join();
  EXPECT_EQ(reply, answer);
  EXPECT_LT(took, milliseconds(1500));
}

TEST_F(KorvelStack, TransactEndsWhenTheLinkIsClosed) {
  TRef<TTestLink> link = Attach();  // a silent module
  std::atomic<bool> result{true};
  std::atomic<long long> took{-1};
  std::thread requester([&] {
    std::string reply;
    const auto start = steady_clock::now();
    result = Stack->Transact(0x31, 6, 5000, reply, "", 0x31);
    took = ElapsedMs(start);
  });
  ASSERT_TRUE(link->WaitForWrites(1, 3000));
  const auto start = steady_clock::now();
  EXPECT_TRUE(link->Close(false));
  const long long closeMs = ElapsedMs(start);
  requester.join();
  EXPECT_FALSE(result.load());
  EXPECT_LT(took.load(), 2000) << "ended by the close, not by its time-out";
  EXPECT_LT(closeMs, 1000);
  EXPECT_FALSE(link->GetActive());
}

TEST_F(KorvelStack, ARequestWhoseTimeRanOutWhileItQueuedIsNotSent) {
  TRef<TTestLink> link = Attach();  // silent for the first request, which holds the stack
  std::thread first([&] {
    std::string reply;
    EXPECT_FALSE(Stack->Transact(0x31, 1, 400, reply, "", 0x31));
  });
  ASSERT_TRUE(link->WaitForWrites(1, 3000));
  std::string reply;
  const auto start = steady_clock::now();
  EXPECT_FALSE(Stack->Transact(0x31, 2, 100, reply, std::string(1, '\x86'), 0x20));  // output 6 on
  EXPECT_GE(ElapsedMs(start), 200) << "it queued behind the first";
  first.join();
  EXPECT_EQ(link->Written(), std::vector<std::string>{Pkt(0x31, 1, 0x31)}) << "the late request never left";
  // With time left after the queue it is sent as usual.
  link->SetResponder([](const std::string& req) { return Pkt(0x31, ParsePacket97(req).Sig); });
  EXPECT_TRUE(Stack->Transact(0x31, 3, 1000, reply, "", 0x31));
}

TEST_F(KorvelStack, AFloodOfForeignPacketsNeitherStarvesTheReplyNorOutgrowsTheBounds) {
  Add(0x31);
  TRef<TTestLink> link = Attach();
  const std::string foreign = Pkt(0x40, 9, 0, std::string(100, 'f'));
  std::thread far([&] {
    if (!link->WaitForWrites(1, 3000)) return;
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += foreign;
    for (int i = 0; i < 150; ++i) link->Inject(burst);  // about 330 kB
    link->Inject(Pkt(0x31, 7, 0, "here"));
  });
  std::string reply;
  EXPECT_TRUE(Stack->Transact(0x31, 7, 10000, reply, "", 0x31));
  far.join();
  EXPECT_EQ(reply, Pkt(0x31, 7, 0, "here"));
  EXPECT_LE(Stack->RxBufferSize(), TKorvelStack::RxBufferLimit);
}

TEST_F(KorvelStack, ConcurrentTransactionsAndDeliveries) {
  TRecordingDevice& d = Add(KorvelAdrUniversal);
  TRef<TTestLink> link = Attach([](const std::string& req) {
    const TKorvelFormat97 r = ParsePacket97(req);
    return Pkt(r.Adr, r.Sig, 0, r.Data);
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string reply;
        const auto sig = static_cast<std::uint8_t>(t * 10 + i);
        if (Stack->Transact(0x31, sig, 2000, reply, std::string(1, static_cast<char>(sig)), 0x42) &&
            ParsePacket97(reply).Data == std::string(1, static_cast<char>(sig)))
          ++ok;
      }
    });
  for (int i = 0; i < 50; ++i) link->Inject(Pkt(0x31, 0xC8, 0x0D, "\x01"));
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 50; }));
}

// ---- tree and owner ----------------------------------------------------------------

TEST_F(KorvelStack, DevicesAndStackKeepEachOtherInStep) {
  TRef<TRecordingDevice> a = MakeRef<TRecordingDevice>(0x31);
  EXPECT_TRUE(Stack->AddDevice(a));
  EXPECT_TRUE(SameObject(a->GetStack(), Stack));
  EXPECT_FALSE(Stack->AddDevice(a));  // already a child
  EXPECT_TRUE(SameObject(Stack->GetDevice(0), a));
  EXPECT_FALSE(Stack->GetDevice(1));

  TRef<TKorvelStack> other = MakeRef<TKorvelStack>();
  a->SetStack(other);
  EXPECT_EQ(Stack->ChildCount(), 0);
  EXPECT_EQ(other->ChildCount(), 1);
  EXPECT_TRUE(other->RemoveDevice(a));
  EXPECT_FALSE(a->GetStack());
  EXPECT_FALSE(other->RemoveDevice(a));
}

TEST(KorvelStackOwner, OnlyALinkMayOwnTheStack) {
  TRef<TNodedInterface> notALink = MakeRef<TNodedInterface>("TPlain");
  try {
    MakeRef<TKorvelStack>(pugi::xml_node(), notALink);
    FAIL() << "no error";
  } catch (const EKorvelStackError& e) {
    EXPECT_STREQ(e.what(), "IKorvelStack can be owned only by ICommunicationInterface");
  }
  EXPECT_EQ(notALink->ChildCount(), 0);

  TRef<TTestLink> link = MakeRef<TTestLink>();
  TRef<TKorvelStack> stack = MakeRef<TKorvelStack>(pugi::xml_node(), link);
  EXPECT_TRUE(SameObject(stack->GetCommunicationInterface(), link));
  EXPECT_THROW(stack->SetOwner(notALink), EKorvelStackError);
  stack->SetOwner(nullptr);
  EXPECT_FALSE(stack->GetCommunicationInterface());
  EXPECT_EQ(link->ChildCount(), 0);
}

TEST(KorvelStackLifetime, StackReleasedWhileLinkDelivers) {
  TRef<TTestLink> link = MakeRef<TTestLink>();
  link->Open();
  for (int round = 0; round < 20; ++round) {
    TRef<TKorvelStack> stack = MakeRef<TKorvelStack>();
    stack->SetCommunicationInterface(link);
    for (int i = 0; i < 20; ++i) link->Inject(Pkt(0x31, static_cast<std::uint8_t>(i)));
    stack = nullptr;  // the destructor detaches and waits for a running notice
  }
  EXPECT_TRUE(link->WaitIdle(2000));
}

// A device that makes its stack let go of the link and itself, and drops the last
// outside reference to the stack, all from inside the stack's receive notice.
class TLettingGoDevice : public TKorvelStackDevice {
 public:
  TLettingGoDevice() : TKorvelStackDevice(0x31) {}
  TRef<TKorvelStack> Holder;  // the only reference besides the device's own
  std::atomic<bool> Done{false};
  int ReceivePacket(const TKorvelFormat97&) override {
    if (TRef<TKorvelStack> stack = std::move(Holder)) {
      stack->SetCommunicationInterface(nullptr);
      SetStack(nullptr);
    }
    Done = true;
    return 0;
  }
};

TEST(KorvelStackLifetime, StackReleasedFromItsOwnReceiveNotice) {
  TRef<TTestLink> link = MakeRef<TTestLink>();
  link->Open();
  TRef<TLettingGoDevice> dev = MakeRef<TLettingGoDevice>();
  {
    TRef<TKorvelStack> stack = MakeRef<TKorvelStack>();
    stack->SetCommunicationInterface(link);
    dev->SetStack(stack);
    dev->Holder = std::move(stack);
  }
  // More bytes behind the packet keep the assembly going after the device let go.
  link->Inject(Pkt(0x31, 1) + Pkt(0x31, 2) + "*a");
  ASSERT_TRUE(WaitUntil([&] { return dev->Done.load(); }));
  EXPECT_TRUE(link->WaitIdle(2000));
  EXPECT_FALSE(dev->GetStack());
}

}  // namespace
