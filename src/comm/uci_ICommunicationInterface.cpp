#include "comm/uci_ICommunicationInterface.h"

#include <mutex>

namespace tarvo::comm {

namespace {

// Installed once at program start but read on every traffic thread: guarded.
std::mutex gSpyLock;
TCIDataSpyHook gSpyHook;

}  // namespace

void SetCommunicationDataSpy(const TCIDataSpyHook& hook) {
  std::lock_guard<std::mutex> g(gSpyLock);
  gSpyHook = hook.IsAssigned() ? hook : TCIDataSpyHook();
}

TCIDataSpyHook GetCommunicationDataSpy() {
  std::lock_guard<std::mutex> g(gSpyLock);
  return gSpyHook;
}

}  // namespace tarvo::comm
