/*
 * Carries a TCP client connection on a TInetSocket, in two layers: the lower one owns the socket
 * and its address settings, the upper one adds connecting, keep-alive, sending and receiving.
 * Opening and closing go to the socket under the transport's lock, while IsOpen and the getters
 * ask the socket without it. Received packets come from the socket's poll thread through OnPacket
 * into the receive buffer. Both destructors release the socket, so that no handler runs into
 * members already destroyed.
 */
#include "comm/transports/uCI_TCPClientInterface.h"

#include "comm/uCI_ConnectionString.h"

namespace tarvo::comm {

TARVO_REGISTER_TRANSPORT(TCP_CLIENT, TCommunicationTCPClientInterface);

// ---- TCommunicationSockClientInterface ---------------------------------------------

TCommunicationSockClientInterface::TCommunicationSockClientInterface(std::string className)
    : TCommunicationInternalBufferInterface(std::move(className)), FSocket(std::make_unique<TInetSocket>()) {}

TCommunicationSockClientInterface::~TCommunicationSockClientInterface() { ReleaseSocket(); }

void TCommunicationSockClientInterface::ReleaseSocket() {
  // Both destructors call this; the second call finds the pointer moved away and returns.
  if (!FSocket) return;
  if (FSocket->IsConnected()) FSocket->Close(true);
  // On the poll thread (a notification held the last reference) the handler running
  // now holds the slot's lock; the socket then calls no handler any more (Free).
  if (!FSocket->OnPollThread()) {
    for (TDispatcherEventSlot* slot :
         {static_cast<TDispatcherEventSlot*>(&FSocket->PacketReceivedSlot()),
          static_cast<TDispatcherEventSlot*>(&FSocket->InternalCloseSlot())}) {
      slot->SetHandler(TAnyHandler());
      slot->SetContext(nullptr);
      slot->SetQueue(nullptr);
    }
  }
  TInetSocket::Free(std::move(FSocket));  // ends the poll thread before this object's parts go
}

bool TCommunicationSockClientInterface::ApplyConfiguration(const std::string& text) {
  // A key that is absent leaves its setting alone: "port=10001" by itself keeps the host. Only a
  // refusal by the base makes the result false.
  if (!TCommunicationInternalBufferInterface::ApplyConfiguration(text)) return false;
  std::string s;
  std::int32_t n;
  if (GetStringValue(text, "host", s)) FSocket->SetRemoteHost(s);
  if (GetIntegerValue(text, "port", n)) FSocket->SetRemotePort(n);
  if (GetStringValue(text, "LocalIP", s)) FSocket->SetLocalIP(s);
  if (GetIntegerValue(text, "LocalPort", n)) FSocket->SetLocalPort(n);
  return true;
}

std::string TCommunicationSockClientInterface::GetHost() {
  return FSocket->GetRemoteHost();
}

void TCommunicationSockClientInterface::SetHost(const std::string& host) {
  // The lock is exclusive, so a call made while another thread connects returns only after that
  // connect has ended.
  TWriteGuard g(Lock());
  FSocket->SetRemoteHost(host);
}

std::int32_t TCommunicationSockClientInterface::GetTcpPort() {
  return FSocket->GetRemotePort();
}

void TCommunicationSockClientInterface::SetTcpPort(std::int32_t port) {
  TWriteGuard g(Lock());
  FSocket->SetRemotePort(port);
}

std::string TCommunicationSockClientInterface::GetLocalIP() {
  return FSocket->GetLocalIP();
}

void TCommunicationSockClientInterface::SetLocalIP(const std::string& ip) {
  TWriteGuard g(Lock());
  FSocket->SetLocalIP(ip);
}

std::int32_t TCommunicationSockClientInterface::GetLocalPort() {
  return FSocket->GetLocalPort();
}

void TCommunicationSockClientInterface::SetLocalPort(std::int32_t port) {
  TWriteGuard g(Lock());
  FSocket->SetLocalPort(port);
}

TSocketError TCommunicationSockClientInterface::GetLastSocketError() { return FSocket->LastError(); }

// ---- TCommunicationTCPClientInterface ----------------------------------------------

TCommunicationTCPClientInterface::TCommunicationTCPClientInterface()
    : TCommunicationSockClientInterface("TCommunicationTCPClientInterface") {
  FSocket->SetKeepAlive(true, DefaultKeepAliveTime, KeepAliveInterval);
  FSocket->PacketReceivedSlot().SetHandler(this, &TCommunicationTCPClientInterface::OnPacket);
}

// Cannot be left to the base destructor: by then this class's part of the object is gone, while
// the poll thread could still call OnPacket.
TCommunicationTCPClientInterface::~TCommunicationTCPClientInterface() { ReleaseSocket(); }

void TCommunicationTCPClientInterface::OnPacket(TInetSocket*, const TInetSocketPacket& packet) {
  // On the socket's poll thread: only the receive buffer, never the transport's lock.
  DoReadString(packet.Data);
}

bool TCommunicationTCPClientInterface::IsOpen() {
  // The socket's state is published without its locks: this answers while a connect
  // holds the transport's lock for up to ConnectionTimeout.
  return FSocket->IsConnected();
}

bool TCommunicationTCPClientInterface::Close(bool force) {
  // Has to come before the base's Close: InternalOpen holds the transport's lock through the whole
  // connect, so a closer that waited for the lock first could sit out the timeout, 5000 ms by
  // default.
  if (force) FSocket->Close(true);
  return TCommunicationSockClientInterface::Close(force);
}

bool TCommunicationTCPClientInterface::InternalOpen() {
  TWriteGuard g(Lock());
  // The timeout is read once, here, so a later SetConnectionTimeout affects the next open and not
  // a connect already running.
  return FSocket->Connect(FConnectionTimeout);
}

bool TCommunicationTCPClientInterface::InternalClose(bool force) {
  TWriteGuard g(Lock());
  return FSocket->Close(force);
}

std::int32_t TCommunicationTCPClientInterface::InternalWrite(const std::string& data) {
  // The result is the full size or 0, never a partial count. LastSocketError belongs to the
  // calling thread, so it is read on the thread that sent.
  if (FSocket->Send(data)) return static_cast<std::int32_t>(data.size());
  DoError("InternalWriteString", {data}, LastSocketError().Code);
  return 0;
}

bool TCommunicationTCPClientInterface::ApplyConfiguration(const std::string& text) {
  if (!TCommunicationSockClientInterface::ApplyConfiguration(text)) return false;
  std::int32_t n;
  if (GetIntegerValue(text, "ConnectionTimeout", n)) FConnectionTimeout = n;
  // The value serves as both switch and idle time: 3000 calls SetKeepAlive(true, 3000, 1000), 0
  // calls SetKeepAlive(false, 0, 1000). If the socket refuses, the result is false, but the keys
  // handled before it stay applied.
  if (GetIntegerValue(text, "KeepAlive", n) && !FSocket->SetKeepAlive(n != 0, n, KeepAliveInterval))
    return false;
  return true;
}

std::string TCommunicationTCPClientInterface::GetDescription() {
  const TInetSocketAddresses a = FSocket->GetAddresses();
  return "provider=TCP_CLIENT;host=" + a.RemoteHost + ";port=" + std::to_string(a.RemotePort);
}

std::string TCommunicationTCPClientInterface::GetConfiguration() {
  // KeepAlive is written as the idle time it was set with (0 when off), so that the
  // text reads back to the same setting.
  const std::int32_t keepAlive = FSocket->GetKeepAliveOn() ? FSocket->GetKeepAliveTime() : 0;
  const TInetSocketAddresses a = FSocket->GetAddresses();
  // The probe interval is not written, so a text read back sets it to KeepAliveInterval whatever
  // it was before.
  return "provider=TCP_CLIENT;host=" + a.RemoteHost + ";port=" + std::to_string(a.RemotePort) +
         ";LocalIP=" + a.LocalIP + ";LocalPort=" + std::to_string(a.LocalPort) +
         ";ConnectionTimeout=" + std::to_string(FConnectionTimeout.load()) +
         ";KeepAlive=" + std::to_string(keepAlive);
}

std::int32_t TCommunicationTCPClientInterface::GetConnectionTimeout() {
  return FConnectionTimeout;
}

void TCommunicationTCPClientInterface::SetConnectionTimeout(std::int32_t ms) {
  TWriteGuard g(Lock());
  FConnectionTimeout = ms;
}

bool TCommunicationTCPClientInterface::SetKeepAlive(bool on, std::int32_t timeMs, std::int32_t intervalMs) {
  TWriteGuard g(Lock());
  // The caller may choose the interval here; a later KeepAlive key in a configuration text puts it
  // back to 1000 ms.
  return FSocket->SetKeepAlive(on, timeMs, intervalMs);
}

bool TCommunicationTCPClientInterface::GetKeepAliveOn() {
  return FSocket->GetKeepAliveOn();
}

std::int32_t TCommunicationTCPClientInterface::GetKeepAliveTime() {
  return FSocket->GetKeepAliveTime();
}

std::int32_t TCommunicationTCPClientInterface::GetKeepAliveInterval() {
  return FSocket->GetKeepAliveInterval();
}

}  // namespace tarvo::comm
