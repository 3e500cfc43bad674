// Posted tasks and timers of the controller's thread.
#include "app/uAppScheduler.h"

#include <algorithm>
#include <chrono>

namespace tarvo::app {

// Runs posted tasks and interval timers on the one thread that calls RunDue. Post fills a queue
// under FLock and RunPosted empties it; the timer list has no lock, so timers stay on that thread.
// Run repeats RunDue and sleeps until the time from NextDueAt, or until Post or Stop signals
// FWakeUp. Timers register and unregister themselves, so the scheduler must outlive them.
TAppTimer::TAppTimer(TAppScheduler& scheduler, std::int64_t intervalMs, std::function<void()> onTimer)
    : FScheduler(scheduler), FIntervalMs(intervalMs), FOnTimer(std::move(onTimer)) {
  FScheduler.Register(this);
}

TAppTimer::~TAppTimer() { FScheduler.Unregister(this); }

void TAppTimer::SetEnabled(bool enabled) {
  if (enabled && !FEnabled) FDueMs = FScheduler.Clock().NowMs() + FIntervalMs;
  FEnabled = enabled;
}

void TAppScheduler::Register(TAppTimer* timer) { FTimers.push_back(timer); }

void TAppScheduler::Unregister(TAppTimer* timer) {
  FTimers.erase(std::remove(FTimers.begin(), FTimers.end(), timer), FTimers.end());
}

void TAppScheduler::Post(std::function<void()> task) {
  // The handler is copied under the lock and called after it is released, so it may itself call
  // Post or SetWakeHandler without a deadlock.
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FPosted.push_back(std::move(task));
    wake = FWake;
  }
  FWakeUp.notify_all();
  if (wake) wake();
}

void TAppScheduler::SetWakeHandler(std::function<void()> wake) {
  std::lock_guard<std::mutex> guard(FLock);
  FWake = std::move(wake);
}

bool TAppScheduler::RunPosted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Swapping lets the tasks run unlocked; what they post meanwhile waits for the next RunPosted.
    tasks.swap(FPosted);
  }
  for (auto& task : tasks) task();
  return !tasks.empty();
}

void TAppScheduler::RunDue() {
  RunPosted();
  // A timer may enable, disable or (through its owner) remove timers: walk a copy and
  // look each one up again before firing it.
  const std::vector<TAppTimer*> timers = FTimers;
  for (TAppTimer* timer : timers) {
    if (std::find(FTimers.begin(), FTimers.end(), timer) == FTimers.end()) continue;
    const std::int64_t now = FClock.NowMs();
    if (!timer->FEnabled || now < timer->FDueMs) continue;
    // Set before the callback, so a change the callback makes to the timer stands. With interval
    // 100, a timer due at 500 but reached at 730 is next due at 830.
    timer->FDueMs = now + timer->FIntervalMs;
    if (timer->FOnTimer) timer->FOnTimer();
    RunPosted();
  }
}

std::int64_t TAppScheduler::NextDueAt() const {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FPosted.empty()) return FClock.NowMs();
  }
  std::int64_t next = -1;
  for (const TAppTimer* timer : FTimers)
    if (timer->FEnabled && (next < 0 || timer->FDueMs < next)) next = timer->FDueMs;
  return next;
}

void TAppScheduler::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStop) return;
    }
    RunDue();
    const std::int64_t next = NextDueAt();
    std::unique_lock<std::mutex> lock(FLock);
    // Tested under the lock before sleeping, so a Post or Stop that came after NextDueAt is not
    // missed.
    auto ready = [this] { return FStop || !FPosted.empty(); };
    if (next < 0) {
      FWakeUp.wait(lock, ready);
    } else {
      const std::int64_t waitMs = std::max<std::int64_t>(0, next - FClock.NowMs());
      FWakeUp.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
    }
  }
}

void TAppScheduler::Stop() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStop = true;
  }
  FWakeUp.notify_all();
}

}  // namespace tarvo::app
