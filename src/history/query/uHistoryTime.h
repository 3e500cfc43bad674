#pragma once
// Times of the history documents: ISO 8601 in local time with the UTC offset for the
// CSV files ("2024-05-01T14:03:22.125+02:00"), and the from/to parameters, which are
// ms since 1970 or ISO 8601 (local time unless an offset or "Z" is given).
//
// Thread rules: pure functions (the local time zone is the process's, TZ); any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::history {

std::string FormatLocalTime(std::int64_t ms);

// "1714565002125", "2024-05-01", "2024-05-01T14:03", "2024-05-01T14:03:22.125",
// "2024-05-01 14:03:22+02:00", "2024-05-01T12:03:22Z". False for anything else.
bool ParseTimeParam(std::string_view text, std::int64_t& ms);

}  // namespace tarvo::history
