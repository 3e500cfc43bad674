/*
 * Measures elapsed time in 32-bit ticks, taken from an installed source or else the monotonic
 * clock, and allows for the counter's wrap when asked for the remainder.
 */
#include "foundation/uTimeoutCounter.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<TTickCountSource> gTickSource{nullptr};
}

void SetTickCountSource(TTickCountSource source) { gTickSource.store(source); }

std::uint32_t MonotonicTickCount32() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t GetTickCount32() {
  const TTickCountSource s = gTickSource.load();
  return s ? s() : MonotonicTickCount32();
}

void TTimeoutCounter::Start(std::int32_t timeoutMs) {
  StartTick = GetTickCount32();
  TimeoutMs = timeoutMs;
}

void TTimeoutCounter::Restart() { StartTick = GetTickCount32(); }

std::int32_t TTimeoutCounter::Remaining(std::int32_t ms) {
  const std::int64_t now = GetTickCount32();
  if (StartTick > now) StartTick -= (std::int64_t(1) << 32);  // the counter wrapped since the start
  // With start 4294967290 and now 4, StartTick has become -6, so ms = 500 gives 500 - 6 - 4 = 490.
  // The casts keep the low 32 bits, so an overdue -100 stays -100.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms + StartTick - now)));
}
