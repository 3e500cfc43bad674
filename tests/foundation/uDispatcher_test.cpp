#include "foundation/uDispatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "foundation/uThreadName.h"
#include "tests/support/uTestWait.h"

namespace {

std::atomic<int> gFreed{0};

// An event that runs a function; counts its destruction.
class TFnEvent : public TDispatcherEvent {
public:
  TFnEvent(std::function<void()> fn, std::atomic<int>* freed) : FFn(std::move(fn)), FFreed(freed) {}
  ~TFnEvent() override { ++*FFreed; }
  void Execute() override { FFn(); }

private:
  std::function<void()> FFn;
  std::atomic<int>* FFreed;
};

TDispatcherEventPtr Ev(std::function<void()> fn, std::atomic<int>* freed = &gFreed) {
  return std::make_unique<TFnEvent>(std::move(fn), freed);
}

class TRecordingDispatcher : public TDispatcher {
public:
  std::vector<std::string> Errors;

protected:
  void HandleException(TDispatcherEvent&, const std::exception& e) override { Errors.push_back(e.what()); }
};

TEST(TDispatcher, ProcessOneAndErrors) {
  gFreed = 0;
  TRecordingDispatcher d;
  std::vector<int> order;
  d.Queue().Enqueue(Ev([&] { order.push_back(1); }));
  d.Queue().Enqueue(Ev([] { throw std::runtime_error("boom"); }));
  d.Queue().Enqueue(Ev([] { throw 5; }));
  d.Queue().Enqueue(Ev([&] { order.push_back(2); }));
  EXPECT_EQ(d.Queue().Count(), 4);
  EXPECT_TRUE(d.ProcessOne());
  EXPECT_TRUE(d.ProcessOne());
  EXPECT_EQ(d.Errors, std::vector<std::string>{"boom"});
  EXPECT_THROW(d.ProcessOne(), int);  // not a std::exception: propagates
  EXPECT_TRUE(d.ProcessOne());
  EXPECT_FALSE(d.ProcessOne());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(gFreed, 4);  // every event freed, also the failing ones

  d.Queue().Enqueue(Ev([] {}));
  d.Queue().Clear();
  EXPECT_EQ(gFreed, 5);
  EXPECT_EQ(d.Queue().Count(), 0);
}

TEST(TDispatcherThread, RunsInOrderOnItsOwnNamedThread) {
  TDispatcherThread t("Dispatcher Test Thread");
  std::vector<int> seen;  // touched by the dispatcher thread only until done
  std::promise<std::string> done;
  std::atomic<bool> wrongThread{false};
  for (int i = 0; i < 500; ++i)
    t.Queue().Enqueue(Ev([&, i] {
      if (!t.IsDispatcherThread()) wrongThread = true;
      seen.push_back(i);
    }));
  t.Queue().Enqueue(Ev([&] { done.set_value(CurrentThreadName()); }));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "Dispatcher Test");
  EXPECT_FALSE(wrongThread);
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(TDispatcherThread, WakesAtOnceWhenAnEventArrives) {
  TDispatcherThread t;
  using clock = std::chrono::steady_clock;
  for (int round = 0; round < 5; ++round) {
    // The thread started its (up to 100 ms) wait when the last event was done;
    // posting 30 ms into it, a thread that is not woken would run the event ~70 ms later.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::promise<clock::time_point> ran;
    const auto posted = clock::now();
    t.Queue().Enqueue(Ev([&] { ran.set_value(clock::now()); }));
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(f.get() - posted, std::chrono::milliseconds(50)) << "round " << round;
  }
}

TEST(TDispatcherThread, IdleThreadCostsNoCpu) {
  TDispatcherThread t;
  std::promise<clockid_t> cid;
  t.Queue().Enqueue(Ev([&] {
    clockid_t c;
    pthread_getcpuclockid(pthread_self(), &c);
    cid.set_value(c);
  }));
  const clockid_t c = cid.get_future().get();
  auto cpuNs = [c] {
    timespec ts{};
    clock_gettime(c, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  const long long before = cpuNs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long used = cpuNs() - before;
  RecordProperty("idle_cpu_us_per_s", static_cast<int>(used / 1000));
  EXPECT_LT(used, 10'000'000LL) << "idle dispatcher used " << used / 1000 << " us in 1 s";
}

TEST(TDispatcherThread, IdleThreadSleepsUntilWorkComes) {
  TDispatcherThread t;
  std::promise<pid_t> tid;
  t.Queue().Enqueue(Ev([&] { tid.set_value(static_cast<pid_t>(::gettid())); }));
  const std::string status = "/proc/self/task/" + std::to_string(tid.get_future().get()) + "/status";
  auto wakeups = [&status] {
    std::ifstream f(status);
    for (std::string line; std::getline(f, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1L;
  };
  const long before = wakeups();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the span measured, not a wait
  EXPECT_LE(wakeups() - before, 1) << "an idle dispatcher thread woke without work";
  std::atomic<bool> ran{false};
  t.Queue().Enqueue(Ev([&] { ran = true; }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST(TDispatcherThread, FreedByItsOwnHandler) {
  auto owner = std::make_unique<TDispatcherThread>();
  static std::atomic<int> freedEvents{0};  // static: the detached thread may outlive this test
  freedEvents = 0;
  TDispatcherThread* raw = owner.get();
  std::promise<void> bothQueued;
  auto queued = bothQueued.get_future().share();
  raw->Queue().Enqueue(Ev(
      [&, queued] {
        queued.wait();
        owner.reset();  // must not wait for itself
      },
      &freedEvents));
  raw->Queue().Enqueue(Ev([] {}, &freedEvents));  // still queued: freed with the queue
  bothQueued.set_value();
  // Both events end up freed once the abandoned thread has left.
  WaitUntil([&] { return freedEvents.load() >= 2; }, 5000);
  EXPECT_EQ(freedEvents.load(), 2);
  EXPECT_FALSE(owner);
}

TEST(TDispatcherThread, DestructionFreesQueuedEventsAndJoins) {
  gFreed = 0;
  std::atomic<int> ran{0};
  {
    TDispatcherThread t;
    std::promise<void> started;
    std::promise<void> release;
    auto rel = release.get_future().share();
    t.Queue().Enqueue(Ev([&, rel] {
      started.set_value();
      rel.wait();
      ++ran;
    }));
    started.get_future().wait();
    for (int i = 0; i < 10; ++i) t.Queue().Enqueue(Ev([&] { ++ran; }));
    release.set_value();
  }
  EXPECT_EQ(gFreed, 11);  // run or not, every event was freed
  EXPECT_GE(ran, 1);
}

}  // namespace

namespace {

std::atomic<int> gHandledAfterFree{0};

class TCountingDispatcher : public TDispatcher {
protected:
  void HandleException(TDispatcherEvent&, const std::exception&) override { ++gHandledAfterFree; }
};

class TCountingDispatcherThread : public TDispatcherThread {
public:
  ~TCountingDispatcherThread() override { Stop(); }

protected:
  void HandleException(TDispatcherEvent&, const std::exception&) override { ++gHandledAfterFree; }
};

// A handler that frees its dispatcher and then throws: the error has nobody left to
// go to, and the freed dispatcher is not touched again.
TEST(TDispatcher, FreedByItsOwnHandlerThatThenThrows) {
  gHandledAfterFree = 0;
  auto owner = std::make_unique<TCountingDispatcher>();
  TCountingDispatcher* raw = owner.get();
  raw->Queue().Enqueue(Ev([&] {
    owner.reset();
    throw std::runtime_error("after the dispatcher was freed");
  }));
  EXPECT_TRUE(raw->ProcessOne());
  EXPECT_FALSE(owner);
  EXPECT_EQ(gHandledAfterFree.load(), 0);

  // The same on a dispatcher thread.
  static std::atomic<int> freedEvents{0};  // static: the abandoned thread may outlive this test
  freedEvents = 0;
  auto threadOwner = std::make_unique<TCountingDispatcherThread>();
  std::promise<void> queued;
  auto q = queued.get_future().share();
  threadOwner->Queue().Enqueue(Ev(
      [&threadOwner, q] {
        q.wait();
        threadOwner.reset();
        throw std::runtime_error("after the dispatcher thread was freed");
      },
      &freedEvents));
  queued.set_value();
  // The event is freed once its error has been dealt with.
  ASSERT_TRUE(WaitUntil([] { return freedEvents.load() >= 1; }, 10000));
  EXPECT_EQ(gHandledAfterFree.load(), 0);
}

}  // namespace
