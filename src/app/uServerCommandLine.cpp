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
    } else if (arg == "--backup") {
      if (!text(out.Backup, "the path of the backup file to write")) return false;
    } else if (arg == "--restore") {
      if (!text(out.Restore, "the path of a backup file")) return false;
    } else if (arg == "--restore-link") {
      if (!noValue()) return false;
      out.RestoreLink = true;
    } else {
      error = "unknown option \"" + arg + "\" (see --help)";
      return false;
    }
  }
  if (out.Demo && out.Connect) {
    error = "--demo and --connect exclude each other: --demo connects to its own simulated module";
    return false;
  }
  if (out.Backup || out.Restore) {
    const char* mode = out.Backup ? "--backup" : "--restore";
    if (out.Backup && out.Restore) {
      error = "--backup and --restore exclude each other: save the settings or apply them, one at a time";
      return false;
    }
    if (out.Demo || out.ExportScripts || out.HashPassword) {
      error = std::string(mode) + " works on the module of --connect or the settings file, without --demo, " +
              "--export-scripts or --hash-password";
      return false;
    }
  }
  if (out.RestoreLink && !out.Restore) {
    error = "--restore-link goes with --restore FILE";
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
  --backup FILE         connect, read the module's settings and write them into FILE as a
                        settings backup, then exit (no web server is started)
  --restore FILE        connect and apply the settings backup FILE to the module box by box,
                        report each box and check what the module holds, then exit
  --restore-link        with --restore: also apply the settings that can cut the connection
                        (the Ethernet settings, a new serial line speed)
  --help                this text

It prints "tarvofx-server ready http://127.0.0.1:PORT/" once the server listens, and
saves its settings and exits on SIGINT (Ctrl-C) or SIGTERM.

Exit status: 0 done; 1 failed (no link, no answer, a file not read or written); 2 a bad
command line; with --restore 3 the file was refused (another kind of module, another
input or output count, a newer format, a damaged file: nothing was changed), 4 a box was
not taken or the module does not hold what was applied.
)";
}

}  // namespace tarvo::app
