#pragma once
// Wakes a thread that waits for received bytes (a request waiting for its reply) as
// soon as the receiving side announces a chunk or a close begins, with no gap in
// which an announcement can be missed: the count of announcements is taken before
// the caller's own look at what is waiting.
//
// Usage (links and transports):
//   TCIReceivedSignal FReceived;
//   FReceived.Signal();                                   // receiving thread, after the append
//   FReceived.Change([&] { FClosing = true; });           // a close begins
//   FReceived.Wait(50, [&] { return FClosing.load(); }, [&] { return BytesWaiting() > 0; });
//
// Thread rules: any thread; the closing test runs under the signal's own lock, the
// pending test without it (it may take the owner's locks).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "comm/uci_ICommunicationInterface.h"

namespace tarvo::comm {

class TCIReceivedSignal {
 public:
  void Signal() {
    Change([this] { ++FCount; });
  }
  // Changes what the closing test looks at, then wakes every waiter.
  template <class F>
  void Change(F change) {
    {
      std::lock_guard<std::mutex> g(FLock);
      change();
    }
    FCond.notify_all();
  }
  // Closing when closing() holds (before or while waiting), Data when pending() holds
  // or a chunk was announced meanwhile, else TimedOut after timeoutMs.
  template <class Closing, class Pending>
  TCIWaitResult Wait(std::int32_t timeoutMs, Closing closing, Pending pending) {
    std::unique_lock<std::mutex> l(FLock);
    const std::uint64_t seen = FCount;
    l.unlock();
    if (closing()) return TCIWaitResult::Closing;
    if (pending()) return TCIWaitResult::Data;
    l.lock();
    // A look without waiting (timeoutMs <= 0) makes no wait call: even an expired
    // wait goes to the kernel and puts the thread to sleep for a moment.
    const bool woken = timeoutMs > 0 ? FCond.wait_for(l, std::chrono::milliseconds(timeoutMs),
                                                      [&] { return FCount != seen || closing(); })
                                     : FCount != seen || closing();
    if (closing()) return TCIWaitResult::Closing;
    return woken ? TCIWaitResult::Data : TCIWaitResult::TimedOut;
  }

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  std::uint64_t FCount = 0;  // announcements so far, guarded by FLock
};

}  // namespace tarvo::comm
