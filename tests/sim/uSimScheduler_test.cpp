/*
 * Checks the scheduler in its two ways of working: driven by hand through RunDue with a settable
 * clock, and with a thread of its own on the steady clock. The hand-driven tests fix the order of
 * tasks. The threaded ones check timing and what happens to tasks when the scheduler stops or is
 * destroyed.
 */
#include "sim/uSimScheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace {

TEST(SimScheduler, HandDrivenClockRunsDueTasksInOrder) {
  auto clock = std::make_shared<TSimManualClock>(100);
  TSimScheduler s(clock, false);
  std::vector<int> ran;
  s.ScheduleAt(150, [&] { ran.push_back(2); });
  s.ScheduleAt(120, [&] { ran.push_back(1); });
  s.ScheduleAt(150, [&] { ran.push_back(3); });
  EXPECT_EQ(s.RunDue(), 0u);
  clock->Set(150);
  EXPECT_EQ(s.RunDue(), 3u);
  // Time decides first, so the task for 120 runs before the earlier added one for 150. Tasks 2 and
  // 3 share 150 and keep the order in which they were added.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(SimScheduler, TaskMayScheduleAnother) {
  auto clock = std::make_shared<TSimManualClock>(0);
  TSimScheduler s(clock, false);
  int count = 0;
  s.ScheduleAt(0, [&] {
    ++count;
    s.ScheduleAt(0, [&] { ++count; });
  });
  // The inner task is due at once, so the same RunDue call also runs and counts it.
  EXPECT_EQ(s.RunDue(), 2u);
  EXPECT_EQ(count, 2);
}

TEST(SimScheduler, OwnThreadRunsTasksOnTime) {
  auto clock = std::make_shared<TSimSteadyClock>();
  TSimScheduler s(clock, true);
  std::mutex lock;
  std::condition_variable done;
  std::uint64_t ranAt = 0;
  const std::uint64_t start = clock->NowMs();
  s.ScheduleAt(start + 50, [&] {
    std::lock_guard<std::mutex> l(lock);
    ranAt = clock->NowMs();
    done.notify_all();
  });
  std::unique_lock<std::mutex> l(lock);
  ASSERT_TRUE(done.wait_for(l, std::chrono::seconds(5), [&] { return ranAt != 0; }));
  EXPECT_GE(ranAt, start + 50);
}

TEST(SimScheduler, StopWaitsForTheRunningTaskWhichMayStillSchedule) {
  auto clock = std::make_shared<TSimSteadyClock>();
  TSimScheduler s(clock, true);
  std::mutex lock;
  std::condition_variable changed;
  bool running = false, release = false, later = false;
  s.ScheduleAt(0, [&] {
    std::unique_lock<std::mutex> l(lock);
    running = true;
    changed.notify_all();
    // Waiting here keeps the task running until Stop has been called from the other thread.
    changed.wait(l, [&] { return release; });
    s.ScheduleAt(0, [&] { later = true; });  // the owner is going away while this runs
  });
  {
    std::unique_lock<std::mutex> l(lock);
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(5), [&] { return running; }));
  }
  std::thread stopper([&] { s.Stop(); });
  while (!s.Stopping()) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  changed.notify_all();
  stopper.join();
  // The task added during the stop is accepted and stays in the queue, but is not run.
  EXPECT_EQ(s.Pending(), 1u);
  EXPECT_FALSE(later);
}

TEST(SimScheduler, DestroyingDropsPendingTasks) {
  auto clock = std::make_shared<TSimSteadyClock>();
  bool ran = false;
  {
    TSimScheduler s(clock, true);
    s.ScheduleAt(clock->NowMs() + 60000, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
