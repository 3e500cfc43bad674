#pragma once
// The tarvo-sim command line: which module to simulate and where to serve it.
// Thread rules: pure; read once on the main thread at start.

#include <cstdint>
#include <optional>
#include <string>

#include "sim/uSimModel.h"

inline constexpr std::uint16_t SimDefaultDataPort = 10001;

struct TSimCommandLine {
  TSimModelConfig Model;
  bool Tcp = true;
  std::string TcpAddress = "127.0.0.1";
  std::uint16_t TcpPort = SimDefaultDataPort;
  bool Pty = true;
  std::optional<bool> SetupMenu;  // unset: with an Ethernet module served over TCP
  std::uint16_t SetupPort = 9999;
  bool Control = false;  // text command port
  std::string ControlAddress = "127.0.0.1";
  std::uint16_t ControlPort = 0;
  bool Stdin = true;     // text commands from standard input
  bool RefuseData = false;              // the data port refuses connections
  std::optional<int> Mode;              // setup-menu Mode; unset: 1 with --web, else 0
  std::optional<int> InternalWebPort;   // setup-menu Internal WEB port (default 80)
  bool Web = false;                     // the module's own web server
  std::uint16_t WebPort = 80;
  char WebLanguage = 'e';
  std::string WebUser;
  std::string WebPassword;
  bool Help = false;

  bool WantsSetupMenu() const { return SetupMenu.value_or(Tcp && Model.Connection == "ETH"); }
  int SetupMode() const { return Mode.value_or(Web ? 1 : 0); }
};

// Fills out from the arguments after the program name; false with a message for the
// user on a bad option. The model is also validated.
bool ParseSimCommandLine(int argc, const char* const* argv, TSimCommandLine& out, std::string& error);

// The text of --help.
std::string SimHelpText();
