#pragma once
// The request/answer exchange that links and transports both run (their Transaction):
// clear what was asked for, send the request, then collect the answer until a silence
// after bytes arrived, a first time-out when nothing arrives, a total time-out, or
// until the caller says it is complete. The time-outs get an allowance for sending the
// request (about 1 ms per byte plus 5), scaled with the gap by the timeout factor.
// Between looks it waits to be woken by arriving bytes (WaitData), never longer than
// the next time-out or TransactionLongestWaitMs.
//
// Usage (inside the owner's exclusive section):
//   RunTransaction({[&] { ClearInput(); }, [&] { ClearOutput(); },
//                   [&](const std::string& d) { InternalWrite(d); },
//                   [&] { return BytesWaiting(); }, [&](std::string& c) { InternalRead(c); },
//                   [&](const std::string& a) { return a.size() >= 4; }},
//                  request, firstTimeout, interCharTimeout, totalTimeout, clearIn, clearOut,
//                  factor, answer);
//
// Thread rules: a plain function; it runs on the caller's thread and takes no lock of
// its own (the owner holds its section around it).

#include <cstdint>
#include <functional>
#include <string>

namespace tarvo::comm {

// What the exchange needs of its owner.
struct TCITransactionSteps {
  std::function<void()> ClearInput;
  std::function<void()> ClearOutput;
  std::function<void(const std::string& data)> Write;
  std::function<std::int32_t()> BytesWaiting;
  // Takes everything received so far.
  std::function<void(std::string& chunk)> Read;
  // True when the answer so far is complete or the exchange has to stop; may be empty.
  std::function<bool(const std::string& answer)> Done;
  // Waits at most ms for received bytes (or a reason to stop); false when the time ran
  // out. Empty: the exchange looks every millisecond instead.
  std::function<bool(std::int32_t ms)> WaitData = {};
};

// Longest wait between two looks at the owner: a wake-up that never comes costs at
// most this much.
inline constexpr std::int32_t TransactionLongestWaitMs = 50;

// answer is cleared first and holds what arrived.
void RunTransaction(const TCITransactionSteps& steps, const std::string& data, std::int32_t firstTimeout,
                    std::int32_t interCharTimeout, std::int32_t totalTimeout, bool clearIn, bool clearOut,
                    double timeoutFactor, std::string& answer);

}  // namespace tarvo::comm
