#pragma once
// What the history documents answer, read from the store: the series of one module
// over a range reduced to at most N points each (with the value in force when the range
// begins), and the event list (I/O changes, link and command events) in time order.
// The JSON and CSV writers only format these.
//
// Thread rules: pure functions over a store (which has its own lock); any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/query/uHistoryBuckets.h"
#include "history/query/uHistoryParams.h"
#include "history/store/uHistoryStore.h"

namespace tarvo::history {

struct TSeriesAnswer {
  TSeriesRecord Series;                 // Id 0: asked for, but the file has none
  std::optional<TSampleRecord> Before;  // the value in force at the range's start
  TReducedSeries Data;
};

struct THistoryAnswer {
  bool HasModule = false;
  TModuleRecord Module;
  std::vector<TModuleRecord> Modules;  // every module of the file, the one seen last first
  std::int64_t FromMs = 0;
  std::int64_t ToMs = 0;
  int Points = 0;
  std::vector<TSeriesAnswer> Series;
};

// The module asked for, else currentModule when the file knows it, else the one seen
// last. False with error only when the store fails; an unknown module asked for by
// name leaves HasModule false.
bool BuildHistoryAnswer(THistoryStore& store, const THistoryParams& params, const std::string& currentModule,
                        THistoryAnswer& answer, TStoreError& error);

struct TEventLine {
  std::int64_t TimeMs = 0;
  TEventKind Kind = TEventKind::Input;
  int Number = 0;      // input or output (1-based), a command's id; 0 for none
  std::string Name;    // the module's name of the input or output; a command's text
  std::string State;   // "on"/"off", the link state, "done"/"refused"
  std::string Cause;   // "polled"/"reported"/"command", the link's reason, a command's source
};

struct TEventList {
  bool HasModule = false;
  TModuleRecord Module;
  std::int64_t FromMs = 0;
  std::int64_t ToMs = 0;
  std::vector<TEventLine> Lines;
  bool Truncated = false;  // more events than the limit in the range
};

// The events of params' range and kinds, at most params.Limit, newest first or oldest
// first; the newest (or oldest) ones when there are more.
bool BuildEventList(THistoryStore& store, const THistoryParams& params, const std::string& currentModule,
                    bool newestFirst, TEventList& list, TStoreError& error);

}  // namespace tarvo::history
