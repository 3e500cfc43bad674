// The main controller's life cycle on a fake clock, with a fake window and server and
// the simulated module on loopback addresses of its own.
#include "app/uMainController.h"

#include "comm/transports/uPortOpenError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <thread>

#include "core/uCore_TarvoFX.h"
#include "tests/app/AppSimModule.h"
#include "tests/comm/uTestTcpServer.h"
#include "tests/support/uFakeClock.h"
#include "tests/support/uFakeMainView.h"
#include "tests/support/uFakeWebServer.h"
#include "tests/support/uTestWait.h"
#include "web/uPushStream.h"

using namespace tarvo::app;
using tarvo::core::TEthernetConfiguration;
using tarvo::core::TTarvoFX;

namespace {

constexpr const char* Background = "/opt/tarvofx/Web/Background.html";
constexpr const char* NoSuchSerial = "provider=SERIAL_PORT;device=/nonexistent/tty-tarvo";

// A connection error names its cause on the lines after the label's text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class MainControllerTest : public ::testing::Test {
 protected:
  void Make(TMainControllerOptions options = {}) {
    options.BackgroundPage = Background;
    options.DeviceTimeoutMs = 300;
    if (!options.ProxyGet && !RealProbe)
      options.ProxyGet = [this](const std::string& url) {
        Probes.push_back({Clock.NowMs(), url});
        return ProbeSucceeds;
      };
    Controller = std::make_unique<TMainController>(*Core, View, Server, Scheduler, std::move(options));
    Controller->WebContext().Events = &Stream;
  }
  // Proxy mode without a real setup menu: the module says Mode 1, web port 8081.
  void MakeProxy(int* reads = nullptr) {
    TMainControllerOptions o;
    o.ReadEthernet = [reads](const std::string&, TEthernetConfiguration& c) {
      if (reads) ++*reads;
      c.Mode = 1;
      c.WebPort = 8081;
      return true;
    };
    Make(std::move(o));
  }
  bool Connected() { return Core->TarvoManager()->IsConnected(); }
  bool ConfigurationValid() {
    auto& dm = *Core->DataManager();
    dm.BeginRead();
    const bool valid = dm.Configuration.Valid;
    dm.EndRead();
    return valid;
  }
  void Run(std::int64_t ms) { RunFor(Scheduler, Clock, ms); }
  // 100 ms of the controller's clock, then a look under way may end in real time
  // (its answer is posted) before the clock goes on.
  void Step() {
    Run(100);
    ASSERT_TRUE(WaitUntil([&] { return !Controller->LookUnderWay(); }, 5000));
  }
  // Whether the push stream carried "event data" since the last look.
  bool HasEvent(const std::string& e) {
    std::string chunk;
    while (Subscriber->NextFor(chunk, std::chrono::milliseconds(0)) && !chunk.empty()) Events += chunk;
    const std::size_t blank = e.find(' ');
    return Events.find(tarvo::web::TPushStream::Frame(e.substr(0, blank), e.substr(blank + 1))) != std::string::npos;
  }

  TFakeClock Clock;
  TAppScheduler Scheduler{Clock};
  std::unique_ptr<TTarvoFX> Core = std::make_unique<TTarvoFX>();
  TFakeWebServer Server;
  TFakeMainView View{Clock};
  tarvo::web::TPushStream Stream;
  std::unique_ptr<tarvo::web::TPushSubscriber> Subscriber = Stream.Subscribe();
  std::string Events;  // the stream's frames so far
  std::vector<TFakeMainView::TEntry> Probes;
  bool ProbeSucceeds = false;
  bool RealProbe = false;  // the controller's own forwarding client probes
  std::unique_ptr<TMainController> Controller;
};

TEST_F(MainControllerTest, StartsOfflineOnTheBackgroundPage) {
  Make();
  EXPECT_EQ(View.LocationText, Background);
  EXPECT_TRUE(View.ConnectPanel);
  EXPECT_FALSE(View.ReconnectionPanel);
  EXPECT_EQ(Controller->LinkState(), TLinkState::Offline);
}

TEST_F(MainControllerTest, AutoConnectRunsExactlyOnceAfter500Ms) {
  Make();
  TAppSettings s;
  s.ConnectionString = NoSuchSerial;
  s.AutoConnect = true;
  Controller->LoadSettings(s);
  Run(499);
  EXPECT_TRUE(View.Messages.empty());
  Run(1);
  ASSERT_EQ(View.Messages.size(), 1u);
  EXPECT_EQ(FirstLine(View.Messages[0].Text), "Nepodařilo se otevřít spojení!");
  Run(60000);
  EXPECT_EQ(View.Messages.size(), 1u);
  EXPECT_EQ(View.BusyCount, 1);
  EXPECT_EQ(View.BusyDepth, 0);
  EXPECT_FALSE(Controller->AutoConnectTimerEnabled());
}

TEST_F(MainControllerTest, NoAutoConnectWithoutTheSetting) {
  Make();
  TAppSettings s;
  s.ConnectionString = NoSuchSerial;
  Controller->LoadSettings(s);
  Run(10000);
  EXPECT_TRUE(View.Messages.empty());
}

TEST_F(MainControllerTest, ConnectsDirectlyAndServesOnTheChosenPort) {
  TAppSimModule sim(OwnLoopback(161));
  ASSERT_TRUE(sim.Started);
  Make();
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
  EXPECT_TRUE(View.Messages.empty());
  EXPECT_TRUE(Connected());
  EXPECT_TRUE(Server.GetActive());
  EXPECT_EQ(View.LocationText, "http://localhost:43210/index.html");  // port 0: the one the system chose
  EXPECT_FALSE(View.ConnectPanel);
  EXPECT_TRUE(Controller->ReconnectionTimerEnabled());
  EXPECT_EQ(Controller->LinkState(), TLinkState::Online);
  EXPECT_TRUE(HasEvent("link {\"state\":\"connecting\"}"));
  EXPECT_TRUE(HasEvent("link {\"state\":\"online\"}"));
  EXPECT_EQ(Controller->WebContext().FirstBindingPort(), 43210);
}

// An Ethernet module that refuses its data port: the setup menu decides.
TEST_F(MainControllerTest, RefusedEthernetModuleIsReadFromItsSetupMenu) {
  struct TRow {
    std::string Host;
    bool SetupMenu;
    int Mode;
    bool Proxy;
    const char* Message;
  };
  const std::string silentSetup = OwnLoopback(164);
  const std::string silentText = "Nepodařilo se otevřít spojení!\n" + SetupPortSilentText(silentSetup, true, 'c');
  const TRow rows[] = {
      {OwnLoopback(162), true, 1, true, nullptr},
      {OwnLoopback(163), true, 0, false, "Nepodařilo se otevřít spojení!"},  // Mode 0, still refused
      {silentSetup, false, 0, false, silentText.c_str()},                    // setup port unreadable twice
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Host);
    TAppSimOptions o;
    o.DataPort = false;
    o.SetupMenu = row.SetupMenu;
    o.Mode = row.Mode;
    TAppSimModule sim(row.Host, o);
    ASSERT_TRUE(sim.Started);
    int reads = 0;
    TMainControllerOptions options;
    options.ReadEthernet = [&reads](const std::string& host, TEthernetConfiguration& c) {
      ++reads;
      std::string mac;
      return tarvo::core::ReadEthernetConfiguration(host, c, mac);
    };
    View = TFakeMainView(Clock);
    Events.clear();
    HasEvent("- -");
    Make(std::move(options));
    Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
    EXPECT_EQ(Controller->ProxyMode(), row.Proxy);
    if (row.Proxy) {
      EXPECT_TRUE(View.Messages.empty());
      EXPECT_EQ(reads, 1);
      EXPECT_EQ(View.LocationText, "http://localhost:43210/index.html?r=2");
      EXPECT_EQ(Controller->WebContext().ProxyFailures.load(), 0);
      EXPECT_EQ(Controller->WebContext().ProxyHost, row.Host);
      EXPECT_EQ(Controller->WebContext().ProxyPort, 8081u);
      EXPECT_EQ(Controller->LinkState(), TLinkState::Proxy);
      EXPECT_TRUE(Controller->ReconnectionTimerEnabled());
    } else {
      ASSERT_EQ(View.Messages.size(), 1u);
      EXPECT_EQ(View.Messages[0].Text, row.Message);
      EXPECT_EQ(reads, row.SetupMenu ? 1 : 2);
      EXPECT_EQ(Controller->LinkState(), TLinkState::Offline);
    }
    Controller.reset();
    Server = TFakeWebServer();
  }
}

TEST_F(MainControllerTest, SilentModuleGivesTheTarvoErrorAndClosesTheLink) {
  TAppSimModule sim(OwnLoopback(165));
  ASSERT_TRUE(sim.Started);
  sim.Module().ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
  Make();
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
  ASSERT_EQ(View.Messages.size(), 1u);
  EXPECT_EQ(View.Messages[0].Text, "Nepodařilo se navázat spojení s Tarvem!");
  EXPECT_FALSE(Connected());
  EXPECT_FALSE(Server.GetActive());
  EXPECT_EQ(Controller->LinkState(), TLinkState::Offline);
}

// An Ethernet module that answers on its data port but not on its setup port cannot
// be read: the window says so once, under the connection error.
TEST_F(MainControllerTest, AnEthernetModuleWhoseSetupPortIsSilentSaysSo) {
  TAppSimModule sim(OwnLoopback(176));  // an ETH module without its setup menu
  ASSERT_TRUE(sim.Started);
  Make();
  Core->WorkThread()->SetEthernetWaitMs(100);
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
  ASSERT_EQ(Controller->LinkState(), TLinkState::Online);
  ASSERT_TRUE(WaitUntil([&] {
    Run(1000);
    return !View.Messages.empty();
  }, 20000));
  ASSERT_EQ(View.Messages.size(), 1u);
  EXPECT_EQ(View.Messages[0].Text, "Nepodařilo se otevřít spojení!\n" + SetupPortSilentText(sim.Host, false, 'c'));
  EXPECT_NE(View.Messages[0].Text.find("9999"), std::string::npos);
  Run(10000);
  EXPECT_EQ(View.Messages.size(), 1u);  // once
}

// Cancel from another thread (the window's) ends the attempt at once wherever it
// waits: a handshake that never completes, a module that stays silent, a setup menu
// that never answers. The controller goes offline without a message.
TEST_F(MainControllerTest, CancelEndsTheAttemptAtOnceAndGoesOffline) {
  using SteadyClock = std::chrono::steady_clock;
  tarvo::comm::test::TStalledListener stalled("127.0.0.177");
  TAppSimModule silent(OwnLoopback(178));
  ASSERT_TRUE(silent.Started);
  silent.Module().ModifyFaults([](TSimFaults& f) { f.Silent.Remaining = SimFaultAlways; });
  tarvo::comm::test::TTestTcpServer silentMenu("127.0.0.179", tarvo::comm::test::TTestTcpServer::Record);
  struct TRow {
    const char* Name;
    std::string ConnectionString;
  };
  const TRow rows[] = {
      {"no handshake", "provider=TCP_CLIENT;host=127.0.0.177;port=" + std::to_string(stalled.Port()) +
                           ";ConnectionTimeout=5000"},
      {"silent module", silent.ConnectionString()},
      {"silent setup menu", "provider=TCP_CLIENT;host=127.0.0.179;port=1;ConnectionTimeout=5000"},  // refused
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    View = TFakeMainView(Clock);
    TMainControllerOptions o;
    const int menuPort = silentMenu.Port();
    o.ReadEthernet = [menuPort](const std::string& host, TEthernetConfiguration& c) {
      std::string mac;
      return tarvo::core::ReadEthernetConfiguration(host, c, mac, 1000, menuPort);
    };
    Make(std::move(o));
    Core->TarvoManager()->Tarvo->SetTimeout(2000);
    SteadyClock::time_point cancelledAt;
    std::thread window([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait
      cancelledAt = SteadyClock::now();
      Controller->CancelAttempt();
    });
    Controller->ConnectDevice(row.ConnectionString, 0x31, 0);
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - cancelledAt).count();
    window.join();
    std::printf("%s: cancel ended the attempt in %.1f ms\n", row.Name, ms);
    EXPECT_LT(ms, 200.0);
    EXPECT_TRUE(View.Messages.empty());
    EXPECT_EQ(Controller->LinkState(), TLinkState::Offline);
    EXPECT_FALSE(Connected());
    EXPECT_TRUE(View.ConnectPanel);
    EXPECT_FALSE(Controller->ReconnectionTimerEnabled());
    EXPECT_EQ(View.Connecting, 0);
    EXPECT_EQ(View.ConnectingShown, 1);
    Controller.reset();
  }
}

TEST_F(MainControllerTest, BusyWebPortGoesOfflineWithThePortInTheMessage) {
  TAppSimModule sim(OwnLoopback(166));
  ASSERT_TRUE(sim.Started);
  Server.Busy = {8099};
  Make();
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 8099);
  ASSERT_EQ(View.Messages.size(), 1u);
  EXPECT_EQ(View.Messages[0].Text.rfind("Nepodařil se otevřít webový server na portu 8099!", 0), 0u);
  EXPECT_FALSE(Connected());
  EXPECT_TRUE(View.ConnectPanel);
  EXPECT_EQ(View.LocationText, Background);
  EXPECT_EQ(Controller->LinkState(), TLinkState::Offline);
}

TEST_F(MainControllerTest, ReconnectsAbout4SecondsAfterTheLinkWasLastSeenThenEvery30) {
  auto sim = std::make_unique<TAppSimModule>(OwnLoopback(167));
  ASSERT_TRUE(sim->Started);
  Make();
  Controller->ConnectDevice(sim->ConnectionString(), 0x31, 0);
  ASSERT_TRUE(Connected());
  Run(10000);  // the link stays up: no attempt
  EXPECT_TRUE(View.NavigationsTo("Background.html").size() == 1u);  // the start page only
  const std::int64_t lastSeen = Clock.NowMs();
  sim->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }, 10000));
  Run(70000);
  auto attempts = View.NavigationsTo("Background.html");
  ASSERT_EQ(attempts.size(), 4u);  // the start page, then three failed attempts
  EXPECT_EQ(attempts[1].AtMs - lastSeen, 4000);
  EXPECT_EQ(attempts[2].AtMs - attempts[1].AtMs, 30000);
  EXPECT_EQ(attempts[3].AtMs - attempts[2].AtMs, 30000);
  EXPECT_TRUE(View.ReconnectionPanel);
  EXPECT_EQ(Controller->LinkState(), TLinkState::Lost);
  EXPECT_TRUE(Server.GetActive());  // lost, not offline
}

// The first attempt after a drop follows 4 s after the connect too, not at the
// reconnection timer's first tick.
TEST_F(MainControllerTest, TheFirstDropAfterAConnectWaitsTheFourSeconds) {
  auto sim = std::make_unique<TAppSimModule>(OwnLoopback(174));
  ASSERT_TRUE(sim->Started);
  Make();
  Controller->ConnectDevice(sim->ConnectionString(), 0x31, 0);
  ASSERT_TRUE(Connected());
  const std::int64_t connectedAt = Clock.NowMs();
  sim->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }, 10000));
  Run(10000);
  const auto attempts = View.NavigationsTo("Background.html");
  ASSERT_EQ(attempts.size(), 2u);  // the start page, then the first attempt
  EXPECT_EQ(attempts[1].AtMs - connectedAt, 4000);
}

// A connect that fails leaves the window offline: no reconnection timer, no notice,
// no further attempts, whatever ran before it.
TEST_F(MainControllerTest, AFailedConnectLeavesTheReconnectionTimerOff) {
  TAppSimModule sim(OwnLoopback(175));
  ASSERT_TRUE(sim.Started);
  Make();
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
  ASSERT_TRUE(Controller->ReconnectionTimerEnabled());
  Run(5000);
  Controller->ConnectFromDialog(NoSuchSerial, 0x31, 0, false);
  ASSERT_EQ(View.Messages.size(), 1u);
  EXPECT_FALSE(Controller->ReconnectionTimerEnabled());
  EXPECT_EQ(Controller->LinkState(), TLinkState::Offline);
  Run(60000);
  EXPECT_EQ(View.Messages.size(), 1u);
  EXPECT_TRUE(View.ReconnectionShownAt.empty());
  EXPECT_FALSE(View.ReconnectionPanel);
  EXPECT_TRUE(View.ConnectPanel);
  EXPECT_EQ(Controller->LinkState(), TLinkState::Offline);
}

// A module back between attempts is online soon after its return, not at the next
// 30 s attempt: a look at its data port every 2 s starts the attempt.
TEST_F(MainControllerTest, AModuleBackBetweenAttemptsIsOnlineWithinThreeSeconds) {
  const std::string host = OwnLoopback(180);
  auto sim = std::make_unique<TAppSimModule>(host);
  ASSERT_TRUE(sim->Started);
  const std::uint16_t port = sim->Port();
  const std::string connection = sim->ConnectionString();
  Make();
  Controller->ConnectDevice(connection, 0x31, 0);
  ASSERT_TRUE(Connected());
  sim.reset();  // the module goes away
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }, 10000));
  const std::int64_t lostAt = Clock.NowMs();
  while (Clock.NowMs() < lostAt + 8000) Step();  // the first attempt at 4 s failed; looks since
  EXPECT_EQ(View.NavigationsTo("Background.html").size(), 2u);  // the start page, one attempt
  TAppSimOptions again;
  again.Port = port;
  sim = std::make_unique<TAppSimModule>(host, again);
  ASSERT_TRUE(sim->Started);
  const std::int64_t backAt = Clock.NowMs();
  while (Controller->LinkState() != TLinkState::Online && Clock.NowMs() < backAt + 60000) Step();
  const std::int64_t ms = Clock.NowMs() - backAt;
  std::printf("module back -> online: %lld ms of the controller's clock\n", static_cast<long long>(ms));
  EXPECT_LE(ms, 3000);  // up to 26 s when only the 30 s attempts look
  EXPECT_TRUE(Connected());
  EXPECT_FALSE(View.ReconnectionPanel);
}

// A serial adapter pulled and plugged back: its node's return starts the attempt; a
// node that stays there would say nothing about the module.
TEST_F(MainControllerTest, ASerialAdapterPluggedBackIsOnlineWithinThreeSeconds) {
  const std::string node = ::testing::TempDir() + "tarvofx-ttyTarvo-" + std::to_string(::getpid());
  TSimModelConfig rs;
  rs.Connection = "RS";
  TSimServerOptions o;
  o.Tcp = false;
  o.Pty = true;
  auto plug = [&] {
    auto sim = std::make_unique<TSimServer>(rs, o);
    std::string error;
    EXPECT_TRUE(sim->Start(error)) << error;
    ::unlink(node.c_str());
    EXPECT_EQ(::symlink(sim->PtyPath().c_str(), node.c_str()), 0);  // the adapter's by-id name
    return sim;
  };
  auto sim = plug();
  Make();
  Controller->ConnectDevice("provider=SERIAL_PORT;device=" + node + ";baudrate=9600", rs.Address, 0);
  ASSERT_TRUE(Connected());
  // Pulled: the pty and its by-id name are gone (udev removes the name; a name left
  // behind could meet the pty number another program gets next).
  sim.reset();
  ::unlink(node.c_str());
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }, 10000));
  const std::int64_t lostAt = Clock.NowMs();
  while (Clock.NowMs() < lostAt + 8000) Step();
  EXPECT_EQ(View.NavigationsTo("Background.html").size(), 2u);  // the start page, one attempt
  sim = plug();
  const std::int64_t backAt = Clock.NowMs();
  while (Controller->LinkState() != TLinkState::Online && Clock.NowMs() < backAt + 60000) Step();
  const std::int64_t ms = Clock.NowMs() - backAt;
  std::printf("serial adapter back -> online: %lld ms of the controller's clock\n", static_cast<long long>(ms));
  EXPECT_LE(ms, 3000);
  Controller.reset();
  ::unlink(node.c_str());
}

// A module that accepts the connection and hangs up on the first request never shows
// as online; the attempts back off instead of following every look.
TEST_F(MainControllerTest, AModuleThatHangsUpDoesNotFlapOnline) {
  TAppSimModule sim(OwnLoopback(181));
  ASSERT_TRUE(sim.Started);
  Make();
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
  ASSERT_TRUE(Connected());
  sim.Module().ModifyFaults([](TSimFaults& f) { f.Drop.Remaining = SimFaultAlways; });
  ASSERT_TRUE(WaitUntil([&] { return !Connected(); }, 10000));  // the poll's next request
  HasEvent("- -");
  Events.clear();
  const std::size_t before = View.NavigationsTo("Background.html").size();
  const std::int64_t end = Clock.NowMs() + 120000;
  while (Clock.NowMs() < end) Step();
  const std::size_t attempts = View.NavigationsTo("Background.html").size() - before;
  std::printf("attempts in 120 s against a module that hangs up: %zu\n", attempts);
  EXPECT_FALSE(HasEvent("link {\"state\":\"online\"}")) << Events;
  EXPECT_EQ(Controller->LinkState(), TLinkState::Lost);
  EXPECT_GE(attempts, 4u);   // 4 s, 8, 16, 30 s apart, and the 30 s attempts
  EXPECT_LE(attempts, 10u);  // a look every 2 s would make 50
}

TEST_F(MainControllerTest, ProxyProbesOnlyAfterTwoFailedForwards) {
  MakeProxy();
  const std::string host = OwnLoopback(168);  // nothing listens on its port 10001
  Controller->ConnectDevice("provider=TCP_CLIENT;host=" + host + ";port=10001", 0x31, 0);
  ASSERT_TRUE(Controller->ProxyMode());
  Controller->WebContext().ProxyFailures = 1;
  Run(60000);
  EXPECT_TRUE(Probes.empty());
  Controller->WebContext().ProxyFailures = 2;
  const std::int64_t at = Clock.NowMs();
  Run(4000);
  ASSERT_EQ(Probes.size(), 1u);
  EXPECT_EQ(Probes[0].Text, "http://" + host + ":8081/fresh.xml");
  EXPECT_LE(Probes[0].AtMs - at, 4000);
  EXPECT_TRUE(View.ReconnectionPanel);
  EXPECT_EQ(View.LocationText, Background);
  EXPECT_EQ(Controller->LinkState(), TLinkState::Lost);
  Run(29000);
  EXPECT_EQ(Probes.size(), 1u);
  ProbeSucceeds = true;
  Run(1000);
  ASSERT_EQ(Probes.size(), 2u);
  EXPECT_EQ(Probes[1].AtMs - Probes[0].AtMs, 30000);
  EXPECT_EQ(View.LocationText, "http://localhost:43210/index.html?r=2");
  EXPECT_FALSE(View.ReconnectionPanel);
  EXPECT_EQ(Controller->LinkState(), TLinkState::Proxy);
}

// The probe with the real forwarding client against the module's own web server.
TEST_F(MainControllerTest, ProxyProbeReachesTheModulesWebServer) {
  TAppSimOptions o;
  o.DataPort = false;
  o.SetupMenu = true;
  o.Mode = 1;
  o.Web = true;
  TAppSimModule sim(OwnLoopback(173), o);
  ASSERT_TRUE(sim.Started);
  RealProbe = true;
  Make();
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
  ASSERT_TRUE(Controller->ProxyMode());
  EXPECT_EQ(Controller->WebContext().ProxyPort, static_cast<std::uint32_t>(sim.Server().WebServer()->Port()));
  Controller->WebContext().ProxyFailures = 2;
  const int before = Server.Activations + Server.Deactivations;
  Run(5000);
  // The module answered /fresh.xml: the start page again, no reconnection panel.
  EXPECT_FALSE(View.ReconnectionPanel);
  EXPECT_EQ(View.LocationText, "http://localhost:43210/index.html?r=2");
  EXPECT_GT(Server.Activations + Server.Deactivations, before);
  EXPECT_EQ(Controller->LinkState(), TLinkState::Proxy);
  EXPECT_EQ(Controller->WebContext().ProxyFailures.load(), 0);
}

TEST_F(MainControllerTest, NothingHappensWhileTheReloadTimerCounts) {
  int reads = 0;
  MakeProxy(&reads);
  Controller->ConnectFromDialog("provider=TCP_CLIENT;host=" + OwnLoopback(169) + ";port=10001", 0x31, 0, false);
  ASSERT_EQ(reads, 1);
  Controller->WebContext().ProxyFailures = 2;
  Controller->WebContext().OnWantReload();  // as the handler does, from its thread
  Run(14900);
  EXPECT_TRUE(Probes.empty());
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(Controller->WantReloadTimerEnabled());
  Run(100);  // 15 s: a full reconnect
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(Controller->WantReloadTimerEnabled());
  EXPECT_EQ(Controller->WebContext().ProxyFailures.load(), 0);
  EXPECT_EQ(View.BusyDepth, 0);
}

TEST_F(MainControllerTest, InputChangeBecomesTarvoFxSetWithItsPicture) {
  TSimModelConfig usb;
  usb.Connection = "USB";  // an Ethernet module's configuration read also wants its setup menu
  TAppSimModule sim(OwnLoopback(170), {}, usb);
  ASSERT_TRUE(sim.Started);
  sim.Module().Modify([](TSimModel& m) { m.InputNames[3][19] = 5; });
  Make();
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
  ASSERT_TRUE(WaitUntil([&] { return ConfigurationValid(); }, 10000));
  // The first reading reports every input unchanged; the change must come after it.
  ASSERT_TRUE(WaitUntil([&] { return Core->DataManager()->Fresh->InputErrorCount() == 0; }, 10000));
  ASSERT_TRUE(sim.Module().SetInput(4, true));  // input index 3
  ASSERT_TRUE(WaitUntil([&] {
    Scheduler.RunDue();
    return !View.Scripts.empty();
  }, 5000));
  EXPECT_EQ(View.Scripts[0].Text, "TarvoFxSet(0,3,true,5)");
  EXPECT_TRUE(HasEvent("io {\"kind\":0,\"index\":3,\"state\":true,\"picture\":5}"));

  // An unchanged value or an index without a record posts nothing.
  View.Scripts.clear();
  Controller->OutputChanged(nullptr, 1, true, true);
  Controller->OutputChanged(nullptr, 200, false, true);
  Run(0);
  EXPECT_TRUE(View.Scripts.empty());
  Controller->OutputChanged(nullptr, 1, false, true);
  Run(0);
  ASSERT_EQ(View.Scripts.size(), 1u);
  EXPECT_EQ(View.Scripts[0].Text, "TarvoFxSet(1,1,true,3)");  // the module's default on picture
}

TEST_F(MainControllerTest, ChangeWhileTheConfigurationIsNotReadIsDropped) {
  Make();
  Controller->InputChanged(nullptr, 3, false, true);
  Run(0);
  EXPECT_TRUE(View.Scripts.empty());
  HasEvent("io {}");
  EXPECT_EQ(Events.find("event: io"), std::string::npos);
}

TEST_F(MainControllerTest, NoticeAfterTheControllerWentIsHarmless) {
  Make();
  auto& eventer = Core->TarvoManager()->Tarvo->InputChangedEventer();
  Controller->InputChanged(nullptr, 1, false, true);  // queued, not run yet
  Controller.reset();
  eventer.Notify(nullptr, 2, false, true);
  Scheduler.RunDue();
  EXPECT_TRUE(View.Scripts.empty());
}

TEST_F(MainControllerTest, BrowserBackOnTheBackgroundPageGoesOffline) {
  TAppSimModule sim(OwnLoopback(171));
  ASSERT_TRUE(sim.Started);
  Make();
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 0);
  ASSERT_TRUE(Connected());
  Controller->BackspacePressed();
  Run(1000);  // still on the start page: nothing
  EXPECT_TRUE(Connected());
  EXPECT_TRUE(Controller->BackgroundCheckTimerEnabled());
  View.LocationText = "file:///opt/tarvofx/Web/background.HTML";
  Run(100);
  EXPECT_FALSE(Connected());
  EXPECT_FALSE(Server.GetActive());
  EXPECT_TRUE(View.ConnectPanel);
  EXPECT_FALSE(Controller->ReconnectionTimerEnabled());
  EXPECT_FALSE(Controller->BackgroundCheckTimerEnabled());
  EXPECT_EQ(Controller->LinkState(), TLinkState::Offline);
}

TEST_F(MainControllerTest, HeadlessKeepsTheServerWhileOffline) {
  TAppSimModule sim(OwnLoopback(172));
  ASSERT_TRUE(sim.Started);
  TMainControllerOptions o;
  o.KeepServerWhileOffline = true;
  Make(std::move(o));
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 8090);
  ASSERT_TRUE(Server.GetActive());
  Controller->GoOffline();
  EXPECT_TRUE(Server.GetActive());
  EXPECT_FALSE(Connected());
  // Connecting again keeps the listening server (and the page's push stream).
  Controller->ConnectDevice(sim.ConnectionString(), 0x31, 8090);
  EXPECT_EQ(Server.Activations, 1);
  EXPECT_EQ(Server.Deactivations, 0);
  EXPECT_EQ(Controller->LinkState(), TLinkState::Online);
}

TEST_F(MainControllerTest, LanguageSwitchesTextsRefreshesAndIsPublished) {
  Make();
  Controller->SetLanguage('e');
  EXPECT_EQ(Core->DataManager()->Language.load(), 'e');
  EXPECT_EQ(Controller->Texts().lMsgConnectionError, "Could not open the connection!");
  EXPECT_EQ(View.Refreshes, 0);  // the background page has nothing to refetch
  EXPECT_EQ(View.Languages.back(), 'e');
  EXPECT_TRUE(HasEvent("lang {\"lang\":\"e\"}"));
  View.LocationText = "http://localhost:8080/index.html";
  Controller->SetLanguage('c');
  EXPECT_EQ(View.Refreshes, 1);
  EXPECT_EQ(Controller->Texts().lMsgTarvoError, "Nepodařilo se navázat spojení s Tarvem!");
}

TEST_F(MainControllerTest, SettingsGoInAndComeBack) {
  Make();
  TAppSettings s;
  s.ConnectionString = "provider=TCP_CLIENT;host=10.0.0.5;port=10001";
  s.Adr = 17;
  s.WebPort = 8123;
  s.ComPorts = {1, 3};
  s.Language = 'e';
  s.WebUser = "admin";
  Controller->LoadSettings(s);
  EXPECT_EQ(Core->TarvoManager()->Tarvo->GetAddress(), 17);
  EXPECT_EQ(Server.GetDefaultPort(), 8123);
  EXPECT_EQ(Core->DataManager()->Language.load(), 'e');
  EXPECT_EQ(Controller->CurrentSettings(), s);
  Controller->ConnectFromDialog(NoSuchSerial, 20, 8124, true);
  const TAppSettings now = Controller->CurrentSettings();
  EXPECT_EQ(now.ConnectionString, NoSuchSerial);
  EXPECT_TRUE(now.AutoConnect);
  EXPECT_EQ(now.Adr, 20);
  EXPECT_EQ(now.WebPort, 8123);  // the dialog's port counts only once the server started
  EXPECT_EQ(FirstLine(View.Messages.back().Text), "Could not open the connection!");
}

TEST_F(MainControllerTest, APortThatWillNotOpenSaysWhyInTheCurrentLanguage) {
  Make();
  for (char language : {'c', 'e'}) {
    SCOPED_TRACE(language);
    Core->DataManager()->Language = language;
    View.Messages.clear();
    Controller->ConnectFromDialog(NoSuchSerial, 20, 8124, false);
    ASSERT_EQ(View.Messages.size(), 1u);
    const std::string& text = View.Messages[0].Text;
    const auto cause = tarvo::comm::PortOpenErrorOf(tarvo::comm::TPortOpenCause::DeviceMissing, "/nonexistent/tty-tarvo");
    ASSERT_NE(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find('\n') + 1), cause.Text(language));
  }
}

}  // namespace
