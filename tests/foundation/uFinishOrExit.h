#pragma once
// Tests of steps that could deadlock: runs them on a thread of their own and waits
// for them with a generous limit. When they hang, the test fails and the process
// ends at once: stuck threads can be neither joined nor freed.
//
// Usage:
//   FinishOrExit("two nested passes", [&] { ... start and join threads ... });
// Include as "tests/foundation/uFinishOrExit.h".

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/support/uTestWait.h"

inline void FinishOrExit(const char* what, const std::function<void()>& steps, int timeoutMs = 20000) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    steps();
    done = true;
  });
  if (!WaitUntil([&] { return done.load(); }, timeoutMs)) {
    ADD_FAILURE() << what << ": deadlocked (not finished after " << timeoutMs << " ms)";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}
