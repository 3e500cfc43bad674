#pragma once
// The time stamp of the log windows and of the headless trace: "[yyyy-MM-dd hh:mm:ss] ".
// Thread rules: pure; any thread.

#include <chrono>
#include <string>

namespace tarvo::app {

using TLogTime = std::chrono::system_clock::time_point;

// Local time, followed by one blank; empty for the zero time (no stamp).
std::string FormatLogStamp(TLogTime time);

}  // namespace tarvo::app
