#pragma once
// The gateway as the programs run it, for its tests: a simulated module over TCP on a
// loopback address of the test's own, the core connected to it by the main controller
// (which publishes the link state on the feed), and the gateway on the core's feed and
// command path on the same address.
//
// Usage:
//   TModbusSimGateway g(ModbusTestModel());
//   ASSERT_TRUE(g.WaitLive());
//   TModbusTestClient client(g.Host(), g.Gateway.Port());
//   modbus_read_input_bits(client.Context, 0, 8, bits);

#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/uAppClock.h"
#include "app/uAppScheduler.h"
#include "app/uMainController.h"
#include "core/uCore_TarvoFX.h"
#include "modbus/uModbusGateway.h"
#include "ModbusTestClient.h"
#include "sim/uSimServer.h"
#include "tests/support/uFakeMainView.h"
#include "tests/support/uFakeWebServer.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestWait.h"

// 8 inputs, 6 outputs (output 2 in pulse mode with length 7), a thermometer at 21.5 °C
// whose limit check is on (-10.0 .. 30.0), firmware 3.30.
inline TSimModelConfig ModbusTestModel() {
  TSimModelConfig c;
  c.Connection = "RS";
  c.InputCount = 8;
  c.OutputCount = 6;
  c.UserName = "Hall";
  c.Temperature = 21.5;
  return c;
}

class TModbusSimGateway {
 public:
  explicit TModbusSimGateway(const TSimModelConfig& model = ModbusTestModel(), tarvo::modbus::TModbusGatewayOptions options = {})
      : FHost(OwnLoopback(NextLoopback())), Sim(model, SimOptions(FHost)), View(Clock), Scheduler(Clock) {
    Sim.Module().Modify([](TSimModel& m) {
      if (m.OutputCount() > 1) {
        m.OutputModeBytes[1] = 0x02;
        m.OutputPulseLengths[1] = 7;
      }
      m.Thermometer.Enabled = 1;
      m.Thermometer.LimitHigh = 300;
      m.Thermometer.LimitLow = -100;
    });
    std::string error;
    EXPECT_TRUE(Sim.Start(error)) << error;
    tarvo::app::TMainControllerOptions o;
    o.DeviceTimeoutMs = 500;
    Controller = std::make_unique<tarvo::app::TMainController>(Core, View, Server, Scheduler, o);
    FLoop = std::thread([this] { Scheduler.Run(); });
    Connect();
    options.Host = FHost;
    options.Port = 0;
    Gateway = std::make_unique<tarvo::modbus::TModbusGateway>(Core.Feed(), tarvo::modbus::ModbusCommandPath(Core),
                                                              options);
    EXPECT_TRUE(Gateway->Start(error)) << error;
  }
  ~TModbusSimGateway() {
    Gateway.reset();
    Scheduler.Stop();
    FLoop.join();
    Controller.reset();
  }

  const std::string& Host() const { return FHost; }
  int Port() const { return Gateway->Port(); }

  // Connects (again) as the connection dialog does.
  void Connect() {
    const std::string connection = "provider=TCP_CLIENT;host=" + FHost + ";port=" + std::to_string(Sim.Port()) +
                                   ";ConnectionTimeout=2000;KeepAlive=500";
    Scheduler.Post([this, connection] { Controller->ConnectDevice(connection, 0x31, 0); });
  }

  // The link online and every value of the newest picture current.
  bool Live() const {
    const auto p = Core.Feed().Picture();
    return Core.Feed().LastLink().Link == "online" && p->Valid && p->InputsCurrent() && p->OutputsCurrent() &&
           p->CountersCurrent() && p->TemperatureCurrent();
  }
  bool WaitLive(int timeoutMs = 20000) const { return WaitUntil([this] { return Live(); }, timeoutMs); }

 private:
  static int NextLoopback() {
    static std::atomic<int> next{10};
    return next++;
  }
  static TSimServerOptions SimOptions(const std::string& host) {
    TSimServerOptions o;
    o.Host = host;
    o.Tcp = true;
    return o;
  }

  const std::string FHost;

 public:
  TSimServer Sim;
  tarvo::core::TTarvoFX Core;
  tarvo::app::TSteadyClock Clock;
  TFakeMainView View;
  TFakeWebServer Server;
  tarvo::app::TAppScheduler Scheduler;
  std::unique_ptr<tarvo::app::TMainController> Controller;
  std::unique_ptr<tarvo::modbus::TModbusGateway> Gateway;

 private:
  std::thread FLoop;
};
