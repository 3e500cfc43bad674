/*
 * Turns a module's picture into what is published: short texts for single topics and one JSON
 * object for the whole. StateMessages lists the topics of the groups that are current and ends
 * with the JSON from StateJson, which shows groups that are not current as null. The small
 * formatters serve both, so a value reads the same in either place.
 */
#include "mqtt/uMqttPayloads.h"

#include <charconv>
#include <cstdio>

#include "foundation/uJsonText.h"

namespace tarvo::mqtt {

using core::TModulePicture;

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

std::string TemperatureText(double value) {
  // Not printf: the desktop program runs under the person's locale, which may want a comma.
  char text[32];
  // Rounds to one decimal: 21.46 gives "21.5".
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  return r.ec == std::errc() ? std::string(text, r.ptr) : "0.0";
}

// Each value other than 1 and 2 falls back to °C.
const char* TemperatureUnit(std::uint8_t units) { return units == 1 ? "°F" : units == 2 ? "K" : "°C"; }

// The half rounds to the nearest hundredth before the cast cuts off the rest: 1.15 * 100 is
// slightly below 115 in a double and would give "1.14" without it. The two-digit padding keeps
// 3.05 from becoming "3.5".
std::string FirmwareText(double version) {
  const int hundredths = static_cast<int>(version * 100.0 + 0.5);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%02d", hundredths / 100, hundredths % 100);
  return text;
}

// Counters and temperature do not count here: a failed read of either leaves the module available.
bool ModuleAvailable(const TModulePicture& picture, const std::string& link) {
  return link == "online" && picture.Valid && picture.InputsCurrent() && picture.OutputsCurrent();
}

std::vector<TMqttRetained> StateMessages(const TMqttTopics& topics, const TModulePicture& p, bool available) {
  std::vector<TMqttRetained> out;
  if (!p.Valid) return out;
  if (p.InputsCurrent())
    for (std::size_t i = 0; i < p.Inputs.size(); ++i) out.push_back({topics.Input(static_cast<int>(i + 1)), OnOff(p.Inputs[i])});
  if (p.CountersCurrent())
    for (std::size_t i = 0; i < p.Counters.size(); ++i)
      out.push_back({topics.InputCounter(static_cast<int>(i + 1)), std::to_string(p.Counters[i])});
  if (p.OutputsCurrent())
    for (std::size_t i = 0; i < p.Outputs.size(); ++i)
      out.push_back({topics.Output(static_cast<int>(i + 1)), OnOff(p.Outputs[i])});
  if (p.HasThermometer() && p.TemperatureCurrent()) out.push_back({topics.Temperature(), TemperatureText(p.Temperature)});
  // Sent even when groups above were left out. It carries the picture's time and sequence, so its
  // payload changes with them even if no value did.
  out.push_back({topics.State(), StateJson(p, available)});
  return out;
}

// Needs a picture with a configuration and does not check for one; StateMessages checks Valid
// before calling.
std::string StateJson(const TModulePicture& p, bool available) {
  const core::DM_TConfigurationData& c = *p.Configuration;
  std::string j = "{\"module\":" + JsonQuote(p.ModuleId()) + ",\"name\":" + JsonQuote(c.Name) +
                  ",\"device\":" + JsonQuote(p.Info.Device) + ",\"firmware\":" + JsonQuote(FirmwareText(p.Info.Version)) +
                  ",\"available\":" + (available ? "true" : "false") + ",\"time\":" + std::to_string(p.TimeMs) +
                  ",\"sequence\":" + std::to_string(p.Sequence) + ",\"inputs\":[";
  for (std::size_t i = 0; i < p.Inputs.size(); ++i) {
    // The picture may hold more inputs than the configuration; the extra ones get an empty name
    // and "shown" false.
    const bool hasConfig = i < c.Inputs.size();
    j += std::string(i ? "," : "") + "{\"n\":" + std::to_string(i + 1) +
         ",\"name\":" + JsonQuote(hasConfig ? c.Inputs[i].Name : std::string()) +
         ",\"shown\":" + (hasConfig && c.Inputs[i].Shown ? "true" : "false") +
         ",\"state\":" + (p.InputsCurrent() ? (p.Inputs[i] ? "true" : "false") : "null");
    // An input without a counter has no "counter" key at all, while null means the counter exists
    // but its value is not current.
    if (i < p.Counters.size()) j += ",\"counter\":" + (p.CountersCurrent() ? std::to_string(p.Counters[i]) : "null");
    j += "}";
  }
  j += "],\"outputs\":[";
  for (std::size_t i = 0; i < p.Outputs.size(); ++i) {
    const bool hasConfig = i < c.Outputs.size();
    j += std::string(i ? "," : "") + "{\"n\":" + std::to_string(i + 1) +
         ",\"name\":" + JsonQuote(hasConfig ? c.Outputs[i].Name : std::string()) +
         ",\"shown\":" + (hasConfig && c.Outputs[i].Shown ? "true" : "false") +
         ",\"pulse\":" + (hasConfig && c.Outputs[i].PulseMode ? "true" : "false") +
         ",\"state\":" + (p.OutputsCurrent() ? (p.Outputs[i] ? "true" : "false") : "null") + "}";
  }
  j += "],\"temperature\":";
  // No thermometer gives a plain null; a thermometer whose value is not current gives an object
  // with a null value and its unit.
  if (p.HasThermometer())
    j += "{\"value\":" + (p.TemperatureCurrent() ? TemperatureText(p.Temperature) : std::string("null")) +
         ",\"unit\":" + JsonQuote(TemperatureUnit(c.TemperatureUnits)) + "}";
  else
    j += "null";
  return j + "}";
}

}  // namespace tarvo::mqtt
