#pragma once
// What the bridge publishes about a module: the retained state topics and the whole
// picture as one JSON object, made from a picture (what the module confirmed), never
// from a command. Groups that are not current (failed reads) are left out, so their
// retained values stay as the module last gave them; the availability says why.
// Thread rules: pure functions; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "core/uCore_ModulePicture.h"
#include "mqtt/uMqttTopics.h"

namespace tarvo::mqtt {

// One retained topic and its payload (empty: remove the retained message).
struct TMqttRetained {
  std::string Topic;
  std::string Payload;
  bool operator==(const TMqttRetained&) const = default;
};

// "ON" / "OFF".
const char* OnOff(bool on);
// The temperature as the module gives it, one decimal, always with a point.
std::string TemperatureText(double value);
// "°C", "°F" or "K" for the module's unit (0, 1, 2).
const char* TemperatureUnit(std::uint8_t units);
// "3.30" for firmware 3.30.
std::string FirmwareText(double version);

// Whether the module's values are live: the link is online and the picture valid
// with current inputs and outputs.
bool ModuleAvailable(const core::TModulePicture& picture, const std::string& link);

// The state topics of a valid picture (inputs, counters, outputs, temperature, state).
std::vector<TMqttRetained> StateMessages(const TMqttTopics& topics, const core::TModulePicture& picture,
                                         bool available);

// The whole picture as one JSON object.
std::string StateJson(const core::TModulePicture& picture, bool available);

}  // namespace tarvo::mqtt
