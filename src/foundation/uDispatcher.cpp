#include "foundation/uDispatcher.h"

#include "foundation/uLog.h"
#include "foundation/uThreadName.h"

// --- queue ---------------------------------------------------------------------

TDispatcherQueue::TDispatcherQueue(std::string lockName) : FLock(std::move(lockName)) {}

TDispatcherQueue::~TDispatcherQueue() { Clear(); }

void TDispatcherQueue::Enqueue(TDispatcherEventPtr event) {
  if (!event) return;
  TWriteGuard g(FLock);
  FEvents.Push(std::move(event));
}

TDispatcherEventPtr TDispatcherQueue::Dequeue() {
  TWriteGuard g(FLock);
  if (FEvents.IsEmpty()) return nullptr;
  return FEvents.Pop();
}

int TDispatcherQueue::Count() const {
  TReadGuard g(FLock);
  return FEvents.Count();
}

void TDispatcherQueue::Clear() {
  TQueue<TDispatcherEventPtr> old;
  {
    TWriteGuard g(FLock);
    std::swap(old, FEvents);
  }
  // Events are freed outside the lock: their contexts may be the last references
  // to objects that post again while they die.
}

int TDispatcherQueue::RemoveSlotEvents(const std::string& slotId) {
  std::vector<TDispatcherEventPtr> removed;
  TWriteGuard g(FLock);
  return FEvents.RemoveIf([&](TDispatcherEventPtr& e) {
    if (!e || e->SlotId != slotId) return false;
    removed.push_back(std::move(e));
    return true;
  });
}

TDispatcherEventPtr TDispatcherQueue::DequeueForExecution() {
  TWriteGuard g(FLock);
  if (FEvents.IsEmpty()) return nullptr;
  TDispatcherEventPtr event = FEvents.Pop();
  std::lock_guard<std::mutex> l(FRunMutex);
  FRunningSlot = event->SlotId;
  FRunningThread = std::this_thread::get_id();
  return event;
}

void TDispatcherQueue::EndExecuting() {
  {
    std::lock_guard<std::mutex> l(FRunMutex);
    FRunningSlot.clear();
    FRunningThread = std::thread::id();
  }
  FRunDone.notify_all();
}

void TDispatcherQueue::WaitUntilNotExecuting(const std::string& slotId) {
  std::unique_lock<std::mutex> l(FRunMutex);
  FRunDone.wait(l, [&] {
    return FRunningSlot != slotId || FRunningThread == std::this_thread::get_id() || slotId.empty();
  });
}

void TDispatcherThreadQueue::Enqueue(TDispatcherEventPtr event) {
  if (!event) return;
  // Woken under the lock: once the dispatcher can take the event this call touches
  // the queue no more, and the event may well free the dispatcher and its queue.
  TWriteGuard g(FLock);
  FEvents.Push(std::move(event));
  FWakeEvent.SetEvent();
}

// --- dispatcher ----------------------------------------------------------------

TDispatcher::TDispatcher() : FQueue(std::make_unique<TDispatcherQueue>()) {}

TDispatcher::TDispatcher(std::unique_ptr<TDispatcherQueue> queue) : FQueue(std::move(queue)) {
  if (!FQueue) FQueue = std::make_unique<TDispatcherQueue>();
}

TDispatcher::~TDispatcher() { FAlive->store(false); }

void TDispatcher::HandleException(TDispatcherEvent&, const std::exception&) {}

bool TDispatcher::ProcessOne() {
  std::shared_ptr<TDispatcherQueue> queue = FQueue;
  const std::shared_ptr<std::atomic<bool>> alive = FAlive;
  TDispatcherEventPtr event = queue->DequeueForExecution();
  if (!event) return false;
  // The event is freed before waiters of CancelPending are let go.
  struct TEndGuard {
    TDispatcherQueue* Queue;
    TDispatcherEventPtr& Event;
    ~TEndGuard() {
      Event.reset();
      Queue->EndExecuting();
    }
  } endGuard{queue.get(), event};
  try {
    event->Execute();
  } catch (const std::exception& e) {
    // A handler that freed this dispatcher leaves nobody to hand the error to.
    if (alive->load()) HandleException(*event, e);
  }
  return true;
}

// --- dispatcher thread ---------------------------------------------------------

TDispatcherThread::TDispatcherThread(std::string threadName)
    : TDispatcher(std::make_unique<TDispatcherThreadQueue>()), FThreadName(std::move(threadName)) {
  FThread = std::thread([this, alive = AliveFlag()] { Run(alive); });
  FThreadId = FThread.get_id();
}

TDispatcherThread::~TDispatcherThread() { Stop(); }

void TDispatcherThread::Stop() {
  if (!FThread.joinable()) return;
  if (IsDispatcherThread()) {
    // Freed by one of its own handlers: the thread cannot wait for itself. It
    // stops touching this object as soon as the handler returns (the alive flag
    // is cleared by then).
    FThread.detach();
    return;
  }
  FTerminated.store(true);
  static_cast<TDispatcherThreadQueue&>(*FQueue).WakeEvent().SetEvent();
  FThread.join();
}

void TDispatcherThread::Run(std::shared_ptr<const std::atomic<bool>> alive) {
  if (!FThreadName.empty()) SetCurrentThreadName(FThreadName);
  TSyncEvent& wake = static_cast<TDispatcherThreadQueue&>(*FQueue).WakeEvent();
  while (!FTerminated.load()) {
    try {
      ProcessOne();
    } catch (...) {
      // The loop survives whatever a handler throws.
    }
    if (!alive->load()) return;  // this object is gone
    // Every Enqueue sets the event (kept until this wait), so an idle thread sleeps
    // until there is work or Stop.
    if (FQueue->Count() == 0) wake.Wait();
  }
}
