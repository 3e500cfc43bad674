// The controller in proxy mode with its real web server and a module web server that
// takes requests and never answers: the window's thread must not wait for the browser's
// pending forwards, neither in the proxy probe nor when it goes offline, and forwards
// still waiting when proxy mode ends give up instead of going to the module.
#include "app/uMainController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>

#include "core/uCore_TarvoFX.h"
#include "sim/uSimHttpServer.h"
#include "tests/support/uFakeClock.h"
#include "tests/support/uFakeMainView.h"
#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestWait.h"
#include "web/uWebServer.h"

using namespace tarvo::app;
using tarvo::core::TEthernetConfiguration;

namespace {

using TAnswer = std::optional<TTestHttpResponse>;

class MainControllerProxyStall : public ::testing::Test {
 protected:
  void TearDown() override { Finish(); }
  // Lets the module's requests go and takes everything down, ready for another Enter.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(FLock);
      FRelease = true;
    }
    FChanged.notify_all();
    for (auto& b : Browsers) b.wait();
    Browsers.clear();
    Controller.reset();
    Module.Stop();
    View.ReconnectionPanel = false;
    std::lock_guard<std::mutex> l(FLock);
    FRequests = 0;
    FRelease = false;
  }

  // Proxy mode towards the silent module, our server on a free port.
  void Enter(bool headless) {
    std::string error;
    ASSERT_TRUE(Module.Start(Host, 0, error)) << error;
    TMainControllerOptions o;
    o.BackgroundPage = "/opt/tarvofx/Web/Background.html";
    o.KeepServerWhileOffline = headless;
    const int webPort = Module.Port();
    o.ReadEthernet = [webPort](const std::string&, TEthernetConfiguration& c) {
      c.Mode = 1;
      c.WebPort = webPort;
      return true;
    };
    Controller = std::make_unique<TMainController>(
        Core, View, [](tarvo::web::TWebContext& c) { return std::make_unique<tarvo::web::TWebServer>(c); },
        Scheduler, std::move(o));
    // Nothing listens on the data port of this address: refused, so the menu decides.
    Controller->ConnectDevice("provider=TCP_CLIENT;host=" + Host + ";port=10001", 0x31, 0);
    ASSERT_TRUE(Controller->ProxyMode());
    ASSERT_GT(Controller->ListeningPort(), 0);
  }

  // N browser requests in flight: one forward at the module, the others waiting behind
  // it (the server takes what needs the request lock one at a time, in order).
  void Pending(int n) {
    const int port = Controller->ListeningPort();
    for (int i = 0; i < n; ++i)
      Browsers.push_back(std::async(std::launch::async, [port] {
        TTestHttpClient browser("127.0.0.1", port);
        browser.SetTimeoutMs(30000);
        return browser.Get("/index.html");
      }));
    auto* server = dynamic_cast<tarvo::web::TWebServer*>(&Controller->Server());
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() >= static_cast<std::size_t>(n) && ModuleRequests() >= 1; },
                          10000));
  }
  int ModuleRequests() {
    std::lock_guard<std::mutex> l(FLock);
    return FRequests;
  }
  // How long the browsers waited for their answers, counted from start.
  long long AllAnswered(std::chrono::steady_clock::time_point start) {
    for (auto& b : Browsers)
      if (b.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 30000;
    return ElapsedMs(start);
  }

  const std::string Host = OwnLoopback(187);
  // Holds every request, except the probe's when the module is to answer it.
  TSimHttpServer Module{[this](const TSimHttpRequest& req, TSimHttpResponse& res) {
    if (AnswerProbe && req.Path == "/fresh.xml") {
      res.ContentType = "text/xml";
      res.Body = "<root/>";
      return;
    }
    std::unique_lock<std::mutex> l(FLock);
    ++FRequests;
    FChanged.wait_for(l, std::chrono::seconds(20), [this] { return FRelease; });
  }};
  std::atomic<bool> AnswerProbe{false};
  TFakeClock Clock;
  TAppScheduler Scheduler{Clock};
  tarvo::core::TTarvoFX Core;
  TFakeMainView View{Clock};
  std::unique_ptr<TMainController> Controller;
  std::vector<std::future<TAnswer>> Browsers;

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FRequests = 0;
  bool FRelease = false;
};

// The probe waits for its own answer (1 s at most from a silent module), not for the
// browser's forwards; a probe that succeeds restarts the server without waiting for
// them either.
TEST_F(MainControllerProxyStall, ProbeDoesNotWaitForPendingForwards) {
  struct Row {
    const char* name;
    bool answers;
    long long boundMs;
  };
  const Row rows[] = {{"silent module", false, 1800}, {"module answering the probe", true, 800}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AnswerProbe = r.answers;
    Enter(false);
    if (HasFatalFailure()) return;
    Pending(4);
    Controller->WebContext().ProxyFailures = 2;
    const auto start = std::chrono::steady_clock::now();
    RunFor(Scheduler, Clock, 5000);  // the reconnection timer probes the module once
    const long long ms = ElapsedMs(start);
    std::printf("%s: proxy probe with 4 forwards pending %lld ms (its own receive time-out 1000 ms)\n", r.name, ms);
    EXPECT_LT(ms, r.boundMs);
    EXPECT_EQ(View.ReconnectionPanel, !r.answers);
    EXPECT_EQ(Controller->LinkState(), r.answers ? TLinkState::Proxy : TLinkState::Lost);
    Finish();
  }
}

// Going offline ends the forward at the module and the waiting ones at once, whether
// the server stops with it (the window) or stays (the headless program).
TEST_F(MainControllerProxyStall, GoingOfflineEndsPendingForwardsAtOnce) {
  for (bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "window");
    Enter(headless);
    if (HasFatalFailure()) return;
    Pending(4);
    const auto start = std::chrono::steady_clock::now();
    Controller->GoOffline();
    const long long offline = ElapsedMs(start);
    const long long answered = AllAnswered(start);
    std::printf("%s: GoOffline %lld ms, all 4 browser requests answered after %lld ms\n",
                headless ? "headless" : "window", offline, answered);
    EXPECT_LT(offline, 1000);
    EXPECT_LT(answered, 1000);
    EXPECT_EQ(ModuleRequests(), 1);  // the waiting forwards never reached the module
    EXPECT_FALSE(Controller->ProxyMode());
    Finish();
  }
}

}  // namespace
