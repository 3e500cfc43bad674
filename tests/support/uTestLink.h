#pragma once
// An in-memory link for tests: what is written goes to a scripted responder (request
// bytes -> reply bytes, optionally late or none), and replies arrive like on a real
// link: a "device" thread puts them into the receive buffer, and a separate delivery
// thread tells the subscribers (OnDataRcv / DataRcvEventer), who then Read.
//
// Usage:
//   auto link = MakeRef<TTestLink>([](const std::string& request) { return reply; });
//   link->Open();
//   link->SetReplyDelayMs(120);        // replies become readable 120 ms after the write
//   link->Inject(bytes);               // bytes "from the device", delivered with a notice
//   link->InjectWaiting(bytes);        // bytes waiting in the buffer, no notice yet
//   link->WaitForWrites(3, 1000);      // until three writes were made
//   link->Written();                   // every write so far, in order
// Include as "tests/support/uTestLink.h"; link tarvo_testsupport.
// The responder runs on the device thread, one request at a time, in order; an empty
// reply means the device stays silent. Closing the link drops later replies.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/uci_ICommunicationInterface.h"

using TTestResponder = std::function<std::string(const std::string& request)>;

// Thread rules: any thread; the responder runs on the link's device thread, the
// receive notices on its delivery thread (never while a lock of the link is held).
class TTestLink : public tarvo::comm::TCommunicationInterfaceDataSpy {
 public:
  explicit TTestLink(TTestResponder responder = {});

  void SetResponder(TTestResponder responder);
  void SetReplyDelayMs(int delayMs);
  // Bytes from the device: into the receive buffer, then a receive notice.
  void Inject(const std::string& bytes);
  // Bytes into the receive buffer without a notice (they wait for the next Read).
  void InjectWaiting(const std::string& bytes);

  std::vector<std::string> Written();
  std::size_t WriteCount();
  // True when at least count writes were made within timeoutMs.
  bool WaitForWrites(std::size_t count, int timeoutMs);
  // Receive notices delivered so far.
  std::size_t NoticeCount();
  // True when the device thread has nothing pending and no notice is running.
  bool WaitIdle(int timeoutMs);

  // ICommunicationInterface
  bool GetActive() override;
  std::string GetLinkName() override { return "TEST"; }
  std::int32_t BytesWaiting() override;
  void ClearInput() override;
  void ClearOutput() override;

 protected:
  ~TTestLink() override;

  bool InternalOpen() override;
  bool InternalClose(bool force) override;
  std::int32_t InternalWrite(const std::string& data) override;
  void InternalRead(std::string& data) override;
  bool ApplyConfiguration(const std::string&) override { return true; }

 private:
  struct TState;
  static void DeviceThread(std::shared_ptr<TState> state);
  static void DeliveryThread(std::shared_ptr<TState> state);

  std::shared_ptr<TState> FState;
  std::thread FDeviceThread;
  std::thread FDeliveryThread;
};
