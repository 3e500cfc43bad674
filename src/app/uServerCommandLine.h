#pragma once
// The tarvofx-server command line.
// Thread rules: pure; read once on the main thread at start.

#include <optional>
#include <string>

#include "app/uAppSettings.h"
#include "mqtt/uMqttSettings.h"

namespace tarvo::app {

// The MQTT bridge's options; each given one replaces the settings file's value.
struct TServerMqttOptions {
  std::optional<std::string> Url;  // "off": no bridge
  std::optional<std::string> User;
  std::optional<std::string> PasswordFile;
  std::optional<std::string> ClientId;
  std::optional<std::string> Base;
  std::optional<std::string> Discovery;  // a prefix or "off"
  std::optional<bool> Commands;
  std::optional<std::string> Ca;
  std::optional<std::string> Cert;
  std::optional<std::string> Key;

  void ApplyTo(tarvo::mqtt::TMqttSettings& settings) const;
};

struct TServerCommandLine {
  std::optional<std::string> Connect;  // a connection string instead of the file's
  std::optional<int> Address;          // 0..255
  std::optional<int> WebPort;          // 0..65535 (0: a free one)
  std::optional<std::string> Listen;   // listen address
  std::optional<std::string> Config;   // the settings file
  std::optional<std::string> TlsCert;  // the user's own HTTPS certificate (PEM) ...
  std::optional<std::string> TlsKey;   // ... and its key; both or neither
  bool Demo = false;
  bool Trace = false;
  std::optional<std::string> ExportScripts;
  bool HashPassword = false;  // read a password from stdin, print its hash for config.xml
  // The Modbus TCP gateway for this run, over the settings file's.
  std::optional<std::string> Modbus;  // "ADDR:PORT" or "PORT", checked
  bool ModbusReadOnly = false;
  // Settings backup: write the module's settings into a file, or apply a file's; then exit.
  std::optional<std::string> Backup;
  std::optional<std::string> Restore;
  bool RestoreLink = false;  // with Restore: also the boxes that can cut the link
  bool Help = false;
  TServerMqttOptions Mqtt;
  // The history: another file than the settings' (or the state folder's), or none on
  // disk at all (kept in memory for this run).
  std::optional<std::string> History;
  bool NoHistory = false;
};

// Fills out from the arguments after the program name; false with a message for the
// person on a bad option.
bool ParseServerCommandLine(int argc, const char* const* argv, TServerCommandLine& out, std::string& error);

// What is saved at exit: the settings in use, except what the command line gave only
// for this run (--web-port, --listen, --address without --connect, --demo's module),
// which keeps the file's value. --connect, with its --address, is saved.
TAppSettings SettingsToSave(const TAppSettings& file, const TAppSettings& current, const TServerCommandLine& args);

// The text of --help.
std::string ServerHelpText();

}  // namespace tarvo::app
