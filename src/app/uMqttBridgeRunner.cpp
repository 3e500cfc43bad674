/*
 * Ties the life of one MQTT bridge to the web context that reports on it. The constructor
 * registers the document first, then, if the settings enable the bridge, its metrics, and last
 * prepares the configuration and starts the bridge. Document and metrics read one TShared, whose
 * mutex covers the change between the live bridge and the fallback status, so they have an answer
 * after a refused start and during the teardown too. The destructor removes the metrics, empties
 * the shared state and then stops the bridge.
 */
#include "app/uMqttBridgeRunner.h"

#include <cstdlib>
#include <mutex>

#include "core/uCore_TarvoFX.h"
#include "mqtt/uMqttBridge.h"
#include "web/uWebContext.h"

#ifndef TARVOFX_VERSION
#define TARVOFX_VERSION ""
#endif

namespace tarvo::app {

using namespace tarvo::mqtt;

// What the document reads: the bridge while it runs, else what the start left.
struct TMqttBridgeRunner::TShared {
  mutable std::mutex Mutex;
  std::unique_ptr<TMqttBridge> Bridge;
  TMqttBridgeStatus Fallback;

  // The lock is held while the bridge is asked, so the destructor cannot take it away in the
  // middle of the call.
  TMqttBridgeStatus Status() const {
    std::lock_guard<std::mutex> g(Mutex);
    return Bridge ? Bridge->Status() : Fallback;
  }
};

TMqttBridgeRunner::TMqttBridgeRunner(tarvo::core::TTarvoFX& core, tarvo::web::TWebContext& context,
                                     const TMqttSettings& settings, TSay say)
    : FShared(std::make_shared<TShared>()) {
  std::shared_ptr<TShared> shared = FShared;
  // Holds the shared state and not the runner, since the document stays registered when the runner
  // is gone and then answers from Fallback.
  context.Documents[BridgeDocumentPath] = [shared](const tarvo::web::TWebRequest&) {
    tarvo::web::TWebResponse r;
    r.ContentType = "application/json; charset=utf-8";
    r.Body = BridgeStatusJson(shared->Status());
    r.Headers.emplace_back("Cache-Control", "no-store");
    return r;
  };
  if (!settings.Enabled()) return;
  FContext = &context;
  FMetrics = context.Metrics.Add([shared](tarvo::web::TMetricsWriter& w) {
    const TMqttBridgeStatus s = shared->Status();
    w.Family("tarvofx_mqtt_connected", "1 while the MQTT bridge is connected to its broker", "gauge");
    w.Sample("tarvofx_mqtt_connected", s.State == "connected" ? 1 : 0);
    w.Family("tarvofx_mqtt_state", "The MQTT bridge's state: 1 for the state it is in", "gauge");
    for (const char* state : {"error", "module", "connecting", "connected", "waiting"})
      w.Sample("tarvofx_mqtt_state", s.State == state ? 1 : 0, {{"state", state}});
    w.Family("tarvofx_mqtt_published_total", "Messages the MQTT bridge has published", "counter");
    w.Sample("tarvofx_mqtt_published_total", static_cast<double>(s.Published));
  });

  // Stands as the answer until a bridge is stored; when the settings are refused it stays, with
  // the reason added below.
  FShared->Fallback.Enabled = true;
  FShared->Fallback.State = "error";
  FShared->Fallback.Broker = UrlWithoutCredentials(settings.Url);
  TMqttBridgeOptions o;
  TMqttText error;
  std::vector<TMqttText> notes;
  if (!PrepareMqttConfig(settings, std::getenv(PasswordVariable), o.Config, error, notes)) {
    FShared->Fallback.LastError = error;
    FShared->Fallback.LastErrorMs = tarvo::core::TModuleFeed::NowMs();
    if (say) say(error, TMqttSeverity::Error);
    return;
  }
  for (const TMqttText& note : notes)
    if (say) say(note, TMqttSeverity::Info);
  o.ProgramVersion = TARVOFX_VERSION;
  o.Say = say;
  o.Execute = [&core](const tarvo::core::TXMLCommandParams& params, std::string& reply) {
    return core.ExecuteCommand(params, reply, "mqtt");
  };
  auto bridge = std::make_unique<TMqttBridge>(core.Feed(), o);
  bridge->Start();
  std::lock_guard<std::mutex> g(FShared->Mutex);
  FShared->Bridge = std::move(bridge);
}

TMqttBridgeRunner::~TMqttBridgeRunner() {
  if (FContext != nullptr) FContext->Metrics.Remove(FMetrics);
  std::unique_ptr<TMqttBridge> bridge;
  {
    std::lock_guard<std::mutex> g(FShared->Mutex);
    bridge = std::move(FShared->Bridge);
    FShared->Fallback.State = "disabled";
  }
  // Stopped outside the lock, so that status requests answer "disabled" meanwhile instead of
  // waiting for the stop.
  if (bridge) bridge->Stop();
}

bool TMqttBridgeRunner::Running() const {
  std::lock_guard<std::mutex> g(FShared->Mutex);
  return FShared->Bridge != nullptr;
}

TMqttBridgeStatus TMqttBridgeRunner::Status() const { return FShared->Status(); }

}  // namespace tarvo::app
