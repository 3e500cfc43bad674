#pragma once
// The history's vocabulary: which series a module has, their names as the documents
// and the README give them ("in3", "out1", "cnt2", "temp"), why an input or output
// changed, and the kinds of events besides the I/O changes.
//
// Thread rules: pure values and functions; any thread.

#include <compare>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::history {

enum class TSeriesKind : int {
  Input = 0,        // an input's state, 0 or 1, kept on every change
  Output = 1,       // an output's state, 0 or 1, kept on every change
  Counter = 2,      // an input's counter, sampled
  Temperature = 3,  // the thermometer, sampled, in the module's unit
};

// Numbers are 1-based as the page shows them ("Input 3" is in3); the temperature is 1.
struct TSeriesKey {
  TSeriesKind Kind = TSeriesKind::Input;
  int Number = 1;
  auto operator<=>(const TSeriesKey&) const = default;
};

inline constexpr int MaxSeriesNumber = 255;

inline bool IsStateSeries(TSeriesKind kind) { return kind == TSeriesKind::Input || kind == TSeriesKind::Output; }

// "in3", "out1", "cnt2", "temp".
std::string SeriesName(TSeriesKey key);
// The key of a name SeriesName gives (numbers 1..255, no leading zeros); false otherwise.
bool ParseSeriesName(std::string_view name, TSeriesKey& key);

// The widths (ms) of the store's rollups, widest first: the smallest, largest and last
// value per three hours, half an hour, five minutes and minute. Each is at most six
// times the next, so a long range reads at most about six rollups per point it answers
// with. States change seldom enough to be read change by change within a day: they
// have no minute rollups, which would cost the file a row for nearly every change.
inline constexpr std::int64_t RollupLevels[] = {10800000, 1800000, 300000, 60000};
inline std::span<const std::int64_t> RollupLevelsOf(TSeriesKind kind) {
  return std::span<const std::int64_t>(RollupLevels).first(IsStateSeries(kind) ? 3 : 4);
}

// Why an input or output changed. Stored as its number; None for sampled values.
enum class TChangeCause : int { None = -1, Polled = 0, Reported = 1, Command = 2 };
const char* ChangeCauseName(TChangeCause cause);  // "polled", "reported", "command", ""
TChangeCause ChangeCauseFromNumber(int number);

// What the event list holds: the I/O changes (from the state series) and the events.
enum class TEventKind : int { Input = 0, Output = 1, Link = 2, Command = 3 };
const char* EventKindName(TEventKind kind);  // "input", "output", "link", "command"
bool ParseEventKind(std::string_view name, TEventKind& kind);

}  // namespace tarvo::history
