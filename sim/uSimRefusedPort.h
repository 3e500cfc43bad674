#pragma once
// A data port that refuses connections, as an Ethernet module does whose data port is
// switched off: a TCP socket bound to the address and port but never listening, so a
// connect gets "connection refused" at once and no other program can take the port.
//
// Thread rules: as ISimListener.

#include <cstdint>
#include <string>

#include "sim/uSimListener.h"

class TSimRefusedPort final : public ISimListener {
 public:
  TSimRefusedPort(std::string host, std::uint16_t port) : FHost(std::move(host)), FPort(port) {}
  ~TSimRefusedPort() override { Stop(); }

  bool Start(std::string& error) override;
  void Stop() override;
  std::string Describe() const override;  // "tcp=ADDR:PORT(refused)"
  std::uint16_t Port() const { return FPort; }

 private:
  const std::string FHost;
  std::uint16_t FPort;
  int FSocket = -1;
};
