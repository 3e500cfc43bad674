#pragma once
// Event queues and dispatcher threads: notifications produced on one thread and
// handled, in posting order, on another.
//
// Usage:
//   TDispatcherThread delivery("CI Data Receive Thread");   // starts its thread
//   slot.SetQueue(&delivery.Queue());                          // see uDispatcherEventSlot.h
//   delivery.Queue().Enqueue(std::make_unique<TMyEvent>(...)); // runs TMyEvent::Execute there
//   TDispatcher d; d.Queue().Enqueue(...); d.ProcessOne();     // the same, driven by hand
// Destroying a TDispatcherThread stops its thread, waits for it and frees the
// events still queued. Destroying it from one of its own handlers is allowed: the
// thread then ends on its own after that handler returns. A subclass that
// overrides HandleException calls Stop() in its own destructor.

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "foundation/uHandler.h"
#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"
#include "foundation/uQueue.h"
#include "foundation/uSyncEvent.h"
#include "foundation/ui_MyInterfacedObject.h"

// A notification on its way to one subscriber: stamped with the slot's id,
// handler and context when posted.
// Thread rules: owned by one queue or poster at a time; no lock of its own.
class TDispatcherEvent {
public:
  virtual ~TDispatcherEvent() = default;
  // Calls Handler with the event's data.
  virtual void Execute() = 0;

  std::string SlotId;
  TAnyHandler Handler;
  TRef<IInterface> Context;
};
using TDispatcherEventPtr = std::unique_ptr<TDispatcherEvent>;

// Thread rules: any thread; all operations under the queue's named lock.
class TDispatcherQueue {
public:
  explicit TDispatcherQueue(std::string lockName = "TDispatcherQueue");
  TDispatcherQueue(const TDispatcherQueue&) = delete;
  TDispatcherQueue& operator=(const TDispatcherQueue&) = delete;
  virtual ~TDispatcherQueue();

  // The queue owns the event from now on.
  virtual void Enqueue(TDispatcherEventPtr event);
  TDispatcherEventPtr Dequeue();  // null when empty
  int Count() const;
  void Clear();
  // Frees the queued events of one slot; the others keep their order.
  int RemoveSlotEvents(const std::string& slotId);

  // Takes the first event and marks its slot as running in one step under the
  // queue's lock, so that RemoveSlotEvents followed by WaitUntilNotExecuting always
  // finds it in one of the two places. Null when empty.
  TDispatcherEventPtr DequeueForExecution();
  // The event taken by DequeueForExecution is done (and freed).
  void EndExecuting();
  // Waits until no event of slotId is running (returns at once on the thread
  // that runs it).
  void WaitUntilNotExecuting(const std::string& slotId);

protected:
  mutable TMultiReadExclusiveWriteSynchronizerExtended FLock;
  TQueue<TDispatcherEventPtr> FEvents;

private:
  std::mutex FRunMutex;
  std::condition_variable FRunDone;
  std::string FRunningSlot;
  std::thread::id FRunningThread;
};

// Thread rules: Queue() from any thread; ProcessOne from one thread at a time.
class TDispatcher {
public:
  TDispatcher();
  explicit TDispatcher(std::unique_ptr<TDispatcherQueue> queue);
  TDispatcher(const TDispatcher&) = delete;
  TDispatcher& operator=(const TDispatcher&) = delete;
  virtual ~TDispatcher();

  TDispatcherQueue& Queue() { return *FQueue; }
  // Executes one queued event; false when the queue was empty. std::exception
  // errors go to HandleException, others propagate; the event is freed in any case.
  bool ProcessOne();

protected:
  virtual void HandleException(TDispatcherEvent& event, const std::exception& error);
  // Cleared when this object is destroyed; a copy taken before running a handler
  // tells afterwards whether the handler freed the dispatcher.
  std::shared_ptr<const std::atomic<bool>> AliveFlag() const { return FAlive; }

  // Shared so that a handler that frees its dispatcher leaves the queue alive
  // until ProcessOne has returned.
  std::shared_ptr<TDispatcherQueue> FQueue;

private:
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
};

// A queue whose Enqueue wakes the dispatcher thread.
class TDispatcherThreadQueue : public TDispatcherQueue {
public:
  TDispatcherThreadQueue() : TDispatcherQueue("TDispatcherThreadQueue") {}
  void Enqueue(TDispatcherEventPtr event) override;
  TSyncEvent& WakeEvent() { return FWakeEvent; }

private:
  TSyncEvent FWakeEvent{TSyncEvent::AutoReset};
};

// Thread rules: Queue() from any thread; handlers run on the dispatcher thread only,
// one at a time.
class TDispatcherThread : public TDispatcher {
public:
  // threadName (cut to 15 characters) names the thread for debuggers; empty keeps
  // the inherited name.
  explicit TDispatcherThread(std::string threadName = {});
  ~TDispatcherThread() override;

  std::thread::id ThreadId() const { return FThreadId; }
  bool IsDispatcherThread() const { return std::this_thread::get_id() == FThreadId; }

protected:
  // Stops and joins the thread (idempotent).
  void Stop();

private:
  void Run(std::shared_ptr<const std::atomic<bool>> alive);

  std::string FThreadName;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
  std::thread::id FThreadId;
};
