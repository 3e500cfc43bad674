#pragma once
// The one link class behind every provider name (SERIAL_PORT, TCP_CLIENT, FTD_USB,
// HID): a device-side link (with the data spy) that owns one transport, chosen by the
// "provider" key of its configuration, and forwards every operation to it.
//
// Usage:
//   TRef<ICommunicationInterface> link;
//   CreateCommunicationInterface("provider=SERIAL_PORT;comport=3", link);   // uCI_Registry.h
//   link->SetOnDataRcv(...);  link->Open();
//
// Received data and transport errors leave the transport's receiving thread on a
// delivery thread of the link's own ("CI Data Receive Thread"); OnDataRcv and OnError
// run there. Changing the provider replaces the transport and discards the
// notifications the old one had queued; the same provider keeps the transport (an
// open port stays open) and hands it the new settings.
//
// The transport is created from the factory table (uCI_TransportRegistry.h): a
// provider without a registered transport (HID, or FTD_USB in a build without it)
// leaves the link without one: SetConfiguration reports "SetConfiguration", Open
// fails, reads return nothing, writes return 0.
//
// The link may be released from anywhere, its own delivery thread included (a
// receive handler dropping the last reference): the delivery thread is stopped later
// by the process-wide "Object Destroyer Thread" (foundation/uObjectDestroyer.h). Whoever drops the last reference
// must not hold a lock that the receive handler takes.
//
// Thread rules: any thread. Changes run in the link's exclusive section (re-entrant);
// the transport takes its own lock inside (order: link, then transport). Questions
// about the link (GetActive, GetConfiguration, BytesWaiting, names) read the current
// transport as published under a small lock of its own and never wait for the
// section, so they answer while a request or an Open holds it. The transport's
// receiving thread takes neither; it only wakes WaitForData and queues a notice (no
// copy of the bytes; at most MaxPendingDataNotices wait at a time). While a thread
// holds the link's section (a request waiting for its reply), notices are held back
// and queued when the section is left with bytes still waiting (one per chunk, as
// ever): their handler could not read before then anyway. When the holder has read
// everything (a request takes its reply itself) they are dropped, so the delivery
// thread is not woken only to queue behind the request and find nothing. A transport
// that lets the waiting thread read (TCP) is held from reading on its own thread for
// the section's length: the holder's WaitForData reads the reply itself, so a holder
// looks for bytes by waiting (BytesWaiting alone sees only what was read).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "comm/uCI_CommunicationInterface.h"
#include "comm/uci_ICommunicationInterface.h"
#include "foundation/uDispatcher.h"

namespace tarvo::comm {

// The wrapper's own interface; it adds nothing the program uses.
class ICommunicationWrapperInterface : public virtual IInterface {};

class TCommunicationWrapperInterface : public TCommunicationInterfaceDataSpy,
                                       public virtual ICommunicationWrapperInterface {
 public:
  // Received-data notices waiting on the delivery thread beyond which a new chunk
  // queues none: the waiting ones read everything, chunk included.
  static constexpr int MaxPendingDataNotices = 64;

  // Carriage returns between the items (as the registry hands the text over) are read
  // as ';'. Does not open the link.
  explicit TCommunicationWrapperInterface(const std::string& connectionString = {});

  bool GetActive() override;
  std::string GetConfiguration() override;
  std::string GetLinkName() override;
  std::int32_t BytesWaiting() override;
  void ClearInput() override;
  void ClearOutput() override;
  // A transport that lets the waiting thread read (TCP) is read by it.
  TCIWaitResult WaitForData(std::int32_t timeoutMs) override;
  // "WrapperCI: " + the transport's description, or "WrapperCI: Empty".
  std::string GetDisplayName() override;
  bool ExecuteSetupDialog() override { return false; }
  bool HasSetupDialog() override { return false; }
  // The link's section (BeginWrite/EndWrite); leaving it queues a held-back data
  // notice when bytes still wait.
  void Lock() override;
  void Unlock() override;
  // Closes the transport, then takes the tree apart.
  void ReleaseTree() override;

  // The current transport (none without a known provider).
  TTransportRef GetTransport();
  // The delivery thread's queue, where the transport's notifications wait.
  TDispatcherQueue& DeliveryQueue() { return FDeliveryThread->Queue(); }

 protected:
  ~TCommunicationWrapperInterface() override;

  bool InternalOpen() override;
  // Closes the transport normally, whatever force says.
  bool InternalClose(bool force) override;
  std::int32_t InternalWrite(const std::string& data) override;
  void InternalRead(std::string& data) override;
  bool ApplyConfiguration(const std::string& text) override;

 private:
  // On the transport's receiving thread: wakes waiters and queues a data notice.
  void TransportDataRcv(const TTransportRef& sender, const std::string& text);
  // Queues a data notice unless MaxPendingDataNotices wait already.
  void PostDataNotice();
  // On the delivery thread.
  void DataNotice(void* unused);
  void TransportError(const TTransportRef& sender, const std::string& name, const TStringList& args,
                      std::int32_t code);
  // Removes this link's subscriptions and everything they had queued.
  void DetachTransport(const TTransportRef& transport);

  TTransportRef PublishedTransport();
  void Publish(const TTransportRef& transport);

  TTransportRef FTransport;  // changed in the link's section and under FPublishLock
  std::mutex FPublishLock;
  std::unique_ptr<TDispatcherThread> FDeliveryThread;
  // Notices queued and not yet finished; shared with the notices themselves, which
  // count down when they go (run or discarded).
  std::shared_ptr<std::atomic<int>> FPendingNotices = std::make_shared<std::atomic<int>>(0);
  TDispatcherEventSlotObjectEvent FDataNoticeSlot;
  // The depth of the section's holder, and the notices held back meanwhile.
  std::mutex FHeldNoticeLock;
  int FSectionDepth = 0;  // guarded by FHeldNoticeLock
  int FNoticesHeld = 0;   // guarded by FHeldNoticeLock
  TTransportRef FHeldTransport;  // held from reading while the section lasts; guarded by FHeldNoticeLock
};

}  // namespace tarvo::comm
