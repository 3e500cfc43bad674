#pragma once
// A simulated module served over TCP on its own loopback address, with the Ethernet
// setup menu on port 9999 of that address when asked; for the core's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "protocol/uKorvel97.h"

#include "sim/uSimModule.h"
#include "sim/uSimSession.h"
#include "sim/uSimSetupMenu.h"
#include "sim/uSimTcpListener.h"

// Serves the module's byte stream but refuses (negative acknowledgement 1) every
// request whose instruction is `RefusedInst` (0: none), as a module that lacks it.
class TRefusingSession final : public ISimConnection {
 public:
  TRefusingSession(std::unique_ptr<ISimConnection> inner, const std::atomic<int>& refused)
      : FInner(std::move(inner)), FRefused(refused) {}
  std::string Feed(std::string_view bytes) override {
    int refused = FRefused.load();
    if (refused != 0 && CheckPacket97(bytes) == Korvel97Ok) {
      TKorvelFormat97 p = ParsePacket97(bytes);
      if (p.Inst == refused) return BuildPacket97(p.Adr, p.Sig, 1);
    }
    return FInner->Feed(bytes);
  }
  void SetHandlers(TOutput output, TDrop drop) override { FInner->SetHandlers(std::move(output), std::move(drop)); }

 private:
  std::unique_ptr<ISimConnection> FInner;
  const std::atomic<int>& FRefused;
};

class TCoreSimModule {
 public:
  TCoreSimModule(const TSimModelConfig& config, const std::string& host, bool setupMenu = false)
      : Host(host),
        Module(config),
        FListener("tcp", host, 0, [this] {
          return std::make_unique<TRefusingSession>(SimSessionFactory(Module)(), RefusedInst);
        }) {
    std::string error;
    Started = FListener.Start(error);
    EXPECT_TRUE(Started) << error;
    if (setupMenu) {
      Menu = std::make_unique<TSimSetupMenu>();
      EXPECT_TRUE(Menu->Start(host, 9999));
    }
  }
  ~TCoreSimModule() {
    if (Menu) Menu->Stop();
    FListener.Stop();
  }

  int Port() const { return FListener.Port(); }
  std::string ConnectionString() const {
    return "provider=TCP_CLIENT;host=" + Host + ";port=" + std::to_string(Port()) + ";ConnectionTimeout=2000;KeepAlive=500";
  }

  const std::string Host;
  TSimModule Module;
  std::atomic<int> RefusedInst{0};
  std::unique_ptr<TSimSetupMenu> Menu;
  bool Started = false;

 private:
  TSimTcpListener FListener;
};
