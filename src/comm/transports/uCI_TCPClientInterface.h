#pragma once
// The transport of the provider TCP_CLIENT: one TCP connection to an Ethernet module's
// data port, carried by a TInetSocket.
//
//   provider=TCP_CLIENT;host=192.168.1.254;port=10001
//   keys: host (numeric IPv4 only, never looked up), port (low 16 bits), LocalIP and
//   LocalPort (kept and reported only), ConnectionTimeout (ms, default 5000),
//   KeepAlive (ms of silence before the zero-byte probe; 0 = off; default 5000).
//
// Open connects within ConnectionTimeout ms. Why it failed (refused, timed out, bad
// address) is the calling thread's LastSocketError() afterwards, and the transport's
// GetLastSocketError(). A dead link is found by the idle probe (and by the next send);
// the transport then reports closed on the next IsOpen, without a notice. A changed
// host or port closes an open connection at once; the next Open uses the new address.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/transports/uInetSocket.h"
#include "comm/uCI_CommunicationInterface.h"

namespace tarvo::comm {

class ISockClientTransportInterface : public virtual ITransportInterface {
 public:
  virtual std::string GetHost() = 0;
  virtual void SetHost(const std::string& host) = 0;
  virtual std::int32_t GetTcpPort() = 0;
  virtual void SetTcpPort(std::int32_t port) = 0;
  virtual std::string GetLocalIP() = 0;
  virtual void SetLocalIP(const std::string& ip) = 0;
  virtual std::int32_t GetLocalPort() = 0;
  virtual void SetLocalPort(std::int32_t port) = 0;
  // The last failure of a connect or send on this transport's socket.
  virtual TSocketError GetLastSocketError() = 0;
};

class ITCPClientTransportInterface : public virtual ISockClientTransportInterface {
 public:
  virtual std::int32_t GetConnectionTimeout() = 0;
  virtual void SetConnectionTimeout(std::int32_t ms) = 0;
  virtual bool SetKeepAlive(bool on, std::int32_t timeMs, std::int32_t intervalMs) = 0;
  virtual bool GetKeepAliveOn() = 0;
  virtual std::int32_t GetKeepAliveTime() = 0;
  virtual std::int32_t GetKeepAliveInterval() = 0;
};

// The socket-client base: owns the socket and the address settings.
// Thread rules: as TTransportInterface; setters in the exclusive section; getters
// (and the texts built from them) read what the socket publishes and never wait for
// the transport's lock, which a connect holds for up to ConnectionTimeout; the
// socket's poll thread delivers received bytes through DoReadString without taking
// the transport's lock.
class TCommunicationSockClientInterface : public TCommunicationInternalBufferInterface,
                                          public virtual ISockClientTransportInterface {
 public:
  std::string GetHost() override;
  void SetHost(const std::string& host) override;
  std::int32_t GetTcpPort() override;
  void SetTcpPort(std::int32_t port) override;
  std::string GetLocalIP() override;
  void SetLocalIP(const std::string& ip) override;
  std::int32_t GetLocalPort() override;
  void SetLocalPort(std::int32_t port) override;
  TSocketError GetLastSocketError() override;

 protected:
  explicit TCommunicationSockClientInterface(std::string className);
  ~TCommunicationSockClientInterface() override;

  // host, port, LocalIP, LocalPort, each when present, in that order.
  bool ApplyConfiguration(const std::string& text) override;

  // Stops the socket (its thread ends, an open connection is closed by force) and
  // drops its handlers; subclasses call it first in their destructor.
  void ReleaseSocket();

  std::unique_ptr<TInetSocket> FSocket;
};

// Thread rules: as TCommunicationSockClientInterface.
class TCommunicationTCPClientInterface : public TCommunicationSockClientInterface,
                                         public virtual ITCPClientTransportInterface {
 public:
  static constexpr std::int32_t DefaultConnectionTimeout = 5000;
  static constexpr std::int32_t DefaultKeepAliveTime = 5000;
  static constexpr std::int32_t KeepAliveInterval = 1000;

  TCommunicationTCPClientInterface();

  bool IsOpen() override;
  // Forced: the socket is shut down first, before the transport's lock is waited for,
  // so a connect or a blocked send on another thread ends at once.
  bool Close(bool force) override;
  std::string GetProviderName() override { return "TCP_CLIENT"; }
  // "provider=TCP_CLIENT;host=<host>;port=<port>"
  std::string GetDescription() override;
  // ... + ";LocalIP=;LocalPort=;ConnectionTimeout=;KeepAlive=" (the idle time, 0 when off).
  std::string GetConfiguration() override;
  void ClearOutput() override {}  // sends are not queued
  // A request waiting for its reply reads the socket itself.
  ICIReceiveHere* ReceiveHere() override { return FSocket.get(); }

  std::int32_t GetConnectionTimeout() override;
  void SetConnectionTimeout(std::int32_t ms) override;
  bool SetKeepAlive(bool on, std::int32_t timeMs, std::int32_t intervalMs) override;
  bool GetKeepAliveOn() override;
  std::int32_t GetKeepAliveTime() override;
  std::int32_t GetKeepAliveInterval() override;

 protected:
  ~TCommunicationTCPClientInterface() override;

  bool InternalOpen() override;
  bool InternalClose(bool force) override;
  // The whole of Data in one send; on failure the error "InternalWriteString" with the
  // data and errno, and 0.
  std::int32_t InternalWrite(const std::string& data) override;
  // The socket keys, then ConnectionTimeout and KeepAlive.
  bool ApplyConfiguration(const std::string& text) override;

 private:
  void OnPacket(TInetSocket* sender, const TInetSocketPacket& packet);

  std::atomic<std::int32_t> FConnectionTimeout{DefaultConnectionTimeout};
};

}  // namespace tarvo::comm
