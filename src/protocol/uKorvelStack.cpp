#include "protocol/uKorvelStack.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>

#include "foundation/uLog.h"
#include "foundation/uTimeoutCounter.h"
#include "protocol/uKorvelRequestOutcome.h"
#include "protocol/uKorvelStackDevice.h"

using tarvo::comm::ICommunicationInterface;
using tarvo::comm::TCINotifyEvent;

// The receive handler registered with the link reaches the stack through this gate,
// so the destructor can wait for a notification that is still running on the link's
// delivery thread. A running notification holds a reference, so a stack released from
// inside it goes when the notification ends (the mutex is recursive for that case).
struct TKorvelStack::TReceiveGate {
  std::recursive_mutex M;
  TKorvelStack* Stack = nullptr;
};

namespace {

const TRef<IInterface>& CheckedOwner(const TRef<IInterface>& owner) {
  // Checked before the noded base registers the stack as the owner's child.
  if (owner && !Supports<ICommunicationInterface>(owner)) throw EKorvelStackError(KorvelStackOwnerText);
  return owner;
}

bool IsSpontaneous(std::uint8_t inst) {
  return inst >= Korvel97SpontaneousFirst && inst <= Korvel97SpontaneousLast;
}

}  // namespace

TKorvelStack::TKorvelStack(const pugi::xml_node& configNode, const TRef<IInterface>& owner)
    : TNodedInterface("TKorvelStack", configNode, CheckedOwner(owner)), FGate(std::make_shared<TReceiveGate>()) {
  FGate->Stack = this;
  if (owner) SetCommunicationInterface(Supports<ICommunicationInterface>(owner));
}

TKorvelStack::~TKorvelStack() {
  {
    std::lock_guard<std::recursive_mutex> g(FGate->M);
    FGate->Stack = nullptr;
  }
  SetCommunicationInterface(nullptr);
}

void TKorvelStack::SetOwner(const TRef<IInterface>& owner) {
  CheckedOwner(owner);
  TNodedInterface::SetOwner(owner);
  SetCommunicationInterface(Supports<ICommunicationInterface>(owner));
}

TRef<ICommunicationInterface> TKorvelStack::GetCommunicationInterface() {
  std::lock_guard<std::mutex> g(FLinkLock);
  return FCommInterface;
}

void TKorvelStack::SetCommunicationInterface(const TRef<ICommunicationInterface>& link) {
  TRef<ICommunicationInterface> old;  // released after our lock: its delivery thread may wait for it
  TWriteGuard g(*this);
  if (SameObject(link, FCommInterface)) return;
  {
    std::lock_guard<std::mutex> p(FLinkLock);
    old = std::move(FCommInterface);
    FCommInterface = link;
  }
  if (old) old->SetOnDataRcv({});
  FRxBuffer.Clear();
  if (FCommInterface) {
    std::shared_ptr<TReceiveGate> gate = FGate;
    FCommInterface->SetOnDataRcv(TCINotifyEvent::Callback(this, [gate](ICommunicationInterface* sender) {
      std::lock_guard<std::recursive_mutex> lock(gate->M);
      if (!gate->Stack || gate->Stack->Destroying()) return;
      // Held for the whole notice: a device further down may drop the last outside
      // reference, and the stack must not go while its assembly is still running.
      TRef<TKorvelStack> keep(gate->Stack);
      keep->icDataRcv(sender);
    }));
  }
}

bool TKorvelStack::AddDevice(const TRef<IKorvelStackDevice>& device) {
  TRef<INodedInterface> noded = Supports<INodedInterface>(device);
  if (!noded) return false;
  const int index = AddChild(noded);
  if (!SameObject(device->GetStack(), this)) device->SetStack(TRef<IKorvelStack>(this));
  return index >= 0;
}

bool TKorvelStack::RemoveDevice(const TRef<IKorvelStackDevice>& device) {
  if (!device) return false;
  // Child first: the device's SetStack(nullptr) calls back here and must not be the
  // call that finds it.
  TRef<INodedInterface> noded = Supports<INodedInterface>(device);
  const bool found = noded && RemoveChild(noded) >= 0;
  if (SameObject(device->GetStack(), this)) device->SetStack(nullptr);
  return found;
}

TRef<IKorvelStackDevice> TKorvelStack::GetDevice(int index) { return Supports<IKorvelStackDevice>(GetChild(index)); }

std::size_t TKorvelStack::RxBufferSize() {
  TWriteGuard g(*this);
  return FRxBuffer.Size();
}

bool TKorvelStack::SendPacket(std::uint8_t adr, std::uint8_t sig, std::string_view data, std::uint8_t inst) {
  TRef<ICommunicationInterface> link = GetCommunicationInterface();
  if (!link || !link->GetActive()) return false;
  const std::string packet = BuildPacket97(adr, sig, inst, data);
  if (packet.empty()) return false;
  // Under the link's section, so it never lands in the middle of a transaction.
  TWriteGuard g(*link);
  return link->Write(packet) == static_cast<std::int32_t>(packet.size());
}

void TKorvelStack::icDataRcv(ICommunicationInterface* sender) {
  if (!sender) return;
  TWriteGuard g(*this);
  // A notice of a link this stack has let go of may still be running (it was under
  // way when the handler was cleared): that link's bytes are not our stream.
  if (!SameObject(FCommInterface, sender)) return;
  std::string bytes;
  sender->Read(bytes);
  ProcessReceived(bytes);
}

void TKorvelStack::ProcessReceived(std::string_view bytes) {
  TWriteGuard g(*this);
  if (bytes.empty()) return;
  FRxBuffer.Append(bytes);
  FRxBuffer.Limit(RxBufferLimit, RxBufferKeep);
  AssembleLocked();
}

void TKorvelStack::AssembleLocked() {
  int handled = 0;
  std::size_t offset = 0, size = 0;
  while (FRxBuffer.FindCandidate(offset, size)) {
    FRxBuffer.Drop(offset);  // garbage before the packet start
    if (FRxBuffer.Check(0, size) != Korvel97Ok) {
      FRxBuffer.Drop(FRxBuffer.BadCandidateSkip(size));
      continue;
    }
    const TKorvelFormat97 packet = ParsePacket97(FRxBuffer.View(0, size));
    FRxBuffer.Drop(size);
    if (packet.Adr == KorvelAdrSpecial) {
      LogWarning("Korvel", KorvelStackAdrFFText);
      throw EKorvelStackError(KorvelStackAdrFFText);
    }
    Dispatch(packet);
    // A flood must not keep the delivery thread here for ever: leave the rest for the
    // next delivery once more bytes are waiting.
    if (++handled > YieldAfterPackets && FCommInterface && FCommInterface->BytesWaiting() > 0) return;
  }
}

void TKorvelStack::Dispatch(const TKorvelFormat97& packet) {
  for (const TRef<IInterface>& child : GetChildren()) {
    TRef<IKorvelStackDevice> device = Supports<IKorvelStackDevice>(child);
    if (!device) continue;
    const std::uint8_t adr = device->GetAddress();
    if (packet.Adr == adr || packet.Adr == KorvelAdrUniversal || adr == KorvelAdrUniversal)
      device->ReceivePacket(packet);
  }
}

bool TKorvelStack::Transact(std::uint8_t adr, std::uint8_t sig, std::uint32_t timeoutMs, std::string& reply,
                            std::string_view data, std::uint8_t inst) {
  TTimeoutCounter deadline;
  deadline.Start(static_cast<std::int32_t>(std::min<std::uint32_t>(timeoutMs, INT32_MAX)));
  reply.clear();
  TKorvelTransactNote& note = KorvelTransactNote();
  TRef<ICommunicationInterface> link = GetCommunicationInterface();
  if (!link || !link->GetActive()) {
    note.LinkGone = true;
    return false;
  }

  Lock();
  link->BeginWrite();
  std::string before;        // the ordinary stream: dispatched afterwards
  TKorvel97Assembler tail;   // bytes read while waiting, searched for the reply
  std::exception_ptr error;
  try {
    link->Read(before);
    const std::string request = BuildPacket97(adr, sig, inst, data);
    // A request whose time ran out while it queued behind others is not sent: the
    // caller hears "no answer", so the module must not act on it either. Nor is one
    // sent into a link that is being closed.
    const bool send = !request.empty() && !deadline.Expired() && link->GetActive() &&
                      link->WaitForData(0) != tarvo::comm::TCIWaitResult::Closing;
    note.SentAt = std::chrono::steady_clock::now();
    if (send && link->Write(request) > 0) {
      note.Sent = true;
      while (!deadline.Expired()) {
        if (link->BytesWaiting() <= 0) {
          const int left = deadline.Remaining(deadline.TimeoutMs);
          const auto woken = link->WaitForData(std::clamp(left, 1, TransactPollMs));
          // A close under way (Disconnect) ends the wait as a time-out would.
          if (woken == tarvo::comm::TCIWaitResult::Closing || !link->GetActive()) {
            note.LinkGone = true;
            break;
          }
          continue;
        }
        std::string chunk;
        link->Read(chunk);
        tail.Append(chunk);
        // Every complete packet of the chunk is looked at (not only the first), so a
        // reply behind a foreign packet is not missed.
        std::size_t offset = 0, size = 0;
        while (tail.FindCandidate(offset, size)) {
          before.append(tail.View(0, offset));
          tail.Drop(offset);
          if (tail.Check(0, size) != Korvel97Ok) {
            note.BadPacket = true;
            // As the ordinary assembly does: a packet may start inside a bad candidate.
            const std::size_t skip = tail.BadCandidateSkip(size);
            before.append(tail.View(0, skip));
            tail.Drop(skip);
            continue;
          }
          const std::string_view candidate = tail.View(0, size);
          const TKorvelFormat97 p = ParsePacket97(candidate);
          if (p.Sig == sig && !IsSpontaneous(p.Inst) && (adr == KorvelAdrUniversal || p.Adr == adr)) {
            reply.assign(candidate);
            tail.Drop(size);
            break;
          }
          before.append(candidate);
          tail.Drop(size);
        }
        if (!reply.empty()) break;
        // Bound what waits for dispatch as the receive buffer is bounded.
        if (before.size() + tail.Size() > RxBufferLimit) {
          const std::size_t excess = before.size() + tail.Size() - RxBufferKeep;
          const std::size_t fromBefore = std::min(excess, before.size());
          before.erase(0, fromBefore);
          tail.Drop(excess - fromBefore);
        }
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  const bool result = !reply.empty();
  try {
    before.append(tail.View());
    ProcessReceived(before);
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  link->EndWrite();
  Unlock();
  if (error) std::rethrow_exception(error);
  return result;
}
