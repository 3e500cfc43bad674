#pragma once
// Byte strings in tests: written as a list of numbers or as hex text, and shown as
// hex in failure messages. Header only, so every suite can use it without linking.
//
// Usage:
//   B({0x2A, 0x61, 0x00})         // the three bytes
//   HexBytes("2A 61 00 05")       // the same from hex; anything but hex digits is skipped
//   ToHex(packet)                 // "2A 61 00 05"
// Include as "tests/support/uTestBytes.h". Thread rules: pure functions.

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string HexBytes(std::string_view hex) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    unsigned v;
    if (c >= '0' && c <= '9')
      v = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      v = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      v = static_cast<unsigned>(c - 'a' + 10);
    else
      continue;
    value = value * 16 + v;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  std::string out;
  char b[4];
  for (char c : bytes) {
    std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += b;
  }
  return out;
}
