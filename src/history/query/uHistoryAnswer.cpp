/*
 * Turns a history store's samples, rollups and events into two results: reduced series of one
 * module, and a time-ordered event list. Both builders reset their output and settle on a module
 * through ChooseModule before reading anything else; finding none is a success with HasModule
 * false. For series, Reduce picks between raw samples and rollups one series at a time, while the
 * event list merges state samples with events window by window. A store failure ends either
 * builder at once with false and may leave the output partly filled, so callers check the result
 * before using it.
 */
#include "history/query/uHistoryAnswer.h"

#include <algorithm>

namespace tarvo::history {

namespace {

// False means the store failed; whether a module was chosen is told by found alone, and module is
// left untouched when it is false.
bool ChooseModule(THistoryStore& store, const std::string& asked, const std::string& current,
                  std::vector<TModuleRecord>& modules, bool& found, TModuleRecord& module, TStoreError& error) {
  if (!store.Modules(modules, error)) return false;
  found = false;
  const auto named = [&](const std::string& ident) {
    for (const TModuleRecord& m : modules)
      if (m.Ident == ident) {
        module = m;
        found = true;
      }
    return found;
  };
  if (!asked.empty()) {
    // The result is ignored: an unknown asked name returns here with found false instead of
    // falling through to current, so another module's data is never passed off as the one asked
    // for.
    named(asked);
    return true;
  }
  if (!current.empty() && named(current)) return true;
  if (!modules.empty()) {
    // Relies on the store's order, in which the module seen last comes first.
    module = modules.front();
    found = true;
  }
  return true;
}

bool Wanted(const std::vector<TEventKind>& kinds, TEventKind kind) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// At most params.Points points of a series: every sample while there are no more, else
// buckets, read from the rollups where the buckets are a minute or wider.
bool Reduce(THistoryStore& store, const TSeriesRecord& record, const THistoryParams& params, TReducedSeries& out,
            TStoreError& error) {
  const std::int64_t from = params.FromMs, to = params.ToMs, series = record.Id;
  TBucketReducer plain(from, to, params.Points);
  // Clamped before the cast, since a negative int would turn into a huge size_t.
  const std::size_t limit = static_cast<std::size_t>(std::max(params.Points, 1));
  std::size_t seen = 0;
  const std::optional<TRollupGrid> grid = ChooseRollupGrid(from, to, params.Points, RollupLevelsOf(record.Key.Kind));
  // The first Points + 1 samples tell whether buckets are needed at all.
  if (!store.VisitSamples(series, from, to, false,
                          [&](const TSampleRecord& r) {
                            plain.Add(r.TimeMs, r.Value);
                            // Without a grid every sample goes to plain. With one, Points = 500
                            // lets 500 samples through and the 501st ends the visit with seen =
                            // 501, which sends the series on to the rollups below.
                            return !grid || ++seen <= limit;
                          },
                          error))
    return false;
  if (!grid || seen <= limit) {
    out = plain.Finish();
    return true;
  }
  TGridReducer reduce(from, to, *grid);
  const auto sample = [&](const TSampleRecord& r) {
    // A raw sample enters as a rollup of one: minimum, maximum and last value are all its own
    // value.
    reduce.Add(r.TimeMs, r.Value, r.Value, r.Value, 1);
    return true;
  };
  // The part before the first whole rollup and after the last one sample by sample.
  const std::int64_t tail = std::max(grid->Origin, to / grid->Level * grid->Level);
  // The three reads go forward in time and share their bounds, so each point counts once only as
  // long as a visit includes just one end of its range.
  if (!store.VisitSamples(series, from, grid->Origin, false, sample, error) ||
      !store.VisitRollups(series, grid->Level, grid->Origin, tail,
                          [&](const THistoryStore::TRollup& r) {
                            reduce.Add(r.TimeMs, r.Min, r.Max, r.Last, r.Count);
                            return true;
                          },
                          error) ||
      !store.VisitSamples(series, tail, to, false, sample, error))
    return false;
  out = reduce.Finish();
  return true;
}

}  // namespace

bool BuildHistoryAnswer(THistoryStore& store, const THistoryParams& params, const std::string& currentModule,
                        THistoryAnswer& answer, TStoreError& error) {
  answer = {};
  answer.FromMs = params.FromMs;
  answer.ToMs = params.ToMs;
  answer.Points = params.Points;
  if (!ChooseModule(store, params.Module, currentModule, answer.Modules, answer.HasModule, answer.Module, error))
    return false;
  if (!answer.HasModule) return true;
  std::vector<TSeriesRecord> series;
  if (!store.SeriesOf(answer.Module.Id, series, error)) return false;
  std::vector<TSeriesRecord> chosen;
  if (params.AllSeries) {
    chosen = series;
  } else {
    for (const TSeriesKey& key : params.Series) {
      auto found = std::find_if(series.begin(), series.end(), [&](const TSeriesRecord& s) { return s.Key == key; });
      // A key the module lacks keeps its place in the answer with Id 0, so the results follow the
      // order of the request; the loop below makes no store reads for it.
      TSeriesRecord none;
      none.Module = answer.Module.Id;
      none.Key = key;
      chosen.push_back(found != series.end() ? *found : none);
    }
  }
  for (const TSeriesRecord& s : chosen) {
    TSeriesAnswer a;
    a.Series = s;
    if (s.Id != 0) {
      if (!store.LastBefore(s.Id, params.FromMs, a.Before, error) || !Reduce(store, s, params, a.Data, error))
        return false;
    }
    answer.Series.push_back(std::move(a));
  }
  return true;
}

bool BuildEventList(THistoryStore& store, const THistoryParams& params, const std::string& currentModule,
                    bool newestFirst, TEventList& list, TStoreError& error) {
  list = {};
  list.FromMs = params.FromMs;
  list.ToMs = params.ToMs;
  std::vector<TModuleRecord> modules;
  if (!ChooseModule(store, params.Module, currentModule, modules, list.HasModule, list.Module, error)) return false;
  // An empty or reversed range still reports the module, and leaving here guarantees a positive
  // span for the windows.
  if (!list.HasModule || params.FromMs >= params.ToMs) return true;
  std::vector<TSeriesRecord> series;
  if (!store.SeriesOf(list.Module.Id, series, error)) return false;
  std::vector<TSeriesRecord> states;
  for (const TSeriesRecord& s : series)
    if (IsStateSeries(s.Key.Kind) &&
        Wanted(params.Kinds, s.Key.Kind == TSeriesKind::Input ? TEventKind::Input : TEventKind::Output))
      states.push_back(s);
  // One visit covers both link and command events, so its callback checks the kind again for when
  // just one of them is wanted.
  const bool events = Wanted(params.Kinds, TEventKind::Link) || Wanted(params.Kinds, TEventKind::Command);
  const std::size_t limit = static_cast<std::size_t>(std::max(params.Limit, 1));

  // The range in windows from its newest (or oldest) end, so that memory follows the
  // window and not the range; a window that holds little makes the next one larger.
  const std::int64_t span = params.ToMs - params.FromMs;
  // Starts at one hour in milliseconds, or the whole range if that is shorter.
  std::int64_t window = std::min<std::int64_t>(3600000, span);
  std::int64_t done = newestFirst ? params.ToMs : params.FromMs;
  std::vector<TEventLine> lines;
  while (newestFirst ? done > params.FromMs : done < params.ToMs) {
    const std::int64_t lo = newestFirst ? std::max(params.FromMs, done - window) : done;
    const std::int64_t hi = newestFirst ? done : std::min(params.ToMs, done + window);
    lines.clear();
    for (const TSeriesRecord& s : states) {
      const bool input = s.Key.Kind == TSeriesKind::Input;
      if (!store.VisitSamples(s.Id, lo, hi, newestFirst,
                              [&](const TSampleRecord& r) {
                                lines.push_back({r.TimeMs, input ? TEventKind::Input : TEventKind::Output,
                                                 s.Key.Number, s.Label, r.Value != 0.0 ? "on" : "off",
                                                 ChangeCauseName(r.Cause)});
                                return true;
                              },
                              error))
        return false;
    }
    if (events &&
        !store.VisitEvents(list.Module.Id, lo, hi, newestFirst,
                           [&](const TEventRecord& e) {
                             if (!Wanted(params.Kinds, e.Kind)) return true;
                             lines.push_back({e.TimeMs, e.Kind, e.Number,
                                              e.Kind == TEventKind::Command ? e.Detail : std::string(), e.State,
                                              e.Cause});
                             return true;
                           },
                           error))
      return false;
    // Windows follow each other in output order, so sorting within one is enough. Being stable,
    // the sort keeps lines of equal time as they were appended: state series in store order, then
    // events.
    std::stable_sort(lines.begin(), lines.end(), [&](const TEventLine& a, const TEventLine& b) {
      return newestFirst ? a.TimeMs > b.TimeMs : a.TimeMs < b.TimeMs;
    });
    // Lines never exceeds limit, so the subtraction cannot wrap. With limit 100, 90 lines held and
    // 25 new, 10 are copied and Truncated is set. Exactly 100 does not stop the loop; a later
    // window must yield a line before the list counts as truncated.
    if (list.Lines.size() + lines.size() > limit) {
      list.Lines.insert(list.Lines.end(), lines.begin(), lines.begin() + static_cast<long>(limit - list.Lines.size()));
      list.Truncated = true;
      break;
    }
    list.Lines.insert(list.Lines.end(), lines.begin(), lines.end());
    // Quiet stretches widen the window from 1 to 4 to 16 hours, up to the span, which saves store
    // reads over sparse ranges.
    if (lines.size() < 1000) window = std::min(span, window * 4);
    done = newestFirst ? lo : hi;
  }
  return true;
}

}  // namespace tarvo::history
