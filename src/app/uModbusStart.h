#pragma once
// Starting the Modbus TCP gateway of a program (tarvofx-server, tarvofx) from its
// settings: the gateway on the core's feed and command path, its map served as
// /modbus-map.csv, and one line for the person: where it listens and that Modbus has no
// authentication, or why it did not start (the rest of the program runs on).
//
// Usage:
//   std::unique_ptr<TModbusGateway> modbus =             // declared after the core,
//       StartModbusGateway(core, context, settings.Modbus, lang, say);  // before the server starts
//
// Thread rules: on the program's main thread, before the web server starts (its
// document map is filled then). The gateway must be destroyed before the core.

#include <functional>
#include <memory>
#include <string>

#include "app/uAppSettings.h"
#include "modbus/uModbusGateway.h"

namespace tarvo::core {
class TTarvoFX;
}
namespace tarvo::web {
class TWebContext;
}

namespace tarvo::app {

// Null when the settings leave the gateway off or it could not start; `say` gets the
// line in the program's language ('c' or 'e').
std::unique_ptr<tarvo::modbus::TModbusGateway> StartModbusGateway(tarvo::core::TTarvoFX& core,
                                                                 tarvo::web::TWebContext& context,
                                                                 const TModbusSettings& settings, char language,
                                                                 const std::function<void(const std::string&)>& say);

}  // namespace tarvo::app
