#pragma once
// The settings file config.xml: where it lives, reading it tolerantly, writing it
// anew and atomically. The file is XML in windows-1250 with one element Root whose
// attributes are, in this order: ConnectionString, Adr, WebPort, ComPorts, Language,
// AutoConnect, then the web server's own settings ListenAddress, WebUser,
// WebPasswordHash and HostNames. Older files without the last four read with defaults.
// ModuleWebUser and ModuleWebPasswordFile (the credentials proxy mode sends to the
// module's own web server; the password itself never is in the file) follow, written
// only when set.
//
// Usage:
//   TSettingsLocation where = LocateSettingsFile(commandLinePath);
//   TAppSettings s;                       // the values before any file is read
//   ReadSettingsFile(where.ReadPath, s);  // false: no file or not XML; s untouched
//   ...
//   std::string why;
//   if (!WriteSettingsFile(where.WritePath, s, why)) LogWarning("Settings", why);
//
// Thread rules: free functions without shared state; any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::app {

inline constexpr int DefaultSettingsAddress = 49;
inline constexpr int StartAddress = 254;       // the device's universal address before a file is read
inline constexpr int DefaultWebPort = 8080;    // ports below 1024 need privileges on Linux
inline constexpr const char* DefaultListenAddress = "127.0.0.1";

struct TAppSettings {
  std::string ConnectionString;
  int Adr = StartAddress;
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

// Test seam: called after the new file is complete on disk, before it replaces the old
// one; false stops the save there (as a crash would).
using TBeforeReplace = std::function<bool(const std::string& tempPath)>;

// Writes the file anew through a temporary file in the same folder (written, flushed
// to disk, then renamed over the old one), creating the folder when missing. On any
// failure the old file stays whole and error says what happened.
bool WriteSettingsFile(const std::string& path, const TAppSettings& settings, std::string& error,
                       const TComPortScan& scan = {}, const TBeforeReplace& beforeReplace = {});

}  // namespace tarvo::app
