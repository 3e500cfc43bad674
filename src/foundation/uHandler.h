#pragma once
// Handlers: a function bound to a subscriber object, compared by the pair
// (function, subscriber) so that removal finds what subscription stored.
//
// Usage:
//   THandler<int, const std::string&> h = THandler<int, const std::string&>::Bind(this, &TMy::OnText);
//   auto h2 = THandler<int>::Function(&FreeFn, subscriber);     // void FreeFn(S* subscriber, int)
//   auto h3 = THandler<int>::Callback(this, [this](int v) {...}); // explicit subscriber identity,
//                                                                 // optional tag to tell two apart
//   h(5, "x");  h == h2;  h.IsAssigned();
// Eventers and dispatcher slots take these (and have Add(this, &TMy::OnX) shortcuts).

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

// The identity of a handler: subscriber address plus the bytes and type of the
// function (member function pointer, function pointer or caller's tag).
// Thread rules: a value.
class THandlerKey {
public:
  THandlerKey() = default;

  template <class F>
  static THandlerKey Make(const void* subscriber, F function) {
    static_assert(std::is_trivially_copyable_v<F> && sizeof(F) <= kMaxBytes);
    THandlerKey k;
    k.FObject = subscriber;
    k.FType = &typeid(F);
    k.FLen = sizeof(F);
    std::memcpy(k.FBytes.data(), &function, sizeof(F));
    return k;
  }

  const void* Object() const { return FObject; }
  bool IsEmpty() const { return FType == nullptr; }

  bool operator==(const THandlerKey& o) const {
    if (FObject != o.FObject || FLen != o.FLen) return false;
    if ((FType == nullptr) != (o.FType == nullptr)) return false;
    if (FType && *FType != *o.FType) return false;
    return std::memcmp(FBytes.data(), o.FBytes.data(), FLen) == 0;
  }

private:
  static constexpr std::size_t kMaxBytes = 32;
  const void* FObject = nullptr;
  const std::type_info* FType = nullptr;
  std::size_t FLen = 0;
  std::array<unsigned char, kMaxBytes> FBytes{};
};

// A handler with its type erased, as eventers and dispatcher events store it.
// Thread rules: a value; the function it holds is shared and never changed.
struct TAnyHandler {
  THandlerKey Key;
  std::shared_ptr<const void> Fn;  // points to a std::function<void(Args...)>

  bool IsAssigned() const { return Fn != nullptr && Key.Object() != nullptr; }
  void Clear() {
    Key = THandlerKey();
    Fn.reset();
  }
  bool operator==(const TAnyHandler& o) const { return Key == o.Key; }
};

// Function part of the key of a callback handler.
struct TCallbackTag {
  std::uintptr_t Tag;
};

// Thread rules: a value; copies may be called from any thread at once.
template <class... Args>
class THandler {
public:
  using TFunction = std::function<void(Args...)>;

  THandler() = default;
  explicit THandler(TAnyHandler any) : FAny(std::move(any)) {}

  // Member function of a subscriber object: Bind(this, &TMyClass::OnEvent).
  template <class C, class M>
    requires std::is_member_function_pointer_v<M> && std::is_invocable_v<M, C*, Args...>
  static THandler Bind(C* subscriber, M method) {
    THandler h;
    h.FAny.Key = THandlerKey::Make(static_cast<const void*>(subscriber), method);
    h.FAny.Fn = std::make_shared<const TFunction>(
        [subscriber, method](Args... args) { (subscriber->*method)(std::forward<Args>(args)...); });
    return h;
  }

  // Free function that receives the subscriber first: void Fn(S* subscriber, Args...).
  template <class S>
  static THandler Function(void (*fn)(S*, Args...), S* subscriber) {
    THandler h;
    h.FAny.Key = THandlerKey::Make(static_cast<const void*>(subscriber), fn);
    h.FAny.Fn = std::make_shared<const TFunction>(
        [fn, subscriber](Args... args) { fn(subscriber, std::forward<Args>(args)...); });
    return h;
  }

  // Any callable, identified by (subscriber, tag).
  static THandler Callback(const void* subscriber, TFunction fn, std::uintptr_t tag = 0) {
    THandler h;
    h.FAny.Key = KeyOf(subscriber, tag);
    h.FAny.Fn = std::make_shared<const TFunction>(std::move(fn));
    return h;
  }
  static THandlerKey KeyOf(const void* subscriber, std::uintptr_t tag = 0) {
    return THandlerKey::Make(subscriber, TCallbackTag{tag});
  }

  bool IsAssigned() const { return FAny.IsAssigned(); }
  const void* Subscriber() const { return FAny.Key.Object(); }
  const THandlerKey& Key() const { return FAny.Key; }
  const TAnyHandler& Any() const { return FAny; }

  // Calls the function; a handler without function or subscriber does nothing.
  void operator()(Args... args) const {
    if (!FAny.IsAssigned()) return;
    (*static_cast<const TFunction*>(FAny.Fn.get()))(std::forward<Args>(args)...);
  }

  // Calls a type-erased handler created by this same THandler<Args...>.
  static void Invoke(const TAnyHandler& any, Args... args) {
    if (!any.IsAssigned()) return;
    (*static_cast<const TFunction*>(any.Fn.get()))(std::forward<Args>(args)...);
  }

  bool operator==(const THandler& o) const { return FAny.Key == o.FAny.Key; }

private:
  TAnyHandler FAny;
};
