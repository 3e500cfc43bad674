#pragma once
// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding of the last group), as HTTP
// Basic credentials carry it.
//
// Usage:
//   std::string value = "Basic " + Base64Encode(user + ":" + password);
// Thread rules: a pure function.

#include <string>
#include <string_view>

std::string Base64Encode(std::string_view bytes);
