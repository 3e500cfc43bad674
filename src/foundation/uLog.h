#pragma once
// The process-wide logging hook. Library code logs through it and never writes to
// stderr itself; the program decides where lines go by installing a sink.
//
// Usage:
//   SetLogSink(StderrLogSink());                   // program start (or its own sink)
//   SetLogLevel(TLogLevel::Debug);                 // default Info
//   LogWarning("TCP", "connect failed: " + why);   // also LogDebug/LogInfo/LogError
//   LogF(TLogLevel::Error, "Serial", "open %s: %d", path.c_str(), err);
//   if (LogEnabled(TLogLevel::Debug)) ...          // skip building costly texts
// Without a sink nothing is written. Sinks are called outside any lock, from the
// logging thread; they must be thread-safe themselves and may log again.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

enum class TLogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

using TLogSink = std::function<void(TLogLevel level, std::string_view category, std::string_view message)>;

// nullptr removes the sink.
void SetLogSink(TLogSink sink);
void SetLogLevel(TLogLevel minLevel);
TLogLevel GetLogLevel();
bool LogEnabled(TLogLevel level);
const char* LogLevelName(TLogLevel level);

void LogMessage(TLogLevel level, std::string_view category, std::string_view message);
void LogF(TLogLevel level, std::string_view category, const char* format, ...) __attribute__((format(printf, 3, 4)));

inline void LogDebug(std::string_view category, std::string_view message) {
  LogMessage(TLogLevel::Debug, category, message);
}
inline void LogInfo(std::string_view category, std::string_view message) {
  LogMessage(TLogLevel::Info, category, message);
}
inline void LogWarning(std::string_view category, std::string_view message) {
  LogMessage(TLogLevel::Warning, category, message);
}
inline void LogError(std::string_view category, std::string_view message) {
  LogMessage(TLogLevel::Error, category, message);
}

// A sink writing "LEVEL [category] message" lines to stderr, one write per line.
TLogSink StderrLogSink();
