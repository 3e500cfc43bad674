/*
 * Posts events through dispatcher slots and slot lists, and checks where, when and whether the
 * handlers run. Without a queue a handler runs inside the post itself; with one, the event waits
 * until a TDispatcher driven by hand or a TDispatcherThread takes it. Handlers leave their results
 * in a TSubscriber or in captured atomics. With a dispatcher thread, the results are read only
 * after a promise or a waiting unsubscribe has put the two threads in order.
 */
#include "foundation/uDispatcherEventSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TSubscriber {
  std::vector<std::string> Seen;
  std::thread::id Thread;
  void OnText(const TRef<IInterface>& sender, const std::string& text) {
    Thread = std::this_thread::get_id();
    // The prefix records whether a sender arrived: "S:x" with one, "-:x" for null.
    Seen.push_back((sender ? "S:" : "-:") + text);
  }
  void OnValue(int v) { Seen.push_back(std::to_string(v)); }
};

class TSender : public TMyInterfacedObject {};

using TTextSlots = TDispatcherEventSlotListT<const TRef<IInterface>&, const std::string&>;

TEST(TDispatcherEventSlot, WithoutQueueRunsBeforePostReturns) {
  TSubscriber s;
  TDispatcherEventSlotT<int> slot;
  slot.SetHandler(&s, &TSubscriber::OnValue);
  slot.PostArgs(7);
  EXPECT_EQ(s.Seen, std::vector<std::string>{"7"});
  // A handler without subscriber or function does nothing.
  slot.SetHandler(TDispatcherEventSlotT<int>::THandlerType());
  slot.PostArgs(8);
  EXPECT_EQ(s.Seen.size(), 1u);
  // Unstamped posts keep their own handler.
  auto e = std::make_unique<TDispatcherEventT<int>>(9);
  e->Handler = THandler<int>::Bind(&s, &TSubscriber::OnValue).Any();
  // The slot's own handler is empty by now, so the 9 can only arrive through the handler set on
  // the event.
  slot.Post(std::move(e), false);
  EXPECT_EQ(s.Seen, (std::vector<std::string>{"7", "9"}));
}

TEST(TDispatcherEventSlot, WithQueueRunsOnTheDispatcherThread) {
  TDispatcherThread t;
  TSubscriber s;
  TTextSlots slots;
  slots.Subscribe(&s, &TSubscriber::OnText, nullptr, &t.Queue());
  std::promise<void> done;
  int marker;
  // Subscribed second on the same queue, so once done is set, OnText has already run and s can be
  // read without a lock. Only the address of marker is used, as the subscriber's identity.
  slots.SubscribeCallback(&marker, [&](const TRef<IInterface>&, const std::string&) { done.set_value(); }, nullptr,
                          &t.Queue());
  slots.PostToAll(MakeRef<TSender>(), "x");
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(s.Seen, std::vector<std::string>{"S:x"});
  EXPECT_EQ(s.Thread, t.ThreadId());
  slots.Clear(true);
}

TEST(TDispatcherEventSlot, CancelPendingRemovesExactlyThatSlotsEvents) {
  TDispatcher d;  // driven by hand: nothing runs until ProcessOne
  TSubscriber a, b;
  TDispatcherEventSlotT<int> slotA, slotB;
  slotA.SetHandler(&a, &TSubscriber::OnValue);
  slotB.SetHandler(&b, &TSubscriber::OnValue);
  slotA.SetQueue(&d.Queue());
  slotB.SetQueue(&d.Queue());
  // Interleaves the two slots' events in one queue, so cancelling has to pick 0 to 3 out from
  // between 10 to 13 and keep the rest in order.
  for (int i = 0; i < 4; ++i) {
    slotA.PostArgs(i);
    slotB.PostArgs(10 + i);
  }
  EXPECT_EQ(d.Queue().Count(), 8);
  slotA.CancelPending();
  EXPECT_EQ(d.Queue().Count(), 4);
  while (d.ProcessOne()) {
  }
  EXPECT_TRUE(a.Seen.empty());
  EXPECT_EQ(b.Seen, (std::vector<std::string>{"10", "11", "12", "13"}));
}

TEST(TDispatcherEventSlotList, SubscribeTwiceReusesTheSlot) {
  TDispatcher d1, d2;
  TSubscriber s, other;
  TTextSlots slots;
  TRef<IInterface> ctx1 = MakeRef<TSender>(), ctx2 = MakeRef<TSender>();
  EXPECT_EQ(slots.Subscribe(&s, &TSubscriber::OnText, ctx1, &d1.Queue()), 0);
  EXPECT_EQ(slots.Subscribe(&other, &TSubscriber::OnText), 1);
  // The same subscriber and method give index 0 again although context and queue differ; both are
  // replaced in the existing slot.
  EXPECT_EQ(slots.Subscribe(&s, &TSubscriber::OnText, ctx2, &d2.Queue()), 0);
  EXPECT_EQ(slots.Count(), 2);
  EXPECT_EQ(slots.IndexOf(&other, &TSubscriber::OnText), 1);

  // The context travels with the event; the queue was updated to d2.
  TRef<IInterface> seenContext;
  auto e = std::make_unique<TDispatcherEventT<const TRef<IInterface>&, const std::string&>>(nullptr, "p");
  slots.Post(0, std::move(e));
  EXPECT_EQ(d1.Queue().Count(), 0);
  EXPECT_EQ(d2.Queue().Count(), 1);
  // Taken off by hand instead of through ProcessOne, so that the context can be examined before
  // the event runs.
  TDispatcherEventPtr queued = d2.Queue().Dequeue();
  EXPECT_TRUE(SameObject(queued->Context, ctx2));
  queued->Execute();
  EXPECT_EQ(s.Seen, std::vector<std::string>{"-:p"});

  // With two slots only indexes 0 and 1 exist; a post to 5 is dropped without an error, and the
  // check on other.Seen below finds no "lost".
  slots.Post(5, std::make_unique<TDispatcherEventT<const TRef<IInterface>&, const std::string&>>(nullptr, "lost"));
  slots.PostToAll(nullptr, "all");  // 'other' has no queue: runs now
  EXPECT_EQ(other.Seen, std::vector<std::string>{"-:all"});

  EXPECT_TRUE(slots.Unsubscribe(&s, &TSubscriber::OnText));  // cancels its queued "all"
  EXPECT_EQ(d2.Queue().Count(), 0);
  EXPECT_FALSE(slots.Unsubscribe(&s, &TSubscriber::OnText));
  EXPECT_EQ(slots.Count(), 1);
}

TEST(TDispatcherEventSlotList, UnsubscribeCanWaitForTheRunningHandler) {
  TDispatcherThread t;
  TDispatcherEventSlotListT<int> slots;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  int subscriber;
  slots.SubscribeCallback(
      &subscriber,
      [&](int) {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
      },
      nullptr, &t.Queue());
  slots.PostToAll(1);
  // Makes sure the handler is already running. An event still in the queue could simply be
  // cancelled, and finished would stay false.
  started.get_future().wait();
  slots.UnsubscribeCallback(&subscriber, 0, true);
  EXPECT_TRUE(finished);  // the subscriber may now be destroyed
}

}  // namespace

namespace {

// Unsubscribing with a wait while the dispatcher is taking the subscriber's event
// off the queue: once Unsubscribe returns, the handler neither runs nor is about to.
TEST(TDispatcherEventSlotList, NoHandlerRunsAfterAWaitingUnsubscribeReturned) {
  TDispatcherThread t;
  TDispatcherEventSlotListT<int> slots;
  std::atomic<int> unsubscribed{-1};  // the last round whose Unsubscribe returned
  std::atomic<int> ran{0}, late{0};
  int subscriber;
  for (int round = 0; round < 4000; ++round) {
    slots.SubscribeCallback(
        &subscriber,
        [&](int posted) {
          ++ran;
          std::this_thread::yield();
          // In round 12 unsubscribed still holds 11 while the handler may rightly run, and 11 >=
          // 12 is false. If the unsubscribe returned too early, 12 could be stored during the
          // yield and the call counts as late.
          if (unsubscribed.load() >= posted) ++late;  // the subscriber would be freed by now
        },
        nullptr, &t.Queue());
    slots.PostToAll(round);
    // Unsubscribe at every moment of the dispatcher's waking and taking the event.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100);
    // Spins because a sleep could overshoot a delay of 0 to 99 microseconds; 4000 rounds pass
    // through that range 40 times.
    while (std::chrono::steady_clock::now() < until) {
    }
    slots.UnsubscribeCallback(&subscriber, 0, true);
    unsubscribed = round;
  }
  // May be below 4000, since an event unsubscribed while still queued does not run.
  RecordProperty("handlers_run", ran.load());
  EXPECT_EQ(late.load(), 0) << late << " of " << ran << " handlers ran after their unsubscribe had returned";
}

}  // namespace
