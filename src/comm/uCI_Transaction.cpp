/*
 * Runs one request/answer exchange on the caller's thread through the callbacks in steps. After
 * the write two timers run: the gap timer starts with the first time-out and restarts with the
 * silence limit after a read, while the total timer is never restarted. Each pass reads first,
 * then tests the timers, then Done, and waits last.
 */
#include "comm/uCI_Transaction.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <thread>

#include "foundation/uTimeoutCounter.h"

namespace tarvo::comm {

namespace {

void SleepOneMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Sum of time-outs, kept inside the counter's range (a caller's "for ever" stays so).
std::int32_t AddMs(std::int32_t a, std::int32_t b) {
  // Added in 64 bits: INT32_MAX plus an allowance of 15 would overflow 32 bits, but here clamps
  // back to INT32_MAX.
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, 0, INT32_MAX));
}

}  // namespace

void RunTransaction(const TCITransactionSteps& steps, const std::string& data, std::int32_t firstTimeout,
                    std::int32_t interCharTimeout, std::int32_t totalTimeout, bool clearIn, bool clearOut,
                    double timeoutFactor, std::string& answer) {
  answer.clear();
  if (clearIn) steps.ClearInput();
  if (clearOut) steps.ClearOutput();
  SleepOneMs();
  steps.Write(data);

  // Allowance for sending the request itself, about 1 ms per byte.
  const auto allowance =
      static_cast<std::int32_t>(std::ceil((static_cast<double>(data.size()) + 5) * timeoutFactor));
  const auto gap = static_cast<std::int32_t>(std::ceil(interCharTimeout * timeoutFactor));
  TTimeoutCounter gapTimer;
  TTimeoutCounter totalTimer;
  gapTimer.Start(AddMs(allowance, firstTimeout));
  totalTimer.Start(AddMs(allowance, totalTimeout));
  for (;;) {
    if (steps.BytesWaiting() > 0) {
      std::string chunk;
      steps.Read(chunk);
      answer += chunk;
      gapTimer.Start(gap);
    }
    if (gapTimer.Expired() || totalTimer.Expired()) break;
    if (steps.Done && steps.Done(answer)) break;
    if (!steps.WaitData) {
      SleepOneMs();
      continue;
    }
    const std::int32_t left = std::min(gapTimer.Remaining(gapTimer.TimeoutMs), totalTimer.Remaining(totalTimer.TimeoutMs));
    // At least 1, since a timer may run out after the test above. The result is ignored because
    // the next pass checks bytes and timers itself.
    steps.WaitData(std::clamp<std::int32_t>(left, 1, TransactionLongestWaitMs));
  }
}

}  // namespace tarvo::comm
