/*
 * Turns a query string into the checked parameters of a history request, shared by the series and
 * the event documents. Defaults from the limits go in first, the query's parameters then override
 * them one by one, and the time range is completed last, when it is known which ends were given.
 * The first bad value stops the parsing with a message for the client. Names it does not know are
 * skipped without an error.
 */
#include "history/query/uHistoryParams.h"

#include <algorithm>

#include "history/query/uHistoryTime.h"
#include "web/uQueryParams.h"

namespace tarvo::history {

namespace {

bool PositiveInt(const std::string& text, int max, int& value) {
  // At most nine digits keep stoi within int, as 999999999 is below 2147483647, so it cannot
  // throw. A sign or a space is refused as well.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoi(text);
  return value >= 1 && value <= max;
}

// Items separated by commas, empty ones skipped.
std::vector<std::string> Items(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The final step sets start to size + 1, which ends the loop even after a trailing comma:
  // "in1,,temp," gives in1 and temp.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace

bool ParseHistoryParams(std::string_view query, std::int64_t nowMs, const THistoryParamLimits& limits,
                        THistoryParams& params, std::string& error) {
  // Clears whatever the caller passed in. After a failure params may be half filled, so use it
  // only when the result is true.
  params = {};
  params.Points = limits.Points;
  params.Limit = limits.Limit;
  bool hasFrom = false, hasTo = false;
  for (const auto& [name, value] : tarvo::web::ParseQuery(query)) {
    if (name == "series") {
      // Set even when the list is empty, so "series=" selects no series rather than all of them.
      params.AllSeries = false;
      for (const std::string& item : Items(value)) {
        TSeriesKey key;
        if (!ParseSeriesName(item, key)) {
          error = "unknown series \"" + item + "\" (names: temp, in1, out1, cnt1, ...)";
          return false;
        }
        // A series named twice is kept once, at its first place.
        if (std::find(params.Series.begin(), params.Series.end(), key) == params.Series.end())
          params.Series.push_back(key);
      }
    } else if (name == "from" || name == "to") {
      // When from or to is repeated, the last one counts.
      std::int64_t ms = 0;
      if (!ParseTimeParam(value, ms)) {
        error = name + " must be ms since 1970 or a time such as 2024-05-01T14:00, not \"" + value + "\"";
        return false;
      }
      (name == "from" ? params.FromMs : params.ToMs) = ms;
      (name == "from" ? hasFrom : hasTo) = true;
    } else if (name == "points") {
      if (!PositiveInt(value, limits.MaxPoints, params.Points)) {
        error = "points must be a number from 1 to " + std::to_string(limits.MaxPoints) + ", not \"" + value + "\"";
        return false;
      }
    } else if (name == "limit") {
      if (!PositiveInt(value, limits.MaxLimit, params.Limit)) {
        error = "limit must be a number from 1 to " + std::to_string(limits.MaxLimit) + ", not \"" + value + "\"";
        return false;
      }
    } else if (name == "module") {
      params.Module = value;
    } else if (name == "kinds") {
      for (const std::string& item : Items(value)) {
        TEventKind kind;
        if (!ParseEventKind(item, kind)) {
          error = "unknown kind \"" + item + "\" (kinds: input, output, link, command)";
          return false;
        }
        if (std::find(params.Kinds.begin(), params.Kinds.end(), kind) == params.Kinds.end())
          params.Kinds.push_back(kind);
      }
    }
  }
  // With only from given, the range ends now, or at from when that lies in the future: from 5000
  // at time 3000 gives an empty range, not a reversed one.
  if (!hasTo) params.ToMs = hasFrom ? std::max(nowMs, params.FromMs) : nowMs;
  // Needs the final ToMs, so it must come after the line above.
  if (!hasFrom) params.FromMs = params.ToMs - limits.SpanMs;
  // Equal ends pass as an empty range.
  if (params.FromMs > params.ToMs) {
    error = "from must not be after to";
    return false;
  }
  return true;
}

}  // namespace tarvo::history
