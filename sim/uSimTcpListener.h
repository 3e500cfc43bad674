#pragma once
// A TCP server for the simulator: listens on an IPv4 address and port and serves each
// accepted connection with its own ISimConnection on its own thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/uSimConnection.h"
#include "sim/uSimListener.h"

// Thread rules: Start/Stop from the controlling thread; Port, Describe and
// ClientCount from any thread. Lock order: the client list, then a client's write lock.
class TSimTcpListener final : public ISimListener {
 public:
  // label names the listener in Describe ("tcp", "control", ...); port 0 takes a free one.
  TSimTcpListener(std::string label, std::string address, std::uint16_t port, TSimConnectionFactory factory,
                  std::size_t maxClients = 8);
  ~TSimTcpListener() override;
  TSimTcpListener(const TSimTcpListener&) = delete;
  TSimTcpListener& operator=(const TSimTcpListener&) = delete;

  bool Start(std::string& error) override;
  void Stop() override;
  std::string Describe() const override;

  std::uint16_t Port() const { return FPort.load(); }
  std::size_t ClientCount() const;

 private:
  struct TClient;
  void AcceptLoop();
  static void ClientLoop(TClient* client);
  void Reap(bool all);

  const std::string FLabel;
  const std::string FAddress;
  std::atomic<std::uint16_t> FPort;
  const TSimConnectionFactory FFactory;
  const std::size_t FMaxClients;

  int FListenFd = -1;
  int FWake[2] = {-1, -1};
  std::thread FAcceptThread;
  mutable std::mutex FLock;  // guards FClients
  std::list<std::unique_ptr<TClient>> FClients;
};
