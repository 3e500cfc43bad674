// The system's steady clock in milliseconds.
#include "app/uAppClock.h"

#include <chrono>

namespace tarvo::app {

std::int64_t TSteadyClock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarvo::app
