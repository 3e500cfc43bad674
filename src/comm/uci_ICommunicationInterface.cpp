#include "comm/uci_ICommunicationInterface.h"

#include <cmath>
#include <mutex>
#include <thread>

#include "foundation/uTimeoutCounter.h"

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

// ---- TCommunicationInterface --------------------------------------------------------

TCommunicationInterface::TCommunicationInterface(std::string className) : TNodedInterface(std::move(className)) {}

TCommunicationInterface::~TCommunicationInterface() = default;

void TCommunicationInterface::SetOnDataRcv(const TCINotifyEvent& handler) {
  std::lock_guard<std::mutex> g(FHandlerLock);
  FOnDataRcv = handler;
}

TCINotifyEvent TCommunicationInterface::GetOnDataRcv() {
  std::lock_guard<std::mutex> g(FHandlerLock);
  return FOnDataRcv;
}

TCINotifyEvent TCommunicationInterface::GetOnOpen() {
  std::lock_guard<std::mutex> g(FHandlerLock);
  return FOnOpen;
}

void TCommunicationInterface::SetOnOpen(const TCINotifyEvent& handler) {
  std::lock_guard<std::mutex> g(FHandlerLock);
  FOnOpen = handler;
}

TCINotifyEvent TCommunicationInterface::GetOnClose() {
  std::lock_guard<std::mutex> g(FHandlerLock);
  return FOnClose;
}

void TCommunicationInterface::SetOnClose(const TCINotifyEvent& handler) {
  std::lock_guard<std::mutex> g(FHandlerLock);
  FOnClose = handler;
}

TCIErrorEvent TCommunicationInterface::GetOnError() {
  std::lock_guard<std::mutex> g(FHandlerLock);
  return FOnError;
}

void TCommunicationInterface::SetOnError(const TCIErrorEvent& handler) {
  std::lock_guard<std::mutex> g(FHandlerLock);
  FOnError = handler;
}

TCIChangeSignalEvent TCommunicationInterface::GetOnChangeSignal() {
  std::lock_guard<std::mutex> g(FHandlerLock);
  return FOnChangeSignal;
}

void TCommunicationInterface::SetOnChangeSignal(const TCIChangeSignalEvent& handler) {
  std::lock_guard<std::mutex> g(FHandlerLock);
  FOnChangeSignal = handler;
}

bool TCommunicationInterface::GetLinkEnabled() { return FLinkEnabled.load(); }

void TCommunicationInterface::SetLinkEnabled(bool value) { FLinkEnabled.store(value); }

void TCommunicationInterface::SetActive(bool value) {
  if (value == GetActive()) return;
  if (value)
    Open();
  else
    Close(false);
}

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

bool TCommunicationInterface::Close(bool force) {
  if (!GetActive() && !force) return true;
  bool result;
  {
    TWriteGuard<TCommunicationInterface> g(*this);
    result = InternalClose(force);
  }
  if (result)
    DoClose();
  else
    DoError("Close", {}, 0);
  return result;
}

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
  SpyWrite(data);
  {
    TWriteGuard<TCommunicationInterface> g(*this);
    if (GetActive()) {
      if (clearIn) ClearInput();
      if (clearOut) ClearOutput();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      InternalWrite(data);

      const double factor = FTimeoutFactor.load();
      // Allowance for sending the request itself, about 1 ms per byte.
      const auto allowance = static_cast<std::int32_t>(std::ceil((static_cast<double>(data.size()) + 5) * factor));
      const auto gap = static_cast<std::int32_t>(std::ceil(interCharTimeout * factor));
      TTimeoutCounter gapTimer;
      TTimeoutCounter totalTimer;
      gapTimer.Start(allowance + firstTimeout);
      totalTimer.Start(allowance + totalTimeout);
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (BytesWaiting() > 0) {
          std::string chunk;
          InternalRead(chunk);
          answer += chunk;
          gapTimer.Start(gap);
        }
        if (gapTimer.Expired() || totalTimer.Expired()) break;
        if (callback && !callback(prefix + answer)) break;
      }
    }
  }
  SpyRead(answer);
}

void TCommunicationInterface::SimpleTransaction(const std::string& data, std::int32_t timeout,
                                                const TCITransactionCallback& callback, std::string& answer) {
  Transaction(data, timeout, 50, 2 * timeout, false, false, callback, std::string(), answer);
}

template <class F>
void TCommunicationInterface::NotifyGuarded(const char* stepName, F&& notify) {
  // Keeps the link alive while handlers run: one of them may drop the last outside
  // reference (the protocol stack letting go of the link from its receive handler).
  TRef<ICommunicationInterface> self(this);
  try {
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

void TCommunicationInterface::DoError(const std::string& name, const TStringList& args, std::int32_t code) {
  const TCIErrorEvent handler = GetOnError();
  if (!handler.IsAssigned()) return;
  TRef<ICommunicationInterface> self(this);
  handler(self.get(), name, args, code);
}

void TCommunicationInterface::LoadConfig(const pugi::xml_node& node, bool setNode, bool forceGUID) {
  TNodedInterface::LoadConfig(node, setNode, forceGUID);
  if (node) {
    if (pugi::xml_attribute a = node.attribute("connectionstring")) SetConfiguration(a.as_string());
  }
}

void TCommunicationInterface::SaveConfig() {
  TNodedInterface::SaveConfig();
  pugi::xml_node node = GetConfigNode();
  if (!node) return;
  pugi::xml_attribute a = node.attribute("connectionstring");
  if (!a) a = node.append_attribute("connectionstring");
  a.set_value(GetConfiguration().c_str());
}

// ---- TCommunicationInterfaceDataSpy --------------------------------------------------

void TCommunicationInterfaceDataSpy::Spy(std::uint8_t direction, const std::string& data) {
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
