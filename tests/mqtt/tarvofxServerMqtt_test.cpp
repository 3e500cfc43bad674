// tarvofx-server with its MQTT bridge, as a separate process against Debian's mosquitto
// and a simulated module of the test's:
// the last will says offline when the program is killed, a refused password and bad
// settings are said once while the page is still served, and the settings file keeps
// the bridge's settings but never a password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/uSimServer.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestMqttBroker.h"
#include "tests/support/uTestHttpClient.h"
#include "tests/support/uTestProcess.h"
#include "tests/support/uTestWait.h"

#if defined(TARVOFX_SERVER_EXE)

namespace fs = std::filesystem;

namespace {

// The simulator's default identity: SetUp sets nothing but the connection kind of the model.
constexpr const char* Availability = "tarvofx/tarvo-0012-0345/availability";

// The server runs as a separate process, while the simulated module lives in the test's own
// process. A test can therefore kill the server and still have the module and the broker running.
class ServerMqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. What an earlier run with the
    // same id may have left is removed first.
    Home = fs::temp_directory_path() / ("tarvofx-mqtt-server-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Home);
    fs::create_directories(Home);
    Config = (Home / "config.xml").string();
    TSimModelConfig model;
    model.Connection = "USB";
    TSimServerOptions where;
    where.Host = OwnLoopback(200);
    Sim = std::make_unique<TSimServer>(model, where);
    std::string error;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // module.
    ASSERT_TRUE(Sim->Start(error)) << error;
  }
  void TearDown() override { fs::remove_all(Home); }

  // The server connected to the simulated module, English messages, on a free web port.
  std::unique_ptr<TTestProcess> Server(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Written anew at every call, so each server starts from a file without bridge settings. The
    // temporary stream is closed at the end of this statement, before the process is started.
    std::ofstream(Config) << "<?xml version=\"1.0\" encoding=\"windows-1250\"?><Root Language=\"e\"/>";
    const std::string connection =
        "provider=TCP_CLIENT;host=" + OwnLoopback(200) + ";port=" + std::to_string(Sim->Port()) + ";KeepAlive=500";
    // The common options are put in front and the caller's own follow them.
    args.insert(args.begin(), {"--connect", connection, "--address", "49", "--web-port", "0", "--config", Config});
    env.insert(env.end(), {"HOME=" + Home.string(), "XDG_CONFIG_HOME=", "TARVOFX_WEB_PASSWORD="});
    auto p = std::make_unique<TTestProcess>(TARVOFX_SERVER_EXE, args, env);
    const std::string ready = p->ReadLine();
    const std::string prefix = "tarvofx-server ready http://127.0.0.1:";
    EXPECT_EQ(ready.rfind(prefix, 0), 0u) << ready << p->ReadAllErr(200);
    // The number after the prefix is the port the system chose; stoi stops at the first character
    // that is not a digit. Without the prefix, Port keeps its old value and the check above has
    // already failed the test.
    if (ready.rfind(prefix, 0) == 0) Port = std::stoi(ready.substr(prefix.size()));
    return p;
  }
  // Standard error so far, waiting up to timeoutMs for `text` to appear in it.
  std::string ErrUntil(TTestProcess& p, const std::string& text, int timeoutMs = 10000) {
    // The result of the wait is ignored: after a timeout the text read so far is returned, and the
    // caller's check fails with that text in its message.
    WaitUntil([&] { return (Err = p.ReadAllErr(50)).find(text) != std::string::npos; }, timeoutMs);
    return Err;
  }
  std::string Get(const std::string& path, int* status = nullptr) {
    TTestHttpClient http("127.0.0.1", Port);
    auto r = http.Get(path);
    // Status 0 stands for no response at all, which no HTTP answer can be mistaken for.
    if (status != nullptr) *status = r ? r->Status : 0;
    return r ? r->Body : std::string();
  }
  std::string ReadConfig() const {
    std::ifstream in(Config);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<TSimServer> Sim;
  fs::path Home;
  std::string Config;
  int Port = 0;
  // The text last read by ErrUntil, kept so that failure messages can show it.
  std::string Err;
};

TEST_F(ServerMqttTest, KillNineLeavesTheLastWillOffline) {
  TTestMqttBroker broker(OwnLoopback(41));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // Subscribed before the server starts, so the first online message cannot be missed.
  TTestMqttPeer peer(broker);
  ASSERT_TRUE(peer.Subscribe("tarvofx/#"));
  auto server = Server({"--mqtt", broker.Url()});
  ASSERT_TRUE(peer.WaitFor(Availability, "online", 20000)) << ErrUntil(*server, "\n", 100);
  EXPECT_TRUE(peer.WaitFor("tarvofx/tarvo-0012-0345/input/1", "OFF"));
  int status = 0;
  const std::string panel = Get("/bridge.json", &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(panel.find("\"state\":\"connected\""), std::string::npos) << panel;
  EXPECT_NE(panel.find("\"broker\":\"" + broker.Url() + "\""), std::string::npos) << panel;
  // The bridge's figures in /metrics, for a Prometheus watching the fleet.
  const std::string metrics = Get("/metrics", &status);
  EXPECT_EQ(status, 200);
  // The line breaks on both sides make the whole line match: a value of 10 would not pass for 1.
  for (const char* line : {"\ntarvofx_mqtt_connected 1\n", "\ntarvofx_mqtt_state{state=\"connected\"} 1\n",
                           "\n# TYPE tarvofx_mqtt_published_total counter\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

  // Messages counted so far; the wait below looks only at those that come later.
  const std::size_t from = peer.Count();
  // SIGKILL cannot be caught, so the server has no chance to say offline itself and the message
  // must be the will the broker holds. The status is 128 plus the signal number, 137.
  EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(peer.WaitFor(Availability, "offline", 10000, from)) << broker.Log();
  // The broker keeps the will: whoever comes later sees the module offline.
  TTestMqttPeer late(broker);
  ASSERT_TRUE(late.Subscribe(Availability));
  EXPECT_TRUE(late.WaitFor(Availability, "offline"));
}

TEST_F(ServerMqttTest, ARefusedPasswordIsSaidOnceAndThePageIsStillServed) {
  TTestMqttBrokerOptions bo;
  bo.User = "tarvo";
  bo.Password = "right-secret";
  TTestMqttBroker broker(OwnLoopback(42), bo);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The wrong password goes through the environment. It and the right one both contain the word
  // secret, so the single search at the end of the test finds either.
  auto server = Server({"--mqtt", broker.Url(), "--mqtt-user", "tarvo", "--mqtt-commands"},
                       {"TARVOFX_MQTT_PASSWORD=wrong-secret"});
  const std::string err = ErrUntil(*server, "did not authorise");
  EXPECT_NE(err.find("did not authorise"), std::string::npos) << err;
  int status = 0;
  Get("/index.html", &status);
  EXPECT_EQ(status, 200);
  const std::string panel = Get("/bridge.json");
  // The error is an object with a text for each language, and cs is the first key.
  EXPECT_NE(panel.find("\"lastError\":{\"cs\":"), std::string::npos) << panel;
  EXPECT_NE(panel.find("--mqtt-user"), std::string::npos) << panel;
  EXPECT_NE(Get("/metrics").find("\ntarvofx_mqtt_connected 0\n"), std::string::npos);
  // Retries go on quietly.
  WaitUntil([] { return false; }, 2500);
  // The character \x01 is not expected in the output, so the call uses its full 100 ms and returns
  // everything written so far.
  const std::string later = ErrUntil(*server, "\x01", 100);
  // The first and the last occurrence are at the same position, so the message is there once
  // despite the retries.
  EXPECT_EQ(later.find("did not authorise"), later.rfind("did not authorise")) << later;

  EXPECT_EQ(server->Stop(SIGTERM), 0);
  const std::string all = server->ReadAllErr();
  const std::string saved = ReadConfig();
  // Options are for this run: the file keeps what it had (no bridge).
  EXPECT_EQ(saved.find("Mqtt"), std::string::npos) << saved;
  // Standard error, the saved settings and the panel's JSON are all searched, since each could
  // repeat a password.
  for (const std::string& text : {all, saved, panel}) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(ServerMqttTest, BadSettingsAreSaidAndTheRestRuns) {
  const std::string passwordFile = (Home / "mqtt-password").string();
  // The file must exist before its mode is set. With 0644 others can read it, and the third case
  // expects to be told to use chmod 600.
  std::ofstream(passwordFile) << "open-secret\n";
  ::chmod(passwordFile.c_str(), 0644);
  // Args are added to the common options, and Says is a part of the message expected on standard
  // error. No broker is started here: every case has to fail on its settings.
  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  } cases[] = {
      {{"--mqtt", "ftp://127.0.0.1:1883"}, "the scheme ftp is not known"},
      {{"--mqtt", "mqtt://user:pw@127.0.0.1"}, "must not hold a user name or password"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-user", "tarvo", "--mqtt-password-file", passwordFile},
       "chmod 600"},
      {{"--mqtt", "mqtts://127.0.0.1:8883", "--mqtt-ca", (Home / "no-such-ca.crt").string()}, "cannot be read"},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-base", "tarvofx/#"}, "wildcards"},
  };
  for (const TCase& c : cases) {
    // Element 1 is the URL in every case, because each list begins with --mqtt.
    SCOPED_TRACE(c.Args[1]);
    Err.clear();
    auto server = Server(c.Args);
    EXPECT_NE(ErrUntil(*server, c.Says, 5000).find(c.Says), std::string::npos) << Err;
    int status = 0;
    Get("/index.html", &status);
    EXPECT_EQ(status, 200);
    // The bridge reports an error state while the page above is still served.
    EXPECT_NE(Get("/bridge.json").find("\"state\":\"error\""), std::string::npos);
    EXPECT_EQ(server->Stop(SIGTERM), 0);
    const std::string all = server->ReadAllErr();
    // Searched with the @ that follows the password in the URL, as the two letters alone could
    // occur in other text.
    EXPECT_EQ(all.find("pw@"), std::string::npos);
    EXPECT_EQ(all.find("open-secret"), std::string::npos);
    EXPECT_EQ(ReadConfig().find("pw@"), std::string::npos);
  }
}

}  // namespace

#endif
