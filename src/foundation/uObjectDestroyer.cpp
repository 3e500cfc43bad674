#include "foundation/uObjectDestroyer.h"

#include <atomic>
#include <mutex>

namespace {

// One per process, started when first needed and stopped at exit.
struct TDestroyer {
  std::mutex Lock;
  std::unique_ptr<TDispatcherThread> Thread;
  ~TDestroyer() {
    Ended.store(true);
    std::unique_ptr<TDispatcherThread> t;
    {
      std::lock_guard<std::mutex> g(Lock);
      t = std::move(Thread);
    }
    // Freed outside the lock: what it still frees may hand over more objects.
  }
  static inline std::atomic<bool> Ended{false};
};

TDestroyer& Destroyer() {
  static TDestroyer destroyer;
  return destroyer;
}

}  // namespace

void EnqueueObjectDestroy(TDispatcherEventPtr event) {
  if (!event) return;
  if (TDestroyer::Ended.load()) {
    event->Execute();  // at exit; a dispatcher thread freed by its own handler detaches itself
    return;
  }
  TDestroyer& d = Destroyer();
  std::lock_guard<std::mutex> g(d.Lock);
  if (!d.Thread) d.Thread = std::make_unique<TDispatcherThread>("Object Destroyer Thread");
  d.Thread->Queue().Enqueue(std::move(event));
}
