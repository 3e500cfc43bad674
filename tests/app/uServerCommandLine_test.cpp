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
  EXPECT_FALSE(c.Connect || c.Address || c.WebPort || c.Listen || c.Config || c.ExportScripts);
  EXPECT_NE(ServerHelpText().find("--hash-password"), std::string::npos);
  EXPECT_FALSE(c.Backup || c.Restore || c.RestoreLink);
  ASSERT_TRUE(Parse({"--restore", "hall.xml", "--restore-link", "--address", "50"}, c, error)) << error;
  EXPECT_EQ(c.Restore, "hall.xml");
  EXPECT_TRUE(c.RestoreLink);
  ASSERT_TRUE(Parse({"--backup=hall.xml"}, c, error)) << error;
  EXPECT_EQ(c.Backup, "hall.xml");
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
      {{"--frobnicate"}, "unknown option"},
      {{"extra"}, "unknown option"},
      {{"--backup", ""}, "backup file"},
      {{"--backup", "a.xml", "--restore", "b.xml"}, "exclude each other"},
      {{"--restore", "a.xml", "--demo"}, "without --demo"},
      {{"--backup", "a.xml", "--export-scripts", "x.cpp"}, "without --demo"},
      {{"--restore-link"}, "goes with --restore"},
      {{"--backup", "a.xml", "--restore-link"}, "goes with --restore"},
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
