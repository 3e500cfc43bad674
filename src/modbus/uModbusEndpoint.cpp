// Reading the gateway's ADDR:PORT.
#include "modbus/uModbusEndpoint.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace tarvo::modbus {

bool ParseModbusEndpoint(const std::string& text, TModbusEndpoint& out, std::string& error) {
  // Without a colon the whole text is the port, so "1502" and ":1502" both leave host empty and
  // get DefaultModbusHost.
  const std::size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? std::string() : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  in_addr address{};
  if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    error = "the Modbus address must be a numeric IPv4 address such as 127.0.0.1 or 0.0.0.0, not \"" + host + "\"";
    return false;
  }
  // Length and digits are checked before atoi, so it sees at most 99999, which fits an int.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port.c_str()) > 65535) {
    error = "the Modbus port must be a number from 0 to 65535 (0: a free one), as in 127.0.0.1:1502, not \"" + text +
            "\"";
    return false;
  }
  // out is written after both checks, so a failed parse leaves it untouched.
  out.Host = host.empty() ? DefaultModbusHost : host;
  out.Port = std::atoi(port.c_str());
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace tarvo::modbus
