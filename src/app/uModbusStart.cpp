// The Modbus TCP gateway of a program: start, map document, start message.
#include "app/uModbusStart.h"

#include "core/uCore_TarvoFX.h"
#include "modbus/uModbusEndpoint.h"
#include "web/uWebContext.h"

namespace tarvo::app {

namespace {

// Turns the Modbus settings into a running gateway and reports the outcome through one callback.
// The listen text is parsed, the gateway is built on the core's feed and command path and started,
// and only then is its map document registered and the start message said. Either failure says one
// line with the reason and returns null, leaving the context's documents untouched.
const char* Say(char lang, const char* czech, const char* english) { return lang == 'e' ? english : czech; }

std::string StartedText(char lang, const std::string& endpoint, bool readOnly, bool loopback) {
  std::string text = Say(lang, "Modbus TCP brána naslouchá na ", "Modbus TCP gateway listening on ") + endpoint + ". ";
  // Read-only mode changes the wording because the gateway then refuses writes, so the line
  // mentions reading but not switching outputs.
  text += readOnly ? Say(lang, "Modbus nemá žádné ověření: kdo se k této adrese dostane, čte modul (zápisy jsou vypnuté).",
                         "Modbus has no authentication: whoever reaches this address can read the module (writes are off).")
                   : Say(lang, "Modbus nemá žádné ověření: kdo se k této adrese dostane, čte modul a spíná jeho výstupy.",
                         "Modbus has no authentication: whoever reaches this address can read the module and switch its "
                         "outputs.");
  if (!loopback)
    text += Say(lang, " Adresa je dostupná i z jiných počítačů.", " The address is reachable from other computers.");
  return text;
}

}  // namespace

std::unique_ptr<tarvo::modbus::TModbusGateway> StartModbusGateway(tarvo::core::TTarvoFX& core,
                                                                 tarvo::web::TWebContext& context,
                                                                 const TModbusSettings& settings, char language,
                                                                 const std::function<void(const std::string&)>& say) {
  // An empty listen setting means the gateway is off, so this returns without calling say, unlike
  // the failures below.
  if (settings.Listen.empty()) return nullptr;
  const std::string notStarted = Say(language, "Modbus TCP brána nespuštěna: ", "Modbus TCP gateway not started: ");
  tarvo::modbus::TModbusEndpoint endpoint;
  std::string error;
  if (!tarvo::modbus::ParseModbusEndpoint(settings.Listen, endpoint, error)) {
    say(notStarted + error);
    return nullptr;
  }
  tarvo::modbus::TModbusGatewayOptions options;
  options.Host = endpoint.Host;
  options.Port = endpoint.Port;
  options.ReadOnly = settings.ReadOnly;
  options.UnitIsModuleAddress = settings.UnitIsModuleAddress;
  auto gateway =
      std::make_unique<tarvo::modbus::TModbusGateway>(core.Feed(), tarvo::modbus::ModbusCommandPath(core), options);
  // On failure the local unique_ptr destroys the gateway on return, so the caller never receives
  // one that did not start.
  if (!gateway->Start(error)) {
    say(notStarted + error);
    return nullptr;
  }
  // The capture takes the callable from MapDocument once, while document() runs anew for each
  // request. The handler captures no gateway pointer of its own. Assigning by key replaces an
  // entry already under this path.
  context.Documents["/modbus-map.csv"] = [document = gateway->MapDocument()](const tarvo::web::TWebRequest&) {
    tarvo::web::TWebResponse r;
    r.ContentType = "text/csv; charset=utf-8";
    r.Body = document();
    return r;
  };
  say(StartedText(language, gateway->Endpoint(), settings.ReadOnly, tarvo::modbus::IsLoopbackHost(endpoint.Host)));
  return gateway;
}

}  // namespace tarvo::app
