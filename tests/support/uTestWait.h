#pragma once
// Waiting on a condition in tests: polls it every millisecond until it holds or the
// time is up, so tests wait for what they need instead of sleeping a fixed time.
//
// Usage:
//   ASSERT_TRUE(WaitUntil([&] { return device.Count() == 2; }));   // up to 3 s
//   EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 1000));
//   EXPECT_LT(ElapsedMs(start), 500);
// Include as "tests/support/uTestWait.h". Thread rules: the condition runs on the
// calling thread and must be safe to call while other threads work.

#include <chrono>
#include <functional>
#include <thread>

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();  // one last look
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Milliseconds since start.
inline long long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
