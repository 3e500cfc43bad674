/*
 * Converts series keys, change causes and event kinds to and from their names or stored numbers.
 * The parsers accept only what the naming functions produce, and leave the output argument
 * untouched when they return false.
 */
#include "history/uHistorySeries.h"

namespace tarvo::history {

namespace {

// Indexed by TSeriesKind, so the order must follow its values 0 to 2; Temperature (3) has no entry
// and is handled before the lookup.
constexpr std::string_view kPrefixes[] = {"in", "out", "cnt"};

}  // namespace

std::string SeriesName(TSeriesKey key) {
  if (key.Kind == TSeriesKind::Temperature) return "temp";
  return std::string(kPrefixes[static_cast<int>(key.Kind)]) + std::to_string(key.Number);
}

bool ParseSeriesName(std::string_view name, TSeriesKey& key) {
  if (name == "temp") {
    key = {TSeriesKind::Temperature, 1};
    return true;
  }
  for (int kind = 0; kind < 3; ++kind) {
    const std::string_view prefix = kPrefixes[kind];
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view digits = name.substr(prefix.size());
    // Refusing a leading zero gives each key a single name: "in12" is input 12, "in012" is
    // nothing. Three digits at most keep number within 999, so it cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
    int number = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    if (number > MaxSeriesNumber) return false;
    key = {static_cast<TSeriesKind>(kind), number};
    return true;
  }
  return false;
}

const char* ChangeCauseName(TChangeCause cause) {
  switch (cause) {
    case TChangeCause::Polled: return "polled";
    case TChangeCause::Reported: return "reported";
    case TChangeCause::Command: return "command";
    case TChangeCause::None: break;
  }
  return "";
}

TChangeCause ChangeCauseFromNumber(int number) {
  // A number outside 0 to 2 becomes None instead of an enum value without a name.
  return number >= 0 && number <= 2 ? static_cast<TChangeCause>(number) : TChangeCause::None;
}

const char* EventKindName(TEventKind kind) {
  switch (kind) {
    case TEventKind::Input: return "input";
    case TEventKind::Output: return "output";
    case TEventKind::Link: return "link";
    case TEventKind::Command: return "command";
  }
  return "";
}

bool ParseEventKind(std::string_view name, TEventKind& kind) {
  for (TEventKind k : {TEventKind::Input, TEventKind::Output, TEventKind::Link, TEventKind::Command})
    if (name == EventKindName(k)) {
      kind = k;
      return true;
    }
  return false;
}

}  // namespace tarvo::history
