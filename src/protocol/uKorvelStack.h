#pragma once
// The protocol stack: sits between one link and the devices that talk through it.
// It assembles format-97 packets from the link's byte stream (dropping garbage and
// resynchronising on the next packet start), hands each packet to the devices whose
// address it carries, and runs synchronous request/reply transactions.
//
// Usage:
//   TRef<TKorvelStack> stack = MakeRef<TKorvelStack>();
//   stack->SetCommunicationInterface(link);       // registers the receive handler
//   stack->AddDevice(device);                     // or device->SetStack(stack)
//   std::string reply;
//   if (stack->Transact(0x31, sig, 1000, reply, data, inst)) ...
//   stack->SetCommunicationInterface(nullptr);    // before the link goes away
//   stack->ReleaseTree();                         // devices and stack refer to each other
//
// A valid received packet addressed $FF is dropped and raises EKorvelStackError
// ("RCV packet ADR=$FF !") to whoever delivered the bytes: from the receive handler
// it reaches the link (which reports it as a "DoDataRcv" error), from Transact the
// caller, after the locks are released.
// Lock order: stack, then link (Transact holds both); device signature locks after both.
// The attached link is also published under a small lock of its own, so asking for it
// (GetCommunicationInterface) never waits for a transaction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "comm/uci_ICommunicationInterface.h"
#include "foundation/uiNodedInterface.h"
#include "protocol/uKorvel97.h"
#include "protocol/uKorvel97Assembler.h"

class IKorvelStackDevice;

class EKorvelStackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* KorvelStackAdrFFText = "RCV packet ADR=$FF !";
inline constexpr const char* KorvelStackOwnerText = "IKorvelStack can be owned only by ICommunicationInterface";

class IKorvelStack : public virtual INodedInterface {
 public:
  // Builds the packet and writes it; does not wait. False when no link is attached
  // (or the packet cannot be framed).
  virtual bool SendPacket(std::uint8_t adr, std::uint8_t sig, std::string_view data, std::uint8_t inst) = 0;
  // Sends one request and waits on the caller's thread for the valid reply with the
  // same signature from adr (from any address when adr is $FE). reply: the raw packet,
  // empty on time-out. Everything else received meanwhile reaches the devices afterwards.
  virtual bool Transact(std::uint8_t adr, std::uint8_t sig, std::uint32_t timeoutMs, std::string& reply,
                        std::string_view data, std::uint8_t inst) = 0;
  virtual TRef<tarvo::comm::ICommunicationInterface> GetCommunicationInterface() = 0;
  virtual void SetCommunicationInterface(const TRef<tarvo::comm::ICommunicationInterface>& link) = 0;
  virtual bool AddDevice(const TRef<IKorvelStackDevice>& device) = 0;
  virtual bool RemoveDevice(const TRef<IKorvelStackDevice>& device) = 0;
};

// Thread rules: any thread; the receive handler runs on the link's delivery thread.
// The stack's exclusive section (Lock) serialises transactions and assembly; the
// link reference is changed inside it and under FLinkLock, and read under FLinkLock.
class TKorvelStack : public TNodedInterface, public virtual IKorvelStack {
 public:
  // Received bytes beyond this are cut to the newest RxBufferKeep bytes.
  static constexpr std::size_t RxBufferLimit = 0x20000;
  static constexpr std::size_t RxBufferKeep = 0x15000;
  // After this many packets in one call, assembly yields as soon as the link has
  // more bytes waiting (the rest is handled at the next delivery).
  static constexpr int YieldAfterPackets = 1000;
  // A transaction is woken when bytes arrive for its link; it looks at least this
  // often all the same.
  static constexpr int TransactPollMs = 50;

  // owner, when given, must be the link (SetOwner attaches it).
  explicit TKorvelStack(const pugi::xml_node& configNode = {}, const TRef<IInterface>& owner = nullptr);

  bool SendPacket(std::uint8_t adr, std::uint8_t sig, std::string_view data, std::uint8_t inst) override;
  bool Transact(std::uint8_t adr, std::uint8_t sig, std::uint32_t timeoutMs, std::string& reply,
                std::string_view data, std::uint8_t inst) override;
  TRef<tarvo::comm::ICommunicationInterface> GetCommunicationInterface() override;
  void SetCommunicationInterface(const TRef<tarvo::comm::ICommunicationInterface>& link) override;
  bool AddDevice(const TRef<IKorvelStackDevice>& device) override;
  bool RemoveDevice(const TRef<IKorvelStackDevice>& device) override;
  // Throws EKorvelStackError (KorvelStackOwnerText) for an owner that is not a link.
  void SetOwner(const TRef<IInterface>& owner) override;

  // The data-received handler: takes everything the attached link has and assembles
  // it; a notice from any other link is ignored.
  void icDataRcv(tarvo::comm::ICommunicationInterface* sender);
  // Assembly and dispatch of received bytes (may throw EKorvelStackError for $FF).
  void ProcessReceived(std::string_view bytes);
  // The child at index as a device; null when it is none.
  TRef<IKorvelStackDevice> GetDevice(int index);
  // Received bytes not consumed yet.
  std::size_t RxBufferSize();

 protected:
  ~TKorvelStack() override;

 private:
  struct TReceiveGate;

  // Extracts, checks and dispatches packets; the stack's lock is held.
  void AssembleLocked();
  void Dispatch(const TKorvelFormat97& packet);

  TKorvel97Assembler FRxBuffer;
  TRef<tarvo::comm::ICommunicationInterface> FCommInterface;
  std::mutex FLinkLock;
  // Lets the destructor wait for a receive notification that is still running.
  std::shared_ptr<TReceiveGate> FGate;
};
