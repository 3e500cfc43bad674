#pragma once
// The stack device engine: the base of every device that talks over a protocol stack.
// It owns the device's address and default time-out, turns a request (instruction and
// data) into a packet with a free signature, waits for the reply on the caller's
// thread or sends it and handles the reply when the stack delivers it, records the
// outcome of the last request, and implements the instructions every Korvel device
// understands (identification, address, communication settings, user name, serial).
//
// Usage (a derived device):
//   class TMyDevice : public TKorvelStackDevice, public virtual IMyDevice {
//     TMyDevice() : TKorvelStackDevice(KorvelAdrUniversal) {}
//     bool ReadThing(std::string& out) { return Query(0x42, "\x01", {}, true, -1, out); }
//     int ProcessSpontaneous(const TKorvelFormat97& p) override { ...; return 0; }
//   };
//   TRef<TMyDevice> d = MakeRef<TMyDevice>();
//   d->SetStack(stack);  d->SetAddress(0x31);
//   if (!d->ReadThing(x)) ... d->GetLastStatus() / d->GetLastAck() tell why.
//   d->SetStack(nullptr);   // stack and device hold references to each other
//
// Requests may come from several threads at once. ProcessReply runs on the link's
// delivery thread and calls reply callbacks with the signature lock held: a callback
// must not issue requests on the same device.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/uEventer.h"
#include "foundation/uSyncEvent.h"
#include "foundation/uiNodedInterface.h"
#include "protocol/uKorvel97.h"
#include "protocol/uKorvelRequestOutcome.h"
#include "protocol/uKorvelStack.h"

// Outcome of the last request (GetLastStatus).
enum : std::uint8_t {
  KorvelStatusNone = 0,       // nothing yet (after ResetLastStatus)
  KorvelStatusOk = 1,         // reply with acknowledgement 0
  KorvelStatusNoReply = 2,    // time-out or nothing usable
  KorvelStatusBadPacket = 3,  // a reply that fails the packet check
  KorvelStatusNak = 4,        // reply with an acknowledgement other than 0
};

// Instructions every Korvel device understands.
enum : std::uint8_t {
  KorvelInstWriteAddress = 0xE0,
  KorvelInstWriteParameterE1 = 0xE1,
  KorvelInstWriteUserName = 0xE2,
  KorvelInstCommandE3 = 0xE3,
  KorvelInstEnableConfiguration = 0xE4,
  KorvelInstSetAddressBySerial = 0xEB,
  KorvelInstWriteParameterEE = 0xEE,
  KorvelInstReadAddress = 0xF0,
  KorvelInstReadParameterF1 = 0xF1,
  KorvelInstReadUserName = 0xF2,
  KorvelInstReadIdentification = 0xF3,
  KorvelInstReadSerialNumber = 0xFA,
  KorvelInstReadParameterFE = 0xFE,
};

// Baud-rate index of the communication settings: 0..11 = 110 .. 230400 baud.
// An index outside the table gives 0; a rate outside it gives -1.
int KorvelBaudRateOfIndex(int index);
int KorvelIndexOfBaudRate(int baudRate);

// Called with (request as sent, reply) when the reply of an unwaited request arrives.
using TKorvelReplyCallback = std::function<void(const TKorvelFormat97& request, const TKorvelFormat97& reply)>;

// One signature slot.
struct TKorvelStackItemSIG {
  bool Free = true;
  std::uint8_t Inst = 0;
  std::chrono::system_clock::time_point Timestamp{};  // local time of the request
  std::uint32_t Deadline = 0;                          // tick count after which the slot may be reused
  std::shared_ptr<TSyncEvent> Event;                   // signalled on reply instead of freeing
  TKorvelFormat97 Reply;
  TKorvelReplyCallback Callback;
  TKorvelFormat97 Request;  // kept only for requests with a callback
};

class IKorvelStackDevice : public virtual INodedInterfaceCore {
 public:
  virtual TRef<IKorvelStack> GetStack() = 0;
  // Leaves the old stack and joins the new one (either may be null).
  virtual void SetStack(const TRef<IKorvelStack>& stack) = 0;
  virtual std::uint8_t GetAddress() = 0;
  // Sets the address; sends nothing.
  virtual void SetAddress(std::uint8_t address) = 0;
  // Called by the stack for every packet addressed to this device; result 0.
  virtual int ReceivePacket(const TKorvelFormat97& packet) = 0;

  // Queries: synchronous, the device's Timeout, acknowledgement 0 needed.
  virtual bool SendCommandE3() = 0;
  virtual bool ReadIdentification() = 0;
  virtual bool ReadParameterF1(std::uint8_t& value) = 0;
  virtual bool WriteParameterE1(std::uint8_t value) = 0;
  virtual bool ReadUserName(std::string& name) = 0;
  // $00, then the text cut to 16 bytes; one $00 more when it is shorter.
  virtual bool WriteUserName(std::string_view name) = 0;
  virtual bool ReadIdentificationString(std::string& text) = 0;
  virtual bool ReadParameterFE(bool& value) = 0;
  virtual bool WriteParameterEE(bool value) = 0;
  virtual bool ReadSerialNumber(std::int16_t& productNumber, std::int16_t& serialNumber, std::int32_t& extra) = 0;
  // address: the device's address afterwards (taken from the reply when it has one).
  virtual bool ReadAddress(std::uint8_t& address) = 0;
  virtual bool WriteAddress(std::uint8_t address) = 0;
  virtual bool SetAddressBySerialNumber(std::uint16_t productNumber, std::uint16_t serialNumber,
                                        std::uint8_t newAddress) = 0;
  virtual bool ReadCommSettings(std::uint8_t& address, int& baudRate) = 0;
  virtual bool WriteCommSettings(std::uint8_t address, int baudRate) = 0;
  // $E4 with a fixed time-out of 500 ms. The module honours it for the next request
  // only: send the write it enables under HoldRequests.
  virtual bool EnableConfiguration() = 0;
  // Synchronous; true when a reply arrived, whatever its acknowledgement (in ack).
  virtual bool Request(std::uint8_t inst, std::string_view data, int timeoutMs, std::uint8_t& ack,
                       std::string& replyData) = 0;

  virtual std::uint8_t GetLastStatus() = 0;
  virtual void ResetLastStatus() = 0;
  // Acknowledgement code of the last reply; -1 when none.
  virtual std::int32_t GetLastAck() = 0;
  // Not 0: every request uses this signature and no slot bookkeeping takes place.
  virtual void SetFixedSig(std::uint8_t sig) = 0;
  virtual std::uint8_t GetFixedSig() = 0;
  virtual void SetTimeout(std::int32_t timeoutMs) = 0;
};

// Thread rules: any thread; FSigLock guards the signature table, the rest is atomic or
// under the node's lock. Every request is sent under FRequestHold (see HoldRequests).
// Lock order: FRequestHold, stack, link, then FSigLock.
class TKorvelStackDevice : public TNodedInterface, public virtual IKorvelStackDevice {
 public:
  static constexpr std::int32_t DefaultTimeoutMs = 1000;
  static constexpr std::int32_t EnableConfigurationTimeoutMs = 500;
  // From this many full passes over busy slots on, each further pass shows
  // "SIG stack overload".
  static constexpr int SigOverloadPasses = 5;

  explicit TKorvelStackDevice(std::uint8_t address);
  TKorvelStackDevice(const std::string& guidString, std::uint8_t address);
  // Starts at $FE, loads "ADR"/"fixedSIG" from the element, joins owner when it is a stack.
  TKorvelStackDevice(const pugi::xml_node& configNode, const TRef<IInterface>& owner);

  // IKorvelStackDevice
  TRef<IKorvelStack> GetStack() override;
  void SetStack(const TRef<IKorvelStack>& stack) override;
  std::uint8_t GetAddress() override;
  void SetAddress(std::uint8_t address) override;
  int ReceivePacket(const TKorvelFormat97& packet) override;
  bool SendCommandE3() override;
  bool ReadIdentification() override;
  bool ReadParameterF1(std::uint8_t& value) override;
  bool WriteParameterE1(std::uint8_t value) override;
  bool ReadUserName(std::string& name) override;
  bool WriteUserName(std::string_view name) override;
  bool ReadIdentificationString(std::string& text) override;
  bool ReadParameterFE(bool& value) override;
  bool WriteParameterEE(bool value) override;
  bool ReadSerialNumber(std::int16_t& productNumber, std::int16_t& serialNumber, std::int32_t& extra) override;
  bool ReadAddress(std::uint8_t& address) override;
  bool WriteAddress(std::uint8_t address) override;
  bool SetAddressBySerialNumber(std::uint16_t productNumber, std::uint16_t serialNumber,
                                std::uint8_t newAddress) override;
  bool ReadCommSettings(std::uint8_t& address, int& baudRate) override;
  bool WriteCommSettings(std::uint8_t address, int baudRate) override;
  bool EnableConfiguration() override;
  bool Request(std::uint8_t inst, std::string_view data, int timeoutMs, std::uint8_t& ack,
               std::string& replyData) override;
  std::uint8_t GetLastStatus() override;
  void ResetLastStatus() override;
  std::int32_t GetLastAck() override;
  void SetFixedSig(std::uint8_t sig) override;
  std::uint8_t GetFixedSig() override;
  void SetTimeout(std::int32_t timeoutMs) override;

  // Persistence: adds "ADR" (#$hh) and "fixedSIG" to the noded attributes.
  void LoadConfig(const pugi::xml_node& node, bool setNode, bool forceGUID) override;
  void SaveConfig() override;

  // The request engine. timeoutMs < 0 means the device's Timeout. With wait, the
  // reply is awaited (Transact); without, the packet is only sent and callback, when
  // given, is called from ProcessReply once the reply arrives. reply: the parsed reply
  // of a waited request (cleared otherwise).
  bool Execute(std::uint8_t inst, std::string_view data, const TKorvelReplyCallback& callback, bool wait,
               int timeoutMs, TKorvelFormat97& reply);
  // Execute; with wait it also needs acknowledgement 0. Outputs set only on success.
  bool ExecuteAck(std::uint8_t inst, std::string_view data, const TKorvelReplyCallback& callback, bool wait,
                  int timeoutMs, std::uint8_t& ack, std::string& replyData);
  bool Query(std::uint8_t inst, std::string_view data, const TKorvelReplyCallback& callback, bool wait,
             int timeoutMs, std::string& replyData);
  bool Command(std::uint8_t inst, std::string_view data, const TKorvelReplyCallback& callback = {},
               bool wait = true, int timeoutMs = -1);
  // While the returned lock lives, requests through this device from other threads
  // wait; this thread's own go on (it nests). For requests that must reach the module
  // back to back, such as $E4 and the write it enables for the next request only.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> HoldRequests();
  // A free signature (or FixedSig), its slot marked taken until timeoutMs passes.
  std::uint8_t AllocSig(std::uint8_t inst, int timeoutMs, std::shared_ptr<TSyncEvent> event = nullptr);
  void FreeSig(std::uint8_t sig);
  std::int32_t GetTimeout();

  // Identification read by ReadIdentification.
  std::string GetFirmwareVersion();
  std::string GetDetails();
  bool GetIdentified();
  std::uint8_t GetParameterF1();
  // A copy of one signature slot (diagnostics and tests).
  TKorvelStackItemSIG GetSigItem(std::uint8_t sig);
  // Told of every request that waited for its reply (null: nobody). It must outlive
  // the requests; set it before they start, clear it after they ended.
  void SetRequestObserver(IKorvelRequestObserver* observer) { FObserver.store(observer, std::memory_order_release); }

 protected:
  ~TKorvelStackDevice() override;

  void SetLastStatus(std::uint8_t status);
  void SetLastAck(std::int32_t ack);
  // Spontaneous messages ($0C..$0F); nothing here. Runs on the delivery thread.
  virtual int ProcessSpontaneous(const TKorvelFormat97& packet);
  // A reply (INST below 6) for a request sent without waiting. Runs on the delivery thread.
  virtual int ProcessReply(const TKorvelFormat97& packet);

 private:
  void Register();
  // Keeps the outcome for this thread and tells the observer.
  void RequestEnded(std::uint8_t inst, TKorvelOutcome outcome, std::uint32_t roundTripMicros = 0);
  bool SlotAvailable(std::uint8_t sig, std::uint32_t now) const;

  std::atomic<std::int32_t> FTimeout{DefaultTimeoutMs};
  std::recursive_mutex FRequestHold;  // held while a request or a held sequence is sent
  std::mutex FSigLock;  // guards FLastSig and FItems
  std::uint8_t FLastSig = 0;
  std::atomic<std::uint8_t> FAdr{KorvelAdrUniversal};
  std::array<TKorvelStackItemSIG, 256> FItems;
  TRef<IKorvelStack> FStack;  // under the node's lock
  std::string FFirmwareVersion;  // under the node's lock
  std::string FDetails;          // under the node's lock
  std::atomic<bool> FIdentified{false};
  std::atomic<std::uint8_t> FParameterF1{0};
  std::atomic<std::uint8_t> FLastStatus{KorvelStatusNone};
  std::atomic<std::int32_t> FLastAck{-1};
  std::atomic<std::uint8_t> FFixedSig{0};
  std::atomic<IKorvelRequestObserver*> FObserver{nullptr};
};

// The process-wide list (not owning) of live stack devices. Handlers get a snapshot.
using TevnterKorvelDeviceListChanged = TEventerT<const std::vector<IKorvelStackDevice*>&>;
TevnterKorvelDeviceListChanged& KorvelDeviceListChangedEventer();
std::vector<IKorvelStackDevice*> KorvelDeviceList();
