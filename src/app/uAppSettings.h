#pragma once
// The settings file config.xml: where it lives, reading it tolerantly, writing it
// anew and atomically. The file is XML in windows-1250 with one element Root whose
// attributes are, in this order: ConnectionString, Adr, WebPort, ComPorts, Language,
// AutoConnect, then the web server's own settings ListenAddress, WebUser,
// WebPasswordHash and HostNames. Older files without the later ones read with defaults.
// ModuleWebUser and ModuleWebPasswordFile (the credentials proxy mode sends to the
// module's own web server; the password itself never is in the file) follow, written
// only when set; then the Modbus gateway's Modbus, ModbusReadOnly and ModbusUnitId,
// written once any of them is set; the MQTT bridge's MqttUrl, MqttUser,
// MqttPasswordFile, MqttClientId, MqttBase, MqttDiscovery, MqttCommands, MqttCa,
// MqttCert and MqttKey, written only once one differs from its default (never a
// password); the history's HistoryFile, HistoryDays and HistoryMaxMB; last, written
// only when set, TlsCertificate and TlsKey (the user's own HTTPS certificate).
//
// Usage:
//   TSettingsLocation where = LocateSettingsFile(commandLinePath);
//   TAppSettings s;                                         // the values before any file is read
//   TSettingsStart start = StartSettings(where, s);         // leftovers gone, an unreadable file set aside
//   if (!start.Message('e').empty()) tell the person;
//   ...
//   TSettingsSaveError why;
//   if (start.SaveAllowed && !WriteSettingsFile(where.WritePath, s, why)) tell them why.Text(lang);
//
// Thread rules: free functions without shared state; any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/uAtomicFile.h"
#include "mqtt/uMqttSettings.h"
#include "history/uHistorySettings.h"

namespace tarvo::app {

inline constexpr int DefaultSettingsAddress = 49;
inline constexpr int DefaultWebPort = 8080;    // ports below 1024 need privileges on Linux
inline constexpr const char* DefaultListenAddress = "127.0.0.1";

// The Modbus TCP gateway, off by default.
struct TModbusSettings {
  std::string Listen;                // Modbus: "ADDR:PORT", or "PORT" on 127.0.0.1; empty: off
  bool ReadOnly = false;             // ModbusReadOnly: True/False
  bool UnitIsModuleAddress = false;  // ModbusUnitId: "module" (the module's address only) or "any"

  bool operator==(const TModbusSettings&) const = default;
};

struct TAppSettings {
  std::string ConnectionString;
  // Without a file the settings' default too (the dialog offers it), not the device's
  // universal start address.
  int Adr = DefaultSettingsAddress;
  int WebPort = DefaultWebPort;
  std::vector<int> ComPorts;        // as read: every whole-integer piece of the text, in order
  char Language = 'c';              // 'c' or 'e'
  bool AutoConnect = false;
  std::string ListenAddress = DefaultListenAddress;
  std::string WebUser;
  std::string WebPasswordHash;      // salted hash (crypt(3) form), never the password
  std::vector<std::string> HostNames;  // further names the server answers to
  std::string ModuleWebUser;           // proxy mode: the module's own web user ...
  std::string ModuleWebPasswordFile;   // ... and the file holding its password (see uModuleCredentials.h)
  TModbusSettings Modbus;
  tarvo::mqtt::TMqttSettings Mqtt;     // the bridge to the user's broker (off without a URL)
  tarvo::history::THistorySettings History;
  std::string TlsCertificate;       // PEM files of the user's own HTTPS certificate and key;
  std::string TlsKey;               // empty: one made and kept in the configuration folder

  bool operator==(const TAppSettings&) const = default;
};

// Where config.xml is read from and written to.
struct TSettingsLocation {
  std::string ReadPath;
  std::string WritePath;
};

// With a path given (--config) both are that path. Otherwise the file lives in
// $XDG_CONFIG_HOME/tarvofx/ (else ~/.config/tarvofx/); a config.xml in the working
// directory is read while that folder has none.
TSettingsLocation LocateSettingsFile(const std::optional<std::string>& commandLinePath);

// Reads the file into settings. False (settings unchanged) when it cannot be read or
// is not XML with a Root element. Missing or bad attributes give their defaults
// (Adr 49, WebPort 8080, ComPorts "1", Language c, AutoConnect false).
bool ReadSettingsFile(const std::string& path, TAppSettings& settings);
// The same from the file's bytes (declaration included).
bool ReadSettingsText(const std::string& bytes, TAppSettings& settings);

// What the program's start found of its settings file.
struct TSettingsStart {
  enum TState { Missing, Read, Unreadable } State = Missing;
  std::string Path;         // the file read (or looked for)
  std::string SetAsidePath;  // Unreadable: where the file was moved; empty when it could not be
  int SetAsideErrno = 0;     // why it could not be moved
  // False only for an unreadable file that could not be moved: a save would replace it.
  bool SaveAllowed = true;
  // What the person is told at start, whole in the language ('c' or 'e'); empty when
  // the file was read or there was none.
  std::string Message(char language) const;
};

// The program's start: removes the temporary files a save that was killed left beside
// the file it writes, reads the file, and moves an unreadable one (truncated, empty,
// another encoding) aside as "<name>.unreadable-YYYYMMDD-HHMMSS" (its modification
// time), so the save at exit does not replace what the person had.
TSettingsStart StartSettings(const TSettingsLocation& where, TAppSettings& settings);
// Removes ".<name>.XXXXXX" files of an interrupted save beside path; how many.
int RemoveSaveLeftovers(const std::string& path);

// Whether the COM port scanner has seen a port: the connection dialog's hook.
enum class TComPortPresence { Unknown, Present, Absent };
using TComPortScan = std::function<TComPortPresence(int port)>;

// The ComPorts text: each whole-integer piece between ";" (others skipped).
std::vector<int> ParseComPorts(const std::string& text);
// Ports 1..255 ascending, each followed by ";": those the scanner reports present, and
// those only read from the file that the scanner knows nothing about (so a run without
// a scan keeps them). No scanner: the ports read, sorted.
std::string FormatComPorts(const std::vector<int>& portsRead, const TComPortScan& scan = {});

// The file's bytes for the settings.
std::string SettingsFileText(const TAppSettings& settings, const TComPortScan& scan = {});

// Why a save failed: the step, the file or folder, the system's error number.
struct TSettingsSaveError : TFileWriteError {
  // One sentence in the language ('c' or 'e'), saying that the old file is kept.
  std::string Text(char language) const;
};

// Writes the file anew through a temporary file in the same folder (written, flushed
// to disk, then renamed over the old one), creating the folder when missing. On any
// failure (a full disk, a file-size limit, no permission) the temporary file is
// removed, the old file stays whole and error says what happened. A file that holds a
// password hash is made readable by its owner only.
bool WriteSettingsFile(const std::string& path, const TAppSettings& settings, TSettingsSaveError& error,
                       const TComPortScan& scan = {}, const TBeforeReplace& beforeReplace = {});
// The same with the reason as English text.
bool WriteSettingsFile(const std::string& path, const TAppSettings& settings, std::string& error,
                       const TComPortScan& scan = {}, const TBeforeReplace& beforeReplace = {});

}  // namespace tarvo::app
