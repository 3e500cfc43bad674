#pragma once
// Small text readers shared by the command line and the control commands.
// Thread rules: pure; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A whole number in decimal, or hexadecimal after "$" or "0x"; false unless the
// whole text is one number within [min, max].
bool ParseSimNumber(std::string_view text, long long min, long long max, long long& value);
// A decimal number such as "21.5" or "-3"; false unless the whole text is one.
bool ParseSimDecimal(std::string_view text, double& value);
// Words separated by spaces or tabs.
std::vector<std::string> SplitSimWords(std::string_view line);
// "0101..." with element 0 first.
std::string SimStatesText(const std::vector<bool>& states);
