#pragma once
// Identification texts and value formats of Korvel/Tarvo packet data: pure functions
// that translate data bytes to values and back. Numbers in packet data are big-endian.
// Thread rules: no shared state; safe from any thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The generic part of a device's identification text ("NAME; vX.Y.Z; fNN,NN").
struct TKorvelInfo {
  std::string Text;         // the whole identification text
  std::string Name;         // first item, trimmed
  std::string VersionText;  // version item after its leading 'v', at most 10 characters
  std::string Version1;     // at most 4 digits
  std::string Version2;     // at most 2 digits
  std::string Version3;     // at most 2 digits
  std::set<int> Formats;    // packet formats from {65, 66, 97}
};

struct TTarvoInfo {
  TKorvelInfo KorvelInfo;
  std::string ConnectionText;  // ETH, USB or RS
  std::int32_t InputCount = -1;
  std::int32_t OutputCount = -1;
};

using TTarvoIOArray = std::vector<bool>;             // element 0 is input/output 1
using TTarvoCounterArray = std::vector<std::uint32_t>;

struct TTarvoCounterValue {
  std::uint8_t Bits = 0;  // width of one counter value in bits
  std::uint32_t Value = 0;
};

// Thermostat settings of one output, as carried in 8 data bytes.
struct TTarvoThermostat {
  std::uint8_t Output = 0;
  bool Bit7 = false;
  bool Bit6 = false;
  bool Bit5Clear = false;  // bit 5 is set on the wire when this is false
  bool Bit4 = false;
  std::uint8_t Low4 = 0;
  std::int16_t Limit1 = 0;  // tenths of a degree
  std::int16_t Limit2 = 0;  // tenths of a degree
  std::uint8_t Value6 = 0;
  bool Enabled7 = false;
  bool Even7 = false;

  bool operator==(const TTarvoThermostat&) const = default;
};

// Removes control characters and spaces at both ends.
std::string TrimText(std::string_view s);

// Splits at ';', trims the items and reads the name, formats ("F...") and version
// ("V...") items; other items go to `other` when given. True when a formats item and
// a version item were both read.
bool ParseKorvelInfo(std::string_view text, TKorvelInfo& info, std::vector<std::string>* other = nullptr);
bool ParseFormatsItem(std::string_view item, std::set<int>& formats);
bool ParseVersionItem(std::string_view item, TKorvelInfo& info);
// A Tarvo identification: the text starts with the family name (any case) and its
// first item holds the connection kind and "inputs/outputs".
bool ParseTarvoInfo(std::string_view text, TTarvoInfo& info);

// I/O bit strings: a big-endian number whose bit k-1 is state k.
bool BitsToIOArray(std::string_view bits, TTarvoIOArray& states);
std::string IOArrayToBits(const TTarvoIOArray& states);
// count >= 0 sets the length of states; -1 keeps it, or makes it 8 x the byte count
// when states is empty. True when at least one element was filled.
bool ParseIOBits(std::string_view bits, TTarvoIOArray& states, int count);

std::uint8_t IOStateByte(int index, bool state);
std::uint8_t CounterSelector(bool flag, int index);
bool ParseCounterValue(std::string_view data, int index, TTarvoCounterValue& value);
std::string CounterWriteData(std::uint8_t index, std::uint16_t value);
bool FindCounterMode(std::string_view data, std::uint8_t index, std::uint8_t& mode);
std::uint8_t CounterModeByte(std::uint8_t index, std::uint8_t mode);

// Status byte, then signed tenths of a degree; exactly 3 bytes.
bool ParseTemperature(std::string_view data, double& value);

inline constexpr std::size_t TarvoNameSize = 21;
// Name without its trailing zero bytes; true when data has exactly 21 bytes.
bool ParseName(std::string_view data, std::string& name);
// Index, then text cut to 21 bytes and padded with zero bytes (22 bytes in all).
std::string NameData(std::uint8_t index, std::string_view text);

bool ParseThermostat(std::string_view data, TTarvoThermostat& t);
std::string ThermostatData(const TTarvoThermostat& t);

bool ParseOutputMode(std::string_view data, bool& flagA, bool& flagB, std::uint8_t& value);
std::string OutputModeData(std::uint8_t output, bool flagA, std::uint8_t value, bool flagB);

// The low byte of each number, in order.
std::string NumbersToBytes(const std::vector<int>& numbers);
