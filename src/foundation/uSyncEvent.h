#pragma once
// Wait/signal events (condition variable based, no spinning).
//
// Usage:
//   TSyncEvent ev(TSyncEvent::AutoReset);       // or ManualReset
//   ev.SetEvent();                              // from any thread
//   if (ev.WaitFor(100)) ...                    // true when signalled within 100 ms
//   ev.Wait();  ev.ResetEvent();
// An auto-reset event wakes one waiter and resets itself; a signal given while
// nobody waits is kept until the next wait.

#include <chrono>
#include <condition_variable>
#include <mutex>

// Thread rules: any thread.
class TSyncEvent {
public:
  enum TMode { AutoReset, ManualReset };
  explicit TSyncEvent(TMode mode = AutoReset, bool initiallySet = false) : FMode(mode), FSet(initiallySet) {}
  TSyncEvent(const TSyncEvent&) = delete;
  TSyncEvent& operator=(const TSyncEvent&) = delete;

  void SetEvent() {
    {
      std::lock_guard<std::mutex> g(FMutex);
      FSet = true;
    }
    if (FMode == AutoReset)
      FCond.notify_one();
    else
      FCond.notify_all();
  }
  void ResetEvent() {
    std::lock_guard<std::mutex> g(FMutex);
    FSet = false;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> g(FMutex);
    return FSet;
  }
  // Milliseconds; a negative time-out waits without limit.
  bool WaitFor(int timeoutMs) {
    std::unique_lock<std::mutex> l(FMutex);
    if (timeoutMs < 0)
      FCond.wait(l, [this] { return FSet; });
    else if (!FCond.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return FSet; }))
      return false;
    if (FMode == AutoReset) FSet = false;
    return true;
  }
  void Wait() { WaitFor(-1); }

private:
  const TMode FMode;
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  bool FSet;
};
