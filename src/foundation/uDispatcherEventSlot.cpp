/*
 * Ties each subscriber's handler, context and queue to a generated slot id and delivers events
 * through them. A posted event gets copies of these under the slot's shared lock, then goes to the
 * queue or, without one, runs on the posting thread. The id lets cancellation find the slot's
 * events in a queue shared with other slots. The list adds an outer lock, taken before a slot's
 * own, that keeps posting apart from subscribing and removal.
 */
#include "foundation/uDispatcherEventSlot.h"

#include "foundation/uGuid.h"

// --- slot ----------------------------------------------------------------------

TDispatcherEventSlot::TDispatcherEventSlot(std::string lockName)
    : FLock(std::move(lockName)), FSlotId(NewGUIDString()) {}

TDispatcherEventSlot::~TDispatcherEventSlot() = default;

void TDispatcherEventSlot::Post(TDispatcherEventPtr event, bool stamp) {
  if (!event) return;
  TReadGuard g(FLock);
  // With stamp false the event keeps its own SlotId, and CancelPending matches it only if that
  // equals FSlotId.
  if (stamp) {
    event->SlotId = FSlotId;
    event->Handler = FHandler;
    event->Context = FContext;
  }
  if (FQueue) {
    FQueue->Enqueue(std::move(event));
    return;
  }
  event->Execute();  // event freed on return, also when Execute throws
}

void TDispatcherEventSlot::CancelPending(bool waitForRunning) {
  TDispatcherQueue* queue = GetQueue();
  if (!queue) return;
  // Remove first, then wait: an event leaves the queue and is marked running in one step, so it
  // cannot slip between the two calls.
  queue->RemoveSlotEvents(FSlotId);
  if (waitForRunning) queue->WaitUntilNotExecuting(FSlotId);
}

void TDispatcherEventSlot::SetQueue(TDispatcherQueue* queue) {
  TWriteGuard g(FLock);
  FQueue = queue;
}

TDispatcherQueue* TDispatcherEventSlot::GetQueue() const {
  TReadGuard g(FLock);
  return FQueue;
}

void TDispatcherEventSlot::SetHandler(const TAnyHandler& handler) {
  TWriteGuard g(FLock);
  FHandler = handler;
}

TAnyHandler TDispatcherEventSlot::GetHandler() const {
  TReadGuard g(FLock);
  return FHandler;
}

void TDispatcherEventSlot::SetContext(const TRef<IInterface>& context) {
  // Declared before the guard, so the previous context is released after the lock.
  TRef<IInterface> old;
  TWriteGuard g(FLock);
  old = std::exchange(FContext, context);
}

TRef<IInterface> TDispatcherEventSlot::GetContext() const {
  TReadGuard g(FLock);
  return FContext;
}

// --- slot list -----------------------------------------------------------------

TDispatcherEventSlotList::TDispatcherEventSlotList(std::string lockName) : FLock(std::move(lockName)) {}

TDispatcherEventSlotList::~TDispatcherEventSlotList() { Clear(true); }

// The caller holds FLock. With three slots the loop visits 2, 1, 0; an empty list gives -1.
int TDispatcherEventSlotList::IndexOfLocked(const THandlerKey& key) const {
  for (std::size_t i = FSlots.size(); i-- > 0;)
    if (FSlots[i]->GetHandler().Key == key) return static_cast<int>(i);
  return -1;
}

int TDispatcherEventSlotList::IndexOf(const THandlerKey& key) const {
  TReadGuard g(FLock);
  return IndexOfLocked(key);
}

int TDispatcherEventSlotList::Subscribe(const TAnyHandler& handler, const TRef<IInterface>& context,
                                        TDispatcherQueue* queue) {
  TWriteGuard g(FLock);
  int index = IndexOfLocked(handler.Key);
  if (index < 0) {
    FSlots.push_back(std::make_unique<TDispatcherEventSlotUniversal>());
    index = static_cast<int>(FSlots.size()) - 1;
  }
  TDispatcherEventSlot& slot = *FSlots[static_cast<std::size_t>(index)];
  // The setters lock separately, but the exclusive list lock keeps list posts from seeing a
  // half-updated slot.
  slot.SetHandler(handler);
  slot.SetContext(context);
  slot.SetQueue(queue);
  return index;
}

bool TDispatcherEventSlotList::Unsubscribe(const THandlerKey& key, bool waitForRunning) {
  std::unique_ptr<TDispatcherEventSlotUniversal> slot;
  {
    TWriteGuard g(FLock);
    const int index = IndexOfLocked(key);
    if (index < 0) return false;
    slot = std::move(FSlots[static_cast<std::size_t>(index)]);
    // Later slots move down by one, so indexes returned earlier by Subscribe may no longer fit.
    FSlots.erase(FSlots.begin() + index);
    // Cancelled under the lock: no post can queue a new event for it after this.
    slot->CancelPending(false);
  }
  // Waits without the list lock, so a running handler can still use the list.
  if (waitForRunning) {
    if (TDispatcherQueue* q = slot->GetQueue()) q->WaitUntilNotExecuting(slot->SlotId());
  }
  return true;
}

void TDispatcherEventSlotList::Post(int index, TDispatcherEventPtr event) {
  TReadGuard g(FLock);
  if (index < 0 || index >= static_cast<int>(FSlots.size())) return;
  FSlots[static_cast<std::size_t>(index)]->Post(std::move(event));
}

int TDispatcherEventSlotList::Count() const {
  TReadGuard g(FLock);
  return static_cast<int>(FSlots.size());
}

// With cancel false, queued events still run with their stamped handler.
void TDispatcherEventSlotList::Clear(bool cancel) {
  std::vector<std::unique_ptr<TDispatcherEventSlotUniversal>> old;
  TWriteGuard g(FLock);
  for (auto& s : FSlots)
    if (cancel) s->CancelPending(false);
  old.swap(FSlots);
}
