// The tarvofx-server command line: what each option gives, and the refusals.
#include "app/uServerCommandLine.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tarvo::app;

namespace {

bool Parse(std::vector<const char*> args, TServerCommandLine& out, std::string& error) {
  return ParseServerCommandLine(static_cast<int>(args.size()), args.data(), out, error);
}

TEST(ServerCommandLineTest, Options) {
  TServerCommandLine c;
  std::string error;
  ASSERT_TRUE(Parse({"--connect", "provider=TCP_CLIENT;host=10.0.0.5;port=10001", "--address", "49", "--web-port=0",
                     "--listen", "0.0.0.0", "--config", "/tmp/c.xml", "--trace", "--export-scripts", "out.cpp"},
                    c, error))
      << error;
  EXPECT_EQ(c.Connect, "provider=TCP_CLIENT;host=10.0.0.5;port=10001");
  EXPECT_EQ(c.Address, 49);
  EXPECT_EQ(c.WebPort, 0);
  EXPECT_EQ(c.Listen, "0.0.0.0");
  EXPECT_EQ(c.Config, "/tmp/c.xml");
  EXPECT_TRUE(c.Trace);
  EXPECT_FALSE(c.Demo);
  EXPECT_EQ(c.ExportScripts, "out.cpp");
  ASSERT_TRUE(Parse({}, c, error));
  EXPECT_FALSE(c.Connect || c.Address || c.WebPort || c.Listen || c.Config || c.ExportScripts || c.History ||
               c.NoHistory);
  ASSERT_TRUE(Parse({"--history", "/srv/h.sqlite"}, c, error));
  EXPECT_EQ(c.History, "/srv/h.sqlite");
  ASSERT_TRUE(Parse({"--no-history"}, c, error));
  EXPECT_TRUE(c.NoHistory);
  EXPECT_NE(ServerHelpText().find("--hash-password"), std::string::npos);
}

TEST(ServerCommandLineTest, Refusals) {
  struct TRow {
    std::vector<const char*> Args;
    const char* Says;
  };
  const TRow rows[] = {
      {{"--address", "256"}, "--address"},
      {{"--address", "-1"}, "--address"},
      {{"--web-port", "65536"}, "--web-port"},
      {{"--web-port", "80a"}, "--web-port"},
      {{"--connect"}, "needs a value"},
      {{"--connect", ""}, "connection string"},
      {{"--demo=1"}, "takes no value"},
      {{"--demo", "--connect", "provider=SERIAL_PORT;comport=1"}, "exclude"},
      {{"--history", "a", "--no-history"}, "exclude"},
      {{"--history", ""}, "history file"},
      {{"--frobnicate"}, "unknown option"},
      {{"extra"}, "unknown option"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Args[0]);
    TServerCommandLine c;
    std::string error;
    EXPECT_FALSE(Parse(row.Args, c, error));
    EXPECT_NE(error.find(row.Says), std::string::npos) << error;
  }
}

}  // namespace
