// tarvofx-server as a separate process against tarvo-sim: the ready line, the
// documents over HTTP, a command reaching the module, /events delivering a module's
// input change, the settings written on SIGTERM, and the refusals at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestProcess.h"
#include "tests/support/uTestWait.h"

#if defined(TARVOFX_SERVER_EXE) && defined(TARVO_SIM_EXE)

namespace fs = std::filesystem;

namespace {

// The text after prefix up to the next blank or the end.
std::string Field(const std::string& line, const std::string& prefix) {
  const std::size_t at = line.find(prefix);
  if (at == std::string::npos) return {};
  const std::size_t from = at + prefix.size();
  return line.substr(from, line.find_first_of(" /", from) - from);
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Home = fs::temp_directory_path() / ("tarvofx-server-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Home);
    fs::create_directories(Home);
    Config = (Home / "config.xml").string();
  }
  void TearDown() override { fs::remove_all(Home); }
  std::vector<std::string> Env() const {
    return {"HOME=" + Home.string(), "XDG_CONFIG_HOME=", "TARVOFX_MODULE_PASSWORD=", "TARVOFX_WEB_PASSWORD="};
  }
  void WriteConfig(const std::string& root) {
    std::ofstream(Config) << "<?xml version=\"1.0\" encoding=\"windows-1250\"?>" << root;
  }
  std::string ReadConfig() const {
    std::ifstream in(Config);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path Home;
  std::string Config;
};

TEST_F(ServerProcessTest, ServesTheSimulatedModuleAndSavesOnSigterm) {
  TTestProcess sim(TARVO_SIM_EXE, {"--tcp", "127.0.0.1:0", "--no-pty", "--no-setup-menu", "--kind", "USB"});
  const std::string simReady = sim.ReadLine();
  const std::string simPort = Field(simReady, "tcp=127.0.0.1:");
  ASSERT_FALSE(simPort.empty()) << simReady;
  WriteConfig("<Root ConnectionString=\"provider=TCP_CLIENT;host=127.0.0.1;port=" + simPort +
              ";KeepAlive=500\" Adr=\"49\" WebPort=\"0\" ComPorts=\"1;\" Language=\"e\" AutoConnect=\"False\"/>");

  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config}, Env());
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  const int port = std::stoi(Field(ready, "http://127.0.0.1:"));
  TTestHttpClient http("127.0.0.1", port);

  // The page is there at once; the documents once the module has been read.
  auto page = http.Get("/index.html");
  ASSERT_TRUE(page) << http.LastError();
  EXPECT_EQ(page->Status, 200);
  std::string fresh;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = http.Get("/fresh.xml");
    if (!r || r->Status != 200) return false;
    fresh = r->Body;
    return true;
  }, 15000));
  EXPECT_NE(fresh.find("<din id=\"1\""), std::string::npos);
  auto heartbeat = http.Get("/is.xml");
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->Status, 200);
  EXPECT_NE(heartbeat->Body.find("lang=\"e\""), std::string::npos) << heartbeat->Body;

  // A command reaches the module.
  auto set = http.Get("/set.xml?type=s&id=2");
  ASSERT_TRUE(set);
  EXPECT_NE(set->Body.find("status=\"1\""), std::string::npos) << set->Body;
  sim.Write("output 2\n");
  EXPECT_NE(sim.ReadOutUntil("ok 1\n").find("ok 1\n"), std::string::npos);

  // A change on the module reaches a push-stream client.
  std::mutex lock;
  std::string stream;
  std::thread listener([&] {
    TTestHttpClient events("127.0.0.1", port);
    events.SetTimeoutMs(30000);
    events.StreamLines("/events", [&](const std::string& line) {
      std::lock_guard<std::mutex> g(lock);
      stream += line + "\n";
      return true;
    });
  });
  auto seen = [&] {
    std::lock_guard<std::mutex> g(lock);
    return stream.find("\"kind\":0,\"index\":3,\"state\":true") != std::string::npos;
  };
  // The subscription may start after the first change: change the input until one arrives.
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    sim.Write("input 4 1\n");
    arrived = WaitUntil(seen, 500);
    if (!arrived) sim.Write("input 4 0\n");
    WaitUntil([] { return false; }, 100);
  }
  EXPECT_TRUE(arrived) << stream;

  fs::remove(Config);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  listener.join();
  const std::string saved = ReadConfig();
  EXPECT_NE(saved.find("<Root ConnectionString=\"provider=TCP_CLIENT;host=127.0.0.1;port=" + simPort), std::string::npos)
      << saved;
  EXPECT_NE(saved.find("Adr=\"49\" WebPort=\"0\" ComPorts=\"1;\" Language=\"e\" AutoConnect=\"False\""),
            std::string::npos)
      << saved;
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(ServerProcessTest, ReadyLineNamesTheLoopbackAddressListenedOn) {
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config, "--listen", "127.0.0.178", "--web-port", "0"}, Env());
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.178:", 0), 0u) << ready << server.ReadAllErr(100);
  TTestHttpClient http("127.0.0.178", std::stoi(Field(ready, "http://127.0.0.178:")));
  auto page = http.Get("/index.html");
  ASSERT_TRUE(page) << http.LastError();
  EXPECT_EQ(page->Status, 200);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST_F(ServerProcessTest, RefusesToListenBeyondLoopbackWithoutCredentials) {
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config, "--listen", "0.0.0.0", "--web-port", "0"}, Env());
  EXPECT_EQ(server.Wait(10000), 2);
  const std::string err = server.ReadAllErr();
  EXPECT_NE(err.find("0.0.0.0"), std::string::npos) << err;
  EXPECT_NE(err.find("TARVOFX_WEB_PASSWORD"), std::string::npos) << err;
}

TEST_F(ServerProcessTest, PasswordFromTheEnvironmentIsNeverPrinted) {
  auto env = Env();
  env.back() = "TARVOFX_WEB_PASSWORD=s3cret-Pa55";
  TTestProcess server(TARVOFX_SERVER_EXE,
                      {"--config", Config, "--listen", "0.0.0.0", "--web-port", "0", "--demo", "--trace"}, env);
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  const int port = std::stoi(Field(ready, "http://127.0.0.1:"));
  TTestHttpClient http("127.0.0.1", port);
  auto anonymous = http.Get("/fresh.xml");
  ASSERT_TRUE(anonymous) << http.LastError();
  EXPECT_EQ(anonymous->Status, 401);
  http.SetBasicAuth("tarvofx", "s3cret-Pa55");
  ASSERT_TRUE(WaitUntil([&] {
    auto r = http.Get("/fresh.xml");
    return r && r->Status == 200;
  }, 15000));
  EXPECT_EQ(server.Stop(SIGINT), 0);
  const std::string err = server.ReadAllErr();
  EXPECT_NE(err.find("GET /fresh.xml"), std::string::npos);  // the trace ran
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_EQ(ReadConfig().find("s3cret"), std::string::npos);
}

// A module with a web password of its own behind our server with credentials of its
// own: the browser logs in to us, the program to the module, with the password from a
// file of the user's own that never shows up anywhere else.
TEST_F(ServerProcessTest, ProxyModeLogsInToTheModuleWithItsOwnCredentials) {
  const std::string host = OwnLoopback(188);
  TTestProcess sim(TARVO_SIM_EXE, {"--tcp", host + ":10001", "--no-pty", "--refuse-data", "--web", "0", "--web-user",
                                   "admin", "--web-password", "m0dule-Pw"});
  const std::string simReady = sim.ReadLine();
  ASSERT_NE(simReady.find("web=" + host + ":"), std::string::npos) << simReady;
  const std::string passwordFile = (Home / "module-password").string();
  std::ofstream(passwordFile) << "m0dule-Pw\n";
  fs::permissions(passwordFile, fs::perms::owner_read | fs::perms::owner_write);
  WriteConfig("<Root ConnectionString=\"provider=TCP_CLIENT;host=" + host +
              ";port=10001\" Adr=\"49\" WebPort=\"0\" Language=\"e\" ModuleWebUser=\"admin\" "
              "ModuleWebPasswordFile=\"" + passwordFile + "\"/>");
  auto env = Env();
  env.back() = "TARVOFX_WEB_PASSWORD=0ur-Pw";
  TTestProcess server(TARVOFX_SERVER_EXE, {"--config", Config}, env);
  const std::string ready = server.ReadLine();
  ASSERT_EQ(ready.rfind("tarvofx-server ready http://127.0.0.1:", 0), 0u) << ready << server.ReadAllErr(100);
  TTestHttpClient browser("127.0.0.1", std::stoi(Field(ready, "http://127.0.0.1:")));
  browser.SetBasicAuth("tarvofx", "0ur-Pw");
  std::optional<TTestHttpResponse> page;
  EXPECT_TRUE(WaitUntil([&] {
    page = browser.Get("/index.html");
    return page && page->Body.find("Tarvo module") != std::string::npos;
  }, 20000)) << (page ? std::to_string(page->Status) + " " + page->Header("WWW-Authenticate") : browser.LastError());
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_EQ(server.ReadAllErr().find("m0dule-Pw"), std::string::npos);
  const std::string saved = ReadConfig();
  EXPECT_NE(saved.find("ModuleWebUser=\"admin\" ModuleWebPasswordFile=\"" + passwordFile + "\""), std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("m0dule-Pw"), std::string::npos);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST_F(ServerProcessTest, HelpAndBadOptions) {
  TTestProcess help(TARVOFX_SERVER_EXE, {"--help"}, Env());
  EXPECT_NE(help.ReadOutUntil("--trace").find("--export-scripts"), std::string::npos);
  EXPECT_EQ(help.Wait(), 0);
  TTestProcess bad(TARVOFX_SERVER_EXE, {"--web-port", "70000"}, Env());
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.ReadAllErr().find("--web-port"), std::string::npos);
}

}  // namespace

#endif
