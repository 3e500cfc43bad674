#pragma once
// The transport side of a link: the contract the serial, TCP and FTDI transports share
// (ITransportInterface) and their base class (TTransportInterface), plus the base of
// transports that receive on a thread of their own and keep the bytes in a buffer
// (TCommunicationInternalBufferInterface). The only user of transports is the
// communication wrapper (uCI_Wrapper.h), which creates them through the factory
// table of uCI_TransportRegistry.h.
//
// Writing a transport:
//   class TMyTransport : public TCommunicationInternalBufferInterface {
//    public:
//     TMyTransport() : TCommunicationInternalBufferInterface("TMyTransport") {}
//     ~TMyTransport() override { Close(true); }         // close an open link yourself
//     bool IsOpen() override;
//     std::string GetProviderName() override { return "MY_PROVIDER"; }
//     std::string GetConfiguration() override;           // base text + ";key=value" items
//     void ClearOutput() override;
//    protected:
//     bool InternalOpen() override;                       // called under Lock
//     bool InternalClose(bool force) override;            // true when closed afterwards
//     std::int32_t InternalWrite(const std::string& data) override;
//     bool ApplyConfiguration(const std::string& text) override {
//       if (!TCommunicationInternalBufferInterface::ApplyConfiguration(text)) return false;
//       int32_t v; if (GetIntegerValue(text, "port", v)) ...;  // uCI_ConnectionString.h
//       return true;
//     }
//   };
//   // on the receiving thread, for every chunk:      DoReadString(bytes);
//   // on failure (any thread):                        DoError("SetBaudRate", {text}, code);
//   // in the .cpp:                                    TARVO_REGISTER_TRANSPORT(MY_PROVIDER, TMyTransport);
//
// Subscribers name the queue their handler runs on:
//   transport->ReadStringSlots().Subscribe(this, &TMy::OnRead, nullptr, &delivery.Queue());
//   void TMy::OnRead(const TRef<ITransportInterface>& sender, const std::string& text);
// Without a queue the handler runs at once on the notifying thread.
//
// Lock order: link (wrapper), then transport (Lock), then receive buffer (BufferLock).
// The receiving thread takes only BufferLock, never Lock, so a caller that holds Lock
// for a whole request still sees the reply arrive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "comm/uCI_ReceivedSignal.h"
#include "comm/uCI_TransportRegistry.h"
#include "comm/uci_ICommunicationInterface.h"
#include "foundation/uDispatcherEventSlot.h"
#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"
#include "foundation/ui_MyInterfacedObject.h"

namespace tarvo::comm {

class ITransportInterface;
using TTransportRef = TRef<ITransportInterface>;

// Handler types of the transport notifications (Sender first).
using TCITransportNotifyEvent = THandler<const TTransportRef&>;
using TCITransportStringEvent = THandler<const TTransportRef&, const std::string& /*text*/>;
using TCITransportErrorEvent = THandler<const TTransportRef&, const std::string& /*name*/,
                                        const TStringList& /*args*/, std::int32_t /*code*/>;

// Subscriber lists: one slot (handler, context, queue or none) per subscriber; notifying
// posts one event per subscriber. The events keep a counted reference to the Sender.
using TCINotifyEventSlotList = TDispatcherEventSlotListT<const TTransportRef&>;
using TCINotifyStringEventSlotList = TDispatcherEventSlotListT<const TTransportRef&, const std::string&>;
using TCINotifyErrorEventSlotList =
    TDispatcherEventSlotListT<const TTransportRef&, const std::string&, const TStringList&, std::int32_t>;
using TCINotifyStringDispatcherEvent = TCINotifyStringEventSlotList::TEvent;
using TCINotifyErrorDispatcherEvent = TCINotifyErrorEventSlotList::TEvent;

// The transport's Transaction callback: gets Prefix + the text received so far;
// returns true when the answer is complete (the opposite sense of the link's).
using TCITransportTransactionCallback = std::function<bool(const std::string& received)>;

// Failures are reported through ErrorSlots, never thrown by Open, Close,
// SetConfiguration, Write or Read of the base: "Open", "Close", "SetConfiguration"
// (argument: the text), "DoOpen", "DoClose", "DoReadString", "DoWriteString",
// "DoConfigurationChange" (argument: the text), code 0; transports add their own.
class ITransportInterface : public virtual IInterface {
 public:
  virtual bool IsOpen() = 0;
  virtual void SetActive(bool value) = 0;
  virtual std::string GetConfiguration() = 0;
  virtual void SetConfiguration(const std::string& text) = 0;
  virtual bool Open() = 0;
  // Force also closes a transport that looks closed, and makes a Transaction running
  // on another thread stop within a millisecond or so.
  virtual bool Close(bool force) = 0;
  virtual std::string GetDescription() = 0;
  // The registry name ("SERIAL_PORT", ...).
  virtual std::string GetProviderName() = 0;
  virtual std::int32_t Write(const std::string& data) = 0;
  // Takes every byte received so far.
  virtual void Read(std::string& data) = 0;
  virtual std::int32_t BytesWaiting() = 0;
  virtual void ClearInput() = 0;
  virtual void ClearOutput() = 0;
  // Waits at most timeoutMs until received bytes are waiting (at once when some are),
  // ending early with Closing when a forced Close begins. Takes no lock of the transport.
  virtual TCIWaitResult WaitReceived(std::int32_t timeoutMs) = 0;
  // The transport's bytes as a waiting thread may read them itself (uCI_ReceiveHere.h),
  // or none; valid as long as the transport.
  virtual ICIReceiveHere* ReceiveHere() = 0;
  virtual void Transaction(const std::string& data, std::int32_t firstTimeout, std::int32_t interCharTimeout,
                           std::int32_t totalTimeout, bool clearIn, bool clearOut,
                           const TCITransportTransactionCallback& callback, const std::string& prefix,
                           std::string& answer) = 0;
  virtual TCINotifyEventSlotList& OpenSlots() = 0;
  virtual TCINotifyEventSlotList& CloseSlots() = 0;
  virtual TCINotifyStringEventSlotList& ReadStringSlots() = 0;
  virtual TCINotifyStringEventSlotList& WriteStringSlots() = 0;
  virtual TCINotifyStringEventSlotList& ConfigurationChangeSlots() = 0;
  virtual TCINotifyErrorEventSlotList& ErrorSlots() = 0;
  // The transport's lock: exclusive (refused, with the lock's error, to a thread that
  // holds the shared section) and shared.
  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
};

// Thread rules: any thread. Open, Close, SetActive, SetConfiguration, Write, Read and
// Transaction run under Lock (exclusive); notifications to subscribers with a queue
// never block the notifying thread; a subclass's receiving thread only calls
// DoReadString / DoError.
class TTransportInterface : public TMyInterfacedObject, public virtual ITransportInterface {
 public:
  // className names the lock (and the buffer lock of the buffered base).
  explicit TTransportInterface(std::string className = "TTransportInterface");

  bool IsOpen() override = 0;
  void SetActive(bool value) override;
  // "provider=" + GetProviderName(); subclasses append ";key=value" items.
  std::string GetConfiguration() override;
  void SetConfiguration(const std::string& text) override;
  bool Open() override;
  bool Close(bool force) override;
  // "provider=" + GetProviderName().
  std::string GetDescription() override;
  std::string GetProviderName() override = 0;
  std::int32_t Write(const std::string& data) override;
  void Read(std::string& data) override;
  std::int32_t BytesWaiting() override = 0;
  void ClearInput() override = 0;
  void ClearOutput() override = 0;
  // Woken by SignalReceived and by a forced Close; a transport that never signals
  // makes every wait last its full time.
  TCIWaitResult WaitReceived(std::int32_t timeoutMs) override;
  // None: waits sleep until the receiving thread announces bytes.
  ICIReceiveHere* ReceiveHere() override { return nullptr; }
  void Transaction(const std::string& data, std::int32_t firstTimeout, std::int32_t interCharTimeout,
                   std::int32_t totalTimeout, bool clearIn, bool clearOut,
                   const TCITransportTransactionCallback& callback, const std::string& prefix,
                   std::string& answer) override;
  TCINotifyEventSlotList& OpenSlots() override { return FOpenSlots; }
  TCINotifyEventSlotList& CloseSlots() override { return FCloseSlots; }
  TCINotifyStringEventSlotList& ReadStringSlots() override { return FReadStringSlots; }
  TCINotifyStringEventSlotList& WriteStringSlots() override { return FWriteStringSlots; }
  TCINotifyStringEventSlotList& ConfigurationChangeSlots() override { return FConfigurationChangeSlots; }
  TCINotifyErrorEventSlotList& ErrorSlots() override { return FErrorSlots; }
  void BeginWrite() override { FLock.BeginWrite(); }
  void EndWrite() override { FLock.EndWrite(); }
  void BeginRead() override { FLock.BeginRead(); }
  void EndRead() override { FLock.EndRead(); }

  double GetTimeoutFactor() const { return FTimeoutFactor.load(); }
  void SetTimeoutFactor(double factor) { FTimeoutFactor.store(factor); }
  // True from the start of a forced Close until it returns.
  bool Closing() const { return FClosing.load(); }

 protected:
  ~TTransportInterface() override;

  virtual bool InternalOpen() = 0;
  // True when the link is closed afterwards.
  virtual bool InternalClose(bool force) = 0;
  virtual void InternalRead(std::string& data) = 0;
  // Bytes accepted.
  virtual std::int32_t InternalWrite(const std::string& data) = 0;
  // Subclasses call this first and pick their own keys; the base accepts any text.
  virtual bool ApplyConfiguration(const std::string& text);

  // Notify their list with Sender = this transport. std::exception raised by a
  // subscriber becomes DoError with the step's name ("DoOpen", ...; "DoConfigurationChange"
  // with the text as argument). DoError's own exceptions pass on.
  virtual void DoOpen();
  virtual void DoClose();
  virtual void DoReadString(const std::string& data);
  virtual void DoWriteString(const std::string& data);
  virtual void DoError(const std::string& name, const TStringList& args, std::int32_t code);
  virtual void DoConfigurationChange(const std::string& text);

  TMultiReadExclusiveWriteSynchronizerExtended& Lock() { return FLock; }

  // Called on the receiving thread once a chunk can be read: wakes WaitReceived.
  void SignalReceived();

 private:
  template <class F>
  void NotifyGuarded(const std::string& stepName, const TStringList& args, F&& notify);
  void SetClosing(bool closing);

  TMultiReadExclusiveWriteSynchronizerExtended FLock;
  std::atomic<double> FTimeoutFactor{1.0};
  std::atomic<bool> FClosing{false};
  TCIReceivedSignal FReceived;
  TCINotifyEventSlotList FOpenSlots;
  TCINotifyEventSlotList FCloseSlots;
  TCINotifyStringEventSlotList FReadStringSlots;
  TCINotifyStringEventSlotList FWriteStringSlots;
  TCINotifyStringEventSlotList FConfigurationChangeSlots;
  TCINotifyErrorEventSlotList FErrorSlots;
};

// Keeps every received byte until the user takes it. The receiving thread hands each
// chunk to DoReadString: the bytes are in the buffer before the subscribers are told.
// Thread rules: as TTransportInterface; the buffer is guarded by BufferLock alone
// (BytesWaiting too, so it answers while another thread holds Lock, for example
// during a long Open).
class TCommunicationInternalBufferInterface : public TTransportInterface {
 public:
  static constexpr std::int32_t DefaultBufferLimit = 100000;

  explicit TCommunicationInternalBufferInterface(std::string className = "TCommunicationInternalBufferInterface");

  std::int32_t BytesWaiting() override;
  void ClearInput() override;

  // Largest number of bytes kept (the newest); 0 keeps nothing, negative keeps all.
  std::int32_t GetBufferLimit() const { return FBufferLimit.load(); }
  void SetBufferLimit(std::int32_t limit) { FBufferLimit.store(limit); }

 protected:
  ~TCommunicationInternalBufferInterface() override;

  void InternalRead(std::string& data) override;
  void DoReadString(const std::string& data) override;

 private:
  std::string FReceiveBuffer;
  std::atomic<std::int32_t> FBufferLimit{DefaultBufferLimit};
  TMultiReadExclusiveWriteSynchronizerExtended FBufferLock;
};

}  // namespace tarvo::comm
