#pragma once
// The parameters of the history documents, read from the query text:
//   series=temp,in1,cnt3   the series (repeatable; default: every series of the module)
//   from=..., to=...       ms since 1970 or ISO 8601 (default: the last hour up to now)
//   points=N               at most N points per series (default 1000)
//   module=tarvo-0012-0345 another module of the file (default: the one connected, else
//                          the one seen last)
//   kinds=input,output,link,command   which events (default: all)
//   limit=N                at most N events (newest first in JSON, oldest first in CSV)
// Anything else is ignored (a cache-busting parameter, say); a bad value is an error
// that names the parameter.
//
// Thread rules: pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "history/uHistorySeries.h"

namespace tarvo::history {

struct THistoryParams {
  bool AllSeries = true;
  std::vector<TSeriesKey> Series;  // in the order asked, without repeats
  std::int64_t FromMs = 0;
  std::int64_t ToMs = 0;
  int Points = 0;
  std::string Module;               // empty: the current module
  std::vector<TEventKind> Kinds;    // empty: every kind
  int Limit = 0;
};

struct THistoryParamLimits {
  int Points = 1000;
  int MaxPoints = 10000;
  int Limit = 500;
  int MaxLimit = 5000;
  std::int64_t SpanMs = 3600000;  // the range without from: the last hour
};

bool ParseHistoryParams(std::string_view query, std::int64_t nowMs, const THistoryParamLimits& limits,
                        THistoryParams& params, std::string& error);

}  // namespace tarvo::history
