#pragma once
// Debian's mosquitto broker for a test, started with a configuration of its own on a
// loopback address and port of the test's (never the system service): anonymous or
// with a password file, plain or TLS with a CA made by openssl in the test, and a
// libmosquitto client for the test's side (subscribe, collect, publish with MQTT 5
// properties). The broker is ready when it logs that it runs; it can be stopped,
// killed and started again on the same port.
//
// Usage:
//   TTestMqttBroker broker(OwnLoopback(7));
//   ASSERT_TRUE(broker.Start()) << broker.Log();
//   TTestMqttPeer peer(broker);  peer.Subscribe("tarvofx/#");
//   EXPECT_TRUE(peer.WaitFor("tarvofx/x/input/1", "ON"));   // or peer.Await(topic, check)
// Include as "tests/support/uTestMqttBroker.h"; link libmosquitto. Thread rules: the
// test's thread; the peer's messages arrive on its library thread, under its mutex.

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/uTestProcess.h"

// A free port on the address (bound and released; the address is the test's own).
inline int TestFreePort(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Runs a program to its end; true when it exited with 0.
inline bool TestRun(const std::string& exe, const std::vector<std::string>& args, std::string* err = nullptr) {
  TTestProcess p(exe, args);
  const int status = p.Wait(30000);
  if (err != nullptr) *err = p.ReadAllErr(1000);
  return status == 0;
}

// A CA and a broker certificate for `ip` (subjectAltName), made with openssl in `dir`:
// ca.crt, server.crt, server.key, and a client certificate client.crt / client.key.
inline bool MakeTestCertificates(const std::string& dir, const std::string& ip, std::string& error) {
  const std::string o = "/usr/bin/openssl";
  const std::string ec = "ec:" + dir + "/ec.param";
  std::ofstream(dir + "/san.ext") << "subjectAltName=IP:" << ip << "\n";
  return TestRun(o, {"ecparam", "-name", "prime256v1", "-out", dir + "/ec.param"}, &error) &&
         TestRun(o, {"req", "-x509", "-newkey", ec, "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt",
                     "-days", "2", "-subj", "/CN=Tarvo FX test CA"}, &error) &&
         TestRun(o, {"req", "-newkey", ec, "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr",
                     "-subj", "/CN=" + ip}, &error) &&
         TestRun(o, {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
                     "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/san.ext"},
                 &error) &&
         TestRun(o, {"req", "-newkey", ec, "-nodes", "-keyout", dir + "/client.key", "-out", dir + "/client.csr",
                     "-subj", "/CN=tarvofx-client"}, &error) &&
         TestRun(o, {"x509", "-req", "-in", dir + "/client.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
                     "-CAcreateserial", "-out", dir + "/client.crt", "-days", "2"}, &error);
}

struct TTestMqttBrokerOptions {
  std::string User;           // with a password: anonymous clients are refused
  std::string Password;
  std::string CertDir;        // TLS with the files of MakeTestCertificates
  bool RequireClientCert = false;
  bool NoDelay = true;        // set_tcp_nodelay: small messages in a row leave at once
  int MaxPacketSize = 0;      // max_packet_size (0: the broker's default)
};

class TTestMqttBroker {
 public:
  explicit TTestMqttBroker(std::string address, TTestMqttBrokerOptions options = {})
      : Address(std::move(address)), FOptions(std::move(options)) {
    FDir = (std::filesystem::temp_directory_path() /
            ("tarvofx-broker-" + std::to_string(::getpid()) + "-" + Address + "-" + std::to_string(++Counter())))
               .string();
    std::filesystem::remove_all(FDir);
    std::filesystem::create_directories(FDir);
    Port = TestFreePort(Address);
  }
  ~TTestMqttBroker() {
    Kill();
    std::filesystem::remove_all(FDir);
  }

  // Writes the configuration and starts the broker; true once it runs.
  bool Start() {
    std::ofstream conf(FDir + "/mosquitto.conf");
    conf << "listener " << Port << " " << Address << "\n"
         << "persistence false\nlog_dest file " << FDir << "/broker.log\nlog_type error\nlog_type warning\nlog_type notice\n"
         << "log_type information\nconnection_messages true\n"
         << "set_tcp_nodelay " << (FOptions.NoDelay ? "true" : "false") << "\n";
    if (FOptions.MaxPacketSize > 0) conf << "max_packet_size " << FOptions.MaxPacketSize << "\n";
    if (::geteuid() == 0) conf << "user " << ::getpwuid(::geteuid())->pw_name << "\n";
    if (!FOptions.User.empty()) {
      const std::string file = FDir + "/passwd";
      std::remove(file.c_str());
      std::string err;
      if (!TestRun("/usr/bin/mosquitto_passwd", {"-c", "-b", file, FOptions.User, FOptions.Password}, &err)) {
        std::ofstream(FDir + "/broker.log") << "mosquitto_passwd failed: " << err;
        return false;
      }
      conf << "allow_anonymous false\npassword_file " << file << "\n";
    } else {
      conf << "allow_anonymous true\n";
    }
    if (!FOptions.CertDir.empty()) {
      conf << "cafile " << FOptions.CertDir << "/ca.crt\ncertfile " << FOptions.CertDir << "/server.crt\nkeyfile "
           << FOptions.CertDir << "/server.key\n";
      if (FOptions.RequireClientCert) conf << "require_certificate true\n";
    }
    conf.close();
    std::ofstream(FDir + "/broker.log", std::ios::trunc).close();
    FProcess = std::make_unique<TTestProcess>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", FDir + "/mosquitto.conf"});
    // The broker says it runs once it listens (its log file is written line by line).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (Log().find(" running") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || FProcess->Wait(1) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void Stop() {
    if (FProcess) FProcess->Stop(SIGTERM);
    FProcess.reset();
  }
  void Kill() {
    if (FProcess) FProcess->Stop(SIGKILL);
    FProcess.reset();
  }
  // What the broker logged since it was last started (its start, connections, refusals).
  std::string Log() const {
    std::ifstream in(FDir + "/broker.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string Url() const { return std::string(FOptions.CertDir.empty() ? "mqtt://" : "mqtts://") + Address + ":" + std::to_string(Port); }
  const std::string& Folder() const { return FDir; }

  const std::string Address;
  int Port = 0;

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  TTestMqttBrokerOptions FOptions;
  std::string FDir;
  std::unique_ptr<TTestProcess> FProcess;
};

// One message as the test's peer received it.
struct TTestMqttMessage {
  std::string Topic;
  std::string Payload;
  bool Retain = false;
  std::string CorrelationData;
  bool HasCorrelation = false;
  std::chrono::steady_clock::time_point At;
};

// The test's own MQTT 5 client on libmosquitto's thread.
class TTestMqttPeer {
 public:
  struct TOptions {
    std::string User, Password;
    std::string CaFile;  // TLS
    std::string ClientId;
  };
  explicit TTestMqttPeer(const TTestMqttBroker& broker) : TTestMqttPeer(broker, TOptions{}) {}
  TTestMqttPeer(const TTestMqttBroker& broker, const TOptions& o) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    FMosq = mosquitto_new(o.ClientId.empty() ? nullptr : o.ClientId.c_str(), true, this);
    mosquitto_int_option(FMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(FMosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (!o.User.empty()) mosquitto_username_pw_set(FMosq, o.User.c_str(), o.Password.c_str());
    if (!o.CaFile.empty()) mosquitto_tls_set(FMosq, o.CaFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_v5_callback_set(FMosq, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
      auto* p = static_cast<TTestMqttPeer*>(self);
      std::lock_guard<std::mutex> g(p->FMutex);
      p->FConnected = rc == 0;
      p->FChanged.notify_all();
    });
    mosquitto_subscribe_v5_callback_set(FMosq, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
      auto* p = static_cast<TTestMqttPeer*>(self);
      std::lock_guard<std::mutex> g(p->FMutex);
      ++p->FSubacks;
      p->FChanged.notify_all();
    });
    mosquitto_message_v5_callback_set(FMosq, [](mosquitto*, void* self, const mosquitto_message* m,
                                                const mosquitto_property* props) {
      auto* p = static_cast<TTestMqttPeer*>(self);
      TTestMqttMessage msg;
      msg.Topic = m->topic;
      if (m->payloadlen > 0) msg.Payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
      msg.Retain = m->retain;
      msg.At = std::chrono::steady_clock::now();
      void* data = nullptr;
      std::uint16_t len = 0;
      if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false) != nullptr) {
        msg.HasCorrelation = true;
        if (data != nullptr) msg.CorrelationData.assign(static_cast<const char*>(data), len);
        std::free(data);
      }
      std::lock_guard<std::mutex> g(p->FMutex);
      p->FMessages.push_back(std::move(msg));
      p->FChanged.notify_all();
    });
    mosquitto_loop_start(FMosq);
    mosquitto_connect_async(FMosq, broker.Address.c_str(), broker.Port, 30);
    std::unique_lock<std::mutex> l(FMutex);
    FChanged.wait_for(l, std::chrono::seconds(10), [this] { return FConnected; });
  }
  ~TTestMqttPeer() {
    mosquitto_disconnect(FMosq);
    mosquitto_loop_stop(FMosq, false);  // forcing it would cancel the thread inside a lock
    mosquitto_destroy(FMosq);
  }
  TTestMqttPeer(const TTestMqttPeer&) = delete;
  TTestMqttPeer& operator=(const TTestMqttPeer&) = delete;

  bool Connected() {
    std::lock_guard<std::mutex> g(FMutex);
    return FConnected;
  }
  // Subscribes and waits for the broker's acknowledgement (retained messages follow it).
  bool Subscribe(const std::string& filter) {
    int before;
    {
      std::lock_guard<std::mutex> g(FMutex);
      before = FSubacks;
    }
    if (mosquitto_subscribe_v5(FMosq, nullptr, filter.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock<std::mutex> l(FMutex);
    return FChanged.wait_for(l, std::chrono::seconds(10), [&] { return FSubacks > before; });
  }
  bool Publish(const std::string& topic, const std::string& payload, bool retain = false,
               const std::string& responseTopic = {}, const std::optional<std::string>& correlation = {}) {
    mosquitto_property* props = nullptr;
    if (!responseTopic.empty()) mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (correlation)
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                    static_cast<std::uint16_t>(correlation->size()));
    const int rc = mosquitto_publish_v5(FMosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        1, retain, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
  }

  // Waits until a message on the topic satisfies the check (any message when none),
  // looking at the messages from number `from` on.
  std::optional<TTestMqttMessage> Await(const std::string& topic,
                                          const std::function<bool(const TTestMqttMessage&)>& check = {},
                                          int timeoutMs = 10000, std::size_t from = 0) {
    std::unique_lock<std::mutex> l(FMutex);
    std::optional<TTestMqttMessage> found;
    FChanged.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      for (std::size_t i = from; i < FMessages.size(); ++i)
        if (FMessages[i].Topic == topic && (!check || check(FMessages[i]))) {
          found = FMessages[i];
          return true;
        }
      return false;
    });
    return found;
  }
  bool WaitFor(const std::string& topic, const std::string& payload, int timeoutMs = 10000, std::size_t from = 0) {
    return Await(topic, [&](const TTestMqttMessage& m) { return m.Payload == payload; }, timeoutMs, from).has_value();
  }
  // The last payload received on the topic.
  std::optional<std::string> Last(const std::string& topic) {
    std::lock_guard<std::mutex> g(FMutex);
    for (auto it = FMessages.rbegin(); it != FMessages.rend(); ++it)
      if (it->Topic == topic) return it->Payload;
    return std::nullopt;
  }
  std::vector<TTestMqttMessage> Messages() {
    std::lock_guard<std::mutex> g(FMutex);
    return FMessages;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(FMutex);
    return FMessages.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(FMutex);
    FMessages.clear();
  }

 private:
  mosquitto* FMosq = nullptr;
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FConnected = false;
  int FSubacks = 0;
  std::vector<TTestMqttMessage> FMessages;
};
