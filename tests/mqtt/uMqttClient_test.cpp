// The broker connection against Debian's mosquitto on the test's own loopback address:
// retained publishing with the will, reconnecting with back-off when the broker comes
// late or restarts (and publishing the retained topics again), refusals said once,
// TLS with a CA made by openssl, and the fallback to MQTT 3.1.1.
#include "mqtt/uMqttClient.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "mqtt/uMqttMessages.h"
#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestMqttBroker.h"
#include "tests/support/uTestWait.h"

using namespace tarvo::mqtt;

namespace {

// What the client told a person, in order.
struct TSaid {
  std::mutex Mutex;
  std::vector<std::pair<TMqttText, TMqttSeverity>> Lines;
  void Add(const TMqttText& t, TMqttSeverity problem) {
    std::lock_guard<std::mutex> g(Mutex);
    Lines.emplace_back(t, problem);
  }
  int Count(const std::string& englishPart) {
    std::lock_guard<std::mutex> g(Mutex);
    int n = 0;
    for (const auto& [t, problem] : Lines) n += t.English.find(englishPart) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(Mutex);
    std::string out;
    for (const auto& [t, problem] : Lines) out += t.English + "\n";
    return out;
  }
};

TMqttClientOptions Options(const TTestMqttBroker& broker) {
  TMqttClientOptions o;
  TMqttText error;
  EXPECT_TRUE(ParseBrokerUrl(broker.Url(), o.Broker, error)) << error.English;
  o.ClientId = "test-client-" + std::to_string(::getpid());
  o.WillTopic = "t/availability";
  o.KeepAliveS = 5;
  o.FirstRetryMs = 100;
  o.MaxRetryMs = 400;
  return o;
}

class MqttClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(MqttClientTest, PublishesRetainedTopicsAndLeavesTheWillForACrashOnly) {
  TTestMqttBroker broker(OwnLoopback(11));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TSaid said;
  TMqttClient client(Options(broker), {}, [&](const TMqttText& t, TMqttSeverity p) { said.Add(t, p); });
  client.Outbox().SetRetained("t/availability", "online");
  client.Outbox().SetRetained("t/input/1", "OFF");
  client.Outbox().SetRetained("t/input/1", "ON");  // the latest value wins
  TMqttText error;
  ASSERT_TRUE(client.Start(error)) << error.English;
  ASSERT_TRUE(WaitUntil([&] { return client.Status().State == TMqttClientState::Connected; }, 10000));

  // A late subscriber gets the retained values: only the latest.
  TTestMqttPeer peer(broker);
  ASSERT_TRUE(peer.Subscribe("t/#"));
  EXPECT_TRUE(peer.WaitFor("t/input/1", "ON"));
  EXPECT_TRUE(peer.WaitFor("t/availability", "online"));
  std::size_t before = peer.Count();
  client.Outbox().SetRetained("t/input/1", "OFF");
  EXPECT_TRUE(peer.WaitFor("t/input/1", "OFF", 5000, before));
  EXPECT_EQ(said.Count("connected to the broker " + broker.Url()), 1);
  // The subscriber may see the message before the client has counted it.
  EXPECT_TRUE(WaitUntil([&] { return client.Status().Published >= 3u; }, 5000)) << client.Status().Published;

  // A clean stop publishes what waits and disconnects without the will.
  before = peer.Count();
  client.Outbox().SetRetained("t/availability", "offline");
  client.Stop();
  EXPECT_TRUE(peer.WaitFor("t/availability", "offline", 5000, before));
  EXPECT_EQ(client.Status().State, TMqttClientState::Stopped);
}

TEST_F(MqttClientTest, AMessageTheBrokerWillNeverTakeIsDroppedAndTheRestGoesOn) {
  TTestMqttBrokerOptions bo;
  bo.MaxPacketSize = 2000;  // announced in the broker's MQTT 5 answer
  TTestMqttBroker broker(OwnLoopback(17), bo);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TTestMqttPeer peer(broker);
  ASSERT_TRUE(peer.Subscribe("t/#"));
  TMqttClient client(Options(broker), {}, {});
  TMqttText error;
  ASSERT_TRUE(client.Start(error));
  ASSERT_TRUE(WaitUntil([&] { return client.Status().State == TMqttClientState::Connected; }, 10000));
  client.Outbox().SetRetained("t/big", std::string(5000, 'x'));
  client.Outbox().SetRetained("t/small", "after");
  EXPECT_TRUE(peer.WaitFor("t/small", "after"));
  EXPECT_TRUE(WaitUntil([&] { return client.Outbox().Pending() == 0; }, 2000));  // not tried for ever
  EXPECT_FALSE(peer.Await("t/big", {}, 0).has_value());
}

TEST_F(MqttClientTest, WaitsForALateBrokerAndPublishesAgainAfterARestart) {
  TTestMqttBroker broker(OwnLoopback(12));
  TSaid said;
  TMqttClient client(Options(broker), {}, [&](const TMqttText& t, TMqttSeverity p) { said.Add(t, p); });
  client.Outbox().SetRetained("t/state", "1");
  TMqttText error;
  ASSERT_TRUE(client.Start(error)) << error.English;
  // No broker: the client waits and tries again, saying so once.
  ASSERT_TRUE(WaitUntil([&] { return said.Count("cannot be reached") == 1; }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return client.Status().State == TMqttClientState::Waiting; }, 2000));
  WaitUntil([] { return false; }, 700);  // several retries at 100..400 ms
  EXPECT_EQ(said.Count("cannot be reached"), 1);

  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(WaitUntil([&] { return client.Status().State == TMqttClientState::Connected; }, 5000));
  {
    TTestMqttPeer peer(broker);
    ASSERT_TRUE(peer.Subscribe("t/#"));
    EXPECT_TRUE(peer.WaitFor("t/state", "1"));
  }

  // The broker restarts without persistence: the retained topics are published again.
  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return client.Status().State != TMqttClientState::Connected; }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return said.Count("was lost") == 1; }, 2000));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(WaitUntil([&] { return client.Status().Connects == 2; }, 10000));
  TTestMqttPeer peer(broker);
  ASSERT_TRUE(peer.Subscribe("t/#"));
  EXPECT_TRUE(peer.WaitFor("t/state", "1"));
}

TEST_F(MqttClientTest, RefusedCredentialsAreSaidOnceWithoutThePassword) {
  TTestMqttBrokerOptions bo;
  bo.User = "tarvo";
  bo.Password = "right-secret";
  TTestMqttBroker broker(OwnLoopback(13), bo);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TSaid said;
  TMqttClientOptions o = Options(broker);
  o.User = "tarvo";
  o.Password = "wrong-secret";
  TMqttClient client(o, {}, [&](const TMqttText& t, TMqttSeverity p) { said.Add(t, p); });
  TMqttText error;
  ASSERT_TRUE(client.Start(error));
  // Mosquitto answers a wrong password "not authorised"; either way the message names the fix.
  ASSERT_TRUE(WaitUntil([&] { return said.Count("--mqtt-user") == 1; }, 5000)) << broker.Log();
  WaitUntil([] { return false; }, 800);  // retries meanwhile
  EXPECT_EQ(said.Count("--mqtt-user"), 1);
  EXPECT_EQ(said.Count("connected"), 0);
  const TMqttClientStatus s = client.Status();
  EXPECT_NE(s.LastError.Czech.find("heslo"), std::string::npos) << s.LastError.Czech;
  std::lock_guard<std::mutex> g(said.Mutex);
  for (const auto& [t, p] : said.Lines) {
    EXPECT_EQ(t.English.find("secret"), std::string::npos) << t.English;
    EXPECT_EQ(t.Czech.find("secret"), std::string::npos) << t.Czech;
  }
}

TEST_F(MqttClientTest, TlsWithTheTestsCaAndAClientCertificate) {
  const std::string address = OwnLoopback(14);
  TTestMqttBrokerOptions bo;
  TTestMqttBroker plain(address);  // only for its folder
  bo.CertDir = plain.Folder();
  std::string error;
  ASSERT_TRUE(MakeTestCertificates(bo.CertDir, address, error)) << error;
  bo.RequireClientCert = true;
  TTestMqttBroker broker(address, bo);
  ASSERT_TRUE(broker.Start()) << broker.Log();

  TSaid said;
  TMqttClientOptions o = Options(broker);
  ASSERT_TRUE(o.Broker.Tls);
  o.CaFile = bo.CertDir + "/ca.crt";
  o.CertFile = bo.CertDir + "/client.crt";
  o.KeyFile = bo.CertDir + "/client.key";
  TMqttClient client(o, {}, [&](const TMqttText& t, TMqttSeverity p) { said.Add(t, p); });
  client.Outbox().SetRetained("t/secure", "yes");
  TMqttText err;
  ASSERT_TRUE(client.Start(err)) << err.English;
  ASSERT_TRUE(WaitUntil([&] { return client.Status().State == TMqttClientState::Connected; }, 10000))
      << broker.Log();
  client.Stop();

  // A broker whose certificate the CA did not sign is refused, with the reason.
  TMqttClientOptions wrong = o;
  wrong.CaPath.clear();
  wrong.CaFile = bo.CertDir + "/client.crt";  // not a CA of the broker's certificate
  TSaid said2;
  TMqttClient other(wrong, {}, [&](const TMqttText& t, TMqttSeverity p) { said2.Add(t, p); });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.Start(err)) << err.English;
  EXPECT_TRUE(WaitUntil([&] { return said2.Count("secure connection") >= 1; }, 10000)) << said2.All() << broker.Log();
  // Said once however often it is tried again, and tried again only after a wait.
  WaitUntil([] { return false; }, 1000);
  EXPECT_EQ(said2.Count("secure connection"), 1) << said2.All();
  EXPECT_EQ(said2.Count("connected"), 0);
  const std::string log = broker.Log();
  long refusals = 0;
  for (std::size_t at = log.find("unknown ca"); at != std::string::npos; at = log.find("unknown ca", at + 1)) ++refusals;
  const long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(refusals, 4 + elapsed / 300) << "tried again without waiting: " << refusals << " in " << elapsed << " ms";
}

// A broker of MQTT 3.1.1 only, as far as the handshake goes: it answers a CONNECT of
// level 5 with 3.1.1's "unacceptable protocol version" and accepts level 4.
class TOldBroker {
 public:
  explicit TOldBroker(const std::string& address) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    ::listen(FListen, 4);
    FThread = std::thread([this] { Serve(); });
  }
  ~TOldBroker() {
    FStop = true;
    FThread.join();
    for (int fd : FOpen) ::close(fd);
    ::close(FListen);
  }
  std::vector<int> Levels() {
    std::lock_guard<std::mutex> g(FMutex);
    return FLevels;
  }
  int Port = 0;

 private:
  void Serve() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(FListen, nullptr, nullptr);
      // CONNECT: 0x10, remaining length, 00 04 "MQTT", level.
      unsigned char b[64];
      std::size_t have = 0;
      while (have < 9) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::read(fd, b + have, sizeof b - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      const int level = have >= 9 ? b[8] : -1;
      {
        std::lock_guard<std::mutex> g(FMutex);
        FLevels.push_back(level);
      }
      const unsigned char refused[] = {0x20, 0x02, 0x00, 0x01}, accepted[] = {0x20, 0x02, 0x00, 0x00};
      [[maybe_unused]] const ssize_t w = ::write(fd, level == 4 ? accepted : refused, 4);
      if (level == 4) FOpen.push_back(fd);
      else ::close(fd);
    }
  }
  int FListen = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::mutex FMutex;
  std::vector<int> FLevels;
  std::vector<int> FOpen;
};

TEST_F(MqttClientTest, ABrokerWithoutMqtt5IsSpokenTo311) {
  TOldBroker old(OwnLoopback(15));
  TMqttClientOptions o;
  o.Broker = {false, OwnLoopback(15), old.Port};
  o.ClientId = "old-broker-test";
  o.FirstRetryMs = 100;
  TSaid said;
  TMqttClient client(o, {}, [&](const TMqttText& t, TMqttSeverity p) { said.Add(t, p); });
  TMqttText error;
  ASSERT_TRUE(client.Start(error));
  EXPECT_TRUE(WaitUntil([&] { return client.Status().State == TMqttClientState::Connected; }, 5000));
  EXPECT_EQ(client.Status().Protocol, 4);
  EXPECT_EQ(old.Levels(), (std::vector<int>{5, 4}));
  EXPECT_EQ(said.Count("does not speak MQTT 5"), 1);
  client.Stop(100);
}

TEST_F(MqttClientTest, ABrokerThatNeverAnswersIsGivenUpAndTriedAgain) {
  // A socket that listens but never serves: the system completes the handshake, nobody answers.
  const std::string address = OwnLoopback(16);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 8);
  TMqttClientOptions o;
  o.Broker = {false, address, ntohs(a.sin_port)};
  o.ClientId = "silent-broker-test";
  o.ConnectTimeoutMs = 300;
  o.FirstRetryMs = 100;
  TSaid said;
  TMqttClient client(o, {}, [&](const TMqttText& t, TMqttSeverity p) { said.Add(t, p); });
  TMqttText error;
  ASSERT_TRUE(client.Start(error));
  EXPECT_TRUE(WaitUntil([&] { return said.Count("no answer within") == 1; }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return client.Status().State == TMqttClientState::Waiting; }, 2000));
  const auto start = std::chrono::steady_clock::now();
  client.Stop();  // never held up by the broker
  EXPECT_LT(ElapsedMs(start), 500);
  ::close(fd);
}

}  // namespace
