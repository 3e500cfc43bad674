#pragma once
// A clock the test moves by hand, and the loop that runs the controller's scheduler
// through a stretch of that time: every timer fires at the moment it is due, in order,
// as a real loop would have run it.
//
// Usage:
//   TFakeClock clock;  TAppScheduler scheduler(clock);
//   RunFor(scheduler, clock, 500);         // 500 ms pass; due timers and posted tasks run
// Include as "tests/support/uFakeClock.h". Thread rules: NowMs from any thread; RunFor
// on the controller's thread.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "app/uAppScheduler.h"

class TFakeClock final : public tarvo::app::IClock {
 public:
  explicit TFakeClock(std::int64_t startMs = 1000000) : FNow(startMs) {}
  std::int64_t NowMs() const override { return FNow.load(); }
  void Set(std::int64_t ms) { FNow = ms; }
  void Advance(std::int64_t ms) { FNow += ms; }

 private:
  std::atomic<std::int64_t> FNow;
};

// Runs everything due in the next ms milliseconds, then leaves the clock at their end.
inline void RunFor(tarvo::app::TAppScheduler& scheduler, TFakeClock& clock, std::int64_t ms) {
  const std::int64_t end = clock.NowMs() + ms;
  scheduler.RunDue();
  for (;;) {
    const std::int64_t next = scheduler.NextDueAt();
    if (next < 0 || next > end) break;
    clock.Set(std::max(next, clock.NowMs()));
    scheduler.RunDue();
  }
  clock.Set(end);
  scheduler.RunDue();
}
