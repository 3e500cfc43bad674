/*
 * Drives a communication link over a fake transport and checks what the link's user sees: data,
 * errors, state and lifetime. Bytes enter through the fake's Receive, are buffered, and a notice
 * is queued for the link's delivery thread, whose handler then reads from the link. TLinkUser
 * records those handler calls and can park one of them, which lets a test pile up notices behind
 * it or change the link meanwhile. Since delivery is asynchronous, tests poll with WaitUntil, and
 * use DrainDelivery before claiming that no further notice came.
 */
#include "comm/uCI_Wrapper.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/uSyncEvent.h"
#include "uCI_FakeTransport.h"
#include "uCI_TestWait.h"

using namespace tarvo::comm;
using namespace tarvo::comm::test;

namespace {

using TWrapperRef = TRef<TCommunicationWrapperInterface>;
using Strings = std::vector<std::string>;

// Threads of this process whose name starts with prefix (names are cut to 15 chars).
int CountThreadsNamed(const std::string& prefix) {
  // Returns -1 when the task folder cannot be opened, so a failed look is not taken for zero
  // threads.
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this read. The file then fails to open, the name
    // stays empty and the thread is not counted.
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  closedir(dir);
  return n;
}

// Runs on the delivery thread after everything queued before it.
class TMarkerEvent : public TDispatcherEvent {
 public:
  explicit TMarkerEvent(std::atomic<bool>& done) : FDone(done) {}
  void Execute() override { FDone.store(true); }

 private:
  std::atomic<bool>& FDone;
};

// Returns true once the marker has run, which shows that notices queued before the call are
// finished. Notices queued afterwards are not covered.
bool DrainDelivery(TCommunicationWrapperInterface& link) {
  std::atomic<bool> done{false};
  link.DeliveryQueue().Enqueue(std::make_unique<TMarkerEvent>(done));
  return WaitUntil([&] { return done.load(); });
}

// The returned reference keeps the fake alive even after the link has moved to another transport,
// so tests that count live fakes must drop it first. It is empty if the link has no transport or
// one of another type.
TRef<TFakeTransport> FakeOf(TCommunicationWrapperInterface& link) {
  TTransportRef t = link.GetTransport();
  return TRef<TFakeTransport>(dynamic_cast<TFakeTransport*>(t.get()));
}

// What a link's user sees: data notices (with what Read returned), errors.
class TLinkUser {
 public:
  // May be called again on the same link to change the reading mode; the handlers are then simply
  // set anew.
  void Attach(ICommunicationInterface& link, bool readOnData = true) {
    FReadOnData = readOnData;
    link.SetOnDataRcv(TCINotifyEvent::Bind(this, &TLinkUser::OnData));
    link.SetOnError(TCIErrorEvent::Bind(this, &TLinkUser::OnError));
  }
  // The next data notice waits until Release.
  void HoldNextData() { FHold.store(true); }
  void Release() { FGate.SetEvent(); }

  int DataCount() { return FDataCount.load(); }
  Strings Reads() {
    std::lock_guard<std::mutex> g(FLock);
    return FReads;
  }
  Strings Errors() {
    std::lock_guard<std::mutex> g(FLock);
    return FErrors;
  }
  std::vector<std::thread::id> ErrorThreads() {
    std::lock_guard<std::mutex> g(FLock);
    return FErrorThreads;
  }
  ICommunicationInterface* ErrorSender() {
    std::lock_guard<std::mutex> g(FLock);
    return FErrorSender;
  }

  void OnData(ICommunicationInterface* sender) {
    // Counted before the possible wait, so a test can tell from DataCount() that the handler has
    // been entered and is now parked.
    FDataCount.fetch_add(1);
    // The exchange clears the flag as it tests it, so one call to HoldNextData parks a single
    // notice and later ones pass.
    if (FHold.exchange(false)) FGate.Wait();
    if (!FReadOnData) return;
    std::string bytes;
    // Reads without FLock held; the lock guards just the recorded lists, so a test can look at
    // them while a read is blocked.
    sender->Read(bytes);
    std::lock_guard<std::mutex> g(FLock);
    FReads.push_back(bytes);
  }
  void OnError(ICommunicationInterface* sender, const std::string& name, const TStringList& args, std::int32_t code) {
    // Joins name, arguments and code into one comparable text: "SetBaudRate" with argument "12"
    // and code 87 becomes "SetBaudRate|12#87".
    std::string text = name;
    for (const std::string& a : args) text += "|" + a;
    text += "#" + std::to_string(code);
    std::lock_guard<std::mutex> g(FLock);
    FErrors.push_back(text);
    FErrorThreads.push_back(std::this_thread::get_id());
    FErrorSender = sender;
  }

 private:
  bool FReadOnData = true;
  std::atomic<bool> FHold{false};
  TSyncEvent FGate{TSyncEvent::AutoReset};
  std::atomic<int> FDataCount{0};
  std::mutex FLock;
  Strings FReads;
  Strings FErrors;
  std::vector<std::thread::id> FErrorThreads;
  ICommunicationInterface* FErrorSender = nullptr;
};

class Wrapper : public ::testing::Test {
 protected:
  // Both members outlive the links that test bodies hold as locals, which matters because the
  // link's handlers point at user.
  TFakeTransportProviders fakes;
  TLinkUser user;

  TWrapperRef MakeLink(const std::string& connectionString) {
    TWrapperRef link = MakeRef<TCommunicationWrapperInterface>(connectionString);
    user.Attach(*link);
    return link;
  }
};

TEST_F(Wrapper, WithoutKnownProviderTheLinkHasNoTransport) {
  // Covers an unknown name, a known name in the wrong case, a provider not registered here, and a
  // string with no provider at all.
  for (const char* text : {"provider=NO_SUCH;x=1", "provider=fake_a", "provider=HID", "comport=3"}) {
    SCOPED_TRACE(text);
    TLinkUser u;
    TWrapperRef link = MakeRef<TCommunicationWrapperInterface>();
    u.Attach(*link);
    link->SetConfiguration(text);
    EXPECT_FALSE(link->GetTransport());
    EXPECT_FALSE(link->GetLinkEnabled());
    EXPECT_FALSE(link->Open());
    EXPECT_FALSE(link->GetActive());
    EXPECT_EQ(link->Write("abc"), 0);
    // Starts non-empty to show that Read clears the caller's string even when there is nothing to
    // read from.
    std::string got = "stale";
    link->Read(got);
    EXPECT_EQ(got, "");
    EXPECT_EQ(link->BytesWaiting(), 0);
    EXPECT_EQ(link->GetConfiguration(), "");
    EXPECT_EQ(link->GetLinkName(), "");
    EXPECT_EQ(link->GetDisplayName(), "WrapperCI: Empty");
    EXPECT_FALSE(link->Close(true));
    // No wait is needed: these errors are reported before the failing calls return. The failed
    // Write and Read add no entry.
    EXPECT_EQ(u.Errors(), (Strings{"SetConfiguration|" + std::string(text) + "#0", "Open#0", "Close#0"}));
  }
}

TEST_F(Wrapper, ConstructorReadsCarriageReturnsAsSeparatorsAndDoesNotOpen) {
  // The carriage return turns into a semicolon before the transport gets the text, so the fake
  // sees two separate settings.
  TWrapperRef link = MakeLink("provider=FAKE_A\rsetting=7");
  TRef<TFakeTransport> fake = FakeOf(*link);
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->LastConfiguration(), "provider=FAKE_A;setting=7");
  // Enabled means a transport exists; active means it is open. After construction the first holds
  // and the second does not.
  EXPECT_TRUE(link->GetLinkEnabled());
  EXPECT_FALSE(link->GetActive());
  EXPECT_EQ(fake->OpenCount(), 0);
  EXPECT_EQ(link->GetConfiguration(), "provider=FAKE_A;setting=7");
  EXPECT_EQ(link->GetLinkName(), "provider=FAKE_A");
  EXPECT_EQ(link->GetDisplayName(), "WrapperCI: provider=FAKE_A");
  EXPECT_FALSE(link->HasSetupDialog());
  EXPECT_FALSE(link->ExecuteSetupDialog());
}

TEST_F(Wrapper, ForwardsTrafficAndTheSpySeesIt) {
  struct TSpy {
    std::mutex Lock;
    Strings Lines;
    void On(ICommunicationInterface*, const std::string& data, std::uint8_t direction) {
      std::lock_guard<std::mutex> g(Lock);
      Lines.push_back(std::to_string(direction) + ":" + data);
    }
  } spy;
  TWrapperRef link = MakeLink("provider=FAKE_A");
  TRef<TFakeTransport> fake = FakeOf(*link);
  ASSERT_TRUE(link->Open());
  EXPECT_TRUE(link->GetActive());
  // The spy is one global hook, not a property of this link, so it is taken out again below,
  // before the local spy object goes away.
  SetCommunicationDataSpy(TCIDataSpyHook::Bind(&spy, &TSpy::On));
  EXPECT_EQ(link->Write("hello"), 5);
  fake->Receive("ack hello");
  ASSERT_TRUE(WaitUntil([&] { return user.Reads().size() == 1; }));
  SetCommunicationDataSpy({});
  EXPECT_EQ(fake->TakeWritten(), "hello");
  EXPECT_EQ(user.Reads(), (Strings{"ack hello"}));
  std::lock_guard<std::mutex> g(spy.Lock);
  // Direction 1 marks bytes written and 2 bytes received.
  EXPECT_EQ(spy.Lines, (Strings{"1:hello", "2:ack hello"}));
}

TEST_F(Wrapper, ProviderChangeReplacesTransportAndDiscardsItsQueuedNotifications) {
  // Other fakes may still be alive at this point, so the check below compares with this count and
  // not with zero.
  const int liveBefore = TFakeTransport::LiveCount();
  TWrapperRef link = MakeLink("provider=FAKE_A");
  TRef<TFakeTransport> a = FakeOf(*link);
  ASSERT_TRUE(link->Open());

  // Keep the delivery thread busy with the first notice, so the next ones queue up.
  user.HoldNextData();
  a->Receive("1");
  // The queue count below is exact only once the first notice has left the queue and is running;
  // then "2", "3" and "4" make three.
  ASSERT_TRUE(WaitUntil([&] { return user.DataCount() == 1; }));
  a->Receive("2");
  a->Receive("3");
  a->Receive("4");
  EXPECT_EQ(link->DeliveryQueue().Count(), 3);

  // Called while the handler is still parked, so the change must not wait for the delivery thread
  // to become idle.
  link->SetConfiguration("provider=FAKE_B;setting=x");
  EXPECT_EQ(link->DeliveryQueue().Count(), 0) << "the old transport's notices must be discarded";
  EXPECT_FALSE(a->IsOpen());
  EXPECT_EQ(a->CloseCount(), 1);
  TRef<TFakeTransport> b = FakeOf(*link);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetProviderName(), "FAKE_B");
  EXPECT_EQ(b->LastConfiguration(), "provider=FAKE_B;setting=x");
  EXPECT_FALSE(link->GetActive());  // a new transport starts closed

  user.Release();
  ASSERT_TRUE(WaitUntil([&] { return user.Reads().size() == 1; }));
  b->Receive("5");
  ASSERT_TRUE(WaitUntil([&] { return user.DataCount() == 2; }));
  // A leftover notice from the old transport would have run by the end of the drain and raised the
  // count above 2.
  ASSERT_TRUE(DrainDelivery(*link));
  EXPECT_EQ(user.DataCount(), 2);
  // The old transport is gone once the held notice and the test let go of it.
  a = nullptr;
  // The one additional live fake is b, still owned by the link.
  EXPECT_EQ(TFakeTransport::LiveCount(), liveBefore + 1);
  // The held notice found the new transport's (empty) buffer; the old bytes went with it.
  EXPECT_EQ(user.Reads(), (Strings{"", "5"}));
}

TEST_F(Wrapper, SameProviderKeepsTheOpenTransportAndSubscribesOnce) {
  TWrapperRef link = MakeLink("provider=FAKE_A");
  ASSERT_TRUE(link->Open());
  TRef<TFakeTransport> fake = FakeOf(*link);
  // Same provider, new settings each time: the transport is reconfigured in place. A second
  // subscription made here would show up below as doubled notices.
  for (int i = 0; i < 3; ++i) link->SetConfiguration("provider=FAKE_A;setting=s" + std::to_string(i));

  EXPECT_TRUE(link->GetTransport().get() == static_cast<ITransportInterface*>(fake.get()));
  EXPECT_TRUE(link->GetActive());
  EXPECT_EQ(fake->OpenCount(), 1);
  EXPECT_EQ(fake->CloseCount(), 0);
  EXPECT_EQ(link->GetConfiguration(), "provider=FAKE_A;setting=s2");

  for (const char* chunk : {"a", "b", "c"}) {
    // Waiting after each chunk keeps the reads apart; sent in one go, the first read could return
    // "ab" and leave a later one empty.
    const int before = user.DataCount();
    fake->Receive(chunk);
    ASSERT_TRUE(WaitUntil([&] { return user.DataCount() > before; }));
  }
  // Gives a surplus notice the chance to run before the exact count is checked.
  ASSERT_TRUE(DrainDelivery(*link));
  EXPECT_EQ(user.DataCount(), 3) << "one notice per chunk";
  EXPECT_EQ(user.Reads(), (Strings{"a", "b", "c"}));
}

TEST_F(Wrapper, TenChunksReceivedWhileTheLinkIsHeldComeInTheFirstRead) {
  TWrapperRef link = MakeLink("provider=FAKE_A");
  ASSERT_TRUE(link->Open());
  TRef<TFakeTransport> fake = FakeOf(*link);

  std::string expected;
  // While the link is held here, the handler's Read on the delivery thread cannot get through, so
  // the chunks collect in the buffer.
  link->BeginWrite();  // as the protocol stack does across a request and its reply
  std::thread receiver([&] {
    for (int i = 0; i < 10; ++i) fake->Receive("c" + std::to_string(i));
  });
  receiver.join();  // the receiving thread never needs the link's section
  for (int i = 0; i < 10; ++i) expected += "c" + std::to_string(i);
  // Ten chunks of two characters, "c0" to "c9", make 20 bytes.
  EXPECT_EQ(link->BytesWaiting(), 20);
  link->EndWrite();

  // Each chunk still has its notice. The first read empties the buffer and the nine after it find
  // nothing, so handlers must accept an empty read.
  ASSERT_TRUE(WaitUntil([&] { return user.Reads().size() == 10; }));
  Strings reads = user.Reads();
  EXPECT_EQ(reads.front(), expected);
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i], "") << "notice " << i;
}

TEST_F(Wrapper, AReplyTheHolderReadsItselfQueuesNoNotice) {
  TWrapperRef link = MakeLink("provider=FAKE_A");
  ASSERT_TRUE(link->Open());
  TRef<TFakeTransport> fake = FakeOf(*link);
  // Repeated to show that no notice is left over from one request to the next.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    link->BeginWrite();  // a request and its reply
    fake->Receive("reply");
    std::string got;
    // The holder takes the bytes before EndWrite, so by the time the link is released there is
    // nothing left to announce.
    link->Read(got);
    EXPECT_EQ(got, "reply");
    link->EndWrite();
    EXPECT_EQ(link->DeliveryQueue().Count(), 0) << "a notice for bytes already taken";
  }
  fake->Receive("later");  // outside any request: delivered as ever
  ASSERT_TRUE(WaitUntil([&] { return !user.Reads().empty(); }));
  ASSERT_TRUE(DrainDelivery(*link));
  EXPECT_EQ(user.Reads(), Strings{"later"}) << "no empty read of the requests' bytes before it";
}

TEST_F(Wrapper, TransportFailuresReachOnErrorOnTheDeliveryThread) {
  TWrapperRef link = MakeLink("provider=FAKE_A");
  TRef<TFakeTransport> fake = FakeOf(*link);
  fake->SetOpenResult(false);

  EXPECT_FALSE(link->Open());
  // Once from the link itself on the caller's thread, before Open returns...
  std::vector<std::thread::id> threads = user.ErrorThreads();
  // Counts just the entries from this thread, so the check holds whether or not the transport's
  // own report has arrived yet.
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 1);
  // ...and once from the transport, on the delivery thread (in either order).
  ASSERT_TRUE(WaitUntil([&] { return user.Errors().size() == 2; }));
  EXPECT_EQ(user.Errors(), (Strings{"Open#0", "Open#0"}));
  threads = user.ErrorThreads();
  // Still one of two, so the second report came from another thread.
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 1);

  fake->RaiseError("SetBaudRate", {"12"}, 87);
  ASSERT_TRUE(WaitUntil([&] { return user.Errors().size() == 3; }));
  EXPECT_EQ(user.Errors()[2], "SetBaudRate|12#87");
  // The error starts in the fake, but the handler is given the link as sender, the object the user
  // knows.
  EXPECT_EQ(user.ErrorSender(), static_cast<ICommunicationInterface*>(link.get()));

  // A setting the transport rejects reaches OnError too, from the transport.
  link->SetConfiguration("provider=FAKE_A;reject=1");
  ASSERT_TRUE(WaitUntil([&] { return user.Errors().size() == 4; }));
  EXPECT_EQ(user.Errors()[3], "SetConfiguration|provider=FAKE_A;reject=1#0");
}

TEST_F(Wrapper, ReleaseTreeClosesTheTransport) {
  TWrapperRef link = MakeLink("provider=FAKE_A");
  ASSERT_TRUE(link->Open());
  link->ReleaseTree();
  EXPECT_FALSE(link->GetActive());
  // The transport is closed but stays attached, so it can still be fetched from the link
  // afterwards.
  EXPECT_EQ(FakeOf(*link)->CloseCount(), 1);
}

// The last reference dropped from the link's own receive handler.
struct TSelfDropper {
  // Guards Link, which the test thread fills and the delivery thread empties.
  std::mutex Lock;
  TRef<ICommunicationInterface> Link;
  std::atomic<bool> Dropped{false};
  void OnData(ICommunicationInterface*) {
    TRef<ICommunicationInterface> last;
    {
      // The reference is moved out under the lock but released after it, so no teardown work runs
      // with the lock held.
      std::lock_guard<std::mutex> g(Lock);
      last = std::move(Link);
    }
    last = nullptr;
    // Set after the release, so a waiting test knows the handler's reference has been given up
    // without a hang.
    Dropped.store(true);
  }
};

TEST_F(Wrapper, DestroyedFromItsOwnDeliveryThreadWithoutHanging) {
  const int liveBefore = TFakeTransport::LiveCount();
  // Delivery threads of links freed by earlier tests are being stopped by now.
  ASSERT_TRUE(WaitUntil([] { return CountThreadsNamed("CI Data Receiv") == 0; }));
  TSelfDropper dropper;
  {
    TWrapperRef link = MakeRef<TCommunicationWrapperInterface>("provider=FAKE_A");
    ASSERT_TRUE(link->Open());
    link->SetOnDataRcv(TCINotifyEvent::Bind(&dropper, &TSelfDropper::OnData));
    // Polled, because a new thread may need a moment before it shows under its name.
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("CI Data Receiv") == 1; }));
    TRef<TFakeTransport> fake = FakeOf(*link);
    // Held to the end of the block. The handler for "bye" blocks on this lock until the reference
    // has been handed over and the test's own link reference is gone, so the dropper releases the
    // last one outside the link.
    std::lock_guard<std::mutex> g(dropper.Lock);
    dropper.Link = link;
    link = nullptr;
    fake->Receive("bye");
  }
  ASSERT_TRUE(WaitUntil([&] { return dropper.Dropped.load(); }));
  // The link and its transport are gone, and the destroyer stops the delivery thread.
  EXPECT_TRUE(WaitUntil([&] { return TFakeTransport::LiveCount() == liveBefore; }));
  EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("CI Data Receiv") == 0; }));
  // The destroyer thread itself is expected to stay after its work is done.
  EXPECT_GE(CountThreadsNamed("Object Destroy"), 1);
}

TEST_F(Wrapper, DestroyedElsewhereWhileItsHandlerRuns) {
  const int liveBefore = TFakeTransport::LiveCount();
  TWrapperRef link = MakeLink("provider=FAKE_A");
  TRef<TFakeTransport> fake = FakeOf(*link);
  user.HoldNextData();
  fake->Receive("x");
  ASSERT_TRUE(WaitUntil([&] { return user.DataCount() == 1; }));
  fake->Receive("y");  // queued behind the held notice
  // The test's own reference would keep the fake alive and the live count would not come back to
  // its start value.
  fake = nullptr;

  link = nullptr;  // the running handler still holds the link
  user.Release();
  // The count falls once the link has let go of its transport, which is after the held handler has
  // finished; the checks below therefore see the final state.
  EXPECT_TRUE(WaitUntil([&] { return TFakeTransport::LiveCount() == liveBefore; }));
  EXPECT_EQ(user.DataCount(), 1) << "the queued notice must not run after the link is gone";
  // The held handler reads after "y" has arrived, so it gets both bytes although the notice for
  // "y" is dropped.
  EXPECT_EQ(user.Reads(), (Strings{"xy"}));
}

// ---- waiting for received bytes --------------------------------------------------------

TEST_F(Wrapper, BytesArrivingAroundTheStartOfAWaitWakeItAtOnce) {
  TWrapperRef link = MakeLink("provider=FAKE_A");
  user.Attach(*link, false);  // the bytes stay for the waiter
  ASSERT_TRUE(link->Open());
  TRef<TFakeTransport> fake = FakeOf(*link);
  // The chunk lands just before, during or just after the waiter's look; a lost
  // wake-up would cost the whole 2 s.
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE(run);
    // Shifts the arrival from run to run: spin goes from 0 to 49, which gives a delay of 0 to 980
    // loop turns.
    std::thread far([&, spin = run % 50] {
      std::atomic<int> i{0};
      while (i.fetch_add(1) < spin * 20) {
      }
      fake->Receive("r");
    });
    const auto t0 = std::chrono::steady_clock::now();
    TCIWaitResult woken = link->WaitForData(2000);
    while (woken == TCIWaitResult::Data && link->BytesWaiting() == 0) woken = link->WaitForData(2000);
    const long long ms = ElapsedMs(t0);
    // Joined before the assertions, since a failed ASSERT returns at once and destroying a
    // joinable std::thread ends the process.
    far.join();
    ASSERT_EQ(woken, TCIWaitResult::Data);
    ASSERT_LT(ms, 500);
    std::string got;
    // Empties the buffer so that the next run starts with nothing waiting.
    link->Read(got);
  }
}

TEST_F(Wrapper, ACloseEndsAWaitForBytes) {
  TWrapperRef link = MakeLink("provider=FAKE_A");
  ASSERT_TRUE(link->Open());
  std::atomic<long long> waited{-1};
  std::atomic<int> result{-1};
  link->BeginWrite();  // as a request that holds the link while it waits
  std::thread closer;
  {
    const auto t0 = std::chrono::steady_clock::now();
    // Close starts on another thread while this one holds the link, so it has to end the wait
    // without first getting the link for itself.
    closer = std::thread([&] { link->Close(false); });
    result = static_cast<int>(link->WaitForData(5000));
    waited = ElapsedMs(t0);
  }
  // Released before the join: a Close that still needs the link could otherwise not finish, and
  // the join would hang.
  link->EndWrite();
  closer.join();
  EXPECT_EQ(result.load(), static_cast<int>(TCIWaitResult::Closing));
  EXPECT_LT(waited.load(), 1000);
  EXPECT_FALSE(link->GetActive());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(link->WaitForData(1000), TCIWaitResult::Closing) << "nothing can arrive on a closed link";
  EXPECT_LT(ElapsedMs(t0), 500);
}

TEST_F(Wrapper, QuestionsAboutTheLinkDoNotWaitForASlowOpen) {
  TWrapperRef link = MakeLink("provider=FAKE_A;setting=q");
  TRef<TFakeTransport> fake = FakeOf(*link);
  fake->SetOpenDelayMs(1500);
  std::thread opener([&] { link->Open(); });
  // Makes sure the opener is inside the fake's Open before the questions are asked.
  ASSERT_TRUE(WaitUntil([&] { return fake->OpenCount() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(link->GetActive());
  EXPECT_EQ(link->BytesWaiting(), 0);
  EXPECT_EQ(link->GetConfiguration(), "provider=FAKE_A;setting=q");
  EXPECT_EQ(link->GetDisplayName(), "WrapperCI: provider=FAKE_A");
  // The limit of 500 ms is well below the 1500 ms open delay, so an answer that waited for the
  // open would fail here.
  EXPECT_LT(ElapsedMs(t0), 500) << "answered while the open held the link and the transport";
  opener.join();
  EXPECT_TRUE(link->GetActive());
}

TEST_F(Wrapper, AStalledDeliveryKeepsNeitherCopiesNorUnboundedNotices) {
  TWrapperRef link = MakeLink("provider=FAKE_A");
  ASSERT_TRUE(link->Open());
  TRef<TFakeTransport> fake = FakeOf(*link);
  user.HoldNextData();
  fake->Receive("first");
  ASSERT_TRUE(WaitUntil([&] { return user.DataCount() == 1; }));
  // 2000 chunks of 1000 bytes are far more than the buffer keeps, so the oldest bytes, "first"
  // among them, are pushed out.
  const std::string chunk(1000, 'z');
  for (int i = 0; i < 2000; ++i) fake->Receive(chunk);  // 2 MB while the handler is stuck
  // The number of queued notices is capped too; without a cap 2000 would be waiting here.
  EXPECT_LE(link->DeliveryQueue().Count(), TCommunicationWrapperInterface::MaxPendingDataNotices);
  EXPECT_EQ(link->BytesWaiting(), TCommunicationInternalBufferInterface::DefaultBufferLimit);
  user.Release();
  ASSERT_TRUE(DrainDelivery(*link));
  Strings reads = user.Reads();
  ASSERT_GE(reads.size(), 1u);
  EXPECT_EQ(reads[0].size(), static_cast<std::size_t>(TCommunicationInternalBufferInterface::DefaultBufferLimit))
      << "the held notice reads the newest bytes once it goes on";
  // The held handler took the whole buffer, so the notices left from the stall find nothing.
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i], "") << "notice " << i;
  EXPECT_EQ(link->BytesWaiting(), 0);
  // Shows that reaching the cap does not block later notices once the queue has been worked off.
  fake->Receive("late");
  ASSERT_TRUE(WaitUntil([&] { return !user.Reads().empty() && user.Reads().back() == "late"; }))
      << "notices go on after the stall";
}

}  // namespace
