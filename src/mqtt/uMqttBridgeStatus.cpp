/*
 * Turns the bridge's status into one JSON object, built as text in a fixed key order. Values that
 * are not known become null, so every key is present in each answer.
 */
#include "mqtt/uMqttBridgeStatus.h"

#include "foundation/uJsonText.h"

namespace tarvo::mqtt {

namespace {

// Gives a bare number, or null for zero and below: 1500 becomes 1500 without quotes, 0 becomes
// null.
std::string Time(std::int64_t ms) { return ms > 0 ? std::to_string(ms) : "null"; }
// JsonQuote is applied to non-empty text only, so an empty string reads as null and not as "".
std::string Text(const std::string& s) { return s.empty() ? "null" : JsonQuote(s); }

}  // namespace

std::string BridgeStatusJson(const TMqttBridgeStatus& s) {
  // Starting with a std::string makes the whole chain string concatenation; two literals can't be
  // added with +.
  std::string j = std::string("{\"enabled\":") + (s.Enabled ? "true" : "false") + ",\"state\":" + JsonQuote(s.State) +
                  ",\"broker\":" + Text(s.Broker) + ",\"base\":" + Text(s.BaseTopic) +
                  ",\"clientId\":" + Text(s.ClientId) + ",\"discovery\":" + Text(s.DiscoveryPrefix) +
                  ",\"commands\":" + (s.Commands ? "true" : "false") +
                  ",\"protocol\":" + (s.Protocol == 4 ? "\"3.1.1\"" : s.Protocol == 5 ? "\"5\"" : "null") +
                  ",\"availability\":" + Text(s.Availability) + ",\"since\":" + Time(s.SinceMs) +
                  ",\"nextAttempt\":" + Time(s.NextAttemptMs) + ",\"lastPublish\":" + Time(s.LastPublishMs) +
                  ",\"published\":" + std::to_string(s.Published) + ",\"lastError\":";
  // An error is an object holding its text in both languages and its time, or null when there has
  // been none.
  if (s.LastError.Empty())
    j += "null";
  else
    j += "{\"cs\":" + JsonQuote(s.LastError.Czech) + ",\"en\":" + JsonQuote(s.LastError.English) +
         ",\"time\":" + Time(s.LastErrorMs) + "}";
  j += ",\"lastCommandError\":";
  // The same pattern with a single reason text, kept apart from lastError so a refused command
  // does not hide a connection error.
  if (s.LastCommandError.empty())
    j += "null";
  else
    j += "{\"reason\":" + JsonQuote(s.LastCommandError) + ",\"time\":" + Time(s.LastCommandErrorMs) + "}";
  return j + "}";
}

}  // namespace tarvo::mqtt
