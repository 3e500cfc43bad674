#pragma once
// Reference-counted interfaced objects.
//
// Usage:
//   class IFoo : public virtual IInterface {           // an interface: abstract, virtual base
//   public: virtual int Foo() = 0; };
//   class TFoo : public TMyInterfacedObject, public virtual IFoo {
//   public: int Foo() override { return 42; } };
//
//   TRef<IFoo> foo = MakeRef<TFoo>();                   // the only way to create such objects
//   TRef<IInterface> any = foo;                         // implicit up-cast
//   if (TRef<IBar> bar = Supports<IBar>(any)) ...      // "does it implement IBar" (dynamic_cast)
//   SameObject(a, b)                                   // identity, whatever interface a and b are
//
// The count starts at 1 while the constructor runs and MakeRef adopts that
// reference, so TRef<...>(this) taken and dropped inside a constructor cannot
// destroy the half-built object. Release that reaches 0 again while the object is
// already being destroyed (a destructor handing out TRef(this)) does nothing.
// Never delete such an object yourself, never create one on the stack or as a member.
//
// Thread rules: the count is atomic (AddRef/Release from any thread); one TRef is used
// like one std::shared_ptr; each object guards the rest of its state itself.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

// The root of every interface. Interfaces derive from it *virtually*, so any
// interface pointer converts to the one IInterface subobject of its object.
class IInterface {
public:
  virtual int AddRef() = 0;
  virtual int Release() = 0;

protected:
  IInterface() = default;
  IInterface(const IInterface&) = default;
  IInterface& operator=(const IInterface&) = default;
  virtual ~IInterface() = default;
};

// Thread rules: AddRef/Release from any thread; the object itself decides the rest.
class TMyInterfacedObject : public virtual IInterface {
public:
  TMyInterfacedObject() = default;
  TMyInterfacedObject(const TMyInterfacedObject&) = delete;
  TMyInterfacedObject& operator=(const TMyInterfacedObject&) = delete;

  int AddRef() final;
  int Release() final;

  int RefCount() const { return FRefCount.load(std::memory_order_relaxed); }
  bool Destroying() const { return FDestroying.load(std::memory_order_relaxed); }

protected:
  ~TMyInterfacedObject() override = default;

private:
  // 1 during construction: MakeRef adopts this reference.
  std::atomic<int> FRefCount{1};
  std::atomic<bool> FDestroying{false};
};

struct TAdoptRef {};
inline constexpr TAdoptRef AdoptRef{};

// Intrusive counted reference, in the manner of boost::intrusive_ptr.
// Thread rules: like std::shared_ptr: one TRef object is not to be changed by two
// threads at once; different TRefs to one object may be used freely.
template <class T>
class TRef {
public:
  using element_type = T;

  TRef() noexcept = default;
  TRef(std::nullptr_t) noexcept {}
  // Takes a new reference.
  TRef(T* p) noexcept : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  // Takes over a reference the caller already owns (no AddRef).
  TRef(T* p, TAdoptRef) noexcept : FPtr(p) {}
  TRef(const TRef& other) noexcept : TRef(other.FPtr) {}
  TRef(TRef&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(const TRef<U>& other) noexcept : TRef(static_cast<T*>(other.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef(TRef<U>&& other) noexcept : FPtr(other.detach()) {}
  ~TRef() {
    if (FPtr) FPtr->Release();
  }

  TRef& operator=(const TRef& other) noexcept {
    TRef(other).swap(*this);
    return *this;
  }
  TRef& operator=(TRef&& other) noexcept {
    TRef(std::move(other)).swap(*this);
    return *this;
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TRef& operator=(const TRef<U>& other) noexcept {
    TRef(other).swap(*this);
    return *this;
  }
  TRef& operator=(T* p) noexcept {
    TRef(p).swap(*this);
    return *this;
  }
  TRef& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void reset() noexcept { TRef().swap(*this); }
  void swap(TRef& other) noexcept { std::swap(FPtr, other.FPtr); }
  // Gives up the reference without releasing it.
  T* detach() noexcept { return std::exchange(FPtr, nullptr); }

  T* get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }

private:
  T* FPtr = nullptr;
};

template <class T, class U>
bool operator==(const TRef<T>& a, const TRef<U>& b) noexcept {
  return a.get() == b.get();
}
template <class T>
bool operator==(const TRef<T>& a, std::nullptr_t) noexcept {
  return a.get() == nullptr;
}

// Creates a counted object; the constructor's initial reference goes to the result.
template <class T, class... Args>
TRef<T> MakeRef(Args&&... args) {
  static_assert(std::is_base_of_v<TMyInterfacedObject, T>, "MakeRef needs a TMyInterfacedObject");
  return TRef<T>(new T(std::forward<Args>(args)...), AdoptRef);
}

// The identity of the object behind any interface pointer (its IInterface subobject).
inline const IInterface* ObjectIdentity(const IInterface* p) noexcept { return p; }
template <class T>
const IInterface* ObjectIdentity(const TRef<T>& r) noexcept {
  return r.get() ? static_cast<const IInterface*>(r.get()) : nullptr;
}
template <class A, class B>
bool SameObject(const A& a, const B& b) noexcept {
  return ObjectIdentity(a) == ObjectIdentity(b);
}

// Supports<I>(x): a reference to the same object as interface I, or null when the
// object does not implement I (or x is null).
template <class I, class U>
TRef<I> Supports(U* p) {
  if (!p) return nullptr;
  return TRef<I>(dynamic_cast<I*>(p));
}
template <class I, class U>
TRef<I> Supports(const TRef<U>& r) {
  return Supports<I>(r.get());
}
