#pragma once
// The commands the broker brings, turned into the parameters of the one command path
// (exactly what /set.xml takes), and the JSON that answers them: the error on
// <base>/error for a refused or failed command, the result on an MQTT 5 response topic.
// Reasons are in English, for logs and flows.
// Thread rules: pure functions and plain values; any thread.

#include <cstdint>
#include <string>

#include "core/uCore_ModulePicture.h"
#include "core/uCore_XMLDataControler.h"
#include "mqtt/uMqttTopics.h"

namespace tarvo::mqtt {

struct TMqttCommand {
  TMqttCommandTopic Topic;
  std::string Payload;
  std::string ResponseTopic;    // MQTT 5: where the result goes; empty: nowhere
  std::string CorrelationData;  // MQTT 5: handed back with the result
  bool HasCorrelation = false;
};

// The /set.xml parameters for the command on the module as the picture shows it
// (TOGGLE needs the output's confirmed state). False with the reason when the command
// cannot be given: the module is not online, no such output or counter, a bad payload.
bool CommandParams(const TMqttCommand& command, const core::TModulePicture& picture, const std::string& link,
                   core::TXMLCommandParams& params, std::string& reason);

// {"command":"output/2/set","payload":"ON","reason":"...","time":...}
std::string CommandErrorJson(const TMqttCommand& command, const std::string& reason, std::int64_t timeMs);
// {"command":"output/2/set","payload":"ON","done":true} (with "reason" when not done)
std::string CommandResultJson(const TMqttCommand& command, bool done, const std::string& reason);

// Why a command the module did not confirm failed.
inline constexpr const char* NotConfirmedReason = "the module did not confirm the command";

}  // namespace tarvo::mqtt
