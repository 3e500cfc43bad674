#pragma once
// The MQTT bridge: joins the module feed to the user's broker. A thread of its own
// reads the feed (pictures, link state) and keeps the broker's retained topics as the
// module confirmed them: availability (offline also while the link is not online),
// the I/O states, counters, temperature, the whole picture as JSON, and Home Assistant
// discovery. Commands from the broker (when allowed) go through the one command path on
// a worker thread; a refused or failed one is answered on <base>/error, and on the
// MQTT 5 response topic when the request named one. The base topic and client id come
// from the module's identity unless set, so the bridge connects once the module is
// identified, and starts over under the new identity when another module appears.
//
// Usage:
//   TMqttBridgeOptions o;  o.Config = config;  o.Execute = ...;  o.Say = ...;
//   TMqttBridge bridge(core.Feed(), o);
//   bridge.Start();  ...  bridge.Status();  ...  bridge.Stop();   // before the feed goes
//
// Thread rules: Start, Stop and the destructor on the owner's thread; Status from any
// thread. Execute runs on the worker thread, Say on the bridge's or the client's
// thread; both must be thread-safe. Lock order: the bridge's mutex, then the client's.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/uCore_ModuleFeed.h"
#include "core/uCore_XMLDataControler.h"
#include "mqtt/uMqttBridgeStatus.h"
#include "mqtt/uMqttClient.h"
#include "mqtt/uMqttCommandWorker.h"
#include "mqtt/uMqttSettings.h"
#include "mqtt/uMqttTopics.h"

namespace tarvo::mqtt {

struct TMqttBridgeOptions {
  TMqttConfig Config;
  std::string ProgramVersion;
  // The one command path: true when the module confirmed the command.
  std::function<bool(const core::TXMLCommandParams& params, std::string& reply)> Execute;
  // A message for a person.
  std::function<void(const TMqttText& text, TMqttSeverity severity)> Say;
  std::size_t CommandQueueLimit = 16;
  // The client's timing (tests make it short).
  int KeepAliveS = 30;
  int ConnectTimeoutMs = 10000;
  std::int64_t FirstRetryMs = 1000;
  std::int64_t MaxRetryMs = 30000;
};

class TMqttBridge {
 public:
  TMqttBridge(core::TModuleFeed& feed, TMqttBridgeOptions options);
  ~TMqttBridge();
  TMqttBridge(const TMqttBridge&) = delete;
  TMqttBridge& operator=(const TMqttBridge&) = delete;

  void Start();
  // Says offline on the broker, disconnects, ends the threads.
  void Stop();

  TMqttBridgeStatus Status() const;

 private:
  void Run();
  void Publish();
  void SwitchModule(const std::string& moduleId);
  void EndClient();
  void Received(TMqttClient& client, const TMqttIncoming& message, const TMqttTopics& topics);
  void RunCommand(TMqttCommandJob& job);
  void Answer(TMqttCommandJob& job, bool done, const std::string& reason);
  void Said(const TMqttText& text, TMqttSeverity severity);
  std::shared_ptr<TMqttClient> Client() const;

  core::TModuleFeed& FFeed;
  const TMqttBridgeOptions FOptions;
  std::unique_ptr<core::TModuleFeedSubscription> FSubscription;
  std::unique_ptr<TMqttCommandWorker> FWorker;
  std::thread FThread;

  // The bridge thread's own.
  std::shared_ptr<const core::TModulePicture> FPicture;
  std::string FLink = "offline";
  std::string FModuleId;
  TMqttTopics FTopics{""};

  mutable std::mutex FMutex;  // guards what follows
  std::shared_ptr<TMqttClient> FClient;
  TMqttBridgeStatus FStatus;
};

}  // namespace tarvo::mqtt
