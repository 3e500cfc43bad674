#pragma once
// Thread-safe multicast notification lists.
//
// Usage:
//   TEventerT<int, const std::string&> OnText;          // usually a member of the notifying object
//   OnText.Add(this, &TMy::HandleText);                 // void TMy::HandleText(int, const std::string&)
//   OnText.Remove(this, &TMy::HandleText);
//   OnText.AddCallback(this, [](int, const std::string&) {...});   // identity (this, tag=0)
//   OnText.RemoveCallback(this);
//   OnText.Notify(5, "text");                            // calls every handler in turn
//
// Subscribing the same (function, subscriber) twice keeps one subscription. Add,
// Remove and Notify may be called from any thread and from inside a handler; no
// lock is held while a handler runs. A handler is never entered by two passes at
// once: a pass that reaches a handler another thread is running waits for it in
// 10 ms steps. A pass on a thread that is itself inside a handler of this eventer
// (a nested pass) never waits: it skips the handlers running on this thread and on
// others, since those may be waiting for it. Exceptions thrown by handlers are
// dropped. A handler added during a pass is called by that pass.
// Remove (and Clear) return once the handler is no longer running on another
// thread, so the subscriber may be freed then; on the handler's own thread they do
// not wait, nor when the thread running it is itself waiting in Remove for a
// handler this thread runs (that wait would never end). RemoveNoWait + WaitRemoved
// split the two steps for callers that hold a lock the handler may need.
// The subscriber must unsubscribe before it is destroyed.
// The eventer must outlive every Notify running on it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/uHandler.h"

// Thread rules: every operation from any thread; handlers run with no lock held.
class TEventer {
public:
  TEventer() = default;
  TEventer(const TEventer&) = delete;
  TEventer& operator=(const TEventer&) = delete;
  virtual ~TEventer();

  // A removal whose wait for the running handler is still to come.
  struct TRemoval {
    std::uint64_t Serial = 0;  // the subscription running elsewhere; 0: nothing to wait for
  };

  // Removes every subscription; waits as Remove does.
  void Clear();
  // Unsubscribes at once; the wait for the handler running on another thread is
  // left to WaitRemoved.
  TRemoval RemoveNoWait(const THandlerKey& key);
  void WaitRemoved(const TRemoval& removal);
  bool IsNotifying() const;
  // Active subscriptions.
  int Count() const;
  bool Contains(const THandlerKey& key) const;

protected:
  void AddHandler(const TAnyHandler& handler);
  void RemoveHandler(const THandlerKey& key);
  // One notification pass; data is handed to DoNotify unchanged.
  void NotifyData(const void* data);
  virtual void DoNotify(const TAnyHandler& handler, const void* data) = 0;

private:
  struct TEventerRec {
    bool Active = false;
    TAnyHandler Handler;
    bool Busy = false;
    std::thread::id BusyThread;
    std::uint64_t Serial = 0;  // identifies the subscription wherever compaction moves it
  };
  // A thread waiting in Remove for the subscription Serial to return.
  struct TRemoveWait {
    std::thread::id Thread;
    std::uint64_t Serial;
  };
  enum class TSearch { Call, End, Busy };
  // Handlers of entries dropped under the lock go to dropped, to be freed after it.
  TSearch FindNext(std::size_t& i, std::vector<TAnyHandler>& dropped);
  const TEventerRec* FindSerial(std::uint64_t serial) const;
  bool InsideHandler(std::thread::id thread) const;
  TRemoval RemoveLocked(const THandlerKey& key, TAnyHandler& dropped);
  bool WaitWouldDeadlock(std::thread::id runner) const;
  void WaitNotRunning(std::unique_lock<std::mutex>& lock, std::uint64_t serial);

  mutable std::mutex FLock;
  std::condition_variable FCallDone;  // a handler returned
  std::vector<TEventerRec> FRecs;
  std::vector<TRemoveWait> FRemoveWaits;
  int FNotifyDepth = 0;
  std::uint64_t FNextSerial = 1;
  std::atomic<bool> FDestroying{false};
};

template <class... Args>
class TEventerT : public TEventer {
public:
  using THandlerType = THandler<Args...>;
  using TFunction = typename THandlerType::TFunction;

  void Add(const THandlerType& handler) { AddHandler(handler.Any()); }
  void Remove(const THandlerType& handler) { RemoveHandler(handler.Key()); }

  template <class C, class M>
    requires std::is_member_function_pointer_v<M> && std::is_invocable_v<M, C*, Args...>
  void Add(C* subscriber, M method) {
    Add(THandlerType::Bind(subscriber, method));
  }
  template <class C, class M>
    requires std::is_member_function_pointer_v<M>
  void Remove(C* subscriber, M method) {
    RemoveHandler(THandlerKey::Make(static_cast<const void*>(subscriber), method));
  }
  template <class C, class M>
    requires std::is_member_function_pointer_v<M>
  TRemoval RemoveNoWait(C* subscriber, M method) {
    return TEventer::RemoveNoWait(THandlerKey::Make(static_cast<const void*>(subscriber), method));
  }
  template <class C, class M>
    requires std::is_member_function_pointer_v<M>
  bool Contains(C* subscriber, M method) const {
    return TEventer::Contains(THandlerKey::Make(static_cast<const void*>(subscriber), method));
  }

  void AddCallback(const void* subscriber, TFunction fn, std::uintptr_t tag = 0) {
    Add(THandlerType::Callback(subscriber, std::move(fn), tag));
  }
  void RemoveCallback(const void* subscriber, std::uintptr_t tag = 0) {
    RemoveHandler(THandlerType::KeyOf(subscriber, tag));
  }

  void Notify(Args... args) {
    std::tuple<Args&...> rec(args...);
    NotifyData(&rec);
  }

protected:
  void DoNotify(const TAnyHandler& handler, const void* data) override {
    const auto& rec = *static_cast<const std::tuple<Args&...>*>(data);
    std::apply([&handler](Args&... a) { THandlerType::Invoke(handler, a...); }, rec);
  }
};
