#pragma once
// A simulated module served over TCP on its own loopback address, with the Ethernet
// setup menu on port 9999 of that address when asked; for the core's tests.
// The data port can also misbehave in a way the simulator has no fault for: put a
// packet addressed $FF (which no module may send) in front of a reply.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/uKorvel97.h"
#include "sim/uSimServer.h"
#include "sim/uSimSession.h"
#include "sim/uSimTcpListener.h"
#include "tests/support/uTestLoopback.h"

// A module model for the given link kind ("ETH", "USB", "RS") and I/O counts; the
// rest as the simulator's defaults.
inline TSimModelConfig SimModel(const std::string& connection, int inputs, int outputs) {
  TSimModelConfig c;
  c.Connection = connection;
  c.InputCount = inputs;
  c.OutputCount = outputs;
  return c;
}

// The firmware 3.`minor` module named "Hall" that the poll-thread tests run against.
inline TSimModelConfig HallModel(const std::string& connection, int inputs, int outputs, int minor) {
  TSimModelConfig c = SimModel(connection, inputs, outputs);
  c.FirmwareMajor = 3;
  c.FirmwareMinor = minor;
  c.UserName = "Hall";
  return c;
}

// The module's byte stream; a request with instruction `AdrFFInst` (0: none) gets a
// packet addressed $FF written just before its reply.
class TAdrFFSession final : public ISimConnection {
 public:
  TAdrFFSession(std::unique_ptr<ISimConnection> inner, const std::atomic<int>& inst)
      : FInner(std::move(inner)), FInst(inst) {}
  std::string Feed(std::string_view bytes) override {
    std::string reply = FInner->Feed(bytes);
    int inst = FInst.load();
    if (inst != 0 && CheckPacket97(bytes) == Korvel97Ok && ParsePacket97(bytes).Inst == inst)
      reply = BuildPacket97(KorvelAdrSpecial, ParsePacket97(bytes).Sig, 0) + reply;
    return reply;
  }
  void SetHandlers(TOutput output, TDrop drop) override { FInner->SetHandlers(std::move(output), std::move(drop)); }

 private:
  std::unique_ptr<ISimConnection> FInner;
  const std::atomic<int>& FInst;
};

class TCoreSimModule {
 public:
  TCoreSimModule(const TSimModelConfig& config, const std::string& host, bool setupMenu = false)
      : Host(host), FServer(config, Options(host, setupMenu)), Module(FServer.Module()) {
    auto data = std::make_unique<TSimTcpListener>("tcp", host, 0, [this] {
      return std::make_unique<TAdrFFSession>(SimSessionFactory(Module)(), AdrFFInst);
    });
    FData = data.get();
    FServer.AddListener(std::move(data));
    std::string error;
    Started = FServer.Start(error);
    EXPECT_TRUE(Started) << error;
    Menu = FServer.SetupMenu();
  }

  int Port() const { return FData->Port(); }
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
  std::atomic<int> AdrFFInst{0};

 private:
  static TSimServerOptions Options(const std::string& host, bool setupMenu) {
    TSimServerOptions o;
    o.Host = host;
    o.Tcp = false;  // the data port is ours (above)
    o.SetupMenu = setupMenu;
    return o;
  }
  TSimServer FServer;
  TSimTcpListener* FData = nullptr;

 public:
  TSimModule& Module;
  TSimSetupMenu* Menu = nullptr;
  bool Started = false;
};
