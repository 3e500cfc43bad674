/*
 * Plays a transport in memory: written bytes are collected for the test, and an optional responder
 * answers them as the far end would. Opening, closing and clearing only change atomic flags and
 * counters, while texts and the responder are guarded by FDataLock. Configuration passes through
 * the base class first and is then searched for the fake's own keys. A provider object adds two
 * named factories and removes them when it is destroyed.
 */
#include "uCI_FakeTransport.h"

#include <chrono>
#include <thread>

#include "comm/uCI_ConnectionString.h"
#include "comm/uCI_TransportRegistry.h"

namespace tarvo::comm::test {

TFakeTransport::TFakeTransport(std::string providerName)
    : TCommunicationInternalBufferInterface("TFakeTransport"), FProviderName(std::move(providerName)) {
  FLive.fetch_add(1);
}

TFakeTransport::~TFakeTransport() { FLive.fetch_sub(1); }

std::string TFakeTransport::GetConfiguration() {
  std::lock_guard<std::mutex> g(FDataLock);
  std::string text = TCommunicationInternalBufferInterface::GetConfiguration();
  if (!FSetting.empty()) text += ";setting=" + FSetting;
  return text;
}

void TFakeTransport::ClearOutput() { FClearOutputCount.fetch_add(1); }

std::string TFakeTransport::TakeWritten() {
  std::lock_guard<std::mutex> g(FDataLock);
  std::string out;
  out.swap(FWritten);
  return out;
}

void TFakeTransport::SetResponder(TResponder responder) {
  std::lock_guard<std::mutex> g(FDataLock);
  FResponder = std::move(responder);
}

std::string TFakeTransport::LastConfiguration() {
  std::lock_guard<std::mutex> g(FDataLock);
  return FLastConfiguration;
}

bool TFakeTransport::InternalOpen() {
  // Counted before the delay and the result, so failed and unfinished opens are included.
  FOpenCount.fetch_add(1);
  // A slow connect: the transport's lock is held all the while.
  if (int ms = FOpenDelayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (!FOpenResult.load()) return false;
  FOpen.store(true);
  return true;
}

bool TFakeTransport::InternalClose(bool /*force*/) {
  FCloseCount.fetch_add(1);
  FOpen.store(false);
  return true;
}

std::int32_t TFakeTransport::InternalWrite(const std::string& data) {
  if (!FOpen.load()) return 0;
  TResponder responder;
  {
    std::lock_guard<std::mutex> g(FDataLock);
    FWritten += data;
    // The responder is copied and called after the lock is released, because it may call
    // TakeWritten or SetResponder, which take the same non-recursive mutex.
    responder = FResponder;
  }
  if (responder) responder(*this, data);
  return static_cast<std::int32_t>(data.size());
}

bool TFakeTransport::ApplyConfiguration(const std::string& text) {
  if (!TCommunicationInternalBufferInterface::ApplyConfiguration(text)) return false;
  bool reject = false;
  // Rejection comes before the fake stores anything, so its last text and setting stay as they
  // were.
  if (GetBooleanValue(text, "reject", reject) && reject) return false;
  std::lock_guard<std::mutex> g(FDataLock);
  FLastConfiguration = text;
  std::string setting;
  // A text without this key keeps the earlier setting.
  if (GetStringValue(text, "setting", setting)) FSetting = setting;
  return true;
}

TFakeTransportProviders::TFakeTransportProviders() {
  RegisterTransportFactory("FAKE_A", [] { return TTransportRef(MakeRef<TFakeTransport>("FAKE_A")); });
  RegisterTransportFactory("FAKE_B", [] { return TTransportRef(MakeRef<TFakeTransport>("FAKE_B")); });
}

TFakeTransportProviders::~TFakeTransportProviders() {
  UnregisterTransportFactory("FAKE_A");
  UnregisterTransportFactory("FAKE_B");
}

}  // namespace tarvo::comm::test
