#pragma once
// A simulated module served over TCP on its own loopback address, with the Ethernet
// setup menu on port 9999 of that address when asked; for the core's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/uSimServer.h"

class TCoreSimModule {
 public:
  TCoreSimModule(const TSimModelConfig& config, const std::string& host, bool setupMenu = false)
      : Host(host), FServer(config, Options(host, setupMenu)), Module(FServer.Module()) {
    std::string error;
    Started = FServer.Start(error);
    EXPECT_TRUE(Started) << error;
    Menu = FServer.SetupMenu();
  }

  int Port() const { return FServer.Port(); }
  // The idle probe after 500 ms notices a connection the module dropped.
  std::string ConnectionString() const {
    return "provider=TCP_CLIENT;host=" + Host + ";port=" + std::to_string(Port()) +
           ";ConnectionTimeout=2000;KeepAlive=500";
  }
  // The module refuses (negative acknowledgement) every request of this instruction;
  // 0 ends that.
  void Refuse(std::uint8_t inst) {
    Module.ModifyFaults([inst](TSimFaults& f) {
      f.Nak.Remaining = inst != 0 ? SimFaultAlways : 0;
      f.Nak.Inst = inst;
      f.NakCode = 1;
    });
  }

  const std::string Host;

 private:
  static TSimServerOptions Options(const std::string& host, bool setupMenu) {
    TSimServerOptions o;
    o.Host = host;
    o.SetupMenu = setupMenu;
    return o;
  }
  TSimServer FServer;

 public:
  TSimModule& Module;
  TSimSetupMenu* Menu = nullptr;
  bool Started = false;
};
