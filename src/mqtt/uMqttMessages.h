#pragma once
// Every message the bridge gives a person, in Czech and English, in one place: bad
// settings, the broker's answers, the link to the broker. Each says what happened
// and what to do; none holds a password.
// Thread rules: pure functions; any thread.

#include <string>

#include "mqtt/uMqttText.h"

namespace tarvo::mqtt {

// Settings.
TMqttText MsgBadUrl(const std::string& url, const TMqttText& why);
TMqttText MsgUrlWithCredentials();
TMqttText MsgBadTopic(const std::string& what, const std::string& value, const TMqttText& why);
TMqttText MsgBadClientId(const TMqttText& why);
TMqttText MsgFileUnreadable(const std::string& what, const std::string& path, const std::string& why);
TMqttText MsgCertWithoutKey();
TMqttText MsgTlsFilesIgnored();
TMqttText MsgPasswordFileOpen(const std::string& path, const std::string& mode);
TMqttText MsgPasswordFileOwner(const std::string& path);
TMqttText MsgPasswordFileEmpty(const std::string& path);
TMqttText MsgPasswordWithoutUser();

// The link to the broker.
TMqttText MsgConnected(const std::string& broker);
TMqttText MsgUnreachable(const std::string& broker, const std::string& why);
TMqttText MsgLost(const std::string& broker, const std::string& why);
TMqttText MsgRefusedCredentials(const std::string& broker);
TMqttText MsgRefusedNotAuthorized(const std::string& broker);
TMqttText MsgRefusedClientId(const std::string& broker, const std::string& clientId);
TMqttText MsgRefused(const std::string& broker, const std::string& why);
TMqttText MsgTlsFailed(const std::string& broker, const std::string& why);
TMqttText MsgProtocolFallback(const std::string& broker);

// What the bridge is doing (the page's panel).
TMqttText MsgWaitingForModule();

}  // namespace tarvo::mqtt
