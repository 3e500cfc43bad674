/*
 * Turns a received command into the parameters the module's command path expects, or into a reason
 * for refusing it, and writes the JSON answers about it. CommandParams checks the command against
 * the module's current picture. The two JSON functions then report a refusal or a result, both
 * showing the payload in the same shortened form.
 */
#include "mqtt/uMqttCommands.h"

#include <cctype>

#include "foundation/uJsonText.h"

namespace tarvo::mqtt {

using core::TModulePicture;
using core::TXMLCommandParams;

namespace {

std::string Upper(const std::string& s) {
  std::string out;
  // toupper is undefined for negative values, so bytes above 127 go through unsigned char.
  for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Trimmed(const std::string& s) {
  const std::size_t from = s.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return {};
  return s.substr(from, s.find_last_not_of(" \t\r\n") - from + 1);
}

// Printable ASCII of the payload, cut short: it goes back into JSON as it came.
std::string ShownPayload(const std::string& payload) {
  std::string out;
  for (unsigned char c : payload.substr(0, 64)) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  return payload.size() > 64 ? out + "..." : out;
}

// Always returns false, so a check can set the reason and leave in one statement.
bool Refuse(std::string& reason, std::string text) {
  reason = std::move(text);
  return false;
}

}  // namespace

// Use params only when the result is true: a refused pulse length leaves a half-filled set.
// Example: output 3 with payload " on " gives type "s" and id "3".
bool CommandParams(const TMqttCommand& command, const TModulePicture& p, const std::string& link,
                   TXMLCommandParams& params, std::string& reason) {
  params.clear();
  // This comes first because the Configuration read below needs a valid picture.
  if (link != "online" || !p.Valid) return Refuse(reason, "the module is not online");
  const int n = command.Topic.Number;
  const std::string id = std::to_string(n);
  const std::string payload = Upper(Trimmed(command.Payload));
  const int outputs = static_cast<int>(p.Configuration->Outputs.size());
  switch (command.Topic.Kind) {
    case TMqttCommandKind::OutputSet: {
      if (n > outputs) return Refuse(reason, "the module has no output " + id);
      bool on = payload == "ON";
      if (payload == "TOGGLE") {
        // A toggle is sent as a plain set or reset, so it needs a current state. Topics count
        // outputs from 1, the list from 0.
        if (!p.OutputsCurrent() || static_cast<std::size_t>(n) > p.Outputs.size())
          return Refuse(reason, "the output's state is not known, so it cannot be toggled");
        on = !p.Outputs[static_cast<std::size_t>(n - 1)];
      } else if (payload != "ON" && payload != "OFF") {
        return Refuse(reason, "the payload must be ON, OFF or TOGGLE");
      }
      params = {{"type", on ? "s" : "r"}, {"id", id}};
      return true;
    }
    case TMqttCommandKind::OutputPulse: {
      if (n > outputs) return Refuse(reason, "the module has no output " + id);
      params = {{"type", "p"}, {"id", id}};
      if (payload.empty() || payload == "PRESS") return true;  // the length the output is set to
      // Length and digits are checked before std::stoi, which therefore cannot throw. "007" passes
      // and is sent as "7"; "0" and "256" are refused.
      if (payload.size() > 3 || payload.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(payload) < 1 || std::stoi(payload) > 255)
        return Refuse(reason, "the pulse length must be a whole number from 1 to 255 (the module's unit), or empty");
      // A pulse goes away from the output's rest level: on, unless a pulse output rests on.
      const core::DM_TOutputData& o = p.Configuration->Outputs[static_cast<std::size_t>(n - 1)];
      params.insert({"pt", o.PulseMode && o.PulseBit0Inverted ? "0" : "1"});
      params.insert({"len", std::to_string(std::stoi(payload))});
      return true;
    }
    case TMqttCommandKind::CounterReset:
      if (static_cast<std::size_t>(n) > p.Counters.size()) return Refuse(reason, "the module has no counter " + id);
      params = {{"type", "c"}, {"id", id}};
      return true;
    case TMqttCommandKind::OutputsSet:
      if (payload != "ON" && payload != "OFF") return Refuse(reason, "the payload must be ON or OFF");
      // Capital letters address all outputs at once, so there is no id.
      params = {{"type", payload == "ON" ? "S" : "R"}};
      return true;
    case TMqttCommandKind::None: break;
  }
  return Refuse(reason, "not a command topic");
}

std::string CommandErrorJson(const TMqttCommand& c, const std::string& reason, std::int64_t timeMs) {
  return "{\"command\":" + JsonQuote(c.Topic.Name) + ",\"payload\":" + JsonQuote(ShownPayload(c.Payload)) +
         ",\"reason\":" + JsonQuote(reason) + ",\"time\":" + std::to_string(timeMs) + "}";
}

// The reason is included only when the command was not done.
std::string CommandResultJson(const TMqttCommand& c, bool done, const std::string& reason) {
  return "{\"command\":" + JsonQuote(c.Topic.Name) + ",\"payload\":" + JsonQuote(ShownPayload(c.Payload)) +
         ",\"done\":" + (done ? "true" : "false") + (done ? std::string() : ",\"reason\":" + JsonQuote(reason)) + "}";
}

}  // namespace tarvo::mqtt
