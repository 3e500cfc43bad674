/*
 * Feeds argument lists to ParseSimCommandLine and checks the TSimCommandLine it fills in. A
 * refused list gives false and a message, and the tests look for the telling part of that message.
 * Some settings are not stored but worked out from several options: WantsSetupMenu depends on the
 * kind of module and on TCP unless told otherwise, and SetupMode depends on the web pages unless a
 * mode is given.
 */
#include "sim/uSimOptions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The list holds the options alone, with no program name in front, so an empty list means all
// defaults.
bool Parse(std::vector<const char*> args, TSimCommandLine& out, std::string& error) {
  return ParseSimCommandLine(static_cast<int>(args.size()), args.data(), out, error);
}

TEST(SimOptions, DefaultsServeADefaultModule) {
  TSimCommandLine o;
  std::string error;
  ASSERT_TRUE(Parse({}, o, error)) << error;
  EXPECT_TRUE(o.Tcp);
  EXPECT_EQ(o.TcpAddress, "127.0.0.1");
  EXPECT_EQ(o.TcpPort, 10001);
  EXPECT_TRUE(o.Pty);
  EXPECT_FALSE(o.Control);
  EXPECT_TRUE(o.Stdin);
  EXPECT_TRUE(o.WantsSetupMenu());  // an Ethernet module over TCP
  EXPECT_EQ(o.SetupPort, 9999);
  EXPECT_EQ(o.Model.IdentificationText(), "TARVO ETH 8/8; v0100.03.30; f97,66");
}

TEST(SimOptions, EveryModelOption) {
  TSimCommandLine o;
  std::string error;
  // Values are given in each accepted form: as the next argument or after "=", and hexadecimal
  // numbers with "$" or "0x".
  ASSERT_TRUE(Parse({"--tcp", "127.0.0.5:0", "--no-pty", "--control=7000", "--no-stdin", "--family", "MERLAVO",
                     "--kind=RS", "--inputs", "64", "--outputs", "127", "--firmware", "3.2", "--firmware-build", "42",
                     "--no-thermometer", "--temperature", "-12.5", "--product", "$0C", "--serial", "0x159",
                     "--address", "$20", "--baud-index", "6", "--user-name", "Hall", "--pulse-unit", "10",
                     "--pulse-length", "0"},
                    o, error))
      << error;
  EXPECT_EQ(o.TcpAddress, "127.0.0.5");
  // Port 0 is kept as given and does not switch TCP off.
  EXPECT_EQ(o.TcpPort, 0);
  EXPECT_FALSE(o.Pty);
  EXPECT_TRUE(o.Control);
  // A port without an address falls back to the local one.
  EXPECT_EQ(o.ControlAddress, "127.0.0.1");
  EXPECT_EQ(o.ControlPort, 7000);
  EXPECT_FALSE(o.Stdin);
  const TSimModelConfig& m = o.Model;
  // "3.2" means minor 20, shown as 03.20, and that is below 3.30 and so not modern.
  EXPECT_EQ(m.IdentificationText(), "MERLAVO RS 64/127; v0042.03.20; f97,66");
  EXPECT_FALSE(m.ModernFirmware());
  EXPECT_FALSE(m.Thermometer);
  EXPECT_DOUBLE_EQ(m.Temperature, -12.5);
  EXPECT_EQ(m.ProductNumber, 12);
  // 0x159 is 256 + 80 + 9 = 345.
  EXPECT_EQ(m.SerialNumber, 345);
  EXPECT_EQ(m.Address, 0x20);
  EXPECT_EQ(m.BaudIndex, 6);
  EXPECT_EQ(m.UserName, "Hall");
  EXPECT_EQ(m.PulseUnitMs, 10u);
  EXPECT_EQ(m.PulseLength, 0);
}

TEST(SimOptions, SetupMenuFollowsTheKindUnlessTold) {
  struct Row { std::vector<const char*> args; bool menu; };
  // The menu is on by default only for an Ethernet module with TCP, so USB or no TCP takes it
  // away. An explicit option wins in both directions, and a setup port of 0 leaves the menu on.
  const Row rows[] = {
      {{"--kind", "USB"}, false},
      {{"--no-tcp"}, false},
      {{"--kind", "RS", "--setup-menu"}, true},
      {{"--no-setup-menu"}, false},
      {{"--setup-port", "0"}, true},
  };
  for (const Row& r : rows) {
    TSimCommandLine o;
    std::string error;
    ASSERT_TRUE(Parse(r.args, o, error)) << error;
    EXPECT_EQ(o.WantsSetupMenu(), r.menu) << r.args[0];
  }
}

TEST(SimOptions, FirmwareMinorIsHundredths) {
  struct Row { const char* text; int major, minor; };
  // One digit after the point counts as tenths: "3.3" and "3.30" are both minor 30, while "2.05"
  // is minor 5.
  for (const Row& r : {Row{"3.3", 3, 30}, Row{"3.30", 3, 30}, Row{"2.05", 2, 5}, Row{"10.0", 10, 0}}) {
    TSimCommandLine o;
    std::string error;
    ASSERT_TRUE(Parse({"--firmware", r.text}, o, error)) << r.text << ": " << error;
    EXPECT_EQ(o.Model.FirmwareMajor, r.major) << r.text;
    EXPECT_EQ(o.Model.FirmwareMinor, r.minor) << r.text;
  }
}

TEST(SimOptions, BadArgumentsAreExplained) {
  struct Row { std::vector<const char*> args; const char* says; };
  // Several rows sit one step past a limit: 65 inputs for 64, address 255 for 254, a name of 16
  // bytes for 15. A third decimal in the firmware is refused rather than rounded.
  const Row rows[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--inputs"}, "needs a value"},
      {{"--inputs", "65"}, "0..64"},
      {{"--outputs", "x"}, "not a number"},
      {{"--tcp", "host:port"}, "[ADDR:]PORT"},
      {{"--tcp", "70000"}, "[ADDR:]PORT"},
      {{"--firmware", "3"}, "MAJOR.MINOR"},
      {{"--firmware", "3.305"}, "MAJOR.MINOR"},
      {{"--address", "255"}, "0..254"},
      {{"--kind", "WIFI"}, "ETH, USB or RS"},
      {{"--user-name", "0123456789abcdef"}, "15 bytes"},
      {{"--no-pty=1"}, "takes no value"},
      {{"--temperature", "warm"}, "not a number"},
  };
  for (const Row& r : rows) {
    TSimCommandLine o;
    std::string error;
    EXPECT_FALSE(Parse(r.args, o, error)) << r.args[0];
    EXPECT_NE(error.find(r.says), std::string::npos) << r.args[0] << ": " << error;
  }
}

TEST(SimOptions, HelpDocumentsEveryOption) {
  TSimCommandLine o;
  std::string error;
  // The count of 99 would be refused on its own, as 65 is in the test above.
  ASSERT_TRUE(Parse({"--inputs", "99", "-h"}, o, error));  // help wins over a bad value after it is read
  EXPECT_TRUE(o.Help);
  const std::string help = SimHelpText();
  // The last two entries are not options: the help must also describe the ready line and the fault
  // command.
  for (const char* option : {"--tcp", "--no-tcp", "--no-pty", "--setup-menu", "--no-setup-menu", "--setup-port", "--control", "--no-stdin", "--family", "--kind",
                             "--inputs", "--outputs", "--firmware", "--firmware-build", "--no-thermometer",
                             "--temperature", "--product", "--serial", "--address", "--baud-index", "--user-name",
                             "--pulse-unit", "--pulse-length", "--ident", "--help", "tarvo-sim ready", "fault KIND"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(SimOptions, ProxyModeOptions) {
  TSimCommandLine o;
  std::string error;
  ASSERT_TRUE(Parse({}, o, error)) << error;
  EXPECT_FALSE(o.RefuseData);
  EXPECT_FALSE(o.Web);
  EXPECT_EQ(o.SetupMode(), 0);
  // The port of 0 is a value like any other; that the web pages are wanted is kept separately in
  // Web.
  ASSERT_TRUE(Parse({"--refuse-data", "--web", "0", "--web-lang", "c", "--web-user", "admin", "--web-password=x"}, o,
                    error))
      << error;
  EXPECT_TRUE(o.RefuseData);
  EXPECT_TRUE(o.Web);
  EXPECT_EQ(o.WebPort, 0);
  EXPECT_EQ(o.WebLanguage, 'c');
  EXPECT_EQ(o.WebUser, "admin");
  EXPECT_EQ(o.WebPassword, "x");
  // No mode was given, so turning the pages on moved the answer from 0 to 1.
  EXPECT_EQ(o.SetupMode(), 1);  // a module that serves pages
  TSimCommandLine m;
  ASSERT_TRUE(Parse({"--mode", "2", "--internal-web-port", "8081"}, m, error)) << error;
  // A mode given outright is returned as it is, with no need for --web.
  EXPECT_EQ(m.SetupMode(), 2);
  // InternalWebPort is optional; value_or makes a missing one fail the comparison instead of being
  // read while empty.
  EXPECT_EQ(m.InternalWebPort.value_or(0), 8081);

  struct Row { std::vector<const char*> args; const char* error; };
  // Two of these rows fail for their combination, not for a bad value: a web user without the
  // pages, and the pages without TCP. Each row starts from fresh options, so nothing set by an
  // earlier row can hide that.
  const Row rows[] = {
      {{"--mode", "256"}, "--mode"},
      {{"--web-lang", "x"}, "--web-lang"},
      {{"--web-user", "a"}, "need --web"},
      {{"--web", "80", "--no-tcp"}, "--no-tcp"},
      {{"--refuse-data=1"}, "takes no value"},
  };
  for (const Row& r : rows) {
    TSimCommandLine bad;
    EXPECT_FALSE(Parse(r.args, bad, error));
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
}

}  // namespace
