// Reading the tarvofx-server options.
#include "app/uServerCommandLine.h"

#include <cstdlib>

namespace tarvo::app {

namespace {

bool ParseNumber(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::atoi(text.c_str());
  return value >= low && value <= high;
}

}  // namespace

bool ParseServerCommandLine(int argc, const char* const* argv, TServerCommandLine& out, std::string& error) {
  out = {};
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasValue = true;
      }
    }
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        error = arg + " needs a value (see --help)";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto noValue = [&]() -> bool {
      if (hasValue) error = arg + " takes no value";
      return !hasValue;
    };
    // An option whose value is a text that must not be empty.
    auto text = [&](std::optional<std::string>& target, const char* what) -> bool {
      if (!needValue()) return false;
      if (value.empty()) {
        error = arg + " needs " + what;
        return false;
      }
      target = value;
      return true;
    };
    int n = 0;
    if (arg == "--help" || arg == "-h") {
      if (!noValue()) return false;
      out.Help = true;
    } else if (arg == "--demo") {
      if (!noValue()) return false;
      out.Demo = true;
    } else if (arg == "--hash-password") {
      if (!noValue()) return false;
      out.HashPassword = true;
    } else if (arg == "--trace") {
      if (!noValue()) return false;
      out.Trace = true;
    } else if (arg == "--connect") {
      if (!text(out.Connect, "a connection string such as provider=TCP_CLIENT;host=192.168.1.50;port=10001"))
        return false;
    } else if (arg == "--address") {
      if (!needValue()) return false;
      if (!ParseNumber(value, 0, 255, n)) {
        error = "--address must be a Korvel address from 0 to 255, not \"" + value + "\"";
        return false;
      }
      out.Address = n;
    } else if (arg == "--web-port") {
      if (!needValue()) return false;
      if (!ParseNumber(value, 0, 65535, n)) {
        error = "--web-port must be a port from 0 to 65535 (0: a free one), not \"" + value + "\"";
        return false;
      }
      out.WebPort = n;
    } else if (arg == "--listen") {
      if (!text(out.Listen, "an address, for example 127.0.0.1")) return false;
    } else if (arg == "--config") {
      if (!text(out.Config, "the path of a settings file")) return false;
    } else if (arg == "--export-scripts") {
      if (!text(out.ExportScripts, "the path of the source file to write")) return false;
    } else {
      error = "unknown option \"" + arg + "\" (see --help)";
      return false;
    }
  }
  if (out.Demo && out.Connect) {
    error = "--demo and --connect exclude each other: --demo connects to its own simulated module";
    return false;
  }
  return true;
}

std::string ServerHelpText() {
  return R"(Usage: tarvofx-server [OPTIONS]

Serves the Tarvo FX web interface for one Tarvo module without a window; open the
printed address in any browser. Without --connect the connection string, Korvel
address and web port come from the settings file, and the program connects at start.

Options:
  --connect CONNECTION  connection string, e.g. provider=TCP_CLIENT;host=192.168.1.50;port=10001
                        (saved as the new connection on exit)
  --address N           Korvel address of the module, 0..255 (default from the settings, 49)
  --web-port P          port of the web interface, 0 picks a free one (default 8080)
  --listen ADDR         address to listen on (default 127.0.0.1). Any other address needs
                        WebUser and WebPasswordHash in the settings file, or WebUser and the
                        password in the environment variable TARVOFX_WEB_PASSWORD
  --config PATH         settings file (default $XDG_CONFIG_HOME/tarvofx/config.xml, else
                        ~/.config/tarvofx/config.xml; ./config.xml is read when neither exists)
  --demo                start a simulated module in this process and connect to it
  --trace               print the communication log (packets, web requests) to stderr
  --export-scripts FILE fetch the five scripts from the running server and write them into
                        FILE as C++ string constants, then exit
  --hash-password       read a password from standard input and print the salted hash to put
                        into WebPasswordHash
  --help                this text

It prints "tarvofx-server ready http://127.0.0.1:PORT/" once the server listens, and
saves its settings and exits on SIGINT (Ctrl-C) or SIGTERM.

In proxy mode (an Ethernet module that serves its own pages) a module with a web
password of its own gets ModuleWebUser from the settings file and the password from
the environment variable TARVOFX_MODULE_PASSWORD, or from the first line of the file
that ModuleWebPasswordFile names (readable by you alone: chmod 600).
)";
}

}  // namespace tarvo::app
