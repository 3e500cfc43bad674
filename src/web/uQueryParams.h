#pragma once
// Query strings of the web UI's commands (/set.xml?type=s&id=3): split at "&" and
// "=", "+" and %-escapes decoded. Bytes in, parameters out; no I/O.
//
// Thread rules: pure functions, any thread.

#include <string>
#include <string_view>

#include "core/uCore_XMLDataControler.h"

namespace tarvo::web {

// 0..15 for a hexadecimal digit, -1 for anything else.
int HexDigitValue(char c);

// Decodes %XX escapes (and "+" as a space when plusIsSpace); a "%" not followed by two
// hex digits stays as it is.
std::string PercentDecode(std::string_view text, bool plusIsSpace);

// The parameters (values of one name keep their order; the first counts); a name
// without "=" gets an empty value, empty items are skipped.
tarvo::core::TXMLCommandParams ParseQuery(std::string_view query);

// One name=value per line (by name), as the communication log shows a command.
std::string ParamsText(const tarvo::core::TXMLCommandParams& params);

}  // namespace tarvo::web
