#pragma once
// A Modbus TCP client of libmodbus for the gateway's tests: typed reads, and raw
// requests written and answered as PDUs in hex for the tables of cases.
//
// Usage:
//   TModbusTestClient c("127.0.0.1", port);
//   EXPECT_EQ(c.Pdu("04 03 E8 00 01"), "04 02 00 D7");

#include <modbus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/uTestBytes.h"

// A Modbus TCP client of libmodbus. Thread rules: one thread.
class TModbusTestClient {
 public:
  TModbusTestClient(const std::string& host, int port, int unit = 0x31) : Unit(unit) {
    Context = modbus_new_tcp(host.c_str(), port);
    if (Context == nullptr) return;
    modbus_set_slave(Context, unit);
    modbus_set_response_timeout(Context, 10, 0);
    Connected = modbus_connect(Context) == 0;
  }
  ~TModbusTestClient() {
    if (Context == nullptr) return;
    modbus_close(Context);
    modbus_free(Context);
  }
  TModbusTestClient(const TModbusTestClient&) = delete;
  TModbusTestClient& operator=(const TModbusTestClient&) = delete;

  // One request as its PDU (function code and data, in hex); the answer's PDU in hex,
  // empty when none came.
  std::string Pdu(const std::string& hex) {
    const std::string raw = std::string(1, static_cast<char>(Unit)) + HexBytes(hex);
    if (modbus_send_raw_request(Context, reinterpret_cast<const std::uint8_t*>(raw.data()),
                                static_cast<int>(raw.size())) < 0)
      return {};
    std::uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
    const int n = modbus_receive_confirmation(Context, answer);
    if (n < 8) return {};
    return ToHex(std::string(reinterpret_cast<const char*>(answer) + 7, static_cast<std::size_t>(n - 7)));
  }
  // The input registers as numbers; empty when the read failed.
  std::vector<std::uint16_t> InputRegisters(int address, int count) {
    std::vector<std::uint16_t> r(static_cast<std::size_t>(count));
    if (modbus_read_input_registers(Context, address, count, r.data()) != count) return {};
    return r;
  }
  std::string InputBits(int address, int count) { return Bits(modbus_read_input_bits, address, count); }
  std::string Coils(int address, int count) { return Bits(modbus_read_bits, address, count); }

  modbus_t* Context = nullptr;
  bool Connected = false;
  const int Unit;

 private:
  // The states as "0110..."; empty when the read failed.
  std::string Bits(int (*read)(modbus_t*, int, int, std::uint8_t*), int address, int count) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(count));
    if (read(Context, address, count, b.data()) != count) return {};
    std::string text;
    for (std::uint8_t v : b) text += v ? '1' : '0';
    return text;
  }
};
