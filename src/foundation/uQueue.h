#pragma once
// Growable circular FIFO buffer.
//
// Usage:
//   TQueue<int> q;  q.Push(1); q.Push(2);
//   q.Pop() == 1;  q.PopLast() == 2;  q.First(); q.Last(); q.Get(i); q.Put(i, v);
//   q.SetCapacity(n);  q.Count();  q.IsEmpty();  q.Clear();
// Bad indexes throw EQueueError "List index out of bounds (%d)" (Pop/First/Last on
// an empty queue report index 0), a bad capacity "List capacity out of bounds (%d)".
// Growth: +4 below 9 items, +16 up to 64, then +25 %; order is kept across growth
// and wrap-around. Move-only items (std::unique_ptr) are fine.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class EQueueError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Raises EQueueError with message, %d replaced by value.
[[noreturn]] void QueueError(const char* message, std::int64_t value);

// Thread rules: not thread-safe; the owner locks.
template <class T>
class TQueue {
public:
  static constexpr int kMaxCapacity = 0x7FFFFFF;

  TQueue() = default;
  TQueue(TQueue&&) noexcept = default;
  TQueue& operator=(TQueue&&) noexcept = default;
  virtual ~TQueue() = default;

  void Push(T item) {
    if (FCount == Capacity()) Grow();
    FTail = (FTail + 1) % Capacity();
    FItems[static_cast<std::size_t>(FTail)] = std::move(item);
    ++FCount;
  }
  T Pop() {
    if (FCount == 0) QueueError("List index out of bounds (%d)", 0);
    T item = std::move(FItems[static_cast<std::size_t>(FHead)]);
    FItems[static_cast<std::size_t>(FHead)] = T();
    FHead = (FHead + 1) % Capacity();
    if (--FCount == 0) {
      FHead = 0;
      FTail = -1;
    }
    return item;
  }
  T PopLast() {
    if (FCount == 0) QueueError("List index out of bounds (%d)", 0);
    T item = std::move(FItems[static_cast<std::size_t>(FTail)]);
    FItems[static_cast<std::size_t>(FTail)] = T();
    FTail = (FTail - 1 + Capacity()) % Capacity();
    if (--FCount == 0) {
      FHead = 0;
      FTail = -1;
    }
    return item;
  }
  T& First() { return Get(0); }
  T& Last() { return Get(FCount - 1 < 0 ? 0 : FCount - 1); }
  T& Get(int index) { return FItems[Slot(index)]; }
  const T& Get(int index) const { return FItems[Slot(index)]; }
  void Put(int index, T item) { FItems[Slot(index)] = std::move(item); }

  void SetCapacity(int n) {
    if (n < FCount || n > kMaxCapacity) QueueError("List capacity out of bounds (%d)", n);
    if (n == Capacity()) return;
    std::vector<T> items(static_cast<std::size_t>(n));
    for (int i = 0; i < FCount; ++i) items[static_cast<std::size_t>(i)] = std::move(FItems[Slot(i)]);
    FItems.swap(items);
    FHead = 0;
    FTail = FCount - 1;
    if (n == 0) FTail = -1;
  }

  int Count() const { return FCount; }
  int Capacity() const { return static_cast<int>(FItems.size()); }
  bool IsEmpty() const { return FCount == 0; }
  void Clear() {
    std::vector<T>().swap(FItems);
    FHead = 0;
    FTail = -1;
    FCount = 0;
  }

  // Removes every item for which pred is true; the others keep their order.
  template <class P>
  int RemoveIf(P pred) {
    int kept = 0;
    for (int i = 0; i < FCount; ++i) {
      T& item = FItems[Slot(i)];
      if (pred(item)) continue;
      if (kept != i) FItems[Slot(kept)] = std::move(item);
      ++kept;
    }
    const int removed = FCount - kept;
    for (int i = kept; i < FCount; ++i) FItems[Slot(i)] = T();
    FCount = kept;
    FTail = FCount == 0 ? -1 : (FHead + FCount - 1) % Capacity();
    if (FCount == 0) FHead = 0;
    return removed;
  }

protected:
  virtual void Grow() {
    const int cap = Capacity();
    const int delta = cap > 64 ? cap / 4 : (cap > 8 ? 16 : 4);
    SetCapacity(cap + delta);
  }

private:
  std::size_t Slot(int index) const {
    if (index < 0 || index >= FCount) QueueError("List index out of bounds (%d)", index);
    return static_cast<std::size_t>((FHead + index) % Capacity());
  }

  std::vector<T> FItems;
  int FHead = 0;
  int FTail = -1;
  int FCount = 0;
};
