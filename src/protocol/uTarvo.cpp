/*
 * Converts between the raw text and byte strings of a device and typed values, with no state kept
 * between calls. ParseTarvoInfo builds on ParseKorvelInfo, which splits the identification text at
 * semicolons and passes items to the formats and version parsers by their first letter. The
 * remaining functions decode or build short binary fields, in which 16-bit values have the high
 * byte first. Parsers report bad input by returning false, and some have already changed their
 * outputs by then, so check the result before using them.
 */
#include "protocol/uTarvo.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

std::uint8_t ByteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// std::toupper is undefined for negative values other than EOF, so the byte goes through unsigned
// char first.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string UpperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal integer with an optional sign.
bool ParseDecimal(std::string_view s, std::int32_t& value) {
  // from_chars accepts a leading minus but no plus, so the plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check rejects trailing characters, so "8x" fails although from_chars reads the 8.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Also strips control characters and NULs at both ends. Comparing as unsigned keeps bytes from
// 0x80 up, which a signed char would make negative and so trim.
std::string TrimText(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Needs at least three items, for example "Name;F97;V1.2.3". Items after the name may come in
// either order; unrecognised ones are appended to other, which may be null. A trailing semicolon
// adds no empty item.
bool ParseKorvelInfo(std::string_view text, TKorvelInfo& info, std::vector<std::string>* other) {
  info.Text = std::string(text);
  std::vector<std::string_view> items;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) {
      items.push_back(text.substr(pos));
      break;
    }
    items.push_back(text.substr(pos, semi - pos));
    pos = semi + 1;
  }
  if (items.size() <= 2) return false;
  info.Name = TrimText(items[0]);
  bool haveFormats = false, haveVersion = false;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string item = TrimText(items[i]);
    const char first = item.empty() ? '\0' : Upper(item[0]);
    if (first == 'F')
      haveFormats = ParseFormatsItem(item, info.Formats);
    else if (first == 'V')
      haveVersion = ParseVersionItem(item, info);
    else if (other)
      other->push_back(item);
  }
  return haveFormats && haveVersion;
}

// Searches for the numbers as substrings, so "F65/97" gives {65, 97}. A bare "F" succeeds with an
// empty set.
bool ParseFormatsItem(std::string_view item, std::set<int>& formats) {
  const std::string s = TrimText(item);
  if (s.empty() || Upper(s[0]) != 'F') return false;
  formats.clear();
  for (int f : {65, 66, 97})
    if (s.find(std::to_string(f)) != std::string::npos) formats.insert(f);
  return true;
}

bool ParseVersionItem(std::string_view item, TKorvelInfo& info) {
  std::string s = TrimText(item);
  if (s.empty() || Upper(s[0]) != 'V') return false;
  s.erase(0, 1);
  info.VersionText = s.substr(0, 10);
  s.push_back('.');
  std::string* parts[3] = {&info.Version1, &info.Version2, &info.Version3};
  const std::size_t widths[3] = {4, 2, 2};
  std::string_view rest = s;
  for (int i = 0; i < 3; ++i) {
    std::size_t run = 0;
    while (run < rest.size() && IsDigit(rest[run])) ++run;
    *parts[i] = std::string(rest.substr(0, std::min(run, widths[i])));
    // Skips the whole digit run and one separator, even where the stored part was cut: "12345.1"
    // stores "1234" and goes on at "1".
    rest.remove_prefix(std::min(run + 1, rest.size()));
  }
  return !info.Version1.empty() && !info.Version2.empty() && !info.Version3.empty();
}

// For "Tarvo ETH 8/4;F97;V1.2.3" this gives "ETH", 8 inputs and 4 outputs. The connection word is
// optional, the counts are required. A count that was not parsed stays -1.
bool ParseTarvoInfo(std::string_view text, TTarvoInfo& info) {
  info.ConnectionText.clear();
  info.InputCount = -1;
  info.OutputCount = -1;
  if (!ParseKorvelInfo(text, info.KorvelInfo)) return false;
  const std::string upper = UpperText(text);
  if (upper.rfind("TARVO", 0) != 0 && upper.rfind("MERLAVO", 0) != 0) return false;

  const std::string_view first = text.substr(0, text.find(';'));
  bool countsRead = false;
  std::size_t pos = 0;
  while (pos <= first.size()) {
    const std::size_t space = first.find(' ', pos);
    const std::size_t end = space == std::string_view::npos ? first.size() : space;
    const std::string token = UpperText(TrimText(first.substr(pos, end - pos)));
    const std::size_t slash = token.find('/');
    if (slash != std::string::npos) {
      const bool in = ParseDecimal(std::string_view(token).substr(0, slash), info.InputCount);
      const bool out = ParseDecimal(std::string_view(token).substr(slash + 1), info.OutputCount);
      countsRead = in && out;
    } else if (token == "ETH" || token == "USB" || token == "RS") {
      info.ConnectionText = token;
    }
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return countsRead;
}

// State 0 is the lowest bit of the last byte. With 10 states and bytes 02 01, states 0 and 9 are
// set. The caller sizes states beforehand; too few bytes leave it untouched.
bool BitsToIOArray(std::string_view bits, TTarvoIOArray& states) {
  if (bits.size() * 8 < states.size()) return false;
  for (std::size_t k = 0; k < states.size(); ++k)
    states[k] = (ByteAt(bits, bits.size() - 1 - k / 8) >> (k % 8)) & 1;
  return true;
}

std::string IOArrayToBits(const TTarvoIOArray& states) {
  std::string bits((states.size() + 7) / 8, '\0');
  for (std::size_t k = 0; k < states.size(); ++k)
    if (states[k]) bits[bits.size() - 1 - k / 8] = static_cast<char>(ByteAt(bits, bits.size() - 1 - k / 8) | (1u << (k % 8)));
  return bits;
}

// Unlike BitsToIOArray, accepts short data: states beyond the supplied bits keep their values. A
// negative count keeps the current size, or takes eight states per byte if states is empty.
bool ParseIOBits(std::string_view bits, TTarvoIOArray& states, int count) {
  if (count >= 0)
    states.resize(static_cast<std::size_t>(count));
  else if (states.empty())
    states.resize(bits.size() * 8);
  const std::size_t n = std::min(states.size(), bits.size() * 8);
  for (std::size_t k = 0; k < n; ++k) states[k] = (ByteAt(bits, bits.size() - 1 - k / 8) >> (k % 8)) & 1;
  return n > 0;
}

std::uint8_t IOStateByte(int index, bool state) {
  return static_cast<std::uint8_t>((state ? 0x80 : 0) | (index & 0x7F));
}

std::uint8_t CounterSelector(bool flag, int index) {
  return static_cast<std::uint8_t>((flag ? 0x80 : 0) | (index & 0x3F));
}

// The first byte is the counter width in bits, rounded up to whole bytes; zero is refused because
// width is a divisor below. Index counts from 1: in 10 00 05 01 00 (hex), index 2 starts at offset
// 3 and gives 256.
bool ParseCounterValue(std::string_view data, int index, TTarvoCounterValue& value) {
  if (data.empty() || ByteAt(data, 0) == 0) return false;
  value.Bits = ByteAt(data, 0);
  const std::size_t width = (value.Bits + 7u) / 8;
  const std::size_t count = (data.size() - 1) / width;
  if (index < 1 || static_cast<std::size_t>(index) > count) return false;
  const std::size_t at = 1 + width * static_cast<std::size_t>(index - 1);
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | ByteAt(data, at + i);
  value.Value = v;
  return true;
}

std::string CounterWriteData(std::uint8_t index, std::uint16_t value) {
  return {static_cast<char>(index & 0x3F), static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// The low six bits hold the index. The mode stays in the top two bits, unshifted, which is the
// form CounterModeByte adds back.
bool FindCounterMode(std::string_view data, std::uint8_t index, std::uint8_t& mode) {
  for (char c : data) {
    const auto b = static_cast<std::uint8_t>(c);
    if ((b & 0x3F) == index) {
      mode = b & 0xC0;
      return true;
    }
  }
  return false;
}

std::uint8_t CounterModeByte(std::uint8_t index, std::uint8_t mode) {
  return static_cast<std::uint8_t>((index & 0x3F) + mode);
}

bool ParseTemperature(std::string_view data, double& value) {
  if (data.size() != 3) return false;
  // The cast to a signed 16-bit type makes negative readings work: FF CE is -50 tenths, or -5.0.
  const auto tenths = static_cast<std::int16_t>((ByteAt(data, 1) << 8) | ByteAt(data, 2));
  value = tenths / 10.0;
  return true;
}

// Fills name even when the length is wrong; only the result tells.
bool ParseName(std::string_view data, std::string& name) {
  std::size_t end = data.size();
  while (end > 0 && data[end - 1] == '\0') --end;
  name = std::string(data.substr(0, end));
  return data.size() == TarvoNameSize;
}

// Cuts or zero-pads the text to a fixed length; ParseName strips that padding again.
std::string NameData(std::uint8_t index, std::string_view text) {
  std::string out(1, static_cast<char>(index));
  out.append(text.substr(0, TarvoNameSize));
  out.resize(1 + TarvoNameSize, '\0');
  return out;
}

bool ParseThermostat(std::string_view data, TTarvoThermostat& t) {
  if (data.size() != 8) return false;
  const std::uint8_t flags = ByteAt(data, 1);
  t.Output = ByteAt(data, 0);
  t.Bit7 = flags & 0x80;
  t.Bit6 = flags & 0x40;
  t.Bit5Clear = !(flags & 0x20);
  t.Bit4 = flags & 0x10;
  t.Low4 = flags & 0x0F;
  t.Limit1 = static_cast<std::int16_t>((ByteAt(data, 2) << 8) | ByteAt(data, 3));
  t.Limit2 = static_cast<std::int16_t>((ByteAt(data, 4) << 8) | ByteAt(data, 5));
  t.Value6 = ByteAt(data, 6);
  // The last byte carries two flags: 0 is disabled, an odd value is enabled with Even7 false, and
  // an even nonzero value is enabled with Even7 true.
  t.Enabled7 = ByteAt(data, 7) != 0;
  t.Even7 = !(ByteAt(data, 7) & 1);
  return true;
}

std::string ThermostatData(const TTarvoThermostat& t) {
  const unsigned flags = (t.Bit7 ? 0x80u : 0) | (t.Bit6 ? 0x40u : 0) | (t.Bit5Clear ? 0 : 0x20u) |
                         (t.Bit4 ? 0x10u : 0) | (t.Low4 & 0x0Fu);
  const auto l1 = static_cast<std::uint16_t>(t.Limit1), l2 = static_cast<std::uint16_t>(t.Limit2);
  // Writes just 0, 1 or 2, so a byte read as 5 goes back as 1.
  const char last = t.Enabled7 ? (t.Even7 ? 2 : 1) : 0;
  return {static_cast<char>(t.Output), static_cast<char>(flags),
          static_cast<char>(l1 >> 8),  static_cast<char>(l1 & 0xFF),
          static_cast<char>(l2 >> 8),  static_cast<char>(l2 & 0xFF),
          static_cast<char>(t.Value6), last};
}

bool ParseOutputMode(std::string_view data, bool& flagA, bool& flagB, std::uint8_t& value) {
  if (data.size() != 2) return false;
  flagA = ByteAt(data, 0) & 0x02;
  flagB = !(ByteAt(data, 0) & 0x01);
  value = ByteAt(data, 1);
  return true;
}

// Without flagA the mode is 0 whatever flagB is, and ParseOutputMode reads 0 back as flagB true.
std::string OutputModeData(std::uint8_t output, bool flagA, std::uint8_t value, bool flagB) {
  const char mode = !flagA ? 0 : (flagB ? 2 : 3);
  return {static_cast<char>(output), mode, static_cast<char>(value)};
}

std::string NumbersToBytes(const std::vector<int>& numbers) {
  std::string out;
  out.reserve(numbers.size());
  for (int n : numbers) out.push_back(static_cast<char>(n & 0xFF));
  return out;
}
