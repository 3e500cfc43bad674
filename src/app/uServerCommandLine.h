#pragma once
// The tarvofx-server command line.
// Thread rules: pure; read once on the main thread at start.

#include <optional>
#include <string>

namespace tarvo::app {

struct TServerCommandLine {
  std::optional<std::string> Connect;  // a connection string instead of the file's
  std::optional<int> Address;          // 0..255
  std::optional<int> WebPort;          // 0..65535 (0: a free one)
  std::optional<std::string> Listen;   // listen address
  std::optional<std::string> Config;   // the settings file
  bool Demo = false;
  bool Trace = false;
  std::optional<std::string> ExportScripts;
  bool HashPassword = false;  // read a password from stdin, print its hash for config.xml
  // Settings backup: write the module's settings into a file, or apply a file's; then exit.
  std::optional<std::string> Backup;
  std::optional<std::string> Restore;
  bool RestoreLink = false;  // with Restore: also the boxes that can cut the link
  bool Help = false;
};

// Fills out from the arguments after the program name; false with a message for the
// person on a bad option.
bool ParseServerCommandLine(int argc, const char* const* argv, TServerCommandLine& out, std::string& error);

// The text of --help.
std::string ServerHelpText();

}  // namespace tarvo::app
