#include "comm/uCI_Wrapper.h"

#include <utility>

#include "comm/uCI_ConnectionString.h"
#include "comm/uCI_ReceiveHere.h"
#include "comm/uCI_Registry.h"
#include "comm/uCI_TransportRegistry.h"
#include "foundation/uObjectDestroyer.h"

namespace tarvo::comm {

namespace {

using TWriteSection = TWriteGuard<TCommunicationWrapperInterface>;

// A received-data notice: carries no bytes (the receiver reads the transport's
// buffer) and counts itself out of the pending ones when it goes, run or discarded.
class TDataNoticeEvent : public TDispatcherEventObjectEvent {
 public:
  explicit TDataNoticeEvent(std::shared_ptr<std::atomic<int>> pending)
      : TDispatcherEventObjectEvent(nullptr), FPending(std::move(pending)) {}
  ~TDataNoticeEvent() override { --*FPending; }

 private:
  std::shared_ptr<std::atomic<int>> FPending;
};

// ---- unit start and end: the provider names ------------------------------------------

const char* const kOwnNames[] = {"SERIAL_PORT", "TCP_CLIENT", "FTD_USB"};

struct TWrapperUnit {
  TWrapperUnit() {
    // Earlier registrations under our names would shadow nothing (lookups take the
    // first entry), so drop them: every provider name resolves to the wrapper.
    for (const char* name : kOwnNames) UnregisterProviderName(name);
    const TCommunicationInterfaceClass cls = CommunicationInterfaceClass<TCommunicationWrapperInterface>();
    for (const char* name : kOwnNames) RegisterProvider(cls, name);
    RegisterProvider(cls, "HID");
  }
  ~TWrapperUnit() {
    for (const char* name : kOwnNames) UnregisterProviderName(name);
    UnregisterProviderName("HID");
  }
};

const TWrapperUnit gWrapperUnit;

}  // namespace

// ---- TCommunicationWrapperInterface ---------------------------------------------------

TCommunicationWrapperInterface::TCommunicationWrapperInterface(const std::string& connectionString)
    : TCommunicationInterfaceDataSpy("TCommunicationWrapperInterface"),
      FDeliveryThread(std::make_unique<TDispatcherThread>("CI Data Receive Thread")) {
  FDataNoticeSlot.SetHandler(this, &TCommunicationWrapperInterface::DataNotice);
  FDataNoticeSlot.SetQueue(&FDeliveryThread->Queue());
  std::string text = connectionString;
  for (char& c : text)
    if (c == '\r') c = ';';
  if (!text.empty()) SetConfiguration(text);
}

TCommunicationWrapperInterface::~TCommunicationWrapperInterface() {
  TTransportRef transport;
  {
    TWriteSection g(*this);
    std::lock_guard<std::mutex> p(FPublishLock);
    transport = std::move(FTransport);
  }
  if (transport) {
    transport->Close(true);
    // Outside the link's section: a notification running right now may be reading
    // from this link; it is waited for (unless this is its own thread).
    transport->ReadStringSlots().Unsubscribe(this, &TCommunicationWrapperInterface::TransportDataRcv, true);
    transport->ErrorSlots().Unsubscribe(this, &TCommunicationWrapperInterface::TransportError, true);
    DetachTransport(transport);
    transport.reset();
  }
  FDataNoticeSlot.CancelPending(true);
  FDeliveryThread->Queue().Clear();
  // Never stopped here: this may be the delivery thread itself.
  DestroyLater(std::move(FDeliveryThread));
}

void TCommunicationWrapperInterface::DetachTransport(const TTransportRef& transport) {
  transport->ReadStringSlots().Clear(true);
  transport->ErrorSlots().Clear(true);
  FDataNoticeSlot.CancelPending();
}

TTransportRef TCommunicationWrapperInterface::PublishedTransport() {
  std::lock_guard<std::mutex> g(FPublishLock);
  return FTransport;
}

void TCommunicationWrapperInterface::Publish(const TTransportRef& transport) {
  std::lock_guard<std::mutex> g(FPublishLock);
  FTransport = transport;
}

TTransportRef TCommunicationWrapperInterface::GetTransport() { return PublishedTransport(); }

bool TCommunicationWrapperInterface::GetActive() {
  TTransportRef t = PublishedTransport();
  return t ? t->IsOpen() : false;
}

std::string TCommunicationWrapperInterface::GetConfiguration() {
  TTransportRef t = PublishedTransport();
  return t ? t->GetConfiguration() : std::string();
}

std::string TCommunicationWrapperInterface::GetLinkName() {
  TTransportRef t = PublishedTransport();
  return t ? t->GetDescription() : std::string();
}

std::int32_t TCommunicationWrapperInterface::BytesWaiting() {
  TTransportRef t = PublishedTransport();
  return t ? t->BytesWaiting() : 0;
}

TCIWaitResult TCommunicationWrapperInterface::WaitForData(std::int32_t timeoutMs) {
  const TTransportRef t = PublishedTransport();  // alive for the whole wait
  return WaitForDataVia(timeoutMs, t ? t->ReceiveHere() : nullptr);
}

void TCommunicationWrapperInterface::ClearInput() {
  TWriteSection g(*this);
  if (FTransport) FTransport->ClearInput();
}

void TCommunicationWrapperInterface::ClearOutput() {
  TWriteSection g(*this);
  if (FTransport) FTransport->ClearOutput();
}

std::string TCommunicationWrapperInterface::GetDisplayName() {
  TTransportRef t = PublishedTransport();
  return t ? "WrapperCI: " + t->GetDescription() : std::string("WrapperCI: Empty");
}

void TCommunicationWrapperInterface::ReleaseTree() {
  InternalClose(true);
  TCommunicationInterfaceDataSpy::ReleaseTree();
}

bool TCommunicationWrapperInterface::InternalOpen() {
  TWriteSection g(*this);
  return FTransport ? FTransport->Open() : false;
}

bool TCommunicationWrapperInterface::InternalClose(bool /*force*/) {
  TWriteSection g(*this);
  return FTransport ? FTransport->Close(false) : false;
}

std::int32_t TCommunicationWrapperInterface::InternalWrite(const std::string& data) {
  TWriteSection g(*this);
  return FTransport ? FTransport->Write(data) : 0;
}

void TCommunicationWrapperInterface::InternalRead(std::string& data) {
  TWriteSection g(*this);
  if (FTransport)
    FTransport->Read(data);
  else
    data.clear();
}

bool TCommunicationWrapperInterface::ApplyConfiguration(const std::string& text) {
  TWriteSection g(*this);
  std::string providerName;
  GetStringValue(text, "provider", providerName);  // missing: empty name

  if (!FTransport || FTransport->GetProviderName() != providerName) {
    if (FTransport) {
      FTransport->Close(false);
      // Discards what the old transport had queued on the delivery thread. A
      // notification running right now only finds the new transport's bytes.
      DetachTransport(FTransport);
      Publish(nullptr);
    }
    Publish(CreateTransport(providerName));
  }

  const bool haveTransport = static_cast<bool>(FTransport);
  SetLinkEnabled(haveTransport);
  if (haveTransport) {
    // Subscribed before the settings are handed over, so that a setting the new
    // transport rejects reaches OnError too. Subscribing again updates the slot.
    // The data handler runs on the receiving thread and only queues a notice.
    TDispatcherQueue* queue = &FDeliveryThread->Queue();
    FTransport->ReadStringSlots().Subscribe(this, &TCommunicationWrapperInterface::TransportDataRcv, nullptr, nullptr);
    FTransport->ErrorSlots().Subscribe(this, &TCommunicationWrapperInterface::TransportError, nullptr, queue);
    FTransport->SetConfiguration(text);
  }
  return haveTransport;
}

void TCommunicationWrapperInterface::Lock() {
  TCommunicationInterfaceDataSpy::Lock();
  {
    std::lock_guard<std::mutex> g(FHeldNoticeLock);
    if (++FSectionDepth > 1) return;
  }
  // The first entry: the reply of a request written from now on is read by its wait.
  TTransportRef t = PublishedTransport();
  ICIReceiveHere* here = t ? t->ReceiveHere() : nullptr;
  if (!here) return;
  here->HoldReceiving();
  std::lock_guard<std::mutex> g(FHeldNoticeLock);
  FHeldTransport = std::move(t);
}

void TCommunicationWrapperInterface::Unlock() {
  // First: a misplaced Unlock throws and changes nothing. Should another thread
  // enter the section before the count goes down, its last Unlock settles the
  // notices held back and the hold.
  TCommunicationInterfaceDataSpy::Unlock();
  int held;
  TTransportRef heldTransport;
  {
    std::lock_guard<std::mutex> g(FHeldNoticeLock);
    if (--FSectionDepth > 0) return;
    heldTransport = std::move(FHeldTransport);
    held = std::exchange(FNoticesHeld, 0);
  }
  if (heldTransport) heldTransport->ReceiveHere()->ReleaseReceiving();
  // A request read what it waited for; what is left is for the delivery thread.
  if (held == 0 || BytesWaiting() <= 0) return;
  while (held-- > 0) PostDataNotice();
}

void TCommunicationWrapperInterface::PostDataNotice() {
  if (FPendingNotices->load() >= MaxPendingDataNotices) return;
  ++*FPendingNotices;
  FDataNoticeSlot.Post(std::make_unique<TDataNoticeEvent>(FPendingNotices));
}

void TCommunicationWrapperInterface::TransportDataRcv(const TTransportRef& /*sender*/, const std::string& /*text*/) {
  // The bytes are in the transport's buffer already: a request waiting for them
  // looks at once.
  SignalReceived();
  {
    // Under the lock the section's depth is counted with, so the holder's last
    // Unlock always sees a notice held back.
    std::lock_guard<std::mutex> g(FHeldNoticeLock);
    if (FSectionDepth > 0) {
      if (FNoticesHeld < MaxPendingDataNotices) ++FNoticesHeld;  // no more could queue
      return;
    }
  }
  PostDataNotice();
}

void TCommunicationWrapperInterface::DataNotice(void* /*unused*/) {
  // The bytes are taken with Read, which empties the transport's buffer: later
  // notices of the same chunks may find nothing.
  DoDataRcv();
}

void TCommunicationWrapperInterface::TransportError(const TTransportRef& /*sender*/, const std::string& name,
                                                    const TStringList& args, std::int32_t code) {
  DoError(name, args, code);
}

}  // namespace tarvo::comm

// Keeps this unit (and its provider registration) in every program that links
// tarvo_comm; see src/comm/CMakeLists.txt.
extern "C" {
extern const char tarvo_unit_uCI_Wrapper;
[[gnu::used]] const char tarvo_unit_uCI_Wrapper = 0;
}
