#pragma once
// The bridge among real parts, as the programs run it: a simulated module (change
// reporting on) on the test's own loopback address, the application core with the main
// controller on a steady clock (so link states are published as in the programs),
// Debian's mosquitto, the bridge on the core's feed and command path, and a peer that
// watches the broker. The bridge's tests and its benchmark share it.
//
// Usage:
//   TMqttRig rig(21);
//   ASSERT_TRUE(rig.Start()) << rig.Broker.Log();
//   EXPECT_TRUE(rig.Peer->WaitFor(rig.Topic("availability"), "online"));

#include <signal.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/uAppClock.h"
#include "app/uAppScheduler.h"
#include "app/uHeadlessView.h"
#include "app/uMainController.h"
#include "core/uCore_TarvoFX.h"
#include "mqtt/uMqttBridge.h"
#include "sim/uSimServer.h"
#include "tests/support/uFakeWebServer.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestMqttBroker.h"
#include "tests/support/uTestWait.h"

using boost::property_tree::ptree;

// The payload read as JSON; false when it is not JSON.
inline bool ParseJson(const std::string& text, ptree& out) {
  try {
    std::istringstream in(text);
    boost::property_tree::read_json(in, out);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct TMqttRigOptions {
  bool Commands = true;
  std::string Discovery = "homeassistant";
  int Inputs = 4;
  int Outputs = 3;
  char Language = 'e';
  bool BrokerNoDelay = true;  // false: mosquitto's default, Nagle on the broker's sockets
};

class TMqttRig {
 public:
  static constexpr const char* ModuleId = "tarvo-0012-0345";  // the simulator's identity

  explicit TMqttRig(int n, TMqttRigOptions options = {})
      : Options(options), Broker(OwnLoopback(n), BrokerOptions(options)), SimHost(OwnLoopback(n + 100)), Sim(Model(options), SimOptions(SimHost)) {
    ::signal(SIGPIPE, SIG_IGN);
    Sim.Module().Modify([](TSimModel& m) {
      m.ReportEnabled = true;  // the module reports input changes on its own
      m.ReportMask.assign(m.ReportMask.size(), true);
      m.OutputModeBytes[1] = 0x02;  // output 2 is a pulse output
    });
  }
  ~TMqttRig() {
    Peer.reset();
    Bridge.reset();
    if (Controller) {
      Scheduler.Stop();
      if (Loop.joinable()) Loop.join();
      Controller.reset();
    }
  }

  // The broker, the module connected and read, the peer subscribed to everything of
  // ours, and the bridge (unless the caller starts it later).
  bool Start(bool bridge = true, bool peer = true) {
    std::string error;
    if (!Broker.Start() || !Sim.Start(error)) return false;
    Core.DataManager()->Language = Options.Language;
    TMainControllerOptions co;
    co.KeepServerWhileOffline = true;
    Controller = std::make_unique<tarvo::app::TMainController>(Core, View, Server, Scheduler, co);
    const std::string cs = "provider=TCP_CLIENT;host=" + SimHost + ";port=" + std::to_string(Sim.Port()) +
                           ";ConnectionTimeout=2000;KeepAlive=500";
    Scheduler.Post([this, cs] { Controller->ConnectDevice(cs, 0x31, 0); });
    Loop = std::thread([this] { Scheduler.Run(); });
    if (!WaitUntil([this] { return Core.Feed().Picture()->Valid && Core.Feed().LastLink().Link == "online"; }, 20000))
      return false;
    if (peer && !StartPeer()) return false;
    return !bridge || StartBridge();
  }
  bool StartPeer() {
    Peer = std::make_unique<TTestMqttPeer>(Broker);
    return Peer->Subscribe("tarvofx/#") && Peer->Subscribe("homeassistant/#") && Peer->Subscribe("reply/#");
  }
  bool StartBridge() {
    tarvo::mqtt::TMqttBridgeOptions o;
    tarvo::mqtt::TMqttText error;
    std::vector<tarvo::mqtt::TMqttText> notes;
    tarvo::mqtt::TMqttSettings s;
    s.Url = Broker.Url();
    s.Commands = Options.Commands;
    s.Discovery = Options.Discovery;
    if (!tarvo::mqtt::PrepareMqttConfig(s, nullptr, o.Config, error, notes)) return false;
    o.ProgramVersion = "9.8.7";
    o.Execute = [this](const tarvo::core::TXMLCommandParams& p, std::string& reply) {
      return Core.ExecuteCommand(p, reply, "mqtt");
    };
    o.FirstRetryMs = 100;
    o.MaxRetryMs = 500;
    Bridge = std::make_unique<tarvo::mqtt::TMqttBridge>(Core.Feed(), o);
    Bridge->Start();
    return true;
  }

  std::string Topic(const std::string& below) const { return std::string("tarvofx/") + ModuleId + "/" + below; }
  std::string Config(const std::string& component, const std::string& object) const {
    return "homeassistant/" + component + "/" + ModuleId + "/" + object + "/config";
  }
  // Applies a settings document as the settings page posts it (/save.xml).
  bool Save(const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return false;
    return Core.Controler()->ExecuteXml(doc.document_element());
  }
  bool SimOutput(int number) { return Sim.Module().Snapshot().Outputs[static_cast<std::size_t>(number - 1)]; }

  TMqttRigOptions Options;
  TTestMqttBroker Broker;
  const std::string SimHost;
  TSimServer Sim;
  tarvo::core::TTarvoFX Core;
  std::unique_ptr<tarvo::mqtt::TMqttBridge> Bridge;
  std::unique_ptr<TTestMqttPeer> Peer;

 private:
  using TMainControllerOptions = tarvo::app::TMainControllerOptions;
  static TSimModelConfig Model(const TMqttRigOptions& o) {
    TSimModelConfig c;
    c.Connection = "RS";
    c.InputCount = o.Inputs;
    c.OutputCount = o.Outputs;
    c.UserName = "Hall";
    return c;
  }
  static TTestMqttBrokerOptions BrokerOptions(const TMqttRigOptions& o) {
    TTestMqttBrokerOptions b;
    b.NoDelay = o.BrokerNoDelay;
    return b;
  }
  static TSimServerOptions SimOptions(const std::string& host) {
    TSimServerOptions s;
    s.Host = host;
    return s;
  }
  tarvo::app::TSteadyClock Clock;
  tarvo::app::TAppScheduler Scheduler{Clock};
  tarvo::app::THeadlessView View{false};
  TFakeWebServer Server;
  std::unique_ptr<tarvo::app::TMainController> Controller;
  std::thread Loop;
};
