/*
 * Resolves module identities and series keys to database ids through two in-memory caches, so that
 * a name already seen needs no query in Add. Add queues rows in FBatch and the newest time per
 * module in FSeen; Commit folds FSeen into the batch and hands it to the store. LastValues fills
 * the same caches while it reads the last samples.
 */
#include "history/record/uHistoryWriter.h"

#include <algorithm>
#include <limits>

namespace tarvo::history {

namespace {

constexpr std::size_t BusyDropLimit = 200000;  // rows kept while another program holds the file

}  // namespace

// A failed lookup caches nothing, so a later call asks the store again. timeMs matters just for a
// module new to the store, where it becomes the first and last time.
bool THistoryWriter::ModuleId(const std::string& ident, std::int64_t timeMs, std::int64_t& id, TStoreError& error) {
  auto known = FModules.find(ident);
  if (known != FModules.end()) {
    id = known->second;
    return true;
  }
  if (!FStore->FindOrAddModule(ident, timeMs, id, error)) return false;
  FModules[ident] = id;
  return true;
}

bool THistoryWriter::LastValues(const std::string& ident, TLastValues& last, TStoreError& error) {
  last.clear();
  std::vector<TModuleRecord> modules;
  if (!FStore->Modules(modules, error)) return false;
  for (const TModuleRecord& m : modules) {
    if (m.Ident != ident) continue;
    std::vector<TSeriesRecord> series;
    if (!FStore->SeriesOf(m.Id, series, error)) return false;
    for (const TSeriesRecord& s : series) {
      FSeries[{m.Id, s.Key}] = s;
      std::optional<TSampleRecord> sample;
      if (!FStore->LastBefore(s.Id, std::numeric_limits<std::int64_t>::max(), sample, error)) return false;
      if (sample) last[s.Key] = *sample;
    }
    FModules[ident] = m.Id;
  }
  return true;
}

bool THistoryWriter::Add(TTrackedRows& rows, TStoreError& error) {
  for (TTrackedRow& row : rows) {
    std::int64_t module = 0;
    const std::int64_t timeMs = row.Type == TTrackedRow::TType::Event ? row.Event.TimeMs : row.Sample.TimeMs;
    if (!ModuleId(row.Module, timeMs, module, error)) return false;
    if (row.Type == TTrackedRow::TType::Event) {
      FBatch.Events.push_back({module, row.Event});
      FSeen[module] = std::max(FSeen[module], row.Event.TimeMs);
      continue;
    }
    auto known = FSeries.find({module, row.Key});
    if (known == FSeries.end()) {
      TSeriesRecord record;
      if (!FStore->FindOrAddSeries(module, row.Key, row.Label, row.Unit, row.Shown, record, error)) return false;
      known = FSeries.emplace(std::make_pair(module, row.Key), record).first;
    }
    TSeriesRecord& series = known->second;
    if (row.Type == TTrackedRow::TType::Series) {
      // The cached record changes along with the queued update, so the same names sent twice queue
      // one update.
      if (series.Label != row.Label || series.Unit != row.Unit || series.Shown != row.Shown) {
        series.Label = row.Label;
        series.Unit = row.Unit;
        series.Shown = row.Shown;
        FBatch.SeriesUpdates.push_back(series);
      }
      continue;
    }
    FBatch.Samples.push_back({series.Id, row.Sample, row.Key.Kind});
    FSeen[module] = std::max(FSeen[module], row.Sample.TimeMs);
  }
  rows.clear();
  return true;
}

bool THistoryWriter::Commit(TStoreError& error) {
  if (FBatch.Empty() && FSeen.empty()) return true;
  for (const auto& [module, lastMs] : FSeen) FBatch.ModulesSeen.emplace_back(module, lastMs);
  FSeen.clear();
  // Counted before Clear empties the batch; series updates and module times are left out.
  const std::size_t rows = FBatch.Samples.size() + FBatch.Events.size();
  if (FStore->Write(FBatch, error)) {
    FWritten += rows;
    FBatch.Clear();
    return true;
  }
  if (error.Kind != TStoreFailure::Busy) return false;
  // The batch waits for the next turn, within bounds.
  FBatch.ModulesSeen.clear();
  // The whole batch goes, not its oldest part: at 200000 entries it still waits, at 200001 Pending
  // falls to 0.
  if (FBatch.Size() > BusyDropLimit) FBatch.Clear();
  // The caller sees success while the store is busy; Pending tells that rows are still waiting.
  error = {};
  return true;
}

}  // namespace tarvo::history
