/*
 * Runs the common life of a link (opening, closing, requests with their replies, notification,
 * stored configuration) around the Internal* operations that a subclass supplies. Open and Close
 * do their work inside the exclusive section and leave it before they notify. Arriving bytes take
 * a separate path: the subclass signals FReceived, which wakes a thread waiting in WaitForData or
 * Transaction, and a read then fetches them. Handler fields and the process-wide spy hook are
 * copied out under small locks and called after those are released.
 */
#include "comm/uci_ICommunicationInterface.h"

#include <mutex>

#include "comm/uCI_ReceivedSignal.h"
#include "comm/uCI_Transaction.h"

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

// Returns a copy, so the hook runs without gSpyLock held. A thread that took its copy earlier may
// therefore still call the old hook after SetCommunicationDataSpy has returned.
TCIDataSpyHook GetCommunicationDataSpy() {
  std::lock_guard<std::mutex> g(gSpyLock);
  return gSpyHook;
}

// ---- TCommunicationInterface --------------------------------------------------------

TCommunicationInterface::TCommunicationInterface(std::string className)
    : TNodedInterface(std::move(className)), FReceived(std::make_unique<TCIReceivedSignal>()) {}

// Defined here because the header only forward-declares TCIReceivedSignal, and unique_ptr needs
// the complete type to delete it.
TCommunicationInterface::~TCommunicationInterface() = default;

// Callers invoke the returned copy once the lock is gone, so a handler can replace handlers,
// itself included, without deadlocking on the non-recursive mutex.
template <class H>
H TCommunicationInterface::LoadHandler(const H& field) {
  std::lock_guard<std::mutex> g(FHandlerLock);
  return field;
}

template <class H>
void TCommunicationInterface::StoreHandler(H& field, const H& handler) {
  std::lock_guard<std::mutex> g(FHandlerLock);
  field = handler;
}

void TCommunicationInterface::SetOnDataRcv(const TCINotifyEvent& handler) { StoreHandler(FOnDataRcv, handler); }
TCINotifyEvent TCommunicationInterface::GetOnDataRcv() { return LoadHandler(FOnDataRcv); }
TCINotifyEvent TCommunicationInterface::GetOnOpen() { return LoadHandler(FOnOpen); }
void TCommunicationInterface::SetOnOpen(const TCINotifyEvent& handler) { StoreHandler(FOnOpen, handler); }
TCINotifyEvent TCommunicationInterface::GetOnClose() { return LoadHandler(FOnClose); }
void TCommunicationInterface::SetOnClose(const TCINotifyEvent& handler) { StoreHandler(FOnClose, handler); }
TCIErrorEvent TCommunicationInterface::GetOnError() { return LoadHandler(FOnError); }
void TCommunicationInterface::SetOnError(const TCIErrorEvent& handler) { StoreHandler(FOnError, handler); }
TCIChangeSignalEvent TCommunicationInterface::GetOnChangeSignal() { return LoadHandler(FOnChangeSignal); }
void TCommunicationInterface::SetOnChangeSignal(const TCIChangeSignalEvent& handler) {
  StoreHandler(FOnChangeSignal, handler);
}

bool TCommunicationInterface::GetLinkEnabled() { return FLinkEnabled.load(); }

// Sets a flag only; the link is neither opened nor closed by it.
void TCommunicationInterface::SetLinkEnabled(bool value) { FLinkEnabled.store(value); }

void TCommunicationInterface::SetActive(bool value) {
  if (value == GetActive()) return;
  if (value)
    Open();
  else
    Close(false);
}

// The new text is not compared with the current configuration, so accepted text that changes
// nothing still notifies the subscribers.
void TCommunicationInterface::SetConfiguration(const std::string& text) {
  if (ApplyConfiguration(text)) {
    TRef<ICommunicationInterface> self(this);
    FConfigurationChangeEventer.Notify(self.get());  // the eventer drops handler exceptions
  } else {
    DoError("SetConfiguration", {text}, 0);
  }
}

bool TCommunicationInterface::Open() {
  if (GetActive()) return true;
  bool result;
  {
    TWriteGuard<TCommunicationInterface> g(*this);
    result = InternalOpen();
  }
  if (result)
    DoOpen();
  else
    DoError("Open", {}, 0);
  return result;
}

struct TCommunicationInterface::TClosingSection {
  TCommunicationInterface& Link;
  explicit TClosingSection(TCommunicationInterface& link) : Link(link) {
    // Raised through the signal's Change so that waiters wake and see it; a bare increment could
    // leave them asleep until their time ran out.
    Link.FReceived->Change([this] { ++Link.FClosing; });
  }
  // A count rather than a flag: when two closes overlap, Closing() stays true until the later one
  // has ended too.
  ~TClosingSection() { --Link.FClosing; }
};

void TCommunicationInterface::SignalReceived() { FReceived->Signal(); }

TCIWaitResult TCommunicationInterface::WaitForData(std::int32_t timeoutMs) {
  return WaitForDataVia(timeoutMs, nullptr);
}

TCIWaitResult TCommunicationInterface::WaitForDataVia(std::int32_t timeoutMs, ICIReceiveHere* here) {
  // Nothing can arrive on a closed link either. (GetActive may take the subclass's
  // locks: never inside the signal's.)
  if (!GetActive()) return TCIWaitResult::Closing;
  // Both tests go along with the wait: the first ends it for a close, the second finds bytes that
  // were already there before it began.
  return FReceived->Wait(
      timeoutMs, [this] { return Closing(); }, [this] { return BytesWaiting() > 0; }, here);
}

bool TCommunicationInterface::Close(bool force) {
  if (!GetActive() && !force) return true;
  bool result;
  {
    // Before the section: a request holding it while it waits for a reply stops
    // waiting, so the close does not queue behind a silent module.
    TClosingSection closing(*this);
    // Declared after the closing mark and so destroyed before it: Closing() is still true while
    // the section is being left.
    TWriteGuard<TCommunicationInterface> g(*this);
    result = InternalClose(force);
  }
  if (result)
    DoClose();
  else
    DoError("Close", {}, 0);
  return result;
}

// Takes no section itself. A caller that needs request and reply kept together must hold
// BeginWrite across both.
std::int32_t TCommunicationInterface::Write(const std::string& data) {
  const std::int32_t result = InternalWrite(data);
  SpyWrite(data);
  return result;
}

void TCommunicationInterface::Read(std::string& data) {
  InternalRead(data);
  SpyRead(data);
}

void TCommunicationInterface::Transaction(const std::string& data, std::int32_t firstTimeout,
                                          std::int32_t interCharTimeout, std::int32_t totalTimeout, bool clearIn,
                                          bool clearOut, const TCITransactionCallback& callback,
                                          const std::string& prefix, std::string& answer) {
  answer.clear();
  // Spied before the section is entered, so the request is logged even when the link is closed,
  // and possibly while another thread's exchange is still running.
  SpyWrite(data);
  {
    TWriteGuard<TCommunicationInterface> g(*this);
    if (GetActive()) {
      // Uses InternalWrite and InternalRead because Write and Read would call the spy as well;
      // this way the log gets one whole request and one whole answer, not chunks. The callback
      // sees the prefix in front of the text: prefix "A" and received "BC" arrive as "ABC". The
      // wait reports only a time-out as false; a close counts as true and is caught by the stop
      // test.
      RunTransaction({[this] { ClearInput(); }, [this] { ClearOutput(); },
                      [this](const std::string& d) { InternalWrite(d); }, [this] { return BytesWaiting(); },
                      [this](std::string& chunk) { InternalRead(chunk); },
                      // The link's callback answers "keep waiting"; a close ends the wait.
                      [&](const std::string& a) { return (callback && !callback(prefix + a)) || Closing(); },
                      [this](std::int32_t ms) { return WaitForData(ms) != TCIWaitResult::TimedOut; }},
                     data, firstTimeout, interCharTimeout, totalTimeout, clearIn, clearOut, FTimeoutFactor.load(),
                     answer);
    }
  }
  SpyRead(answer);
}

void TCommunicationInterface::SimpleTransaction(const std::string& data, std::int32_t timeout,
                                                const TCITransactionCallback& callback, std::string& answer) {
  // A timeout of 300 allows 300 for the first byte, 50 between bytes and 600 in total, before the
  // allowances are added.
  Transaction(data, timeout, 50, 2 * timeout, false, false, callback, std::string(), answer);
}

template <class F>
void TCommunicationInterface::NotifyGuarded(const char* stepName, F&& notify) {
  // Keeps the link alive while handlers run: one of them may drop the last outside
  // reference (the protocol stack letting go of the link from its receive handler).
  TRef<ICommunicationInterface> self(this);
  try {
    // Handler and eventer share this one call, so a handler that throws keeps the eventer's
    // subscribers from being told. Exceptions not derived from std::exception pass through to the
    // caller.
    notify(self.get());
  } catch (const std::exception&) {
    DoError(stepName, {}, 0);
  }
}

void TCommunicationInterface::DoOpen() {
  NotifyGuarded("DoOpen", [this](ICommunicationInterface* sender) {
    GetOnOpen()(sender);
    FOpenEventer.Notify(sender);
  });
}

void TCommunicationInterface::DoClose() {
  NotifyGuarded("DoClose", [this](ICommunicationInterface* sender) {
    GetOnClose()(sender);
    FCloseEventer.Notify(sender);
  });
}

void TCommunicationInterface::DoDataRcv() {
  NotifyGuarded("DoDataRcv", [this](ICommunicationInterface* sender) {
    GetOnDataRcv()(sender);
    FDataRcvEventer.Notify(sender);
  });
}

void TCommunicationInterface::DoChangeSignal(std::int32_t signal, bool state) {
  NotifyGuarded("DoChangeSignal", [this, signal, state](ICommunicationInterface* sender) {
    GetOnChangeSignal()(sender, signal, state);
    FChangeSignalEventer.Notify(sender, signal, state);
  });
}

// Not routed through NotifyGuarded, whose failure path leads back here: a throwing error handler
// would be called again about its own exception.
void TCommunicationInterface::DoError(const std::string& name, const TStringList& args, std::int32_t code) {
  const TCIErrorEvent handler = GetOnError();
  if (!handler.IsAssigned()) return;
  TRef<ICommunicationInterface> self(this);
  handler(self.get(), name, args, code);
}

void TCommunicationInterface::LoadConfig(const pugi::xml_node& node, bool setNode, bool forceGUID) {
  TNodedInterface::LoadConfig(node, setNode, forceGUID);
  if (node) {
    // A missing attribute leaves the current configuration alone. A present one takes the normal
    // route, so rejected text reaches OnError.
    if (pugi::xml_attribute a = node.attribute("connectionstring")) SetConfiguration(a.as_string());
  }
}

void TCommunicationInterface::SaveConfig() {
  TNodedInterface::SaveConfig();
  pugi::xml_node node = GetConfigNode();
  if (!node) return;
  pugi::xml_attribute a = node.attribute("connectionstring");
  // Appended only when absent, since append_attribute does not look for an existing name and each
  // save would add a duplicate.
  if (!a) a = node.append_attribute("connectionstring");
  a.set_value(GetConfiguration().c_str());
}

// ---- TCommunicationInterfaceDataSpy --------------------------------------------------

void TCommunicationInterfaceDataSpy::Spy(std::uint8_t direction, const std::string& data) {
  // The copy that is tested is also the one called, so removing the hook meanwhile cannot leave an
  // unassigned one to call.
  const TCIDataSpyHook hook = GetCommunicationDataSpy();
  if (!hook.IsAssigned()) return;
  try {
    TRef<ICommunicationInterface> self(this);
    hook(self.get(), data, direction);
  } catch (...) {
    // The log must never disturb the traffic.
  }
}

}  // namespace tarvo::comm
