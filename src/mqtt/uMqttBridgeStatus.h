#pragma once
// What the page's small MQTT panel shows, as a plain record and as the JSON document
// the program serves (/bridge.json): whether a bridge is configured, the broker and
// the state of the link to it, the topics, the last publish and the last error (in
// both languages; the page picks its own).
// Thread rules: a plain value and a pure function; any thread.

#include <cstdint>
#include <string>

#include "mqtt/uMqttText.h"

namespace tarvo::mqtt {

struct TMqttBridgeStatus {
  bool Enabled = false;      // a broker is configured
  std::string State = "disabled";  // disabled | error | module (waiting for the module) | connecting | connected | waiting
  std::string Broker;        // mqtts://host:port
  std::string BaseTopic;
  std::string ClientId;
  std::string DiscoveryPrefix;  // empty: discovery off
  bool Commands = false;
  int Protocol = 0;          // 5 or 4 once known
  std::string Availability;  // what <base>/availability says now: online | offline | ""
  std::int64_t SinceMs = 0;
  std::int64_t NextAttemptMs = 0;
  std::int64_t LastPublishMs = 0;
  std::uint64_t Published = 0;
  TMqttText LastError;
  std::int64_t LastErrorMs = 0;
  std::string LastCommandError;  // English reason of the last refused or failed command
  std::int64_t LastCommandErrorMs = 0;
};

std::string BridgeStatusJson(const TMqttBridgeStatus& status);

}  // namespace tarvo::mqtt
