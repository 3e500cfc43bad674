#include "foundation/uEventer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/uSyncEvent.h"
#include "tests/foundation/uFinishOrExit.h"
#include "tests/support/uTestWait.h"

namespace {

using TTextEventer = TEventerT<int, const std::string&>;

struct TRecorder {
  std::vector<std::string>* Log;
  std::string Name;
  void On(int v, const std::string& s) { Log->push_back(Name + ":" + std::to_string(v) + s); }
  void Other(int, const std::string&) { Log->push_back(Name + ":other"); }
};

TEST(TEventer, SubscriptionIdentityIsFunctionAndSubscriber) {
  std::vector<std::string> log;
  TRecorder a{&log, "a"}, b{&log, "b"};
  TTextEventer ev;
  ev.Add(&a, &TRecorder::On);
  ev.Add(&a, &TRecorder::On);  // no double subscription
  ev.Add(&a, &TRecorder::Other);
  ev.Add(&b, &TRecorder::On);
  EXPECT_EQ(ev.Count(), 3);
  ev.Notify(1, "x");
  EXPECT_EQ(log, (std::vector<std::string>{"a:1x", "a:other", "b:1x"}));

  log.clear();
  ev.Remove(&a, &TRecorder::On);
  EXPECT_FALSE(ev.Contains(&a, &TRecorder::On));
  EXPECT_TRUE(ev.Contains(&a, &TRecorder::Other));
  ev.Notify(2, "y");
  EXPECT_EQ(log, (std::vector<std::string>{"a:other", "b:2y"}));

  // Callables with an explicit subscriber identity, told apart by a tag.
  log.clear();
  ev.Clear();
  ev.AddCallback(&a, [&](int v, const std::string&) { log.push_back("cb0:" + std::to_string(v)); });
  ev.AddCallback(&a, [&](int v, const std::string&) { log.push_back("cb1:" + std::to_string(v)); }, 1);
  ev.AddCallback(&a, [&](int, const std::string&) { log.push_back("dup"); });  // same identity as cb0
  ev.Notify(3, "");
  ev.RemoveCallback(&a);
  ev.Notify(4, "");
  EXPECT_EQ(log, (std::vector<std::string>{"cb0:3", "cb1:3", "cb1:4"}));
}

void FreeHandler(TRecorder* r, int v, const std::string&) { r->Log->push_back(r->Name + ":free" + std::to_string(v)); }

TEST(TEventer, FreeFunctionGetsSubscriberFirst) {
  std::vector<std::string> log;
  TRecorder a{&log, "a"};
  TTextEventer ev;
  ev.Add(TTextEventer::THandlerType::Function(&FreeHandler, &a));
  ev.Notify(7, "");
  ev.Remove(TTextEventer::THandlerType::Function(&FreeHandler, &a));
  ev.Notify(8, "");
  EXPECT_EQ(log, (std::vector<std::string>{"a:free7"}));
}

// Subscribers that change the list from inside a handler.
TEST(TEventer, ChangesDuringAPass) {
  TEventerT<> ev;
  std::vector<int> calls;
  int s[5];
  ev.AddCallback(&s[0], [&] {
    calls.push_back(0);
    ev.RemoveCallback(&s[1]);  // removes a later one: never called again
    ev.RemoveCallback(&s[0]);  // removes itself
  });
  ev.AddCallback(&s[1], [&] { calls.push_back(1); });
  ev.AddCallback(&s[2], [&] {
    calls.push_back(2);
    ev.AddCallback(&s[4], [&] { calls.push_back(4); });  // called by this same pass
  });
  ev.AddCallback(&s[3], [&] {
    calls.push_back(3);
    throw std::runtime_error("handler fails");  // dropped; the pass goes on
  });
  EXPECT_TRUE(!ev.IsNotifying());
  ev.Notify();
  EXPECT_EQ(calls, (std::vector<int>{0, 2, 3, 4}));
  EXPECT_EQ(ev.Count(), 3);
  calls.clear();
  ev.Notify();
  EXPECT_EQ(calls, (std::vector<int>{2, 3, 4}));  // order kept after compaction
  // A nested notification from a handler does not wait for itself.
  calls.clear();
  ev.Clear();
  int depth = 0;
  ev.AddCallback(&s[0], [&] {
    calls.push_back(10 + depth);
    if (depth++ == 0) ev.Notify();
  });
  ev.AddCallback(&s[1], [&] { calls.push_back(20); });
  ev.Notify();
  EXPECT_EQ(calls, (std::vector<int>{10, 20, 20}));
}

TEST(TEventer, ConcurrentPassesNeverEnterAHandlerTwice) {
  TEventerT<int> ev;
  constexpr int kSubs = 4, kThreads = 3, kRounds = 40;
  std::atomic<int> inside[kSubs] = {};
  std::atomic<int> calls[kSubs] = {};
  std::atomic<bool> overlap{false};
  int subs[kSubs];
  for (int k = 0; k < kSubs; ++k) {
    ev.AddCallback(&subs[k], [&, k](int) {
      if (inside[k].fetch_add(1) != 0) overlap = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      inside[k].fetch_sub(1);
      calls[k].fetch_add(1);
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) ev.Notify(r);
    });
  // Meanwhile another thread subscribes and unsubscribes.
  std::thread churn([&] {
    int extra;
    for (int r = 0; r < 200; ++r) {
      ev.AddCallback(&extra, [](int) {});
      ev.RemoveCallback(&extra);
    }
  });
  for (auto& t : threads) t.join();
  churn.join();
  EXPECT_FALSE(overlap);
  for (int k = 0; k < kSubs; ++k) EXPECT_EQ(calls[k].load(), kThreads * kRounds);
  EXPECT_EQ(ev.Count(), kSubs);
}

// Pass A waits for a handler that pass C runs, after a subscriber below it was
// removed during A's call. C then ends and a new pass starts while A still waits:
// whatever that pass does with the removed entry, A must still call the handler.
TEST(TEventer, APassCallsEverySubscriberWhileOthersPassBy) {
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE(trial);
    TEventerT<> ev;
    int removable, slow;
    std::atomic<std::thread::id> passA{};
    TSyncEvent slowRunning(TSyncEvent::ManualReset), removedOnA(TSyncEvent::ManualReset),
        release(TSyncEvent::ManualReset);
    std::atomic<int> slowCalls{0};
    std::mutex m;
    std::vector<std::thread::id> slowCallers;
    ev.AddCallback(&removable, [&] {
      if (std::this_thread::get_id() != passA.load()) return;
      ev.RemoveCallback(&removable);
      removedOnA.SetEvent();
    });
    ev.AddCallback(&slow, [&] {
      {
        std::lock_guard<std::mutex> g(m);
        slowCallers.push_back(std::this_thread::get_id());
      }
      if (slowCalls++ == 0) {
        slowRunning.SetEvent();
        release.WaitFor(10000);
      }
    });
    FinishOrExit("three passes", [&] {
      std::thread c([&] {
        ev.Notify();  // holds the slow handler until released
        ev.Notify();  // starts while A waits for that handler
      });
      slowRunning.Wait();
      std::thread a([&] {
        passA = std::this_thread::get_id();
        ev.Notify();
      });
      removedOnA.Wait();
      release.SetEvent();
      c.join();
      const std::thread::id aId = passA.load();
      a.join();
      std::lock_guard<std::mutex> g(m);
      EXPECT_EQ(std::count(slowCallers.begin(), slowCallers.end(), aId), 1) << "pass A lost the slow subscriber";
      EXPECT_EQ(slowCallers.size(), 3u);
    });
    EXPECT_EQ(ev.Count(), 1);
  }
}

// Remove returns only once the handler has left on the thread that runs it, and no
// pass calls it afterwards.
TEST(TEventer, RemoveWaitsForTheHandlerRunningOnAnotherThread) {
  TEventerT<> ev;
  int subscriber;
  std::atomic<bool> running{false}, finished{false}, removed{false};
  std::atomic<int> lateCalls{0};
  ev.AddCallback(&subscriber, [&] {
    if (removed) ++lateCalls;
    running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a slow subscriber
    finished = true;
  });
  std::thread pass([&] { ev.Notify(); });
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  ev.RemoveCallback(&subscriber);
  removed = true;
  EXPECT_TRUE(finished) << "Remove returned while the handler still ran";
  ev.Notify();
  std::thread([&] { ev.Notify(); }).join();
  pass.join();
  EXPECT_EQ(lateCalls.load(), 0);
}

// Two subscribers whose handlers each stop on a thread of their own until both are
// inside, then do what the test gives them: the first on thread A, the second on
// thread B. Calls of a nested pass (see Nested) do nothing.
struct TTwoRunningHandlers {
  TEventerT<> Ev;
  std::atomic<int> FirstCalls{0}, SecondCalls{0};

  const void* First() const { return &FFirst; }
  const void* Second() const { return &FSecond; }

  void Run(const char* what, std::function<void()> firstThen, std::function<void()> secondThen) {
    Ev.AddCallback(&FFirst, [this, firstThen] {
      ++FirstCalls;
      if (std::this_thread::get_id() == FThreadA.load() && Nesting() == 0) Meet(FFirstIn, FSecondIn, firstThen);
    });
    Ev.AddCallback(&FSecond, [this, secondThen] {
      ++SecondCalls;
      if (std::this_thread::get_id() == FThreadB.load() && Nesting() == 0) Meet(FSecondIn, FFirstIn, secondThen);
    });
    FinishOrExit(what, [&] {
      std::thread b([&] {
        FThreadB = std::this_thread::get_id();
        Ev.Notify();  // passes the first handler, stops in the second
      });
      std::thread a([&] {
        FSecondIn.Wait();
        FThreadA = std::this_thread::get_id();
        Ev.Notify();  // stops in the first
      });
      a.join();
      b.join();
    });
  }
  // A notification from inside a handler.
  void Nested() {
    ++Nesting();
    Ev.Notify();
    --Nesting();
  }

private:
  static int& Nesting() {
    static thread_local int nesting = 0;
    return nesting;
  }
  static void Meet(TSyncEvent& mine, TSyncEvent& other, const std::function<void()>& then) {
    mine.SetEvent();
    other.WaitFor(10000);
    then();
  }
  int FFirst = 0, FSecond = 0;
  std::atomic<std::thread::id> FThreadA{}, FThreadB{};
  TSyncEvent FFirstIn{TSyncEvent::ManualReset}, FSecondIn{TSyncEvent::ManualReset};
};

// Two handlers, each running on its own thread, that remove each other: neither
// can wait for the other.
TEST(TEventer, HandlersRemovingEachOtherOnTwoThreadsDoNotDeadlock) {
  TTwoRunningHandlers h;
  h.Run(
      "mutual removal", [&] { h.Ev.RemoveCallback(h.Second()); }, [&] { h.Ev.RemoveCallback(h.First()); });
  EXPECT_EQ(h.Ev.Count(), 0);
}

// Two threads, each inside a handler of the same eventer, notify it again: each
// nested pass meets the handler the other thread runs and must not wait for it.
TEST(TEventer, NestedPassesOnTwoThreadsDoNotWaitForEachOther) {
  TTwoRunningHandlers h;
  h.Run(
      "nested passes on two threads", [&] { h.Nested(); }, [&] { h.Nested(); });
  // Each outer pass called both; a nested pass calls the other thread's handler
  // only when it has returned by then.
  EXPECT_GE(h.FirstCalls.load(), 2);
  EXPECT_LE(h.FirstCalls.load(), 3);
  EXPECT_GE(h.SecondCalls.load(), 2);
  EXPECT_LE(h.SecondCalls.load(), 3);
}

}  // namespace
