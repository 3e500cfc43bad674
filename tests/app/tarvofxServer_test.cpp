// tarvofx-server as a separate process against tarvo-sim: the ready line, the
// documents over HTTP, a command reaching the module, /events delivering a module's
// input change, the settings written on SIGTERM, and the refusals at start.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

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
    return {"HOME=" + Home.string(), "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "TARVOFX_WEB_PASSWORD="};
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
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(10, 0);

  // The page is there at once; the documents once the module has been read.
  auto page = http.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::string fresh;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = http.Get("/fresh.xml");
    if (!r || r->status != 200) return false;
    fresh = r->body;
    return true;
  }, 15000));
  EXPECT_NE(fresh.find("<din id=\"1\""), std::string::npos);
  auto heartbeat = http.Get("/is.xml");
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->status, 200);
  EXPECT_NE(heartbeat->body.find("lang=\"e\""), std::string::npos) << heartbeat->body;

  // A command reaches the module.
  auto set = http.Get("/set.xml?type=s&id=2");
  ASSERT_TRUE(set);
  EXPECT_NE(set->body.find("status=\"1\""), std::string::npos) << set->body;
  sim.Write("output 2\n");
  EXPECT_NE(sim.ReadOutUntil("ok 1\n").find("ok 1\n"), std::string::npos);

  // A change on the module reaches a push-stream client.
  std::mutex lock;
  std::string stream;
  std::thread listener([&] {
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(30, 0);
    events.Get("/events", [&](const char* data, std::size_t n) {
      std::lock_guard<std::mutex> g(lock);
      stream.append(data, n);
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
  httplib::Client http("127.0.0.178", std::stoi(Field(ready, "http://127.0.0.178:")));
  http.set_read_timeout(10, 0);
  auto page = http.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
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
  httplib::Client http("127.0.0.1", port);
  auto anonymous = http.Get("/fresh.xml");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  http.set_basic_auth("tarvofx", "s3cret-Pa55");
  ASSERT_TRUE(WaitUntil([&] {
    auto r = http.Get("/fresh.xml");
    return r && r->status == 200;
  }, 15000));
  EXPECT_EQ(server.Stop(SIGINT), 0);
  const std::string err = server.ReadAllErr();
  EXPECT_NE(err.find("GET /fresh.xml"), std::string::npos);  // the trace ran
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_EQ(ReadConfig().find("s3cret"), std::string::npos);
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
