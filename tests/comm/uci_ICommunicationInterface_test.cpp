/*
 * Drives the common behaviour of a communication link through an in-memory subclass: opening and
 * closing, notifications, error reports, request and reply transactions, the data spy and the
 * stored connection string. The fixture attaches a recorder to a fresh link before each test body
 * and detaches it afterwards, so a test calls the link and then compares the recorded event list.
 * Incoming bytes come from Feed at once or from a script timed from the last write, and both end
 * in one buffer behind one mutex. Transaction tests use elapsed time as evidence: the lower bound
 * shows that a time-out was honoured, the upper bound that a longer one did not end the wait.
 */
#include "comm/uci_ICommunicationInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "uCI_TestWait.h"

using namespace tarvo::comm;
using namespace tarvo::comm::test;

namespace {

// The smallest concrete link: bytes "arrive" through Feed, writes are recorded. A
// scripted device answers on its own clock instead: its bytes become readable at set
// times after the last write, however late the reader looks, so a loaded machine
// cannot turn a stream into a silence.
class TLoopLink : public TCommunicationInterfaceDataSpy {
 public:
  TLoopLink() : TCommunicationInterfaceDataSpy("TLoopLink") {}

  bool GetActive() override { return FOpen.load(); }
  std::string GetLinkName() override { return "LOOP"; }
  std::string GetConfiguration() override {
    std::lock_guard<std::mutex> g(FLock);
    return FConfiguration;
  }
  // Pumps first, so a caller that only polls this count still sees scripted bytes as soon as they
  // are due.
  std::int32_t BytesWaiting() override {
    std::lock_guard<std::mutex> g(FLock);
    Pump();
    return static_cast<std::int32_t>(FIn.size());
  }
  // Drops only what has already been moved into FIn. Scripted parts still in FReply stay and
  // arrive at their time after the next write.
  void ClearInput() override {
    std::lock_guard<std::mutex> g(FLock);
    FIn.clear();
  }
  void ClearOutput() override {}

  void Feed(const std::string& bytes) {
    std::lock_guard<std::mutex> g(FLock);
    FIn += bytes;
  }
  std::string Written() {
    std::lock_guard<std::mutex> g(FLock);
    return FOut;
  }
  // When the last write was made.
  std::chrono::steady_clock::time_point LastWriteTime() {
    std::lock_guard<std::mutex> g(FLock);
    // Before any write this is the clock's epoch, so a test should wait for the write before it
    // measures from here.
    return FWriteTime.value_or(std::chrono::steady_clock::time_point{});
  }
  // After the next write the device sends each text atMs after it ...
  void Reply(std::vector<std::pair<int, std::string>> parts) {
    std::lock_guard<std::mutex> g(FLock);
    FReply = std::move(parts);
  }
  // ... or one "x" every periodMs, without end.
  void Stream(int periodMs) {
    std::lock_guard<std::mutex> g(FLock);
    FStreamMs = periodMs;
  }
  using TCommunicationInterface::DoChangeSignal;
  using TCommunicationInterface::DoDataRcv;
  using TCommunicationInterface::SetTimeoutFactor;

  std::atomic<bool> OpenResult{true};
  std::atomic<int> InternalCloseCalls{0};
  std::atomic<bool> LastForce{false};

 protected:
  // A refused open leaves FOpen untouched, so GetActive keeps its former answer.
  bool InternalOpen() override {
    if (OpenResult.load()) FOpen.store(true);
    return OpenResult.load();
  }
  bool InternalClose(bool force) override {
    // Counting the calls lets a test tell a Close that stopped early from one that really reached
    // the link.
    InternalCloseCalls.fetch_add(1);
    LastForce.store(force);
    FOpen.store(false);
    return true;
  }
  std::int32_t InternalWrite(const std::string& data) override {
    std::lock_guard<std::mutex> g(FLock);
    FOut += data;
    FWriteTime = std::chrono::steady_clock::now();
    // Must be reset together with FWriteTime. With 50 bytes already streamed and a clock that
    // starts again, due would be 1 and due - FStreamed would be -49, which becomes a huge length
    // in the cast to size_t.
    FStreamed = 0;
    return static_cast<std::int32_t>(data.size());
  }
  void InternalRead(std::string& data) override {
    std::lock_guard<std::mutex> g(FLock);
    Pump();
    // Emptying the target before the swap leaves FIn empty; otherwise the caller's old text would
    // come back as input.
    data.clear();
    data.swap(FIn);
  }
  bool ApplyConfiguration(const std::string& text) override {
    // A refused text returns before FConfiguration is touched, so the former configuration stays
    // in force.
    if (text == "bad") return false;
    std::lock_guard<std::mutex> g(FLock);
    FConfiguration = text;
    return true;
  }

 private:
  // Moves what the scripted device has sent by now into FIn; FLock held.
  void Pump() {
    if (!FWriteTime) return;
    const long long ms = ElapsedMs(*FWriteTime);
    // Stops at the first part that is not yet due, so parts must be given in ascending time. With
    // AB at 40 ms and CD at 70 ms, a look at 45 ms moves AB alone, and a first look at 90 ms moves
    // both in order.
    while (!FReply.empty() && FReply.front().first <= ms) {
      FIn += FReply.front().second;
      FReply.erase(FReply.begin());
    }
    if (FStreamMs > 0) {
      // Whole periods since the write, less those already delivered. With a 20 ms period, a look
      // at 65 ms gives due = 3; if one byte was delivered before, two are added, so a late look
      // catches up.
      const long long due = ms / FStreamMs;
      FIn.append(static_cast<std::size_t>(due - FStreamed), 'x');
      FStreamed = due;
    }
  }

  std::atomic<bool> FOpen{false};
  // Guards the buffers, the configuration and the script. It is not recursive, so Pump relies on
  // its caller's lock and must not take it again.
  std::mutex FLock;
  std::string FIn;
  std::string FOut;
  std::string FConfiguration;
  // Empty until the first write, which keeps the script silent before a request.
  std::optional<std::chrono::steady_clock::time_point> FWriteTime;
  std::vector<std::pair<int, std::string>> FReply;
  int FStreamMs = 0;
  long long FStreamed = 0;
};

// Records handler and eventer calls in order, and errors as "Name|arg#code".
class TLinkRecorder {
 public:
  void Attach(ICommunicationInterface& link) {
    link.SetOnOpen(TCINotifyEvent::Bind(this, &TLinkRecorder::HOpen));
    link.SetOnClose(TCINotifyEvent::Bind(this, &TLinkRecorder::HClose));
    link.SetOnDataRcv(TCINotifyEvent::Bind(this, &TLinkRecorder::HData));
    link.SetOnChangeSignal(TCIChangeSignalEvent::Bind(this, &TLinkRecorder::HSignal));
    link.SetOnError(TCIErrorEvent::Bind(this, &TLinkRecorder::HError));
    link.OpenEventer().Add(this, &TLinkRecorder::EOpen);
    link.CloseEventer().Add(this, &TLinkRecorder::EClose);
    link.DataRcvEventer().Add(this, &TLinkRecorder::EData);
    link.ChangeSignalEventer().Add(this, &TLinkRecorder::ESignal);
    link.ConfigurationChangeEventer().Add(this, &TLinkRecorder::EConfig);
  }
  // Each removal names the same object and method pair that Attach added, since that pair
  // identifies the subscription.
  void Detach(ICommunicationInterface& link) {
    link.OpenEventer().Remove(this, &TLinkRecorder::EOpen);
    link.CloseEventer().Remove(this, &TLinkRecorder::EClose);
    link.DataRcvEventer().Remove(this, &TLinkRecorder::EData);
    link.ChangeSignalEventer().Remove(this, &TLinkRecorder::ESignal);
    link.ConfigurationChangeEventer().Remove(this, &TLinkRecorder::EConfig);
  }
  // Returns a copy taken under the lock, so a test compares a list that cannot change meanwhile.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(FLock);
    return FEvents;
  }
  ICommunicationInterface* LastSender() {
    std::lock_guard<std::mutex> g(FLock);
    return FLastSender;
  }

  void HOpen(ICommunicationInterface* s) { Add(s, "OnOpen"); }
  void HClose(ICommunicationInterface* s) { Add(s, "OnClose"); }
  void HData(ICommunicationInterface* s) { Add(s, "OnDataRcv"); }
  void HSignal(ICommunicationInterface* s, std::int32_t sig, bool st) {
    Add(s, "OnChangeSignal " + std::to_string(sig) + (st ? " on" : " off"));
  }
  // Arguments are joined with bars and the code comes last: SetConfiguration with the argument bad
  // and code 0 becomes "Error SetConfiguration|bad#0", and without arguments Open becomes "Error
  // Open#0".
  void HError(ICommunicationInterface* s, const std::string& name, const TStringList& args, std::int32_t code) {
    std::string text = "Error " + name;
    for (const std::string& a : args) text += "|" + a;
    text += "#" + std::to_string(code);
    Add(s, text);
  }
  void EOpen(ICommunicationInterface* s) { Add(s, "OpenEventer"); }
  void EClose(ICommunicationInterface* s) { Add(s, "CloseEventer"); }
  void EData(ICommunicationInterface* s) { Add(s, "DataRcvEventer"); }
  // Signal and state are left out here because HSignal already records them for the same
  // notification.
  void ESignal(ICommunicationInterface* s, std::int32_t, bool) { Add(s, "ChangeSignalEventer"); }
  void EConfig(ICommunicationInterface* s) { Add(s, "ConfigurationChangeEventer"); }

 private:
  void Add(ICommunicationInterface* s, std::string text) {
    std::lock_guard<std::mutex> g(FLock);
    FEvents.push_back(std::move(text));
    FLastSender = s;
  }
  std::mutex FLock;
  std::vector<std::string> FEvents;
  ICommunicationInterface* FLastSender = nullptr;
};

using Events = std::vector<std::string>;

class Link : public ::testing::Test {
 protected:
  TRef<TLoopLink> link = MakeRef<TLoopLink>();
  TLinkRecorder rec;
  void SetUp() override { rec.Attach(*link); }
  void TearDown() override { rec.Detach(*link); }
};

TEST_F(Link, OpenAndCloseSequencing) {
  EXPECT_TRUE(link->Open());
  EXPECT_TRUE(link->Open());  // already open: nothing notified
  EXPECT_TRUE(link->Close(false));
  EXPECT_TRUE(link->Close(false));  // already closed: nothing notified
  EXPECT_EQ(link->InternalCloseCalls.load(), 1);
  EXPECT_TRUE(link->Close(true));  // forced: InternalClose(true) and the notices
  EXPECT_EQ(link->InternalCloseCalls.load(), 2);
  EXPECT_TRUE(link->LastForce.load());
  // The handler always comes before its eventer.
  EXPECT_EQ(rec.Events(), (Events{"OnOpen", "OpenEventer", "OnClose", "CloseEventer", "OnClose", "CloseEventer"}));
  EXPECT_EQ(rec.LastSender(), static_cast<ICommunicationInterface*>(link.get()));

  link->SetActive(true);
  link->SetActive(true);
  link->SetActive(false);
  // Six entries from before, two for the opening and two for the closing. The repeated
  // SetActive(true) adds none.
  EXPECT_EQ(rec.Events().size(), 10u);
}

TEST_F(Link, FailedOpenReportsOpenAndNotifiesNothingElse) {
  link->OpenResult.store(false);
  EXPECT_FALSE(link->Open());
  EXPECT_EQ(rec.Events(), (Events{"Error Open#0"}));
}

TEST_F(Link, ConfigurationAcceptedOnceOrReportedWithTheText) {
  link->SetConfiguration("bad");
  link->SetConfiguration("good");
  // The refused text travels as the error's argument and brings no change notice. The accepted one
  // is announced through the eventer alone.
  EXPECT_EQ(rec.Events(), (Events{"Error SetConfiguration|bad#0", "ConfigurationChangeEventer"}));
  EXPECT_EQ(link->GetConfiguration(), "good");
}

TEST_F(Link, HandlerExceptionsBecomeErrorsNamedAfterTheNotifyStep) {
  struct TThrower {
    void Notify(ICommunicationInterface*) { throw std::runtime_error("handler failed"); }
    void Signal(ICommunicationInterface*, std::int32_t, bool) { throw std::runtime_error("handler failed"); }
  } thrower;
  link->SetOnOpen(TCINotifyEvent::Bind(&thrower, &TThrower::Notify));
  link->SetOnClose(TCINotifyEvent::Bind(&thrower, &TThrower::Notify));
  link->SetOnDataRcv(TCINotifyEvent::Bind(&thrower, &TThrower::Notify));
  link->SetOnChangeSignal(TCIChangeSignalEvent::Bind(&thrower, &TThrower::Signal));

  // A failing handler does not undo the step: Open still succeeds, and so does Close below.
  EXPECT_TRUE(link->Open());
  link->DoDataRcv();
  link->DoChangeSignal(CI_SIGNAL_CTS, true);
  EXPECT_TRUE(link->Close(false));
  // The handler's exception also skips the eventer of that step.
  EXPECT_EQ(rec.Events(), (Events{"Error DoOpen#0", "Error DoDataRcv#0", "Error DoChangeSignal#0", "Error DoClose#0"}));
}

TEST_F(Link, EventerSubscriberExceptionsAreDropped) {
  struct TThrower {
    void Notify(ICommunicationInterface*) { throw std::runtime_error("subscriber failed"); }
  } thrower;
  link->DataRcvEventer().Add(&thrower, &TThrower::Notify);
  link->DoDataRcv();
  // The thrower is a local object, so its subscription has to end before the test does.
  link->DataRcvEventer().Remove(&thrower, &TThrower::Notify);
  EXPECT_EQ(rec.Events(), (Events{"OnDataRcv", "DataRcvEventer"}));
}

TEST_F(Link, SignalNotificationCarriesSignalAndState) {
  link->DoChangeSignal(CI_SIGNAL_DSR, false);
  // The 3 is the integer value of CI_SIGNAL_DSR as HSignal prints it.
  EXPECT_EQ(rec.Events(), (Events{"OnChangeSignal 3 off", "ChangeSignalEventer"}));
}

TEST_F(Link, GettersReturnTheHandlerThatWasSet) {
  TLinkRecorder other;
  const TCINotifyEvent open = TCINotifyEvent::Bind(&other, &TLinkRecorder::HOpen);
  const TCINotifyEvent close = TCINotifyEvent::Bind(&other, &TLinkRecorder::HClose);
  link->SetOnOpen(open);
  link->SetOnClose(close);
  EXPECT_TRUE(link->GetOnOpen() == open);
  EXPECT_TRUE(link->GetOnClose() == close);
  // Same object but another method: equality has to look at the method as well.
  EXPECT_FALSE(link->GetOnOpen() == close);
  link->SetOnOpen({});
  EXPECT_FALSE(link->GetOnOpen().IsAssigned());
}

// ---- Transaction ---------------------------------------------------------------------

TEST_F(Link, TransactionWithoutReplyEndsAfterFirstTimeoutPlusAllowance) {
  ASSERT_TRUE(link->Open());
  std::string answer = "stale";
  const auto start = std::chrono::steady_clock::now();
  // The times are the wait for the first byte, the gap allowed between bytes and the limit for the
  // whole answer. The allowance is one millisecond per request byte plus five, so ten bytes give
  // 15.
  link->Transaction("0123456789", 200, 50, 1000, false, false, nullptr, "", answer);
  const long long ms = ElapsedMs(start);
  EXPECT_EQ(answer, "");
  EXPECT_GE(ms, 210);  // 200 + (10 + 5)
  EXPECT_LT(ms, 320);
  EXPECT_EQ(link->Written(), "0123456789");
}

TEST_F(Link, TransactionIsCutOffAfterTotalTimeoutWhileBytesKeepComing) {
  ASSERT_TRUE(link->Open());
  link->Stream(20);  // a byte every 20 ms, well inside the 50 ms gap
  std::string answer;
  const auto start = std::chrono::steady_clock::now();
  link->Transaction("0123456789", 200, 50, 1000, false, false, nullptr, "", answer);
  const long long ms = ElapsedMs(start);
  EXPECT_GE(ms, 1010);  // 1000 + (10 + 5)
  EXPECT_LT(ms, 1200);  // not the gap, not the stream's end: the total time-out
  // At one byte per 20 ms about 50 bytes fall due in 1015 ms; 30 leaves room for a slow machine.
  EXPECT_GE(answer.size(), 30u);
}

TEST_F(Link, SimpleTransactionUsesGap50AndTwiceTheTimeout) {
  ASSERT_TRUE(link->Open());
  std::string answer;
  // The reply arrives in two parts 30 ms apart (inside the 50 ms gap), then silence.
  link->Reply({{40, "AB"}, {70, "CD"}});
  auto start = std::chrono::steady_clock::now();
  link->SimpleTransaction("q", 300, nullptr, answer);
  long long ms = ElapsedMs(start);
  EXPECT_EQ(answer, "ABCD");
  EXPECT_GE(ms, 115);  // last byte at 70 ms, then the 50 ms gap
  EXPECT_LT(ms, 300);  // before the 300 ms first time-out would have ended it

  // Bytes that keep coming are cut off after twice the time-out.
  link->Stream(20);
  start = std::chrono::steady_clock::now();
  // Bytes every 20 ms satisfy both the 100 ms first wait and the 50 ms gap, so only the total
  // limit can end this call.
  link->SimpleTransaction("q", 100, nullptr, answer);
  ms = ElapsedMs(start);
  EXPECT_GE(ms, 200);  // 2 x 100 + (1 + 5)
  EXPECT_LT(ms, 350);
  EXPECT_GE(answer.size(), 5u);
}

TEST_F(Link, TransactionCallbackEndsTheAnswerAndTimeoutFactorScalesAllowance) {
  ASSERT_TRUE(link->Open());
  link->Feed("stale");
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    link->Feed("READY\n");
  });
  std::string seen;
  std::string answer;
  const auto start = std::chrono::steady_clock::now();
  // With 2000 ms for both the first wait and the gap, a return within 500 ms can only come from
  // the callback. The prefix is put before the text the callback sees but not into the answer, and
  // the text fed before the request appears in neither.
  link->Transaction(
      "q", 2000, 2000, 4000, true, false,
      [&](const std::string& text) {
        seen = text;
        return text.find('\n') == std::string::npos;  // true: keep waiting
      },
      "P:", answer);
  device.join();
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(answer, "READY\n");
  EXPECT_EQ(seen, "P:READY\n");

  link->SetTimeoutFactor(3.0);
  const auto start2 = std::chrono::steady_clock::now();
  link->Transaction("0123456789", 100, 50, 1000, false, false, nullptr, "", answer);
  const long long ms = ElapsedMs(start2);
  EXPECT_GE(ms, 145);  // 100 + ceil(15 * 3)
  // Shows that the factor scales the allowance alone: tripling the 100 ms wait too would take 345
  // ms.
  EXPECT_LT(ms, 260);
}

TEST_F(Link, TransactionOnClosedLinkReturnsAtOnce) {
  std::string answer = "stale";
  const auto start = std::chrono::steady_clock::now();
  link->Transaction("abc", 500, 50, 1000, true, true, nullptr, "", answer);
  EXPECT_LT(ElapsedMs(start), 50);
  EXPECT_EQ(answer, "");
  // A closed link still empties the answer but sends nothing.
  EXPECT_EQ(link->Written(), "");
}

TEST_F(Link, TransactionHoldsTheExclusiveSection) {
  ASSERT_TRUE(link->Open());
  std::atomic<long long> waitedMs{-1};
  std::thread requester([&] {
    std::string answer;
    link->Transaction("q", 150, 50, 1000, false, false, nullptr, "", answer);
  });
  // The request must be on its way before this thread asks for the lock; otherwise BeginWrite
  // could win and there would be nothing to wait for.
  ASSERT_TRUE(WaitUntil([&] { return link->Written() == "q"; }));
  // Blocks until the transaction has finished waiting for its answer, not merely until its write
  // is done.
  link->BeginWrite();
  // Counted from the request, not from when this thread saw it: 150 + (1 + 5) ms.
  waitedMs.store(ElapsedMs(link->LastWriteTime()));
  link->EndWrite();
  requester.join();
  EXPECT_GE(waitedMs.load(), 150);
}

// ---- data spy ------------------------------------------------------------------------

struct TSpyLog {
  std::mutex Lock;
  std::vector<std::string> Lines;
  ICommunicationInterface* Sender = nullptr;
  bool Throw = false;
  void OnSpy(ICommunicationInterface* sender, const std::string& data, std::uint8_t direction) {
    {
      std::lock_guard<std::mutex> g(Lock);
      // The direction is promoted to int and printed as a digit. The line is stored before the
      // throw, so a throwing pass leaves the same log as a quiet one.
      Lines.push_back(std::to_string(direction) + ":" + data);
      Sender = sender;
    }
    if (Throw) throw std::runtime_error("log failed");
  }
};

TEST_F(Link, DataSpySeesWritesAndReadsAndNeverDisturbsTraffic) {
  ASSERT_TRUE(link->Open());
  TSpyLog log;
  for (bool throwing : {false, true}) {
    log.Throw = throwing;
    log.Lines.clear();
    SetCommunicationDataSpy(TCIDataSpyHook::Bind(&log, &TSpyLog::OnSpy));
    EXPECT_EQ(link->Write("out"), 3);
    link->Feed("in");
    std::string got;
    link->Read(got);
    EXPECT_EQ(got, "in");
    std::string answer;
    link->Transaction("T", 10, 10, 20, false, false, nullptr, "", answer);
    // Direction 1 marks a write and 2 a read. The transaction gets no reply, yet its empty answer
    // is reported too, as the bare "2:".
    EXPECT_EQ(log.Lines, (Events{"1:out", "2:in", "1:T", "2:"})) << "throwing " << throwing;
    EXPECT_EQ(log.Sender, static_cast<ICommunicationInterface*>(link.get()));
  }
  // The hook points at the local log, so it is taken out before the log goes away.
  SetCommunicationDataSpy({});
  log.Lines.clear();
  EXPECT_EQ(link->Write("quiet"), 5);
  EXPECT_TRUE(log.Lines.empty());
  EXPECT_FALSE(GetCommunicationDataSpy().IsAssigned());
}

// ---- persistence ---------------------------------------------------------------------

TEST_F(Link, ConnectionStringIsLoadedFromAndSavedToTheElement) {
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("link");
  node.append_attribute("connectionstring") = "provider=LOOP;speed=1";
  link->LoadConfig(node, true, false);
  EXPECT_EQ(link->GetConfiguration(), "provider=LOOP;speed=1");

  link->SetConfiguration("provider=LOOP;speed=2");
  // No element is passed: the link writes to the one it got in LoadConfig, so the document must
  // live until here.
  link->SaveConfig();
  EXPECT_STREQ(node.attribute("connectionstring").value(), "provider=LOOP;speed=2");
}

}  // namespace
