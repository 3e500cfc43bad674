#pragma once
// A data manager, a device manager and a poll thread connected to a simulated module,
// with waits on the data manager's state; for the core's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "CoreSimModule.h"
#include "core/uCore_DataManager.h"
#include "core/uCore_TarvoManager.h"
#include "core/uCore_WorkThread.h"

struct TCorePoll {
  tarvo::core::TDataManager Data;
  tarvo::core::TTarvoManager Manager;
  tarvo::core::TWorkThread Thread{&Data, &Manager};

  explicit TCorePoll(const TCoreSimModule* sim = nullptr, bool start = true) {
    Thread.SetEthernetWaitMs(60);
    Manager.Tarvo->SetTimeout(500);
    Manager.Tarvo->SetAddress(0x31);  // the module's default address, as the window sets it
    if (sim) {
      Manager.SetConnectionString(sim->ConnectionString());
      EXPECT_TRUE(Manager.Connect());
    }
    if (start) Thread.Resume();
  }
  ~TCorePoll() {
    Thread.Terminate();
    Thread.WaitFor();
    Manager.Disconnect();
  }

  // Waits, cycle by cycle, until the condition holds under the data manager's read lock.
  bool WaitUntil(const std::function<bool(tarvo::core::TDataManager&)>& condition, int timeoutMs = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::uint64_t cycle = Thread.CycleCount();
      {
        TReadGuard<tarvo::core::TDataManager> g(Data);
        if (condition(Data)) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      Thread.WaitForCycle(cycle, 1000);
    }
  }
  bool WaitConfigured(int timeoutMs = 15000) {
    return WaitUntil([](tarvo::core::TDataManager& d) { return d.Info.Valid && d.Configuration.Valid; }, timeoutMs);
  }
  // Waits for `n` more complete cycles.
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) Thread.WaitForCycle(Thread.CycleCount(), 5000);
  }
};
