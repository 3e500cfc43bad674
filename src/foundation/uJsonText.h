#pragma once
// Text as a JSON string literal, for the small JSON documents the program writes by
// hand (the push stream's events, the MQTT bridge's payloads).
//
// Usage:  out += "{\"name\":" + JsonQuote(name) + "}";
//
// Thread rules: a pure function.

#include <string>
#include <string_view>

// The text in double quotes with ", \ and the control characters escaped; other bytes
// (UTF-8) as they are.
std::string JsonQuote(std::string_view text);
