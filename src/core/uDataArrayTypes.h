#pragma once
// Counted arrays of live values, handed out through views of increasing power:
// read-only (count, Get), static (plus Put, Fill) and full (plus SetCount).
//
// Usage:
//   TRef<IArrayBoolean> inputs = MakeRef<TArrayBoolean>(8, false);    // count, initial value
//   inputs->Put(0, true);  inputs->Fill(false);  inputs->SetCount(16);  // new elements are zero
//   TRef<IArrayBooleanReadOnly> view = inputs->GetReadOnly();         // same object, fewer rights
//   view->Get(3);  view->GetCount();     // Get outside 0..Count-1 gives false / 0 / 0.0
// Likewise TArrayCardinal (std::uint32_t) and TArrayDouble. A negative count is 0;
// Put outside the range does nothing.

#include <cstdint>
#include <vector>

#include "foundation/ui_MyInterfacedObject.h"

class IArrayCustomReadOnly : public virtual IInterface {
public:
  virtual std::int32_t GetCount() = 0;
};
class IArrayCustomStatic : public virtual IArrayCustomReadOnly {};
class IArrayCustom : public virtual IArrayCustomStatic {
public:
  virtual void SetCount(std::int32_t value) = 0;
};

template <class T>
class IArrayReadOnlyT : public virtual IArrayCustomReadOnly {
public:
  virtual T Get(std::int32_t index) = 0;
};

template <class T>
class IArrayStaticT : public virtual IArrayCustomStatic, public virtual IArrayReadOnlyT<T> {
public:
  virtual void Put(std::int32_t index, T value) = 0;
  virtual void Fill(T value) = 0;
  virtual TRef<IArrayReadOnlyT<T>> GetReadOnly() = 0;
};

template <class T>
class IArrayT : public virtual IArrayCustom, public virtual IArrayStaticT<T> {
public:
  virtual TRef<IArrayStaticT<T>> GetStatic() = 0;
};

using IArrayBooleanReadOnly = IArrayReadOnlyT<bool>;
using IArrayBooleanStatic = IArrayStaticT<bool>;
using IArrayBoolean = IArrayT<bool>;
using IArrayCardinalReadOnly = IArrayReadOnlyT<std::uint32_t>;
using IArrayCardinalStatic = IArrayStaticT<std::uint32_t>;
using IArrayCardinal = IArrayT<std::uint32_t>;
using IArrayDoubleReadOnly = IArrayReadOnlyT<double>;
using IArrayDoubleStatic = IArrayStaticT<double>;
using IArrayDouble = IArrayT<double>;

// Thread rules: no lock of its own; the owner (the fresh data) guards every access.
class TArrayCustom : public TMyInterfacedObject, public virtual IArrayCustom {
public:
  std::int32_t GetCount() override { return FCount; }
  void SetCount(std::int32_t value) override { FCount = value < 0 ? 0 : value; }

protected:
  std::int32_t FCount = 0;
};

// Thread rules: as TArrayCustom.
template <class T>
class TArrayT : public TArrayCustom, public virtual IArrayT<T> {
public:
  explicit TArrayT(std::int32_t count = 0, T initialValue = T()) {
    TArrayT::SetCount(count);
    TArrayT::Fill(initialValue);
  }

  T Get(std::int32_t index) override {
    return index >= 0 && index < FCount ? static_cast<T>(FItems[static_cast<std::size_t>(index)]) : T();
  }
  void Put(std::int32_t index, T value) override {
    if (index >= 0 && index < FCount) FItems[static_cast<std::size_t>(index)] = value;
  }
  void Fill(T value) override { FItems.assign(FItems.size(), value); }
  void SetCount(std::int32_t value) override {
    FItems.resize(static_cast<std::size_t>(value < 0 ? 0 : value), T());
    TArrayCustom::SetCount(value);
  }
  std::int32_t GetCount() override { return TArrayCustom::GetCount(); }
  TRef<IArrayReadOnlyT<T>> GetReadOnly() override { return TRef<IArrayReadOnlyT<T>>(this); }
  TRef<IArrayStaticT<T>> GetStatic() override { return TRef<IArrayStaticT<T>>(this); }

protected:
  ~TArrayT() override { FItems.clear(); }

private:
  std::vector<T> FItems;
};

using TArrayBoolean = TArrayT<bool>;
using TArrayCardinal = TArrayT<std::uint32_t>;
using TArrayDouble = TArrayT<double>;
