#pragma once
// Home Assistant discovery for one module: one device (identifiers from the module's
// identity, model from its identification, firmware as sw_version) with
//   binary_sensor  per shown input (the module's names)
//   sensor         per shown input's counter (state_class total_increasing), and the
//                  temperature (device_class temperature, the module's unit)
//   switch         per shown output while commands are allowed; a binary_sensor instead
//                  while they are not, so the person is not offered a switch that is ignored
//   button         per counter to clear it and per pulse output to pulse it (commands only)
// every entity with its availability on <base>/availability. Every entity the module
// could have is in the list: those it does not show get an empty payload, which removes
// a retained config left from before (a hidden input's entity disappears).
// Thread rules: pure functions; any thread.

#include <string>
#include <vector>

#include "core/uCore_ModulePicture.h"
#include "mqtt/uMqttPayloads.h"
#include "mqtt/uMqttTopics.h"

namespace tarvo::mqtt {

struct TMqttDiscoveryOptions {
  std::string Prefix = "homeassistant";
  bool Commands = false;
  std::string ProgramVersion;  // the origin's sw_version
};

// The config topics and payloads for a valid, identified picture; none otherwise.
std::vector<TMqttRetained> DiscoveryMessages(const TMqttTopics& topics, const core::TModulePicture& picture,
                                             const TMqttDiscoveryOptions& options);

}  // namespace tarvo::mqtt
