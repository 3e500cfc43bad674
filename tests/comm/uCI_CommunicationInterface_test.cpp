/*
 * Drives the common transport behaviour through a fake transport: opening and closing,
 * notifications to subscribers, the bounded receive buffer and the request/answer transaction. The
 * fixture subscribes a recorder that turns each notification into a line of text, so a test can
 * compare a whole sequence, order included. Received bytes wait in the buffer until a read or a
 * running transaction takes them. Some tests receive, deliver or wait on a second thread, so the
 * recorder guards its lists with a lock, and the tests join or poll before they look at results.
 */
#include "comm/uCI_CommunicationInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/uDispatcher.h"
#include "uCI_FakeTransport.h"
#include "uCI_TestWait.h"

using namespace tarvo::comm;
using namespace tarvo::comm::test;

namespace {

// Collects every notification of a transport as text, with the thread it ran on.
class TTransportRecorder {
 public:
  // Without a queue the handlers run directly on the thread that raises the notification; with one
  // they run later on the thread serving that queue.
  void SubscribeAll(ITransportInterface& t, TDispatcherQueue* queue = nullptr) {
    t.OpenSlots().Subscribe(this, &TTransportRecorder::OnOpen, nullptr, queue);
    t.CloseSlots().Subscribe(this, &TTransportRecorder::OnClose, nullptr, queue);
    t.ReadStringSlots().Subscribe(this, &TTransportRecorder::OnRead, nullptr, queue);
    t.WriteStringSlots().Subscribe(this, &TTransportRecorder::OnWrite, nullptr, queue);
    t.ConfigurationChangeSlots().Subscribe(this, &TTransportRecorder::OnConfig, nullptr, queue);
    t.ErrorSlots().Subscribe(this, &TTransportRecorder::OnError, nullptr, queue);
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // adding. The other list getters do the same.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> g(FLock);
    return FThreads;
  }
  std::vector<const ITransportInterface*> Senders() {
    std::lock_guard<std::mutex> g(FLock);
    return FSenders;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents.size();
  }

  void OnOpen(const TTransportRef& s) { Add(s, "open"); }
  void OnClose(const TTransportRef& s) { Add(s, "close"); }
  void OnRead(const TTransportRef& s, const std::string& text) { Add(s, "read:" + text); }
  void OnWrite(const TTransportRef& s, const std::string& text) { Add(s, "write:" + text); }
  void OnConfig(const TTransportRef& s, const std::string& text) { Add(s, "config:" + text); }
  // The text is the name, each argument after a bar, and the code after a hash sign only when it
  // is not zero. A rejected configuration thus reads
  // "error:SetConfiguration|provider=FAKE;reject=1".
  void OnError(const TTransportRef& s, const std::string& name, const TStringList& args, std::int32_t code) {
    std::string text = "error:" + name;
    for (const std::string& a : args) text += "|" + a;
    if (code != 0) text += "#" + std::to_string(code);
    Add(s, text);
  }

 private:
  // All three lists grow under one lock, so the same index describes the same notification in
  // each. Appending outside it could pair a text with another call's thread or sender.
  void Add(const TTransportRef& sender, std::string text) {
    std::lock_guard<std::mutex> g(FLock);
    FEvents.push_back(std::move(text));
    FThreads.push_back(std::this_thread::get_id());
    FSenders.push_back(sender.get());
  }
  std::mutex FLock;
  std::vector<std::string> FEvents;
  std::vector<std::thread::id> FThreads;
  // Plain pointers, kept only to compare identity. They hold no reference, so the recorder does
  // not keep a transport alive.
  std::vector<const ITransportInterface*> FSenders;
};

using Events = std::vector<std::string>;

class Transport : public ::testing::Test {
 protected:
  TRef<TFakeTransport> t = MakeRef<TFakeTransport>();
  TTransportRecorder rec;
  // Subscribing here puts the recorder ahead of any handler a test adds, which the test with
  // throwing subscribers relies on for its expected order.
  void SetUp() override { rec.SubscribeAll(*t); }
};

TEST_F(Transport, OpenAndCloseNotifyOnlyRealChanges) {
  EXPECT_TRUE(t->Open());
  EXPECT_TRUE(t->Open());  // already open: nothing happens
  EXPECT_EQ(t->OpenCount(), 1);
  EXPECT_TRUE(t->Close(false));
  EXPECT_TRUE(t->Close(false));  // already closed: nothing happens
  EXPECT_EQ(t->CloseCount(), 1);
  EXPECT_TRUE(t->Close(true));  // forced: closes (and notifies) even when closed
  EXPECT_EQ(t->CloseCount(), 2);
  EXPECT_EQ(rec.Events(), (Events{"open", "close", "close"}));

  // SetActive follows the same rule as Open and Close: the repeated true adds no second "open".
  t->SetActive(true);
  t->SetActive(true);
  t->SetActive(false);
  EXPECT_EQ(rec.Events(), (Events{"open", "close", "close", "open", "close"}));
}

TEST_F(Transport, FailuresAreNotifiedNotThrown) {
  // A refused opening shows in two ways, as a false result and as an "error:Open" notification,
  // and the transport stays closed.
  t->SetOpenResult(false);
  EXPECT_FALSE(t->Open());
  EXPECT_FALSE(t->IsOpen());

  t->SetConfiguration("provider=FAKE;reject=1");
  t->SetConfiguration("provider=FAKE;setting=9");
  EXPECT_EQ(rec.Events(),
            (Events{"error:Open", "error:SetConfiguration|provider=FAKE;reject=1", "config:provider=FAKE;setting=9"}));
  // The configuration is the full text last accepted, while the description leaves out the
  // setting.
  EXPECT_EQ(t->GetConfiguration(), "provider=FAKE;setting=9");
  EXPECT_EQ(t->GetDescription(), "provider=FAKE");
}

TEST_F(Transport, WritesAreForwardedAndNotified) {
  ASSERT_TRUE(t->Open());
  EXPECT_EQ(t->Write("abc"), 3);
  EXPECT_EQ(t->TakeWritten(), "abc");
  EXPECT_EQ(rec.Events(), (Events{"open", "write:abc"}));
}

TEST_F(Transport, SubscriberExceptionsBecomeErrorsNamedAfterTheStep) {
  // Two handler shapes cover the five slots, sender alone and sender with text. The error slot
  // gets no thrower, because it carries the reports being checked.
  struct TThrower {
    void OnSender(const TTransportRef&) { throw std::runtime_error("boom"); }
    void OnText(const TTransportRef&, const std::string&) { throw std::runtime_error("boom"); }
  } thrower;
  t->OpenSlots().Subscribe(&thrower, &TThrower::OnSender);
  t->CloseSlots().Subscribe(&thrower, &TThrower::OnSender);
  t->ReadStringSlots().Subscribe(&thrower, &TThrower::OnText);
  t->WriteStringSlots().Subscribe(&thrower, &TThrower::OnText);
  t->ConfigurationChangeSlots().Subscribe(&thrower, &TThrower::OnText);

  EXPECT_TRUE(t->Open());  // the operation itself still succeeds
  t->Receive("xy");
  EXPECT_EQ(t->Write("w"), 1);
  t->SetConfiguration("provider=FAKE");
  EXPECT_TRUE(t->Close(false));

  // The recorder subscribed first, so it saw each step before the thrower raised.
  EXPECT_EQ(rec.Events(), (Events{"open", "error:DoOpen", "read:xy", "error:DoReadString", "write:w",
                                  "error:DoWriteString", "config:provider=FAKE",
                                  "error:DoConfigurationChange|provider=FAKE", "close", "error:DoClose"}));
  std::string got;
  t->Read(got);
  EXPECT_EQ(got, "xy");  // the bytes were kept all the same
}

TEST_F(Transport, DirectSubscriberRunsOnReceivingThreadQueuedOneLaterOnItsQueue) {
  // This thread serves the queue given to the second recorder, while the fixture's recorder stays
  // subscribed without a queue. One received chunk therefore reaches both kinds of subscriber.
  TDispatcherThread delivery("test delivery");
  TTransportRecorder queued;
  t->ReadStringSlots().Subscribe(&queued, &TTransportRecorder::OnRead, nullptr, &delivery.Queue());

  std::thread::id receiver;
  std::size_t directBeforeReturn = 0;
  std::thread rx([&] {
    receiver = std::this_thread::get_id();
    t->Receive("chunk");
    // Counted on the receiving thread right after Receive returns: a count of 1 proves that the
    // direct handler ran inside the call.
    directBeforeReturn = rec.Count();
  });
  // The join comes before the checks because the other thread writes both local variables without
  // a lock.
  rx.join();

  EXPECT_EQ(directBeforeReturn, 1u);
  EXPECT_EQ(rec.Threads().at(0), receiver);
  // Queued delivery has no fixed moment, so the test polls for it. It must be an ASSERT, since the
  // at(0) calls below would throw on an empty list.
  ASSERT_TRUE(WaitUntil([&] { return queued.Count() == 1; }));
  EXPECT_EQ(queued.Events(), (Events{"read:chunk"}));
  EXPECT_EQ(queued.Threads().at(0), delivery.ThreadId());
  EXPECT_EQ(queued.Senders().at(0), static_cast<ITransportInterface*>(t.get()));
  // The transport belongs to the fixture and outlives the local recorder and its queue. The
  // subscriptions are removed here so that no later notification can reach destroyed objects.
  t->ReadStringSlots().Clear(true);
}

// ---- the receive buffer --------------------------------------------------------------

TEST_F(Transport, ChunksWaitUntilOneReadTakesThemAll) {
  t->Receive("ab");
  t->Receive("cd");
  EXPECT_EQ(t->BytesWaiting(), 4);
  // The old content shows that Read replaces the string and does not append to it; the second Read
  // must likewise leave it empty.
  std::string got = "stale";
  t->Read(got);
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(t->BytesWaiting(), 0);
  t->Read(got);
  EXPECT_EQ(got, "");

  t->Receive("zz");
  t->ClearInput();
  EXPECT_EQ(t->BytesWaiting(), 0);
}

TEST_F(Transport, BufferKeepsTheNewest100000Bytes) {
  std::string all;
  // The pattern repeats every 251 bytes, so a result cut at a slightly wrong place differs from
  // the expected tail.
  for (int i = 0; i < 130000; ++i) all += static_cast<char>(i % 251);
  // Of 130000 bytes the oldest 30000 must go. Thirty chunks of 999 make 29970, so the cut falls 30
  // bytes into the next chunk, and dropping whole chunks would give a wrong size.
  for (std::size_t at = 0; at < all.size(); at += 999) t->Receive(all.substr(at, 999));

  EXPECT_EQ(t->BytesWaiting(), 100000);
  std::string got;
  t->Read(got);
  EXPECT_EQ(got.size(), 100000u);
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two binary
  // strings of 100000 bytes.
  EXPECT_TRUE(got == all.substr(all.size() - 100000)) << "the oldest bytes must be the ones dropped";
}

TEST_F(Transport, BufferLimitZeroKeepsNothingNegativeKeepsAll) {
  struct Case {
    std::int32_t limit;
    std::size_t sent;
    // The last case sends 25 bytes in a single call against a limit of 10, so one oversized chunk
    // is trimmed too. The negative limit is tried with 150000 bytes, more than the default buffer
    // keeps.
    std::int32_t kept;
  } cases[] = {{0, 500, 0}, {-1, 150000, 150000}, {10, 25, 10}};
  for (const Case& c : cases) {
    TRef<TFakeTransport> f = MakeRef<TFakeTransport>();
    f->SetBufferLimit(c.limit);
    f->Receive(std::string(c.sent, 'x'));
    EXPECT_EQ(f->BytesWaiting(), c.kept) << "limit " << c.limit;
  }
}

// ---- the request/answer loop ---------------------------------------------------------

TEST_F(Transport, TransactionWithoutReplyEndsAfterFirstTimeoutPlusAllowance) {
  ASSERT_TRUE(t->Open());
  std::string answer = "stale";
  const auto start = std::chrono::steady_clock::now();
  // Nothing answers, so the call should last about 200 + 10 + 5 = 215 ms. The bounds of 210 and
  // 320 allow for timing jitter, yet stay far below the 1000 that is also passed.
  t->Transaction("0123456789", 200, 50, 1000, false, false, nullptr, "", answer);
  const long long ms = ElapsedMs(start);
  EXPECT_EQ(answer, "");
  EXPECT_GE(ms, 210);  // 200 + (10 + 5) allowance
  EXPECT_LT(ms, 320);
  EXPECT_EQ(t->TakeWritten(), "0123456789");
}

TEST_F(Transport, TransactionCollectsReplyAndStopsWhenCallbackSaysComplete) {
  ASSERT_TRUE(t->Open());
  // The far end answers through Receive, so the reply takes the same way into the buffer as any
  // incoming data.
  t->SetResponder([](TFakeTransport& far, const std::string&) { far.Receive("OK\r"); });
  t->Receive("old");
  std::string seen;
  std::string answer;
  const auto start = std::chrono::steady_clock::now();
  // The callback sees the collected reply with ">" in front, and returning true at the carriage
  // return ends the wait. The prefix is for the callback only and does not appear in the answer.
  // With both flags true, waiting input is dropped and the output is cleared once.
  t->Transaction(
      "?", 1000, 1000, 3000, true, true,
      [&](const std::string& text) {
        seen = text;
        return text.find('\r') != std::string::npos;
      },
      ">", answer);
  EXPECT_LT(ElapsedMs(start), 500);  // long before any time-out
  EXPECT_EQ(answer, "OK\r");         // the old bytes were cleared first
  EXPECT_EQ(seen, ">OK\r");
  EXPECT_EQ(t->ClearOutputCount(), 1);
}

TEST_F(Transport, TransactionOnClosedTransportReturnsAtOnce) {
  std::string answer = "stale";
  const auto start = std::chrono::steady_clock::now();
  // On a closed transport nothing is written and no time-out is waited for, but the answer is
  // still emptied, so a caller never mistakes old text for a reply.
  t->Transaction("data", 500, 50, 1000, false, false, nullptr, "", answer);
  EXPECT_LT(ElapsedMs(start), 50);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(t->TakeWritten(), "");
}

TEST_F(Transport, ForcedCloseStopsARunningTransactionWithinMilliseconds) {
  ASSERT_TRUE(t->Open());
  std::string answer;
  std::atomic<bool> done{false};
  std::thread requester([&] {
    t->Transaction("req", 5000, 5000, 10000, false, false, nullptr, "", answer);
    done.store(true);
  });
  // Seeing the request written proves that the transaction is under way; closing earlier could
  // meet a transaction that had not begun.
  ASSERT_TRUE(WaitUntil([&] { return t->TakeWritten() == "req"; }));
  t->Receive("part");
  ASSERT_TRUE(WaitUntil([&] { return t->BytesWaiting() == 0; }));  // taken by the transaction

  const auto start = std::chrono::steady_clock::now();
  // The transaction could wait for seconds, so returning within 50 ms shows that the forced close
  // interrupts it instead of waiting for a time-out.
  EXPECT_TRUE(t->Close(true));
  const long long closeMs = ElapsedMs(start);
  // The requester writes the answer, so it must have finished before that string is read. What had
  // arrived before the close, "part", is still handed over.
  requester.join();
  EXPECT_LT(closeMs, 50);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(answer, "part");
  EXPECT_FALSE(t->IsOpen());
  // Closing is a passing state and must be over again once the forced close has returned and the
  // transaction has ended.
  EXPECT_FALSE(t->Closing());
  EXPECT_EQ(rec.Events().back(), "close");
}

}  // namespace
