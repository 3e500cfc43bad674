// The tarvofx-server command line: what each option gives, and the refusals.
#include "app/uServerCommandLine.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tarvo::app;

namespace {

// The list holds the options alone, without a program name in front, so parsing starts at the
// first element. An empty list stands for a start without options.
bool Parse(std::vector<const char*> args, TServerCommandLine& out, std::string& error) {
  return ParseServerCommandLine(static_cast<int>(args.size()), args.data(), out, error);
}

TEST(ServerCommandLineTest, Options) {
  TServerCommandLine c;
  std::string error;
  // Values are given in both spellings, as the next argument and after an equals sign. The
  // connection string has equals signs of its own and must come through whole.
  ASSERT_TRUE(Parse({"--connect", "provider=TCP_CLIENT;host=10.0.0.5;port=10001", "--address", "49", "--web-port=0",
                     "--listen", "0.0.0.0", "--config", "/tmp/c.xml", "--trace", "--export-scripts", "out.cpp"},
                    c, error))
      << error;
  EXPECT_EQ(c.Connect, "provider=TCP_CLIENT;host=10.0.0.5;port=10001");
  EXPECT_EQ(c.Address, 49);
  // Zero is a value that was given, not a missing one: the check for absent options further down
  // tests presence instead of comparing with a number.
  EXPECT_EQ(c.WebPort, 0);
  EXPECT_EQ(c.Listen, "0.0.0.0");
  EXPECT_EQ(c.Config, "/tmp/c.xml");
  EXPECT_TRUE(c.Trace);
  EXPECT_FALSE(c.Demo);
  EXPECT_EQ(c.ExportScripts, "out.cpp");
  // The same object is parsed into again, so this also shows that a parse clears what the earlier
  // one had set. If values were carried over, the connection string and address from above would
  // still be there.
  ASSERT_TRUE(Parse({}, c, error));
  EXPECT_FALSE(c.Connect || c.Address || c.WebPort || c.Listen || c.Config || c.ExportScripts || c.History ||
               c.NoHistory);
  ASSERT_TRUE(Parse({"--history", "/srv/h.sqlite"}, c, error));
  EXPECT_EQ(c.History, "/srv/h.sqlite");
  ASSERT_TRUE(Parse({"--no-history"}, c, error));
  EXPECT_TRUE(c.NoHistory);
  EXPECT_NE(ServerHelpText().find("--hash-password"), std::string::npos);
  EXPECT_FALSE(c.Backup || c.Restore || c.RestoreLink);
  ASSERT_TRUE(Parse({"--restore", "hall.xml", "--restore-link", "--address", "50"}, c, error)) << error;
  EXPECT_EQ(c.Restore, "hall.xml");
  EXPECT_TRUE(c.RestoreLink);
  ASSERT_TRUE(Parse({"--backup=hall.xml"}, c, error)) << error;
  EXPECT_EQ(c.Backup, "hall.xml");
}

TEST(ServerCommandLineTest, MqttOptionsReplaceTheFilesValues) {
  TServerCommandLine c;
  std::string error;
  ASSERT_TRUE(Parse({"--mqtt", "mqtts://broker.lan", "--mqtt-user", "tarvo", "--mqtt-password-file", "/run/pw",
                     "--mqtt-client-id", "hall", "--mqtt-base", "plant/hall", "--mqtt-commands", "--mqtt-discovery=off",
                     "--mqtt-ca", "ca.crt", "--mqtt-cert", "c.crt", "--mqtt-key", "c.key"},
                    c, error))
      << error;
  // The settings start with values as if read from a file, so that ApplyTo has something to
  // replace. Both the URL and the key file are given on the command line, so neither old value may
  // survive.
  tarvo::mqtt::TMqttSettings s;
  s.Url = "mqtt://old";
  s.KeyFile = "kept-unless-given";
  c.Mqtt.ApplyTo(s);
  EXPECT_EQ(s.Url, "mqtts://broker.lan");
  EXPECT_EQ(s.User, "tarvo");
  EXPECT_EQ(s.PasswordFile, "/run/pw");
  EXPECT_EQ(s.ClientId, "hall");
  EXPECT_EQ(s.BaseTopic, "plant/hall");
  EXPECT_TRUE(s.Commands);
  EXPECT_EQ(s.Discovery, "off");
  EXPECT_EQ(s.CaFile, "ca.crt");
  EXPECT_EQ(s.CertFile, "c.crt");
  EXPECT_EQ(s.KeyFile, "c.key");
  // The second parse gives two options only, and its result is applied on top of the settings left
  // by the first. "off" as the broker disables MQTT, Commands turns from true to false, and the
  // user stays because no option named it.
  ASSERT_TRUE(Parse({"--mqtt", "off", "--mqtt-commands=off"}, c, error));
  c.Mqtt.ApplyTo(s);
  EXPECT_FALSE(s.Enabled());
  EXPECT_FALSE(s.Commands);
  EXPECT_EQ(s.User, "tarvo");  // not given: as before
  EXPECT_NE(ServerHelpText().find("TARVOFX_MQTT_PASSWORD"), std::string::npos);
}

TEST(ServerCommandLineTest, Refusals) {
  struct TRow {
    std::vector<const char*> Args;
    // A fragment of the error text. It ties each row to its own cause, so a refusal for some other
    // reason does not pass.
    const char* Says;
  };
  // The numeric rows sit at the edges: 256 and 65536 are one more than 8 and 16 bits can hold, and
  // "80a" shows that text after the digits is refused, not ignored. The pairs that exclude each
  // other are complete options on their own, so only the combination can be the cause.
  const TRow rows[] = {
      {{"--address", "256"}, "--address"},
      {{"--address", "-1"}, "--address"},
      {{"--web-port", "65536"}, "--web-port"},
      {{"--web-port", "80a"}, "--web-port"},
      {{"--connect"}, "needs a value"},
      {{"--connect", ""}, "connection string"},
      {{"--demo=1"}, "takes no value"},
      {{"--demo", "--connect", "provider=SERIAL_PORT;comport=1"}, "exclude"},
      {{"--modbus"}, "needs a value"},
      {{"--modbus", "localhost:1502"}, "numeric IPv4"},
      {{"--modbus", "127.0.0.1:70000"}, "0 to 65535"},
      {{"--modbus", "127.0.0.1:"}, "0 to 65535"},
      {{"--modbus-read-only=yes"}, "takes no value"},
      {{"--history", "a", "--no-history"}, "exclude"},
      {{"--history", ""}, "history file"},
      {{"--frobnicate"}, "unknown option"},
      {{"extra"}, "unknown option"},
      {{"--mqtt"}, "needs a value"},
      {{"--mqtt", ""}, "broker address"},
      {{"--mqtt-commands=yes"}, "on or off"},
      {{"--mqtt-password"}, "unknown option"},  // a password never goes on the command line
      {{"--mqttx"}, "unknown option"},
      {{"--backup", ""}, "backup file"},
      {{"--backup", "a.xml", "--restore", "b.xml"}, "exclude each other"},
      {{"--restore", "a.xml", "--demo"}, "without --demo"},
      {{"--backup", "a.xml", "--export-scripts", "x.cpp"}, "without --demo"},
      {{"--restore-link"}, "goes with --restore"},
      {{"--backup", "a.xml", "--restore-link"}, "goes with --restore"},
  };
  // Every row parses into a new object and a new error string, so no message or option from an
  // earlier row can make a later one pass.
  for (const TRow& row : rows) {
    // The first argument labels a failure, so a row must hold at least one argument.
    SCOPED_TRACE(row.Args[0]);
    TServerCommandLine c;
    std::string error;
    EXPECT_FALSE(Parse(row.Args, c, error));
    EXPECT_NE(error.find(row.Says), std::string::npos) << error;
  }
}

}  // namespace

// The endpoint is kept as the text that was typed, either address with port or a port alone.
// Parsing again into the same object must also drop the read-only flag, and an empty command line
// must drop the endpoint.
TEST(ServerCommandLineTest, ModbusGateway) {
  TServerCommandLine c;
  std::string error;
  ASSERT_TRUE(Parse({"--modbus", "0.0.0.0:1502", "--modbus-read-only"}, c, error)) << error;
  EXPECT_EQ(c.Modbus, "0.0.0.0:1502");
  EXPECT_TRUE(c.ModbusReadOnly);
  ASSERT_TRUE(Parse({"--modbus=1502"}, c, error)) << error;
  EXPECT_EQ(c.Modbus, "1502");
  EXPECT_FALSE(c.ModbusReadOnly);
  ASSERT_TRUE(Parse({}, c, error));
  EXPECT_FALSE(c.Modbus);
  // The expected text spans a line break and the indentation of the help, so wrapping that
  // paragraph differently makes this check fail.
  EXPECT_NE(ServerHelpText().find("no\n                        authentication"), std::string::npos);
}
