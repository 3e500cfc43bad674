/*
 * Reads the steady clock, so wall-clock changes never move this time.
 */
#include "sim/uSimClock.h"

#include <chrono>

std::uint64_t TSimSteadyClock::NowMs() const {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
