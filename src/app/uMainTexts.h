#pragma once
// The main window's message texts in both languages. The built-in texts are the
// window's label captions; a language file of the desktop window may replace them.
// Thread rules: pure; any thread.

#include <string>

namespace tarvo::app {

struct TMainTexts {
  std::string lMsgConnectionError;  // the link could not be opened
  std::string lMsgTarvoError;       // the link opened but the module did not answer
  std::string lMsgWebPortError;     // the web server could not start; %d is the port
};

// The built-in texts of language 'c' (Czech, also for any other letter) or 'e'.
TMainTexts BuiltInMainTexts(char language);

// The reconnection panel's caption on one line ("Chyba spojení se zařízením! Pokus o
// znovupřipojení ..."), for the headless program.
std::string ReconnectionNotice(char language);

// lMsgWebPortError with its %d replaced by the port.
std::string FormatWebPortError(const std::string& pattern, int port);

// The line under the connection error for an Ethernet module whose setup port (9999)
// does not answer: after it refused its data port (refused true), or while it answers
// there but cannot be read without the setup menu.
std::string SetupPortSilentText(const std::string& host, bool refused, char language);

}  // namespace tarvo::app
