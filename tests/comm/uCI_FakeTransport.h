#pragma once
// A transport without hardware for the link tests: the test plays the far end.
//
// Usage:
//   TRef<TFakeTransport> t = MakeRef<TFakeTransport>("FAKE_A");
//   t->Receive("bytes");              // what a receiving thread does with a chunk
//   t->TakeWritten();                 // everything written since the last call
//   t->SetOpenResult(false);          // the next opens fail
//   t->SetOpenDelayMs(1000);          // the next opens take a second
//   t->SetResponder([](TFakeTransport& far, const std::string& written) { far.Receive("OK"); });
//   TFakeTransport::LiveCount();      // instances alive, to see that one was freed
//   TFakeTransportProviders fakes;    // registers FAKE_A and FAKE_B in the factory table
// Configuration keys it understands: "reject" (boolean: refuse the whole text) and
// "setting" (any text, reported back by GetConfiguration).
//
// Thread rules: any thread; Receive may be called from several threads.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "comm/uCI_CommunicationInterface.h"

namespace tarvo::comm::test {

class TFakeTransport : public TCommunicationInternalBufferInterface {
 public:
  using TResponder = std::function<void(TFakeTransport& farEnd, const std::string& written)>;

  explicit TFakeTransport(std::string providerName = "FAKE");

  bool IsOpen() override { return FOpen.load(); }
  std::string GetProviderName() override { return FProviderName; }
  // Base text plus ";setting=<value>" once a setting was applied.
  std::string GetConfiguration() override;
  void ClearOutput() override;

  // Far end.
  void Receive(const std::string& bytes) { DoReadString(bytes); }
  void RaiseError(const std::string& name, const TStringList& args, std::int32_t code) { DoError(name, args, code); }
  std::string TakeWritten();
  void SetOpenResult(bool ok) { FOpenResult.store(ok); }
  // The next opens take this long, as a TCP connect to a module that does not answer.
  void SetOpenDelayMs(int ms) { FOpenDelayMs.store(ms); }
  void SetResponder(TResponder responder);

  int OpenCount() const { return FOpenCount.load(); }
  int CloseCount() const { return FCloseCount.load(); }
  int ClearOutputCount() const { return FClearOutputCount.load(); }
  std::string LastConfiguration();
  static int LiveCount() { return FLive.load(); }

 protected:
  ~TFakeTransport() override;

  bool InternalOpen() override;
  bool InternalClose(bool force) override;
  std::int32_t InternalWrite(const std::string& data) override;
  bool ApplyConfiguration(const std::string& text) override;

 private:
  const std::string FProviderName;
  std::atomic<bool> FOpen{false};
  std::atomic<bool> FOpenResult{true};
  std::atomic<int> FOpenDelayMs{0};
  std::atomic<int> FOpenCount{0};
  std::atomic<int> FCloseCount{0};
  std::atomic<int> FClearOutputCount{0};
  std::mutex FDataLock;
  std::string FWritten;
  std::string FLastConfiguration;
  std::string FSetting;
  TResponder FResponder;
  static inline std::atomic<int> FLive{0};
};

// Registers factories for "FAKE_A" and "FAKE_B" while it lives.
class TFakeTransportProviders {
 public:
  TFakeTransportProviders();
  ~TFakeTransportProviders();
  TFakeTransportProviders(const TFakeTransportProviders&) = delete;
  TFakeTransportProviders& operator=(const TFakeTransportProviders&) = delete;
};

}  // namespace tarvo::comm::test
