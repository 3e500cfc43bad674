#pragma once
// Waiting on conditions in the link tests (never sleep to wait for something).

#include <chrono>
#include <functional>
#include <thread>

namespace tarvo::comm::test {

// Polls cond every millisecond; true as soon as it holds, false after timeoutMs.
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 2000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Milliseconds since start.
inline long long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarvo::comm::test
