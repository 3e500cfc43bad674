// Proxy mode end to end on the web side: a browser-like client talks to our server,
// which forwards to the simulated module's own web server (refused data port, Mode 1).
#include <gtest/gtest.h>

#include "core/uCore_TarvoFX.h"
#include "sim/uSimServer.h"
#include "tests/sim/uSimTestSupport.h"
#include "tests/support/uTestHttpClient.h"
#include "uWebTestSupport.h"
#include "web/uHTTP.h"
#include "web/uWebServer.h"

using namespace tarvo::web;

namespace {

class WebProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TSimServerOptions o = SimProxyModuleOptions(OwnLoopback(161));
    o.WebOptions.User = User;
    o.WebOptions.Password = Password;
    Sim = std::make_unique<TSimServer>(TSimModelConfig{}, o);
    std::string error;
    ASSERT_TRUE(Sim->Start(error)) << error;

    // What the controller does on entering proxy mode.
    HTTP.SetTimeoutConnection(5000);
    HTTP.SetTimeoutSend(1000);
    HTTP.SetTimeoutReceive(1000);
    Context.Core = &Core;
    Context.HTTP = &HTTP;
    Context.Caption = "Tarvo FX";
    Context.ProxyHost = o.Host;
    Context.ProxyPort = static_cast<std::uint32_t>(Sim->SetupMenu()->GetSettings().WebPort);
    Context.ProxyMode = true;
    Context.OnWantReload = [this] { ++Reloads; };
    Context.FirstBindingPort = [this] { return Server.FirstBindingPort(); };
    Core.DataManager()->Language = 'c';
    Server.SetDefaultPort(0);
    ASSERT_TRUE(Server.SetActive(true)) << Server.LastError();
  }

  std::unique_ptr<TTestHttpClient> Browser(bool credentials) {
    auto c = std::make_unique<TTestHttpClient>("127.0.0.1", Server.FirstBindingPort());
    if (credentials) c->SetBasicAuth(User, Password);
    return c;
  }

  std::string User = "admin";
  std::string Password = "";
  std::unique_ptr<TSimServer> Sim;
  tarvo::core::TTarvoFX Core;
  THTTP HTTP;
  TWebContext Context;
  std::atomic<int> Reloads{0};
  TWebServer Server{Context};
};

TEST_F(WebProxyEndToEnd, ModulePagesThroughOurServer) {
  // Without credentials the module's request for them reaches the browser.
  auto res = Browser(false)->Get("/index.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 401);
  EXPECT_EQ(res->Header("WWW-Authenticate"), "Basic realm=\"Tarvo FX module\"");
  EXPECT_EQ(Context.ProxyFailures.load(), 0);

  auto browser = Browser(true);
  res = browser->Get("/index.html?x=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, 200);
  EXPECT_NE(res->Body.find("Tarvo module"), std::string::npos);
  EXPECT_EQ(Sim->WebServer()->Requests().back(), "GET /index.html?x=1");
  EXPECT_EQ(Sim->WebServer()->LastAuthorization(), "Basic YWRtaW46");

  // The module's heartbeat carries its own language; ours replaces it.
  res = browser->Get("/iss.xml");
  ASSERT_TRUE(res);
  EXPECT_NE(res->Body.find("<heartbeat lang=\"c\" "), std::string::npos) << res->Body;

  // The module's status 2 for its Ethernet settings is 4 for our pages, and the
  // window is asked to reload.
  res = browser->Post("/save.xml", "<root><set box=\"1\" ip1=\"10.0.0.9\"/></root>", "text/xml",
                      {{"X-Tarvo-Request", "1"}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->Body.find("status=\"4\""), std::string::npos) << res->Body;
  EXPECT_EQ(Reloads.load(), 1);
  EXPECT_EQ(Context.ProxyFailures.load(), 0);
}

// Our server with credentials of its own and a module with a password of its own: the
// browser logs in to us, the program logs in to the module with what the settings hold.
TEST_F(WebProxyEndToEnd, OurCredentialsStayHereAndTheModulesGoToIt) {
  TWebServerOptions options;
  options.Credentials.User = "tarvofx";
  options.Credentials.Password = "ours";
  Server.SetActive(false);
  Server.SetOptions(options);
  ASSERT_TRUE(Server.SetActive(true)) << Server.LastError();
  TTestHttpClient browser("127.0.0.1", Server.FirstBindingPort());
  browser.SetBasicAuth("tarvofx", "ours");
  struct Row {
    const char* name;
    bool set;
    const char* user;
    const char* password;
    int status;
    const char* challenge;
  };
  const Row rows[] = {
      {"no module credentials", false, "", "", 401, "Basic realm=\"Tarvo FX module\""},
      {"wrong module credentials", true, "admin", "guess", 401, "Basic realm=\"Tarvo FX module\""},
      {"the module's credentials", true, "admin", "", 200, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      TWriteGuard<TMultiReadExclusiveWriteSynchronizerExtended> guard(Context.Lock);
      Context.ModuleCredentialsSet = r.set;
      Context.ModuleUser = r.user;
      Context.ModulePassword = r.password;
    }
    auto res = browser.Get("/index.html");
    ASSERT_TRUE(res) << browser.LastError();
    EXPECT_EQ(res->Status, r.status);
    EXPECT_EQ(res->Header("WWW-Authenticate"), r.challenge);
    EXPECT_NE(Sim->WebServer()->LastAuthorization(), "Basic dGFydm9meDpvdXJz");  // ours never go on
    if (r.status == 200) {
      EXPECT_NE(res->Body.find("Tarvo module"), std::string::npos) << res->Body;
    }
  }
  EXPECT_EQ(Context.ProxyFailures.load(), 0);
}

TEST_F(WebProxyEndToEnd, ModuleGoneCountsFailedForwards) {
  Sim->Stop();
  auto browser = Browser(true);
  for (int i = 1; i <= 2; ++i) {
    auto res = browser->Get("/fresh.xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, "");
    EXPECT_EQ(Context.ProxyFailures.load(), i);
  }
}

}  // namespace
