#pragma once
// One connection to the user's broker on libmosquitto, run by a network thread of its
// own so that nothing else ever waits for the broker: it connects (TLS with a CA file
// and an optional client certificate; MQTT 5, falling back to 3.1.1 for a broker that
// knows no 5), sets the last will, subscribes, publishes what waits in its outbox, hands
// received messages to a handler, and reconnects with back-off (1 s doubling to 30 s)
// whenever the broker is absent, refuses or goes away. After every connect all retained
// topics of the outbox are published again. While the socket is busy nothing more is
// handed to the library, so memory stays bounded by the outbox (latest value per topic).
//
// Usage:
//   TMqttClient client(options, onMessage, onEvent);
//   if (!client.Start(error)) say(error);
//   client.Outbox().SetRetained(topic, payload);     // any thread
//   client.Stop();                                   // flushes, says offline, disconnects
//
// Thread rules: Start, Stop and the destructor on one owning thread; Outbox, Status and
// Wake from any thread. The handlers run on the network thread and must not block or
// call Stop. Every libmosquitto call happens on the network thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/uMqttBackoff.h"
#include "mqtt/uMqttOutbox.h"
#include "mqtt/uMqttSettings.h"
#include "mqtt/uMqttText.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace tarvo::mqtt {

struct TMqttClientOptions {
  TBrokerUrl Broker;
  std::string ClientId;
  std::string User;
  std::optional<std::string> Password;
  std::string CaFile, CaPath, CertFile, KeyFile;  // used with Broker.Tls
  std::string WillTopic;                          // empty: no last will
  std::string WillPayload = "offline";            // retained
  int KeepAliveS = 30;
  int ConnectTimeoutMs = 10000;                   // a connect without an answer is given up
  std::vector<std::string> Subscriptions;         // subscribed again on every connect
  std::int64_t FirstRetryMs = 1000;
  std::int64_t MaxRetryMs = 30000;
};

struct TMqttIncoming {
  std::string Topic;
  std::string Payload;
  std::string ResponseTopic;    // MQTT 5
  std::string CorrelationData;  // MQTT 5
  bool HasCorrelation = false;
  bool Retained = false;        // delivered from the broker's store, not sent just now
};

enum class TMqttClientState { Stopped, Connecting, Connected, Waiting };
const char* ClientStateName(TMqttClientState state);  // "stopped", "connecting", "connected", "waiting"

struct TMqttClientStatus {
  TMqttClientState State = TMqttClientState::Stopped;
  std::int64_t SinceMs = 0;        // wall clock of the last state change
  std::int64_t NextAttemptMs = 0;  // Waiting: wall clock of the next attempt
  int Protocol = 5;                // 5 or 4 (3.1.1)
  std::uint64_t Connects = 0;      // accepted connections so far
  std::uint64_t Published = 0;
  std::int64_t LastPublishMs = 0;
  TMqttText LastError;
  std::int64_t LastErrorMs = 0;
};

class TMqttClient : public std::enable_shared_from_this<TMqttClient> {
 public:
  using TMessageHandler = std::function<void(TMqttClient& client, const TMqttIncoming& message)>;
  // What a person should hear about the link ("connected", a loss, a refusal). Called
  // once per change, not per retry.
  using TEventHandler = std::function<void(const TMqttText& text, TMqttSeverity severity)>;

  TMqttClient(TMqttClientOptions options, TMessageHandler onMessage, TEventHandler onEvent);
  ~TMqttClient();
  TMqttClient(const TMqttClient&) = delete;
  TMqttClient& operator=(const TMqttClient&) = delete;

  // Prepares the library and starts the network thread, which then connects. False
  // with the message when the library refuses a setting (a TLS file it cannot use).
  bool Start(TMqttText& error);
  // Publishes what waits (at most flushMs), disconnects cleanly and ends the thread.
  void Stop(int flushMs = 1000);

  TMqttOutbox& Outbox() { return FOutbox; }
  TMqttClientStatus Status() const;
  const TMqttClientOptions& Options() const { return FOptions; }

 private:
  void Wake();
  void Run();
  void Attempt();
  void AfterConnect();
  void Flush(std::int64_t deadlineMs);
  void GiveUpSocket();
  void Failed(const TMqttText& text, TMqttSeverity severity);
  void AttemptEnded();  // an open attempt's socket went away without a callback
  void SetState(TMqttClientState state, std::int64_t nextAttemptMs = 0);
  void Say(const TMqttText& text, TMqttSeverity severity);
  std::string BrokerText() const { return FOptions.Broker.Text(); }

  static void OnConnect(struct mosquitto*, void* self, int rc, int flags, const mosquitto_property* props);
  static void OnDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property* props);
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message,
                        const mosquitto_property* props);
  static void OnLog(struct mosquitto*, void* self, int level, const char* text);

  const TMqttClientOptions FOptions;
  const TMessageHandler FOnMessage;
  const TEventHandler FOnEvent;
  TMqttOutbox FOutbox;
  std::atomic<int> FWakeFd{-1};
  std::atomic<bool> FStop{false};
  int FFlushMs = 1000;
  std::thread FThread;
  struct mosquitto* FMosq = nullptr;

  // The network thread's own.
  TMqttBackoff FBackoff;
  bool FSession = false;          // the broker accepted the connection
  bool FJustConnected = false;    // accepted in a callback; subscribe and republish after it
  bool FRefused = false;          // the broker refused the last attempt (its reason was said)
  bool FFallback = false;         // try 3.1.1 next
  bool FAttemptOpen = false;      // an attempt's socket is open and no callback has ended it yet
  int FProtocol = 5;
  std::int64_t FNextAttempt = 0;  // steady ms
  std::int64_t FConnectDeadline = 0;
  std::string FLastLibraryError;  // the library's last error line (TLS details)
  TMqttText FLastSaid;            // the last problem told, so a retry is not told again

  mutable std::mutex FStatusMutex;
  TMqttClientStatus FStatus;
};

}  // namespace tarvo::mqtt
