#pragma once
// The link as the device side sees it (protocol stack, device manager, dialogs):
// open/close, write, be told that bytes arrived and read them, take the link's lock
// around a request and its reply. Serial port, FTDI USB or TCP stay hidden behind it.
//
// Usage (what the protocol stack does):
//   TRef<ICommunicationInterface> link;                    // from CreateCommunicationInterface
//   link->SetOnDataRcv(TCINotifyEvent::Bind(this, &TMyStack::LinkDataRcv));
//   link->Open();
//   link->BeginWrite();  link->Write(request);  ...wait for the reply...;  link->EndWrite();
//   void TMyStack::LinkDataRcv(ICommunicationInterface* sender) {
//     std::string bytes;  sender->Read(bytes);  ...         // takes everything received so far
//   }
//   link->SetOnDataRcv({});                                 // before letting go of the link
//
// Notifications carry no bytes: the receiver calls Read. Handlers and eventer
// subscribers get the link itself as Sender; the link holds a counted reference to
// itself while it notifies, so a handler may drop the last outside reference.
// Handler exceptions (std::exception) become OnError notifications named after the
// notify step ("DoOpen", "DoClose", "DoDataRcv", "DoChangeSignal").
// Thread rules: every operation from any thread; notifications run on the thread that
// caused them (for received data: the link's delivery thread), with no link lock held.
// Lock order: protocol stack, then link, then transport, then receive buffer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/uEventer.h"
#include "foundation/uHandler.h"
#include "foundation/uiNodedInterface.h"
#include "foundation/ui_MyInterfacedObject.h"

namespace tarvo::comm {

class ICommunicationInterface;
class ICIReceiveHere;
class TCIReceivedSignal;

using TStringList = std::vector<std::string>;

// Handler types: a function bound to a subscriber object (foundation/uHandler.h).
using TCINotifyEvent = THandler<ICommunicationInterface*>;
using TCIErrorEvent =
    THandler<ICommunicationInterface*, const std::string& /*name*/, const TStringList& /*args*/, std::int32_t /*code*/>;
using TCIChangeSignalEvent = THandler<ICommunicationInterface*, std::int32_t /*signal*/, bool /*state*/>;

// Modem signal numbers of serial-type links.
enum : std::int32_t {
  CI_SIGNAL_RTS = 0,
  CI_SIGNAL_CTS = 1,
  CI_SIGNAL_DTR = 2,
  CI_SIGNAL_DSR = 3,
  CI_SIGNAL_RING = 4,
  CI_SIGNAL_RLSD = 5,
};

// Multicast twins of the handlers (see foundation/uEventer.h for the rules).
// Thread rules: any thread; handlers run with no lock of the eventer held.
class TEventerCiNotify : public TEventerT<ICommunicationInterface*> {};

// Thread rules: any thread; handlers run with no lock of the eventer held.
class TEventerCiNotifyChangeEvent : public TEventerT<ICommunicationInterface*, std::int32_t, bool> {};

// How a wait for received bytes ended (links and transports alike).
enum class TCIWaitResult {
  Data,      // bytes have arrived (or may be waiting): look
  TimedOut,  // nothing arrived within the time given
  Closing,   // the link is being closed or is closed: stop waiting
};

// The Transaction callback: gets Prefix + the text received so far; returns true to
// keep waiting, false when the answer is complete. An empty function means none.
using TCITransactionCallback = std::function<bool(const std::string& received)>;

class ICommunicationInterfaceCore : public virtual IInterface {
 public:
  virtual void SetOnDataRcv(const TCINotifyEvent& handler) = 0;
  virtual TCINotifyEvent GetOnDataRcv() = 0;
  virtual TEventerCiNotify& DataRcvEventer() = 0;
};

// Failures never leave Open, Close or SetConfiguration as exceptions: they return
// false and are reported through OnError (Name, Args, Code) with the operation's name:
// "Open", "Close", "SetConfiguration" (argument: the rejected text), transport names.
class ICommunicationInterface : public virtual ICommunicationInterfaceCore {
 public:
  virtual bool GetActive() = 0;
  virtual void SetActive(bool value) = 0;
  virtual bool GetLinkEnabled() = 0;
  virtual void SetLinkEnabled(bool value) = 0;
  virtual std::string GetConfiguration() = 0;
  virtual void SetConfiguration(const std::string& text) = 0;

  virtual TCINotifyEvent GetOnOpen() = 0;
  virtual void SetOnOpen(const TCINotifyEvent& handler) = 0;
  virtual TEventerCiNotify& OpenEventer() = 0;
  virtual TCINotifyEvent GetOnClose() = 0;
  virtual void SetOnClose(const TCINotifyEvent& handler) = 0;
  virtual TEventerCiNotify& CloseEventer() = 0;
  // (GetOnDataRcv, SetOnDataRcv, DataRcvEventer: see the core interface.)
  virtual TEventerCiNotify& ConfigurationChangeEventer() = 0;
  virtual TCIErrorEvent GetOnError() = 0;
  virtual void SetOnError(const TCIErrorEvent& handler) = 0;
  virtual TEventerCiNotifyChangeEvent& ChangeSignalEventer() = 0;
  virtual TCIChangeSignalEvent GetOnChangeSignal() = 0;
  virtual void SetOnChangeSignal(const TCIChangeSignalEvent& handler) = 0;

  // True when open afterwards (an open link: true, nothing notified).
  virtual bool Open() = 0;
  // Force closes (and notifies) even a link that looks closed.
  virtual bool Close(bool force) = 0;
  virtual std::string GetLinkName() = 0;
  // Bytes accepted.
  virtual std::int32_t Write(const std::string& data) = 0;
  // Everything received so far; empty when nothing is waiting.
  virtual void Read(std::string& data) = 0;
  virtual std::int32_t BytesWaiting() = 0;
  virtual void ClearInput() = 0;
  virtual void ClearOutput() = 0;
  // Waits at most timeoutMs for received bytes: returns at once when some are waiting
  // or arrive meanwhile, and with Closing as soon as a Close has begun (so a request
  // waiting on a silent module lets go of the link). Takes no lock of the link, so a
  // caller holding the link's section across a request may wait here.
  virtual TCIWaitResult WaitForData(std::int32_t timeoutMs) = 0;

  // Request/answer under the link's exclusive section. The answer ends after a silence
  // of interCharTimeout once bytes arrived, after firstTimeout when nothing arrives,
  // after totalTimeout in any case (each plus an allowance for sending data, scaled by
  // GetTimeoutFactor), or when the callback returns false. A closed link gives an
  // empty answer at once.
  virtual void Transaction(const std::string& data, std::int32_t firstTimeout, std::int32_t interCharTimeout,
                           std::int32_t totalTimeout, bool clearIn, bool clearOut,
                           const TCITransactionCallback& callback, const std::string& prefix,
                           std::string& answer) = 0;
  // Transaction(data, timeout, 50, 2 * timeout, no clearing, callback, no prefix).
  virtual void SimpleTransaction(const std::string& data, std::int32_t timeout,
                                 const TCITransactionCallback& callback, std::string& answer) = 0;
  virtual double GetTimeoutFactor() = 0;

  // The link's own re-entrant section: exclusive (BeginWrite/EndWrite) and shared.
  // Hold the exclusive one across a request and its reply; received bytes still arrive.
  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;

  virtual bool ExecuteSetupDialog() = 0;
  virtual bool HasSetupDialog() = 0;
  virtual std::string GetDisplayName() = 0;
};

// ---- the process-wide data spy -----------------------------------------------------

// Direction of spied bytes.
enum : std::uint8_t { CI_SPY_SENT = 1, CI_SPY_RECEIVED = 2 };

// Sees every byte every data-spy link sends and receives (the communication log).
// Called on whichever thread sends or reads: it must be thread-safe itself. Its
// exceptions are dropped.
using TCIDataSpyHook = THandler<ICommunicationInterface* /*sender*/, const std::string& /*data*/,
                                std::uint8_t /*direction*/>;

// An unassigned handler removes the hook. Thread-safe.
void SetCommunicationDataSpy(const TCIDataSpyHook& hook);
TCIDataSpyHook GetCommunicationDataSpy();

// ---- the base of every link ----------------------------------------------------------

// All the bookkeeping of a link (handlers, eventers, lock, open/close sequencing, the
// request/answer loop, persistence of the configuration) on top of the Internal*
// operations a subclass supplies. The subclass keeps the open/closed state
// (GetActive) and applies the connection string at the end of its own constructor
// (SetConfiguration; virtual calls do not reach the subclass from this constructor).
// Thread rules: any thread. Open, Close and Transaction run inside the object's
// exclusive section (re-entrant; the one BeginWrite enters); the Do* notifications run
// on the caller's thread without that section; the handler fields are guarded by
// their own small lock.
class TCommunicationInterface : public TNodedInterface, public virtual ICommunicationInterface {
 public:
  explicit TCommunicationInterface(std::string className = "TCommunicationInterface");

  // ICommunicationInterfaceCore
  void SetOnDataRcv(const TCINotifyEvent& handler) override;
  TCINotifyEvent GetOnDataRcv() override;
  TEventerCiNotify& DataRcvEventer() override { return FDataRcvEventer; }

  // ICommunicationInterface
  bool GetActive() override = 0;
  void SetActive(bool value) override;
  bool GetLinkEnabled() override;
  void SetLinkEnabled(bool value) override;
  std::string GetConfiguration() override { return {}; }
  void SetConfiguration(const std::string& text) override;
  TCINotifyEvent GetOnOpen() override;
  void SetOnOpen(const TCINotifyEvent& handler) override;
  TEventerCiNotify& OpenEventer() override { return FOpenEventer; }
  TCINotifyEvent GetOnClose() override;
  void SetOnClose(const TCINotifyEvent& handler) override;
  TEventerCiNotify& CloseEventer() override { return FCloseEventer; }
  TEventerCiNotify& ConfigurationChangeEventer() override { return FConfigurationChangeEventer; }
  TCIErrorEvent GetOnError() override;
  void SetOnError(const TCIErrorEvent& handler) override;
  TEventerCiNotifyChangeEvent& ChangeSignalEventer() override { return FChangeSignalEventer; }
  TCIChangeSignalEvent GetOnChangeSignal() override;
  void SetOnChangeSignal(const TCIChangeSignalEvent& handler) override;
  bool Open() override;
  bool Close(bool force) override;
  std::string GetLinkName() override = 0;
  std::int32_t Write(const std::string& data) override;
  void Read(std::string& data) override;
  std::int32_t BytesWaiting() override = 0;
  void ClearInput() override = 0;
  void ClearOutput() override = 0;
  // Woken by SignalReceived and by Close; a subclass that never signals makes every
  // wait last its full time.
  TCIWaitResult WaitForData(std::int32_t timeoutMs) override;
  void Transaction(const std::string& data, std::int32_t firstTimeout, std::int32_t interCharTimeout,
                   std::int32_t totalTimeout, bool clearIn, bool clearOut, const TCITransactionCallback& callback,
                   const std::string& prefix, std::string& answer) override;
  void SimpleTransaction(const std::string& data, std::int32_t timeout, const TCITransactionCallback& callback,
                         std::string& answer) override;
  double GetTimeoutFactor() override { return FTimeoutFactor; }
  void BeginWrite() override { TNodedInterface::BeginWrite(); }
  void EndWrite() override { TNodedInterface::EndWrite(); }
  void BeginRead() override { TNodedInterface::BeginRead(); }
  void EndRead() override { TNodedInterface::EndRead(); }
  bool ExecuteSetupDialog() override { return false; }
  bool HasSetupDialog() override { return false; }
  std::string GetDisplayName() override { return GetLinkName(); }

  // Persistence: the attribute "connectionstring" of the object's element.
  void LoadConfig(const pugi::xml_node& node, bool setNode, bool forceGUID) override;
  void SaveConfig() override;

 protected:
  ~TCommunicationInterface() override;

  virtual bool InternalOpen() = 0;
  virtual bool InternalClose(bool force) = 0;
  // Bytes accepted.
  virtual std::int32_t InternalWrite(const std::string& data) = 0;
  // Everything received so far.
  virtual void InternalRead(std::string& data) = 0;
  virtual bool ApplyConfiguration(const std::string& text) = 0;
  // Called after each read with the bytes read / with the bytes of each write.
  virtual void SpyRead(const std::string& /*data*/) {}
  virtual void SpyWrite(const std::string& /*data*/) {}

  // Handler first, then the eventer. std::exception from the handler becomes
  // DoError("DoOpen" / "DoClose" / "DoDataRcv" / "DoChangeSignal", {}, 0).
  void DoOpen();
  void DoClose();
  void DoDataRcv();
  void DoChangeSignal(std::int32_t signal, bool state);
  // Calls OnError; its exceptions pass on to the caller.
  void DoError(const std::string& name, const TStringList& args, std::int32_t code);

  void SetTimeoutFactor(double factor) { FTimeoutFactor = factor; }

  // Called by the subclass on whatever thread bytes arrive, after they can be read:
  // wakes WaitForData.
  void SignalReceived();
  // WaitForData with a transport that the waiting thread may read itself (none: the
  // ordinary wait for SignalReceived).
  TCIWaitResult WaitForDataVia(std::int32_t timeoutMs, ICIReceiveHere* here);
  // True from the start of a Close until it returns.
  bool Closing() const { return FClosing.load() > 0; }

 private:
  // Marks a close under way and wakes the waiters; the guard ends it.
  struct TClosingSection;
  template <class F>
  void NotifyGuarded(const char* stepName, F&& notify);
  // The handler fields are read and written under FHandlerLock.
  template <class H>
  H LoadHandler(const H& field);
  template <class H>
  void StoreHandler(H& field, const H& handler);

  std::atomic<bool> FLinkEnabled{false};
  std::mutex FHandlerLock;
  TCINotifyEvent FOnDataRcv;
  TCINotifyEvent FOnOpen;
  TCINotifyEvent FOnClose;
  TCIChangeSignalEvent FOnChangeSignal;
  TCIErrorEvent FOnError;
  TEventerCiNotify FOpenEventer;
  TEventerCiNotify FCloseEventer;
  TEventerCiNotify FDataRcvEventer;
  TEventerCiNotifyChangeEvent FChangeSignalEventer;
  TEventerCiNotify FConfigurationChangeEventer;
  std::atomic<double> FTimeoutFactor{1.0};
  std::atomic<int> FClosing{0};
  std::unique_ptr<TCIReceivedSignal> FReceived;
};

// A link whose traffic the process-wide data spy sees: bytes sent with direction
// CI_SPY_SENT, bytes read with CI_SPY_RECEIVED.
// Thread rules: as TCommunicationInterface; Spy runs on the sending or reading thread.
class TCommunicationInterfaceDataSpy : public TCommunicationInterface {
 public:
  explicit TCommunicationInterfaceDataSpy(std::string className = "TCommunicationInterfaceDataSpy")
      : TCommunicationInterface(std::move(className)) {}

 protected:
  void SpyRead(const std::string& data) override { Spy(CI_SPY_RECEIVED, data); }
  void SpyWrite(const std::string& data) override { Spy(CI_SPY_SENT, data); }
  // Calls the hook when one is installed; everything it throws is dropped.
  virtual void Spy(std::uint8_t direction, const std::string& data);
};

}  // namespace tarvo::comm
