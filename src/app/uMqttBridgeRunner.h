#pragma once
// The MQTT bridge as the programs start it from their settings: checks the settings,
// reads the password (TARVOFX_MQTT_PASSWORD, else the password file), starts the
// bridge on the core's feed and command path, and serves its state as the document
// /bridge.json for the page's panel. Bad settings give one message and no bridge; the
// rest of the program runs on.
//
// Usage (before the web server starts, after the core exists):
//   TMqttBridgeRunner mqtt(core, controller.WebContext(), settings.Mqtt, say);
//   ... the program runs ...      // destroyed before the core: says offline, disconnects
//
// Thread rules: create and destroy on the program's main thread; `say` is called from
// the bridge's threads (and once from the constructor) and must be thread-safe. The
// document is answered on server threads from the shared state, never from the bridge
// while it is being taken down.

#include <functional>
#include <memory>
#include <string>

#include "mqtt/uMqttBridgeStatus.h"
#include "mqtt/uMqttSettings.h"
#include "mqtt/uMqttText.h"

namespace tarvo::core {
class TTarvoFX;
}
namespace tarvo::web {
class TWebContext;
}

namespace tarvo::app {

inline constexpr const char* BridgeDocumentPath = "/bridge.json";

class TMqttBridgeRunner {
 public:
  using TSay = std::function<void(const tarvo::mqtt::TMqttText& text, tarvo::mqtt::TMqttSeverity severity)>;

  TMqttBridgeRunner(tarvo::core::TTarvoFX& core, tarvo::web::TWebContext& context,
                    const tarvo::mqtt::TMqttSettings& settings, TSay say);
  ~TMqttBridgeRunner();
  TMqttBridgeRunner(const TMqttBridgeRunner&) = delete;
  TMqttBridgeRunner& operator=(const TMqttBridgeRunner&) = delete;

  bool Running() const;
  tarvo::mqtt::TMqttBridgeStatus Status() const;

  struct TShared;

 private:
  std::shared_ptr<TShared> FShared;
  tarvo::web::TWebContext* FContext = nullptr;
  int FMetrics = 0;  // the bridge's figures in GET /metrics, while a broker is configured
};

}  // namespace tarvo::app
