// Reading the tarvofx-server options.
#include "app/uServerCommandLine.h"

#include <cstdlib>
#include <functional>

#include "modbus/uModbusEndpoint.h"

namespace tarvo::app {

namespace {

// Accepts plain digits only, so a sign, a space or "1e3" is refused. Six digits at most keep the
// value at 999999 or below, which atoi can hold: "000080" gives 80, "0000080" is refused for its
// length. A number out of range is still written to value (300 for 0 to 255), so callers may use
// it only after true.
bool ParseNumber(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::atoi(text.c_str());
  return value >= low && value <= high;
}

// The MQTT bridge's options; false (with error set) for a bad one, also false with an
// empty error for an option that is not one of them.
bool ParseMqttOption(const std::string& arg, const std::function<bool(std::optional<std::string>&, const char*)>& text,
                     bool hasValue, const std::string& value, TServerMqttOptions& m, std::string& error) {
  // The caller's lambda text fetches the value, refuses an empty one and sets the error with the
  // option's name, so these lines only choose the target and the wording.
  if (arg == "--mqtt") return text(m.Url, "a broker address such as mqtt://192.168.1.10:1883, or off");
  if (arg == "--mqtt-user") return text(m.User, "a user name");
  if (arg == "--mqtt-password-file") return text(m.PasswordFile, "the path of a file readable only by you");
  if (arg == "--mqtt-client-id") return text(m.ClientId, "a client id");
  if (arg == "--mqtt-base") return text(m.Base, "a topic such as tarvofx/hall");
  if (arg == "--mqtt-discovery") return text(m.Discovery, "a discovery prefix such as homeassistant, or off");
  if (arg == "--mqtt-ca") return text(m.Ca, "the path of the CA certificate file");
  if (arg == "--mqtt-cert") return text(m.Cert, "the path of the client certificate file");
  if (arg == "--mqtt-key") return text(m.Key, "the path of the client key file");
  // The value is optional here, so it is taken only from the form with an equals sign:
  // --mqtt-commands alone and --mqtt-commands=on both give true. In "--mqtt-commands off" the word
  // off is left as the next argument, which the main loop then refuses as an unknown option. The
  // result is read from error, so error must be empty on entry.
  if (arg == "--mqtt-commands") {
    if (!hasValue || value == "on") m.Commands = true;
    else if (value == "off") m.Commands = false;
    else error = "--mqtt-commands takes on or off, not \"" + value + "\"";
    return error.empty();
  }
  // An empty error is the sign for an unknown name; the caller then writes the message.
  error.clear();
  return false;
}

}  // namespace

void TServerMqttOptions::ApplyTo(tarvo::mqtt::TMqttSettings& s) const {
  // The word off is turned into an empty address here, while an off for Discovery is passed on
  // below as the word itself.
  if (Url) s.Url = *Url == "off" ? std::string() : *Url;
  if (User) s.User = *User;
  if (PasswordFile) s.PasswordFile = *PasswordFile;
  if (ClientId) s.ClientId = *ClientId;
  if (Base) s.BaseTopic = *Base;
  if (Discovery) s.Discovery = *Discovery;
  if (Commands) s.Commands = *Commands;
  if (Ca) s.CaFile = *Ca;
  if (Cert) s.CertFile = *Cert;
  if (Key) s.KeyFile = *Key;
}

// Walks the arguments once, then checks the combinations. The first bad option ends it with false,
// and out may then be half filled. A repeated option takes the last value. --help does not stop
// the walk, so a bad option after it is still an error.
bool ParseServerCommandLine(int argc, const char* const* argv, TServerCommandLine& out, std::string& error) {
  out = {};
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Only the first equals sign splits, because values hold such signs themselves:
    // --connect=provider=TCP_CLIENT;port=10001 gives the name --connect and the value
    // provider=TCP_CLIENT;port=10001. Names with a single dash are not split, so "-h=1" is an
    // unknown option.
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasValue = true;
      }
    }
    // Gets the value from the equals form or from the next argument. Moving i on here is what
    // keeps the loop from reading that value as an option; the next argument is taken as it
    // stands, even when it begins with dashes.
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        error = arg + " needs a value (see --help)";
        return false;
      }
      value = argv[++i];
      return true;
    };
    // A switch counts by being present, so without this check --demo=off would turn the demo on.
    auto noValue = [&]() -> bool {
      if (hasValue) error = arg + " takes no value";
      return !hasValue;
    };
    // An option whose value is a text that must not be empty.
    auto text = [&](std::optional<std::string>& target, const char* what) -> bool {
      // The message for a missing value comes from needValue, the one for an empty value
      // ("--listen=") from here; target is set only after both checks.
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
    } else if (arg == "--tls-cert") {
      if (!text(out.TlsCert, "the path of a PEM certificate file")) return false;
    } else if (arg == "--tls-key") {
      if (!text(out.TlsKey, "the path of a PEM key file")) return false;
    } else if (arg == "--modbus") {
      // The endpoint is parsed just to report a bad one at once; the text is what out keeps, and
      // the parsed form is dropped. An empty value is not caught here but left to
      // ParseModbusEndpoint.
      if (!needValue()) return false;
      tarvo::modbus::TModbusEndpoint endpoint;
      std::string why;
      if (!tarvo::modbus::ParseModbusEndpoint(value, endpoint, why)) {
        error = "--modbus: " + why;
        return false;
      }
      out.Modbus = value;
    } else if (arg == "--modbus-read-only") {
      if (!noValue()) return false;
      out.ModbusReadOnly = true;
    } else if (arg == "--history") {
      if (!text(out.History, "the path of the history file")) return false;
    } else if (arg == "--no-history") {
      if (!noValue()) return false;
      out.NoHistory = true;
    } else if (arg == "--export-scripts") {
      if (!text(out.ExportScripts, "the path of the source file to write")) return false;
    } else if (arg == "--backup") {
      if (!text(out.Backup, "the path of the backup file to write")) return false;
    } else if (arg == "--restore") {
      if (!text(out.Restore, "the path of a backup file")) return false;
    } else if (arg == "--restore-link") {
      if (!noValue()) return false;
      out.RestoreLink = true;
    } else if (arg.rfind("--mqtt", 0) == 0 && (arg.size() == 6 || arg[6] == '-')) {
      // The branch is entered for --mqtt itself (6 characters) or when a dash follows it, so
      // --mqttx goes to the last branch. The error is cleared because ParseMqttOption tells an
      // unknown name from a bad value by whether error is empty: --mqtt-port comes back with none
      // and gets the message below.
      error.clear();
      if (!ParseMqttOption(arg, text, hasValue, value, out.Mqtt, error)) {
        if (error.empty()) error = "unknown option \"" + arg + "\" (see --help)";
        return false;
      }
    } else {
      error = "unknown option \"" + arg + "\" (see --help)";
      return false;
    }
  }
  // Combinations are checked after the loop, so the order of the options does not matter. The two
  // has_value results differ when just one of the pair was given; both or neither passes.
  if (out.TlsCert.has_value() != out.TlsKey.has_value()) {
    error = "--tls-cert and --tls-key go together: the certificate and its key";
    return false;
  }
  if (out.Demo && out.Connect) {
    error = "--demo and --connect exclude each other: --demo connects to its own simulated module";
    return false;
  }
  if (out.NoHistory && out.History) {
    error = "--history and --no-history exclude each other";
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
  // Tested outside the block above, so that --restore-link alone and --backup with --restore-link
  // are both refused.
  if (out.RestoreLink && !out.Restore) {
    error = "--restore-link goes with --restore FILE";
    return false;
  }
  return true;
}

// Starts from the settings in use and puts the file's values back over them where they were meant
// for this run, so what else changed while the program ran is kept. It only builds the result; the
// caller has to write it.
TAppSettings SettingsToSave(const TAppSettings& file, const TAppSettings& current, const TServerCommandLine& args) {
  TAppSettings save = current;
  if (args.WebPort) save.WebPort = file.WebPort;
  if (args.Listen) save.ListenAddress = file.ListenAddress;
  // The address belongs to the connection. With 49 in the file and 5 in use, --address 5 alone
  // saves 49 again, while --address 5 with --connect saves 5 next to the new connection string.
  if (args.Address && !args.Connect) save.Adr = file.Adr;
  if (args.TlsCert) save.TlsCertificate = file.TlsCertificate;
  if (args.TlsKey) save.TlsKey = file.TlsKey;
  // The gateway's and the bridge's options are for this run.
  save.Modbus = file.Modbus;
  save.Mqtt = file.Mqtt;
  // The address goes back here whether or not --address was given, since the test above covers
  // only an explicit one. Without this block the simulated module's connection would be saved over
  // the person's own.
  if (args.Demo) {
    // The simulated module is not the person's module.
    save.ConnectionString = file.ConnectionString;
    save.Adr = file.Adr;
  }
  return save;
}

// One raw string literal: line breaks and indents are printed as they stand, quotes and
// backslashes need no escape, and a closing parenthesis followed at once by a double quote would
// end the text. The names, ranges and defaults here are written by hand, so a new or changed
// option in ParseServerCommandLine must be changed here too.
std::string ServerHelpText() {
  return R"(Usage: tarvofx-server [OPTIONS]

Serves the Tarvo FX web interface for one Tarvo module without a window; open the
printed address in any browser. Without --connect the connection string, Korvel
address and web port come from the settings file, and the program connects at start.

Options:
  --connect CONNECTION  connection string, e.g. provider=TCP_CLIENT;host=192.168.1.50;port=10001
                        (saved, with --address, as the new connection on exit)
  --address N           Korvel address of the module, 0..255 (default from the settings, 49)
  --web-port P          port of the web interface, 0 picks a free one (default from the
                        settings, 8080; for this run only)
  --listen ADDR         address to listen on for this run (default from the settings,
                        127.0.0.1, plain HTTP). Any other address is served as HTTPS only and
                        needs WebUser and WebPasswordHash in the settings file, or WebUser and
                        the password in the environment variable TARVOFX_WEB_PASSWORD
  --tls-cert FILE       the HTTPS certificate (PEM, with its chain) for such an address ...
  --tls-key FILE        ... and its key (PEM), for this run; without them (or TlsCertificate and
                        TlsKey in the settings file) a certificate is made at the first start and
                        kept beside the settings file (web-certificate.pem)
  --config PATH         settings file (default $XDG_CONFIG_HOME/tarvofx/config.xml, else
                        ~/.config/tarvofx/config.xml; ./config.xml is read when neither exists)
  --demo                start a simulated module in this process and connect to it
  --modbus ADDR:PORT    also serve the module as a Modbus TCP server on ADDR:PORT (PORT alone:
                        on 127.0.0.1; port 0 picks a free one), for this run. Modbus has no
                        authentication: whoever reaches the address can read the module and
                        switch its outputs
  --modbus-read-only    answer Modbus writes with an exception: nothing can be switched
  --trace               print the communication log (packets, web requests) to stderr
  --history PATH        keep the history in this file (default HistoryFile of the settings, else
                        $XDG_STATE_HOME/tarvofx/history.sqlite or ~/.local/state/tarvofx/history.sqlite)
  --no-history          keep the history in memory only, for this run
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

MQTT bridge (to a broker you run; saved in the settings file like the options above):
  --mqtt URL            broker mqtt://host:port or mqtts://host:port (TLS), or off
  --mqtt-user USER      user name at the broker; the password comes from the environment
                        variable TARVOFX_MQTT_PASSWORD or from --mqtt-password-file
  --mqtt-password-file FILE
                        file whose first line is the password; readable by you alone (chmod 600)
  --mqtt-client-id ID   client id (default tarvofx-<module id>)
  --mqtt-base TOPIC     base topic (default tarvofx/<module id>, e.g. tarvofx/tarvo-0012-0345)
  --mqtt-commands[=on|off]
                        accept commands (output set and pulse, counter reset); off by default
  --mqtt-discovery PREFIX|off
                        Home Assistant discovery prefix (default homeassistant), or off
  --mqtt-ca FILE        mqtts: the CA certificate that signed the broker's (default: the system's)
  --mqtt-cert FILE      mqtts: a client certificate, with --mqtt-key FILE its private key

It prints "tarvofx-server ready http://127.0.0.1:PORT/" once the server listens (for
HTTPS the https:// address, and on the next line "tarvofx-server certificate SHA256 "
with the certificate's fingerprint), and saves its settings and exits on SIGINT
(Ctrl-C) or SIGTERM. Options other than --connect and its --address are not saved.

In proxy mode (an Ethernet module that serves its own pages) a module with a web
password of its own gets ModuleWebUser from the settings file and the password from
the environment variable TARVOFX_MODULE_PASSWORD, or from the first line of the file
that ModuleWebPasswordFile names (readable by you alone: chmod 600).

Exit status: 0 done; 1 failed (no link, no answer, a file not read or written); 2 a bad
command line; with --restore 3 the file was refused (another kind of module, another
input or output count, a newer format, a damaged file: nothing was changed), 4 a box was
not taken or the module does not hold what was applied.
)";
}

}  // namespace tarvo::app
