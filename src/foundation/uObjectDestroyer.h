#pragma once
// The process-wide "Object Destroyer Thread": frees objects that cannot be freed
// where their last user lets go of them, because freeing means waiting for a thread
// that is the calling thread itself (a delivery or receiving thread whose handler
// drops the last reference to the object that owns it).
//
// Usage:
//   DestroyLater(std::move(FDeliveryThread));   // any std::unique_ptr<T>
// The thread starts on first use and stops at exit; objects still queued then are
// freed with it, and objects handed over during exit are freed at once on the caller.
//
// Thread rules: DestroyLater from any thread, the destroyer's own handlers included;
// the objects' destructors run on the destroyer thread, one at a time.

#include <memory>
#include <utility>

#include "foundation/uDispatcher.h"

// Owns an object until the destroyer thread runs it.
// Thread rules: as TDispatcherEvent.
template <class T>
class TObjectDestroyEvent : public TDispatcherEvent {
 public:
  explicit TObjectDestroyEvent(std::unique_ptr<T> object) : FObject(std::move(object)) {}
  void Execute() override { FObject.reset(); }

 private:
  std::unique_ptr<T> FObject;
};

// Queues the event on the destroyer thread; during exit runs it at once.
void EnqueueObjectDestroy(TDispatcherEventPtr event);

template <class T>
void DestroyLater(std::unique_ptr<T> object) {
  if (!object) return;
  EnqueueObjectDestroy(std::make_unique<TObjectDestroyEvent<T>>(std::move(object)));
}
