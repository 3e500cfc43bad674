/*
 * Keeps tasks in a multimap keyed by due time, so the earliest is at begin(), and runs them with
 * FLock released. Loop and RunDue both take a task out of the map before calling it, so a task may
 * itself schedule further ones. FStop and FTasks change under FLock, and Stop and ScheduleAt then
 * wake Loop to look again.
 */
#include "sim/uSimScheduler.h"

#include <pthread.h>

#include <chrono>

TSimScheduler::TSimScheduler(std::shared_ptr<ISimClock> clock, bool ownThread) : FClock(std::move(clock)) {
  if (ownThread) FThread = std::thread([this] { Loop(); });
}

TSimScheduler::~TSimScheduler() { Stop(); }

void TSimScheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

bool TSimScheduler::Stopping() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FStop;
}

void TSimScheduler::ScheduleAt(std::uint64_t dueMs, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTasks.emplace(dueMs, std::move(task));
  }
  FWake.notify_all();
}

std::size_t TSimScheduler::RunDue() {
  std::size_t run = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FTasks.empty() || FTasks.begin()->first > FClock->NowMs()) return run;
      task = std::move(FTasks.begin()->second);
      FTasks.erase(FTasks.begin());
    }
    task();
    ++run;
  }
}

std::size_t TSimScheduler::Pending() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FTasks.size();
}

void TSimScheduler::Loop() {
  pthread_setname_np(pthread_self(), "sim-timers");
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStop) {
    if (FTasks.empty()) {
      FWake.wait(lock);
      continue;
    }
    const std::uint64_t now = FClock->NowMs();
    const std::uint64_t due = FTasks.begin()->first;
    if (due > now) {
      // An earlier task or Stop cuts the wait short. The clock is read again after every wake; due
      // 1500 at time 1200 waits up to 300 ms.
      FWake.wait_for(lock, std::chrono::milliseconds(due - now));
      continue;
    }
    std::function<void()> task = std::move(FTasks.begin()->second);
    FTasks.erase(FTasks.begin());
    lock.unlock();
    task();
    lock.lock();
  }
}
