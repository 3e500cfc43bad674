#pragma once
// The Ethernet module's network settings and the three dialogues with its text setup
// menu on TCP port 9999: read the settings and MAC address, write new settings, and
// restore the module's defaults.
//
// Thread rules: no shared state; every dialogue opens its own socket and blocks the
// calling thread for its whole length (at least twice the wait time for read/reset).

#include <array>
#include <cstdint>
#include <string>

namespace tarvo::core {

class TSetupSocket;

using TIPv4 = std::array<std::uint8_t, 4>;  // first number first, as written

struct TEthernetConfiguration {
  TIPv4 IP{};
  std::int32_t LocalPort = 0;  // "Source Port"
  TIPv4 Mask{};
  TIPv4 Gateway{};
  std::int32_t WebPort = 0;     // "Internal WEB port"
  TIPv4 DNS{};                  // "DNS IP"
  std::int32_t ModbusPort = 0;  // "Modbus Port"
  std::uint8_t Mode = 0;
  TIPv4 DestinationIP{};
  std::int32_t DestinationPort = 0;

  bool operator==(const TEthernetConfiguration&) const = default;

  // Sets the field whose menu name is `name` ("IP", "Source Port", "Mask", "Gateway",
  // "Internal WEB port", "DNS IP", "Modbus Port", "Mode", "Destination IP",
  // "Destination Port"). IP fields take four dotted numbers and store 0.0.0.0 for any
  // other text; number fields need a decimal integer. False for an unknown name or a
  // number field given a non-number.
  bool SetField(const std::string& name, const std::string& value);
};

inline constexpr int EthernetSetupPort = 9999;
inline constexpr int EthernetDefaultWaitMs = 1000;

// "a.b.c.d" into four bytes; false (and 0.0.0.0) unless exactly four numbers 0..255.
bool ParseIPv4(const std::string& text, TIPv4& ip);
std::string IPv4ToText(const TIPv4& ip);
// Host bits of a network mask: 32 minus the set bits (255.255.255.0 gives 8).
int MaskHostBits(const TIPv4& mask);

// Reads the menu page; true when exactly ten values were recognised. `mac` gets the
// MAC text with "-" between pairs, empty when the page has no 12-character MAC.
bool ReadEthernetConfiguration(const std::string& host, TEthernetConfiguration& config,
                               std::string& mac, int waitMs = EthernetDefaultWaitMs,
                               int port = EthernetSetupPort);
// Parses one menu page (the read dialogue's text); the count of recognised values.
int ParseEthernetMenuPage(const std::string& page, TEthernetConfiguration& config,
                          std::string& mac);

// Walks the menu writing every setting; true when the module answered at every
// checked step. Each answer goes out as one write (an address's four lines together),
// and each step waits for the module's next question, at most waitMs.
bool WriteEthernetConfiguration(const std::string& host, const TEthernetConfiguration& config,
                                int waitMs = EthernetDefaultWaitMs, int port = EthernetSetupPort);

// Chooses the module's defaults and saves them.
bool ResetEthernetConfiguration(const std::string& host, int waitMs = EthernetDefaultWaitMs,
                                int port = EthernetSetupPort);

// Appends everything the socket has waiting to `text`, pausing 20 ms between reads
// (and once before the first when `pause` is set).
void DrainSocket(TSetupSocket& socket, bool pause, std::string& text);

}  // namespace tarvo::core
