#pragma once
// The gateway's address as a person writes it (--modbus, config.xml's Modbus): "PORT"
// on the loopback address, or "ADDR:PORT" with a numeric IPv4 address.
//
// Usage:
//   TModbusEndpoint e;  std::string why;
//   if (!ParseModbusEndpoint("0.0.0.0:1502", e, why)) fail(why);
//
// Thread rules: pure functions, any thread.

#include <string>

namespace tarvo::modbus {

inline constexpr const char* DefaultModbusHost = "127.0.0.1";

struct TModbusEndpoint {
  std::string Host = DefaultModbusHost;
  int Port = 0;  // 0: a free one
};

// False with the reason (in English, for the command line and the log).
bool ParseModbusEndpoint(const std::string& text, TModbusEndpoint& out, std::string& error);

// Whether the address reaches only this machine (127.0.0.0/8).
bool IsLoopbackHost(const std::string& host);

}  // namespace tarvo::modbus
