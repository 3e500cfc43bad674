#pragma once
// Readers of connection strings ("provider=SERIAL_PORT;comport=3;baudrate=9600").
//
// Two readers exist on purpose:
//  - the field reader (GetConnection*) used by the dialogs: a loose, case-blind search
//    for "NAME=" anywhere in the text;
//  - the key=value reader (Get*Value) used by the wrapper and the transports: exact keys,
//    values may be wrapped in parentheses or escape ';' with a backslash.
// Neither ever throws; a missing or unreadable field reads as "not found".
//
// Thread rules: pure functions, no state; safe from any thread.

#include <cstdint>
#include <string>

namespace tarvo::comm {

// ---- field reader ---------------------------------------------------------------

// Value of the first "Name=" (compared upper-cased, found anywhere, so "port" matches
// inside "comport="), up to the next ';' or the end, blanks kept. Default when absent.
void GetConnectionValue(const std::string& connectionString, const std::string& name,
                        const std::string& defaultValue, std::string& value);
std::string GetConnectionValue(const std::string& connectionString, const std::string& name,
                               const std::string& defaultValue = {});

// GetConnectionValue converted to an integer; Default when missing or not an integer.
int32_t GetConnectionIntValue(const std::string& connectionString, const std::string& name,
                              int32_t defaultValue);

// ---- key=value reader -------------------------------------------------------------

// Value of Key (exact, case-sensitive). A value "(...)" is returned without the outer
// parentheses and verbatim; any other value has its backslash escapes removed. False
// (and Value empty) when the key is missing, its value is the empty tail of the text,
// or the parentheses are unbalanced.
bool GetStringValue(const std::string& text, const std::string& key, std::string& value);

// GetStringValue converted to an integer; false when missing or not an integer.
bool GetIntegerValue(const std::string& text, const std::string& key, int32_t& value);

// GetStringValue read as a boolean: a number (non-zero = true) or True/False in any
// letter case. Anything else is "not found".
bool GetBooleanValue(const std::string& text, const std::string& key, bool& value);

// The integer syntax both readers accept: optional leading blanks, optional sign,
// decimal digits or hex written "$1F" / "0x1F"; must fit 32 bits signed.
bool TryParseInt32(const std::string& text, int32_t& value);

}  // namespace tarvo::comm
