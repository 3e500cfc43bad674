#pragma once
// The controller's thread in a box: tasks posted from other threads (device notices,
// the request handler's wishes) and the window's timers, run in order on whichever
// thread calls RunDue. The desktop shell calls RunDue from a Qt timer and wakes on a
// post; the headless program calls Run; the tests advance a fake clock and call RunDue.
//
// Timers behave like toolkit timers: while enabled one fires every interval after it
// was enabled, at most once per RunDue (a late loop does not catch up).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "app/uAppClock.h"

namespace tarvo::app {

class TAppScheduler;

// Thread rules: the controller's thread only.
class TAppTimer {
 public:
  TAppTimer(TAppScheduler& scheduler, std::int64_t intervalMs, std::function<void()> onTimer);
  ~TAppTimer();
  TAppTimer(const TAppTimer&) = delete;
  TAppTimer& operator=(const TAppTimer&) = delete;

  // Enabling a disabled timer starts a new interval; enabling an enabled one changes nothing.
  void SetEnabled(bool enabled);
  bool Enabled() const { return FEnabled; }
  std::int64_t Interval() const { return FIntervalMs; }

 private:
  friend class TAppScheduler;
  TAppScheduler& FScheduler;
  std::int64_t FIntervalMs;
  std::function<void()> FOnTimer;
  bool FEnabled = false;
  std::int64_t FDueMs = 0;
};

// Thread rules: Post, Stop and SetWakeHandler from any thread; the rest on the
// controller's thread (the one that calls RunDue or Run).
class TAppScheduler {
 public:
  explicit TAppScheduler(const IClock& clock) : FClock(clock) {}
  TAppScheduler(const TAppScheduler&) = delete;
  TAppScheduler& operator=(const TAppScheduler&) = delete;

  const IClock& Clock() const { return FClock; }

  // Queues a task for the controller's thread; tasks run in the order posted.
  void Post(std::function<void()> task);
  // Called (on the posting thread) after every Post, so a toolkit loop can wake up.
  void SetWakeHandler(std::function<void()> wake);

  // Runs the posted tasks, then every timer that is due.
  void RunDue();
  // When something is due next: NowMs() while tasks wait, -1 when nothing is.
  std::int64_t NextDueAt() const;

  // Runs RunDue until Stop, sleeping in between (the headless program's loop).
  void Run();
  void Stop();

 private:
  friend class TAppTimer;
  void Register(TAppTimer* timer);
  void Unregister(TAppTimer* timer);
  bool RunPosted();

  const IClock& FClock;
  std::vector<TAppTimer*> FTimers;
  mutable std::mutex FLock;  // over the queue, the wake handler and the stop flag
  std::condition_variable FWakeUp;
  std::deque<std::function<void()>> FPosted;
  std::function<void()> FWake;
  bool FStop = false;
};

}  // namespace tarvo::app
