#pragma once
// GUIDs: instance identifiers and the few interface identifiers queried by value.
//
// Usage:
//   std::string id = NewGUIDString();        // "{9A1C...-...}" upper-case, braced, random (v4)
//   TGUID g; if (StringToGUID(id, g)) ...;   // accepts braced or bare, any letter case
//   GUIDToString(g) == id;  g == other;
//
// Thread rules: values and pure functions; NewGUID draws from a generator per thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct TGUID {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0;
  std::uint16_t D3 = 0;
  std::array<std::uint8_t, 8> D4{};

  bool operator==(const TGUID&) const = default;
  bool IsNull() const { return *this == TGUID{}; }
};

TGUID NewGUID();
std::string GUIDToString(const TGUID& g);
bool StringToGUID(std::string_view text, TGUID& out);
inline std::string NewGUIDString() { return GUIDToString(NewGUID()); }
