/*
 * Checks that DestroyLater ends an object's life on a thread other than the caller's, even when
 * the caller is the object's own dispatcher thread. Each watched object holds a reference to a
 * promise in the test and fulfils it from its destructor. The test then waits on the matching
 * future for up to five seconds, so an object that is not freed in time shows as a failed check.
 */
#include "foundation/uObjectDestroyer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

// Reports the thread its destructor runs on.
struct TWatched {
  explicit TWatched(std::promise<std::thread::id>& freed) : Freed(freed) {}
  // Only a reference: the promise belongs to the test and must outlive the object, which is freed
  // on another thread.
  std::promise<std::thread::id>& Freed;
  ~TWatched() { Freed.set_value(std::this_thread::get_id()); }
};

// An event that runs a function.
class TFnEvent : public TDispatcherEvent {
public:
  explicit TFnEvent(std::function<void()> fn) : FFn(std::move(fn)) {}
  void Execute() override { FFn(); }

private:
  std::function<void()> FFn;
};

TEST(ObjectDestroyer, FreesTheObjectSoonOnAnotherThread) {
  std::promise<std::thread::id> freed;
  std::future<std::thread::id> where = freed.get_future();
  DestroyLater(std::make_unique<TWatched>(freed));
  ASSERT_EQ(where.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
  DestroyLater(std::unique_ptr<TWatched>());  // nothing to free: no effect
}

TEST(ObjectDestroyer, DispatcherThreadHandedOverByItsOwnHandlerIsStoppedAndJoined) {
  // What a link does when its delivery thread's handler drops the link.
  struct TDispatcherWatched : TDispatcherThread {
    std::promise<void>& Gone;
    explicit TDispatcherWatched(std::promise<void>& gone) : TDispatcherThread("Watched"), Gone(gone) {}
    // Gone is set after Stop returns, so a ready future also shows that stopping did not block.
    ~TDispatcherWatched() override { Stop(); Gone.set_value(); }
  };
  std::promise<void> gone;
  std::future<void> goneFuture = gone.get_future();
  auto owner = std::make_unique<TDispatcherWatched>(gone);
  // The handler moves owner away, so the object is reached through this plain pointer, which must
  // not be used after the handover.
  TDispatcherWatched* raw = owner.get();
  std::promise<bool> ranOnIt;
  raw->Queue().Enqueue(std::make_unique<TFnEvent>([&] {
    ranOnIt.set_value(raw->IsDispatcherThread());
    DestroyLater(std::move(owner));
  }));
  EXPECT_TRUE(ranOnIt.get_future().get());
  EXPECT_EQ(goneFuture.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
