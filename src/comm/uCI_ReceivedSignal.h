#pragma once
// Wakes a thread that waits for received bytes (a request waiting for its reply) as
// soon as the receiving side announces a chunk or a close begins, with no gap in
// which an announcement can be missed: the count of announcements is taken before
// the caller's own look at what is waiting.
//
// A waiter that names a transport able to read on the waiting thread
// (uCI_ReceiveHere.h) watches the connection itself instead of sleeping on the
// condition; announcements and closes from other threads then wake it through an
// eventfd of the signal's. One such waiter at a time; others sleep on the condition.
//
// Usage (links and transports):
//   TCIReceivedSignal FReceived;
//   FReceived.Signal();                                   // receiving thread, after the append
//   FReceived.Change([&] { FClosing = true; });           // a close begins
//   FReceived.Wait(50, [&] { return FClosing.load(); }, [&] { return BytesWaiting() > 0; });
//   FReceived.Wait(50, closing, pending, transport->ReceiveHere());   // may read itself
//
// Thread rules: any thread; the closing test runs under the signal's own lock, the
// pending test without it (it may take the owner's locks).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "comm/uCI_ReceiveHere.h"
#include "comm/uci_ICommunicationInterface.h"

namespace tarvo::comm {

class TCIReceivedSignal {
 public:
  TCIReceivedSignal() = default;
  ~TCIReceivedSignal();
  TCIReceivedSignal(const TCIReceivedSignal&) = delete;
  TCIReceivedSignal& operator=(const TCIReceivedSignal&) = delete;

  void Signal() {
    Change([this] { ++FCount; });
  }
  // Changes what the closing test looks at, then wakes every waiter.
  template <class F>
  void Change(F change) {
    bool kick;
    {
      std::lock_guard<std::mutex> g(FLock);
      change();
      // A waiter reading on its own thread sees its own announcements anyway.
      kick = FHereWaiting && FHereThread != std::this_thread::get_id();
    }
    FCond.notify_all();
    if (kick) Kick();
  }
  // Closing when closing() holds (before or while waiting), Data when pending() holds
  // or a chunk was announced meanwhile, else TimedOut after timeoutMs.
  // With here, the wait reads from that transport itself where it can.
  template <class Closing, class Pending>
  TCIWaitResult Wait(std::int32_t timeoutMs, Closing closing, Pending pending, ICIReceiveHere* here = nullptr) {
    std::unique_lock<std::mutex> l(FLock);
    const std::uint64_t seen = FCount;
    l.unlock();
    if (closing()) return TCIWaitResult::Closing;
    if (pending()) return TCIWaitResult::Data;
    l.lock();
    if (here && timeoutMs > 0 && !FHereWaiting && KickReady()) {
      FHereWaiting = true;
      FHereThread = std::this_thread::get_id();
      const TCIWaitResult r = WaitHere(l, timeoutMs, seen, closing, *here);
      FHereWaiting = false;
      FHereThread = {};
      return r;
    }
    // A look without waiting (timeoutMs <= 0) makes no wait call: even an expired
    // wait goes to the kernel and puts the thread to sleep for a moment.
    if (timeoutMs <= 0) {
      if (closing()) return TCIWaitResult::Closing;
      return FCount != seen ? TCIWaitResult::Data : TCIWaitResult::TimedOut;
    }
    return Sleep(l, Deadline(timeoutMs), seen, closing);
  }

 private:
  using TDeadline = std::chrono::steady_clock::time_point;
  static TDeadline Deadline(std::int32_t timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  // The ordinary wait on the condition; l held.
  template <class Closing>
  TCIWaitResult Sleep(std::unique_lock<std::mutex>& l, TDeadline deadline, std::uint64_t seen, Closing& closing) {
    const bool woken = FCond.wait_until(l, deadline, [&] { return FCount != seen || closing(); });
    if (closing()) return TCIWaitResult::Closing;
    return woken ? TCIWaitResult::Data : TCIWaitResult::TimedOut;
  }
  // Called and returns with l held; releases it while the transport waits.
  template <class Closing>
  TCIWaitResult WaitHere(std::unique_lock<std::mutex>& l, std::int32_t timeoutMs, std::uint64_t seen,
                         Closing& closing, ICIReceiveHere& here) {
    const TDeadline deadline = Deadline(timeoutMs);
    for (;;) {
      if (closing()) return TCIWaitResult::Closing;
      if (FCount != seen) return TCIWaitResult::Data;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return TCIWaitResult::TimedOut;
      l.unlock();
      const TCIReceiveHereResult r = here.ReceiveHere(static_cast<std::int32_t>(left.count()), FKickFd);
      if (r == TCIReceiveHereResult::Woken) Drain();
      l.lock();
      // The ordinary wait for what is left of the time.
      if (r == TCIReceiveHereResult::Unavailable) return Sleep(l, deadline, seen, closing);
    }
  }
  // The eventfd exists (made on first use); FLock held.
  bool KickReady();
  void Kick();
  void Drain();

  std::mutex FLock;
  std::condition_variable FCond;
  std::uint64_t FCount = 0;  // announcements so far, guarded by FLock
  // The waiter reading on its own thread, guarded by FLock.
  bool FHereWaiting = false;
  std::thread::id FHereThread;
  int FKickFd = -1;  // eventfd, made under FLock, closed by the destructor
};

}  // namespace tarvo::comm
