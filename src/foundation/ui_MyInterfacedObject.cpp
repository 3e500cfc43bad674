#include "foundation/ui_MyInterfacedObject.h"

int TMyInterfacedObject::AddRef() {
  return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int TMyInterfacedObject::Release() {
  const int n = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Only the release that reaches 0 first destroys; references taken and dropped
  // by the destructor bring the count to 0 again and must not destroy twice.
  if (n != 0 || FDestroying.load(std::memory_order_relaxed)) return n;
  FDestroying.store(true, std::memory_order_relaxed);
  delete this;
  return 0;
}
