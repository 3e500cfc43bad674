#pragma once
// The history's settings as config.xml keeps them (attributes HistoryFile, HistoryDays,
// HistoryMaxMB), and where the file lives when none is named.
//
// Thread rules: pure values and functions (the environment is read); any thread.

#include <string>

namespace tarvo::history {

inline constexpr int DefaultKeepDays = 90;
inline constexpr int DefaultMaxSizeMB = 200;
inline constexpr int MaxKeepDays = 36500;
inline constexpr int MaxSizeMBLimit = 1000000;

struct THistorySettings {
  std::string File;                  // empty: DefaultHistoryPath()
  int KeepDays = DefaultKeepDays;    // older samples and events go
  int MaxSizeMB = DefaultMaxSizeMB;  // beyond it the oldest go
  bool operator==(const THistorySettings&) const = default;
};

// $XDG_STATE_HOME/tarvofx/history.sqlite, else ~/.local/state/tarvofx/history.sqlite.
std::string DefaultHistoryPath();

}  // namespace tarvo::history
