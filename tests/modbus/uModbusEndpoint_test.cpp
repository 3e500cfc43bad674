/*
 * Runs a table of endpoint texts through ParseModbusEndpoint, checking host and port where a text
 * is accepted and the error text where it is refused, then tries IsLoopbackHost directly.
 */
#include "modbus/uModbusEndpoint.h"

#include <gtest/gtest.h>

using namespace tarvo::modbus;

namespace {

TEST(ModbusEndpoint, PortAloneIsLoopbackAndAnAddressIsNumeric) {
  struct Row {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Row rows[] = {
      {"1502", true, "127.0.0.1", 1502},
      {":1502", true, "127.0.0.1", 1502},
      {"0", true, "127.0.0.1", 0},
      {"127.0.0.5:502", true, "127.0.0.5", 502},
      {"0.0.0.0:1502", true, "0.0.0.0", 1502},
      {"192.168.1.10:65535", true, "192.168.1.10", 65535},
      {"", false, "", 0},
      {"localhost:1502", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:15 02", false, "", 0},
      {"1.2.3:1502", false, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Fresh for each row, so that nothing left by an earlier row can satisfy this one's checks.
    TModbusEndpoint e;
    std::string error;
    ASSERT_EQ(ParseModbusEndpoint(row.text, e, error), row.ok) << error;
    if (!row.ok) {
      EXPECT_FALSE(error.empty());
      // A refused row's host and port are not compared.
      continue;
    }
    EXPECT_EQ(e.Host, row.host);
    EXPECT_EQ(e.Port, row.port);
  }
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.200.3.4"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("192.168.1.10"));
}

}  // namespace
