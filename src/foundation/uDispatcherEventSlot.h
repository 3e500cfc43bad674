#pragma once
// Event slots: one subscriber's handler, context and queue. Posting stamps the
// event with them and queues it (it then runs on the queue's dispatcher thread) or,
// without a queue, runs it at once on the posting thread.
//
// Usage:
//   TDispatcherEventSlotListT<const TRef<IInterface>&, const std::string&> ReadSlots;  // in the producer
//   ReadSlots.Subscribe(this, &TMy::OnRead, context, &dispatcher.Queue());  // or queue nullptr
//   ReadSlots.PostToAll(sender, bytes);       // one event per subscriber
//   ReadSlots.Unsubscribe(this, &TMy::OnRead);// cancels its queued events, then frees its slot
//   ReadSlots.Clear(true);
//
//   TDispatcherEventSlotT<int> slot;  slot.SetHandler(this, &TMy::OnValue); slot.SetQueue(&q);
//   slot.PostArgs(42);   slot.CancelPending();
//
// Own events: derive from TDispatcherEvent (or use TDispatcherEventT<Args...>) and
// Post(std::make_unique<TMyEvent>(...)). The queue must outlive the slots that post
// to it. A handler run without a queue runs under the slot's (and list's) shared
// lock: it must not change the slot or list it was posted from. CancelPending removes
// queued events; CancelPending(true) also waits for one of the slot's events that the
// dispatcher is running right now (never hold a lock that handler needs when you do).

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/uDispatcher.h"

// Calls a THandler<Args...> with its stored data, when handler function and
// subscriber are both set.
// Thread rules: as TDispatcherEvent.
template <class... Args>
class TDispatcherEventT : public TDispatcherEvent {
public:
  explicit TDispatcherEventT(Args... args) : Data(args...) {}
  void Execute() override {
    if (!Handler.IsAssigned()) return;
    std::apply([this](auto&... a) { THandler<Args...>::Invoke(Handler, a...); }, Data);
  }
  std::tuple<std::decay_t<Args>...> Data;
};

// Events of the framework itself: an object (not owned) or a counted interface.
using TDispatcherEventObjectEvent = TDispatcherEventT<void*>;
using TDispatcherEventInterfaceEvent = TDispatcherEventT<const TRef<IInterface>&>;

// Thread rules: any thread; changes under the slot's exclusive lock, posting under
// its shared lock.
class TDispatcherEventSlot {
public:
  explicit TDispatcherEventSlot(std::string lockName = "TDispatcherEventSlot");
  TDispatcherEventSlot(const TDispatcherEventSlot&) = delete;
  TDispatcherEventSlot& operator=(const TDispatcherEventSlot&) = delete;
  virtual ~TDispatcherEventSlot();

  void Post(TDispatcherEventPtr event, bool stamp = true);
  void CancelPending(bool waitForRunning = false);

  void SetQueue(TDispatcherQueue* queue);
  TDispatcherQueue* GetQueue() const;
  // The handler must have been made for the event type posted here.
  void SetHandler(const TAnyHandler& handler);
  TAnyHandler GetHandler() const;
  void SetContext(const TRef<IInterface>& context);
  TRef<IInterface> GetContext() const;
  const std::string& SlotId() const { return FSlotId; }

private:
  mutable TMultiReadExclusiveWriteSynchronizerExtended FLock;
  const std::string FSlotId;
  TDispatcherQueue* FQueue = nullptr;
  TAnyHandler FHandler;
  TRef<IInterface> FContext;
};

class TDispatcherEventSlotUniversal : public TDispatcherEventSlot {
public:
  TDispatcherEventSlotUniversal() : TDispatcherEventSlot("TDispatcherEventSlotUniversal") {}
};

template <class... Args>
class TDispatcherEventSlotT : public TDispatcherEventSlot {
public:
  using THandlerType = THandler<Args...>;
  using TEvent = TDispatcherEventT<Args...>;
  using TDispatcherEventSlot::TDispatcherEventSlot;

  void SetHandler(const THandlerType& handler) { TDispatcherEventSlot::SetHandler(handler.Any()); }
  template <class C, class M>
    requires std::is_member_function_pointer_v<M> && std::is_invocable_v<M, C*, Args...>
  void SetHandler(C* subscriber, M method) {
    SetHandler(THandlerType::Bind(subscriber, method));
  }
  void PostArgs(Args... args) { Post(std::make_unique<TEvent>(args...)); }
};

using TDispatcherEventSlotObjectEventCustom = TDispatcherEventSlotT<void*>;
using TDispatcherEventSlotObjectEvent = TDispatcherEventSlotT<void*>;

// Thread rules: any thread; changes under the list's exclusive lock, posting under
// its shared lock.
class TDispatcherEventSlotList {
public:
  explicit TDispatcherEventSlotList(std::string lockName = "TDispatcherEventSlotList");
  TDispatcherEventSlotList(const TDispatcherEventSlotList&) = delete;
  TDispatcherEventSlotList& operator=(const TDispatcherEventSlotList&) = delete;
  virtual ~TDispatcherEventSlotList();

  // Reuses the slot with an equal handler, else appends one; returns its index.
  int Subscribe(const TAnyHandler& handler, const TRef<IInterface>& context, TDispatcherQueue* queue);
  // Cancels the slot's queued events and frees it; false when not subscribed.
  bool Unsubscribe(const THandlerKey& key, bool waitForRunning = false);
  // Searched from the last slot down; -1 when absent.
  int IndexOf(const THandlerKey& key) const;
  // An index outside the list discards the event.
  void Post(int index, TDispatcherEventPtr event);
  int Count() const;
  void Clear(bool cancel);

protected:
  // Calls f(slot) for every slot under the shared lock.
  template <class F>
  void ForEachSlot(F f) {
    TReadGuard g(FLock);
    for (auto& s : FSlots) f(*s);
  }

private:
  int IndexOfLocked(const THandlerKey& key) const;

  mutable TMultiReadExclusiveWriteSynchronizerExtended FLock;
  std::vector<std::unique_ptr<TDispatcherEventSlotUniversal>> FSlots;
};

template <class... Args>
class TDispatcherEventSlotListT : public TDispatcherEventSlotList {
public:
  using THandlerType = THandler<Args...>;
  using TFunction = typename THandlerType::TFunction;
  using TEvent = TDispatcherEventT<Args...>;
  using TDispatcherEventSlotList::TDispatcherEventSlotList;

  int Subscribe(const THandlerType& handler, const TRef<IInterface>& context = nullptr,
                TDispatcherQueue* queue = nullptr) {
    return TDispatcherEventSlotList::Subscribe(handler.Any(), context, queue);
  }
  template <class C, class M>
    requires std::is_member_function_pointer_v<M> && std::is_invocable_v<M, C*, Args...>
  int Subscribe(C* subscriber, M method, const TRef<IInterface>& context = nullptr,
                TDispatcherQueue* queue = nullptr) {
    return Subscribe(THandlerType::Bind(subscriber, method), context, queue);
  }
  int SubscribeCallback(const void* subscriber, TFunction fn, const TRef<IInterface>& context = nullptr,
                        TDispatcherQueue* queue = nullptr, std::uintptr_t tag = 0) {
    return Subscribe(THandlerType::Callback(subscriber, std::move(fn), tag), context, queue);
  }
  template <class C, class M>
    requires std::is_member_function_pointer_v<M>
  bool Unsubscribe(C* subscriber, M method, bool waitForRunning = false) {
    return TDispatcherEventSlotList::Unsubscribe(THandlerKey::Make(static_cast<const void*>(subscriber), method),
                                                 waitForRunning);
  }
  bool UnsubscribeCallback(const void* subscriber, std::uintptr_t tag = 0, bool waitForRunning = false) {
    return TDispatcherEventSlotList::Unsubscribe(THandlerType::KeyOf(subscriber, tag), waitForRunning);
  }
  template <class C, class M>
    requires std::is_member_function_pointer_v<M>
  int IndexOf(C* subscriber, M method) const {
    return TDispatcherEventSlotList::IndexOf(THandlerKey::Make(static_cast<const void*>(subscriber), method));
  }

  // One new event per subscriber, posted through its slot.
  void PostToAll(Args... args) {
    ForEachSlot([&](TDispatcherEventSlot& slot) { slot.Post(std::make_unique<TEvent>(args...)); });
  }
};

using TDispatcherEventSlotListInterfaceEventCustom = TDispatcherEventSlotListT<const TRef<IInterface>&>;
