/*
 * Turns the simulator's command line into a TSimCommandLine and supplies the help text. Each
 * argument is split into a name and an optional value, then a chain of comparisons stores it,
 * using small lambdas that fetch and check the value and word the error. Settings that depend on
 * each other are checked after the loop, so the order of options does not matter to them, and the
 * model's own Validate has the last word. Options not given leave the caller's defaults in place.
 */
#include "sim/uSimOptions.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "sim/uSimControl.h"
#include "sim/uSimText.h"

namespace {

// "ADDR:PORT" or "PORT".
bool ParseEndpoint(const std::string& text, std::string& address, std::uint16_t& port) {
  // Splits at the last colon, so the colons of an IPv6 address stay in the address: "::1:8000"
  // gives "::1" and 8000. Without a colon the whole text is the port and address keeps its earlier
  // value. The address itself is not checked here.
  const std::size_t colon = text.rfind(':');
  long long p = 0;
  // The port is checked before anything is written, so a failure leaves both outputs as they were.
  if (!ParseSimNumber(colon == std::string::npos ? text : text.substr(colon + 1), 0, 65535, p)) return false;
  if (colon != std::string::npos) {
    // ":8000" is refused; to keep the default address, the colon must be left out as well.
    if (colon == 0) return false;
    address = text.substr(0, colon);
  }
  port = static_cast<std::uint16_t>(p);
  return true;
}

// "3.30", "3.3" (the same) or "2.05": the part after the point is hundredths.
bool ParseFirmware(const std::string& text, int& major, int& minor) {
  const std::size_t dot = text.find('.');
  long long a = 0;
  long long b = 0;
  if (dot == std::string::npos || dot == 0) return false;
  std::string frac = text.substr(dot + 1);
  // Insists on plain digits because ParseSimNumber, as the help text says of numbers, also takes
  // hex forms such as "$5". Three digits, as in "3.300", are refused too.
  if (frac.empty() || frac.size() > 2 || frac.find_first_not_of("0123456789") != std::string::npos) return false;
  // A single digit means tenths, so "2.5" becomes minor 50, whereas "2.05" gives 5.
  if (frac.size() == 1) frac += '0';
  // Both parts are parsed before either is stored, so a bad text cannot leave half a version
  // behind.
  if (!ParseSimNumber(text.substr(0, dot), 0, 99, a) || !ParseSimNumber(frac, 0, 99, b)) return false;
  major = static_cast<int>(a);
  minor = static_cast<int>(b);
  return true;
}

}  // namespace

// The defaults and ranges are typed into the text by hand. A change to a default, to a limit in
// ParseSimCommandLine or to TSimModelConfig::Validate has to be repeated here; the list of text
// commands comes from TSimControl and follows by itself.
std::string SimHelpText() {
  return "Usage: tarvo-sim [OPTION]...\n"
         "Simulates a Tarvo I/O module on the Korvel protocol (packet format 97), over TCP\n"
         "and a pseudo-terminal at once. Prints one line\n"
         "  tarvo-sim ready tcp=ADDR:PORT[(refused)] pty=/dev/pts/N [web=ADDR:PORT]\n"
         "                  [setup=ADDR:PORT] [control=ADDR:PORT]\n"
         "when it serves, and runs until SIGTERM, SIGINT or the shutdown command.\n"
         "\n"
         "Links:\n"
         "  --tcp [ADDR:]PORT       data port (default 127.0.0.1:10001; port 0 takes a free one)\n"
         "  --no-tcp                no TCP data port\n"
         "  --no-pty                no pseudo-terminal\n"
         "  --setup-menu            serve the Ethernet setup menu on the data address (the\n"
         "                          default for an ETH module served over TCP)\n"
         "  --no-setup-menu         no setup menu\n"
         "  --setup-port PORT       port of the setup menu (default 9999; 0 takes a free one)\n"
         "  --control [ADDR:]PORT   also take text commands on this TCP port (default off;\n"
         "                          address 127.0.0.1 unless given)\n"
         "  --no-stdin              do not read text commands from standard input\n"
         "  --refuse-data           keep the data port but refuse every connection to it,\n"
         "                          as a module whose data port is switched off\n"
         "\n"
         "Ethernet module settings and its own web server:\n"
         "  --mode N                setup-menu Mode 0..255 (default 0; 1 with --web)\n"
         "  --internal-web-port N   setup-menu Internal WEB port (default 80; with --web\n"
         "                          the port the web server got)\n"
         "  --web PORT              serve the module's own web pages on PORT of the data\n"
         "                          address (0 takes a free one)\n"
         "  --web-lang c|e          language letter of its heartbeat (default e)\n"
         "  --web-user NAME         its pages ask for Basic credentials: this user ...\n"
         "  --web-password TEXT     ... with this password (default empty)\n"
         "\n"
         "Module:\n"
         "  --family NAME           first word of the identification (default TARVO)\n"
         "  --kind ETH|USB|RS       connection kind in the identification (default ETH)\n"
         "  --inputs N              inputs 0..64 (default 8); the first 60 have counters\n"
         "  --outputs N             outputs 0..127 (default 8)\n"
         "  --firmware MAJOR.MINOR  firmware version, e.g. 3.30 or 2.05 (default 3.30);\n"
         "                          below 3.30 there is no thermostat, units, sampling or\n"
         "                          report mask\n"
         "  --firmware-build N      first number of the version text (default 100)\n"
         "  --no-thermometer        a module without thermometer\n"
         "  --temperature DEGREES   initial temperature in Celsius (default 21.5)\n"
         "  --product N             product number (default 12)\n"
         "  --serial N              serial number (default 345)\n"
         "  --address N             Korvel address 0..254 (default 49)\n"
         "  --baud-index N          baud-rate index 0..11 (default 10, 115200 Bd)\n"
         "  --user-name TEXT        user name, up to 15 bytes (default empty)\n"
         "  --pulse-unit MS         length of one pulse or timer step (default 100)\n"
         "  --pulse-length N        every output's pulse length at start, 0..255 steps\n"
         "                          (default 1; some modules report 0 for plain outputs)\n"
         "  --ident TEXT            answer this identification text instead\n"
         "  -h, --help              this text\n"
         "Numbers may be decimal, $hex or 0xhex. Options take their value as the next\n"
         "argument or after '='.\n"
         "\n"
         "Text commands (standard input or --control port), one per line:\n" +
         TSimControl::HelpText() +
         "\n"
         "Acknowledgement codes: 0 done, 1 unknown instruction, 2 wrong data length,\n"
         "3 value out of range, 4 thermometer missing or failing, 5 configuration not\n"
         "enabled by $E4 first.\n";
}

// Expects the arguments without the program name, since the loop treats element 0 as an option.
// False comes with a message in error, and out may then be partly filled, because options are
// stored as they are met. When an option is repeated, the last one counts.
bool ParseSimCommandLine(int argc, const char* const* argv, TSimCommandLine& out, std::string& error) {
  std::vector<std::string> args(argv, argv + argc);
  // Help is always available, whatever else is on the line.
  for (const std::string& a : args)
    if (a == "-h" || a == "--help") {
      // Returns before any option is parsed, so the other fields keep their defaults and mistakes
      // elsewhere go unreported. The search looks at values too: "--user-name -h" also asks for
      // help.
      out.Help = true;
      return true;
    }
  TSimModelConfig& m = out.Model;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "--ident=a=b" has the value "a=b". hasValue is kept apart from
    // value because "--user-name=" gives a value that is empty.
    const std::size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Takes the next argument as it stands, even if it starts with "--", and moves i past it so
    // the loop does not read it as an option. A value given after '=' wins and leaves i alone.
    auto next = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
      hasValue = true;
      return true;
    };
    // Both limits are inclusive and also appear in the message. The result goes to a wide v first;
    // the callers narrow it to the field's type, which the range has to fit.
    auto number = [&](long long min, long long max, long long& v) -> bool {
      if (!next()) return false;
      if (ParseSimNumber(value, min, max, v)) return true;
      error = "option " + name + ": '" + value + "' is not a number in " + std::to_string(min) + ".." +
              std::to_string(max);
      return false;
    };
    auto endpoint = [&](std::string& address, std::uint16_t& port) -> bool {
      if (!next()) return false;
      if (ParseEndpoint(value, address, port)) return true;
      error = "option " + name + ": '" + value + "' is not [ADDR:]PORT";
      return false;
    };
    // Options without a value must call this, or "--no-tcp=0" would be accepted and do the
    // opposite of what it seems to say.
    auto flag = [&]() -> bool {
      if (!hasValue) return true;
      error = "option " + name + " takes no value";
      return false;
    };
    long long v = 0;

    if (name == "--tcp") {
      if (!endpoint(out.TcpAddress, out.TcpPort)) return false;
      // Switches the port back on after an earlier --no-tcp; likewise a later --no-tcp wins over
      // this.
      out.Tcp = true;
    } else if (name == "--no-tcp") {
      if (!flag()) return false;
      out.Tcp = false;
    } else if (name == "--no-pty") {
      if (!flag()) return false;
      out.Pty = false;
    } else if (name == "--setup-menu") {
      if (!flag()) return false;
      // Written only when one of the two options is given; the default that depends on the module
      // kind and link is not worked out here.
      out.SetupMenu = true;
    } else if (name == "--no-setup-menu") {
      if (!flag()) return false;
      out.SetupMenu = false;
    } else if (name == "--setup-port") {
      if (!number(0, 65535, v)) return false;
      out.SetupPort = static_cast<std::uint16_t>(v);
    } else if (name == "--control") {
      if (!endpoint(out.ControlAddress, out.ControlPort)) return false;
      out.Control = true;
    } else if (name == "--no-stdin") {
      if (!flag()) return false;
      out.Stdin = false;
    } else if (name == "--refuse-data") {
      if (!flag()) return false;
      out.RefuseData = true;
    } else if (name == "--mode") {
      if (!number(0, 255, v)) return false;
      // Stores just an explicit value. The different default that the help text gives for --web is
      // not applied in this function, and the same goes for --internal-web-port.
      out.Mode = static_cast<int>(v);
    } else if (name == "--internal-web-port") {
      if (!number(0, 65535, v)) return false;
      out.InternalWebPort = static_cast<int>(v);
    } else if (name == "--web") {
      if (!number(0, 65535, v)) return false;
      // A separate flag is needed because port 0 is a valid request for a free port and cannot
      // stand for "no web server".
      out.Web = true;
      out.WebPort = static_cast<std::uint16_t>(v);
    } else if (name == "--web-lang") {
      if (!next()) return false;
      // Comparing the whole text rules out an empty value and longer ones such as "en", so
      // value[0] below exists and is the complete answer.
      if (value != "c" && value != "e") {
        error = "option --web-lang: '" + value + "' is not c or e";
        return false;
      }
      out.WebLanguage = value[0];
    } else if (name == "--web-user") {
      if (!next()) return false;
      out.WebUser = value;
    } else if (name == "--web-password") {
      if (!next()) return false;
      out.WebPassword = value;
    } else if (name == "--family") {
      if (!next()) return false;
      // Not checked here, because the rule for the family name applies only when no --ident is
      // given, and that option may still follow. Validate decides at the end.
      m.Family = value;
    } else if (name == "--kind") {
      if (!next()) return false;
      // Validate compares this exactly, so "eth" in small letters is refused after the loop.
      m.Connection = value;
    } else if (name == "--inputs") {
      if (!number(0, SimMaxInputs, v)) return false;
      m.InputCount = static_cast<int>(v);
    } else if (name == "--outputs") {
      if (!number(0, SimMaxOutputs, v)) return false;
      m.OutputCount = static_cast<int>(v);
    } else if (name == "--firmware") {
      if (!next()) return false;
      if (!ParseFirmware(value, m.FirmwareMajor, m.FirmwareMinor)) {
        error = "option --firmware: '" + value + "' is not MAJOR.MINOR (e.g. 3.30)";
        return false;
      }
    } else if (name == "--firmware-build") {
      if (!number(0, 9999, v)) return false;
      m.FirmwareBuild = static_cast<int>(v);
    } else if (name == "--no-thermometer") {
      if (!flag()) return false;
      m.Thermometer = false;
    } else if (name == "--temperature") {
      if (!next()) return false;
      // Only the form is checked here; a number such as 5000 passes and is refused by Validate,
      // which knows the range.
      if (!ParseSimDecimal(value, m.Temperature)) {
        error = "option --temperature: '" + value + "' is not a number";
        return false;
      }
    } else if (name == "--product") {
      if (!number(0, 65535, v)) return false;
      m.ProductNumber = static_cast<std::uint16_t>(v);
    } else if (name == "--serial") {
      if (!number(0, 65535, v)) return false;
      m.SerialNumber = static_cast<std::uint16_t>(v);
    } else if (name == "--address") {
      // Stops at 254 because Validate treats 255 as reserved.
      if (!number(0, 254, v)) return false;
      m.Address = static_cast<std::uint8_t>(v);
    } else if (name == "--baud-index") {
      if (!number(0, SimBaudIndexMax, v)) return false;
      m.BaudIndex = static_cast<std::uint8_t>(v);
    } else if (name == "--user-name") {
      if (!next()) return false;
      // The limit of 15 is applied by Validate and counts bytes, so a name with non-ASCII letters
      // in UTF-8 reaches it with fewer characters.
      m.UserName = value;
    } else if (name == "--pulse-unit") {
      // Zero is refused here, unlike for --pulse-length, where 0 is a value some modules report.
      if (!number(1, 60000, v)) return false;
      m.PulseUnitMs = static_cast<std::uint32_t>(v);
    } else if (name == "--pulse-length") {
      if (!number(0, 255, v)) return false;
      m.PulseLength = static_cast<std::uint8_t>(v);
    } else if (name == "--ident") {
      if (!next()) return false;
      m.IdentText = value;
    } else {
      // Shows the argument as typed, including any "=value". No lambda has moved i on this path,
      // so args[i] is still the option itself. Stray words without dashes end up here too.
      error = "unknown option '" + args[i] + "'";
      return false;
    }
  }
  // The web server uses the data address, so it cannot go with --no-tcp. Checked after the loop,
  // because a later --tcp may undo an earlier --no-tcp.
  if (out.Web && !out.Tcp) {
    error = "option --web needs the data address: drop --no-tcp";
    return false;
  }
  // Judged by content: an explicitly empty user or password counts as not given and passes without
  // --web.
  if (!out.Web && (!out.WebUser.empty() || !out.WebPassword.empty())) {
    error = "options --web-user and --web-password need --web";
    return false;
  }
  // Covers what the option checks leave open: family, kind, temperature range and user name
  // length. On success this also clears error, so an empty text and a true result go together.
  error = m.Validate();
  return error.empty();
}
