#pragma once
// Timers of the simulator (pulse ends, late replies): tasks run at a time of the
// given clock, either on the scheduler's own thread or when RunDue is called (tests
// with a hand-driven clock).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "sim/uSimClock.h"

// Thread rules: all members from any thread; tasks run without the scheduler's lock.
class TSimScheduler {
 public:
  TSimScheduler(std::shared_ptr<ISimClock> clock, bool ownThread);
  ~TSimScheduler();  // stops the thread; tasks not yet due are dropped
  TSimScheduler(const TSimScheduler&) = delete;
  TSimScheduler& operator=(const TSimScheduler&) = delete;

  // Ends the own thread after the task it runs; tasks scheduled later never run on
  // their own. Not from within a task.
  void Stop();
  bool Stopping() const;
  void ScheduleAt(std::uint64_t dueMs, std::function<void()> task);
  // Runs every task that is due now; the number run.
  std::size_t RunDue();
  std::size_t Pending() const;

 private:
  void Loop();

  std::shared_ptr<ISimClock> FClock;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::multimap<std::uint64_t, std::function<void()>> FTasks;  // same due time: insertion order
  bool FStop = false;
  std::thread FThread;
};
