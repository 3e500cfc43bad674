#pragma once
// The bridge's settings as config.xml and the command line give them, the broker URL,
// and the check that turns them into what the bridge runs with: the URL read, the
// topics and client id checked, the TLS files and the password file readable (a
// password file others can read is refused), the password taken from the environment
// or that file. Nothing here connects or logs; a failed check says why in both
// languages.
//
// Usage:
//   TMqttConfig config;  TMqttText error;  std::vector<TMqttText> notes;
//   if (!PrepareMqttConfig(settings, std::getenv("TARVOFX_MQTT_PASSWORD"), config, error, notes)) say(error);
//   std::string base = BaseTopicFor(config, picture->ModuleId());
//
// Thread rules: pure functions and plain values; any thread.

#include <optional>
#include <string>
#include <vector>

#include "mqtt/uMqttText.h"

namespace tarvo::mqtt {

inline constexpr const char* DefaultDiscoveryPrefix = "homeassistant";
inline constexpr const char* PasswordVariable = "TARVOFX_MQTT_PASSWORD";

// As stored: empty texts mean "the default". The password itself is never here.
struct TMqttSettings {
  std::string Url;             // mqtt://host:port or mqtts://host:port; empty: no bridge
  std::string User;
  std::string PasswordFile;    // a file readable by this user only; its first line is the password
  std::string ClientId;        // empty: tarvofx-<module id>
  std::string BaseTopic;       // empty: tarvofx/<module id>
  std::string Discovery = DefaultDiscoveryPrefix;  // the discovery prefix, or "off"
  bool Commands = false;       // a read-only bridge until the person allows switching
  std::string CaFile;          // mqtts: the CA that signed the broker's certificate (else the system's)
  std::string CertFile;        // mqtts: a client certificate and its key, both or neither
  std::string KeyFile;

  bool Enabled() const { return !Url.empty(); }
  bool operator==(const TMqttSettings&) const = default;
};

struct TBrokerUrl {
  bool Tls = false;
  std::string Host;  // a name, an IPv4 address, or an IPv6 address without brackets
  int Port = 1883;

  // "mqtt://host:port" / "mqtts://[v6]:port"
  std::string Text() const;
};

// mqtt://host[:port][/] or mqtts://host[:port][/], the scheme in any letter case;
// default ports 1883 and 8883. False with the message for anything else, also for a
// user name or password inside the URL.
bool ParseBrokerUrl(const std::string& url, TBrokerUrl& out, TMqttText& error);

// The URL with any "user:password@" part removed, for showing and for saving.
std::string UrlWithoutCredentials(const std::string& url);

// What the bridge runs with.
struct TMqttConfig {
  TBrokerUrl Broker;
  std::string User;
  std::optional<std::string> Password;
  std::string ClientId;         // empty: from the module's identity
  std::string BaseTopic;        // empty: from the module's identity
  std::string DiscoveryPrefix;  // empty: discovery off
  bool Commands = false;
  std::string CaFile;           // mqtts only; CaFile empty: the system's CA folder
  std::string CaPath;
  std::string CertFile;
  std::string KeyFile;
};

// Checks the settings and reads the password (`environmentPassword`: the value of
// TARVOFX_MQTT_PASSWORD, null when unset; it wins over the file). False with the one
// message that says what is wrong; `notes` collects what is only worth saying.
bool PrepareMqttConfig(const TMqttSettings& settings, const char* environmentPassword, TMqttConfig& out,
                       TMqttText& error, std::vector<TMqttText>& notes);

// Reads the first line of a password file after checking that it is a regular file of
// this user that nobody else may read.
bool ReadPasswordFile(const std::string& path, std::string& password, TMqttText& error);

// A topic prefix (base topic, discovery prefix): not empty, valid UTF-8, no wildcards,
// no empty level, no "/" at either end. False with the reason.
bool CheckTopicPrefix(const std::string& topic, TMqttText& why);

// The base topic and the client id for a module: the configured ones, else derived
// from its identity ("tarvofx/tarvo-0012-0345", "tarvofx-tarvo-0012-0345").
std::string BaseTopicFor(const TMqttConfig& config, const std::string& moduleId);
std::string ClientIdFor(const TMqttConfig& config, const std::string& moduleId);

}  // namespace tarvo::mqtt
