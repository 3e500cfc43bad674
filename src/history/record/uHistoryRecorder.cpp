#include "history/record/uHistoryRecorder.h"

#include <limits>

#include "foundation/uThreadName.h"

namespace tarvo::history {

namespace {

using tarvo::core::TModuleEvent;
using tarvo::core::TModuleEventType;

constexpr std::size_t BatchLimit = 2000;       // rows that make a commit due at once
constexpr std::size_t BusyDropLimit = 200000;  // rows kept while another program holds the file

}  // namespace

THistoryRecorder::THistoryRecorder(tarvo::core::TModuleFeed& feed, std::shared_ptr<THistoryStore> store,
                                   TRecorderOptions options, TFailure onFailure)
    : FFeed(feed),
      FStore(std::move(store)),
      FOptions(std::move(options)),
      FOnFailure(std::move(onFailure)),
      FTracker([this](const std::string& ident) { return LoadLastValues(ident); }, FOptions.Timing) {}

THistoryRecorder::~THistoryRecorder() { Stop(); }

std::int64_t THistoryRecorder::Now() const {
  return FOptions.Clock ? FOptions.Clock() : tarvo::core::TModuleFeed::NowMs();
}

void THistoryRecorder::Start() {
  if (FThread.joinable() || !FStore) return;
  // Subscribed here, so nothing published after Start is missed.
  FSubscription = FFeed.Subscribe("history", FOptions.QueueLimit);
  FThread = std::thread([this] { Run(); });
}

void THistoryRecorder::Stop() {
  if (!FThread.joinable()) return;
  // The thread sees the flag within its short wait, writes what waits and ends.
  FStop = true;
  FThread.join();
  FSubscription->Close();
  FDroppedAtStop = FSubscription->Dropped();
  FSubscription.reset();
}

std::uint64_t THistoryRecorder::Dropped() const {
  return FSubscription ? FSubscription->Dropped() : FDroppedAtStop;
}

std::string THistoryRecorder::CurrentModule() const {
  std::lock_guard<std::mutex> lock(FModuleLock);
  return FCurrentModule;
}

void THistoryRecorder::Fail(const TStoreError& error) {
  if (FFailed.exchange(true)) return;
  FSubscription->Close();
  if (FOnFailure) FOnFailure(error);
}

bool THistoryRecorder::ModuleId(const std::string& ident, std::int64_t& id) {
  auto known = FModules.find(ident);
  if (known != FModules.end()) {
    id = known->second;
    return true;
  }
  TStoreError error;
  if (!FStore->FindOrAddModule(ident, Now(), id, error)) {
    Fail(error);
    return false;
  }
  FModules[ident] = id;
  return true;
}

TLastValues THistoryRecorder::LoadLastValues(const std::string& ident) {
  TLastValues last;
  if (FFailed) return last;
  std::vector<TModuleRecord> modules;
  TStoreError error;
  if (!FStore->Modules(modules, error)) {
    Fail(error);
    return last;
  }
  for (const TModuleRecord& m : modules) {
    if (m.Ident != ident) continue;
    std::vector<TSeriesRecord> series;
    if (!FStore->SeriesOf(m.Id, series, error)) {
      Fail(error);
      return last;
    }
    for (const TSeriesRecord& s : series) {
      FSeries[{m.Id, s.Key}] = s;
      std::optional<TSampleRecord> sample;
      if (!FStore->LastBefore(s.Id, std::numeric_limits<std::int64_t>::max(), sample, error)) {
        Fail(error);
        return last;
      }
      if (sample) last[s.Key] = *sample;
    }
    FModules[ident] = m.Id;
  }
  return last;
}

void THistoryRecorder::Handle(const TModuleEvent& event) {
  const std::int64_t now = Now();
  if (event.Type != TModuleEventType::Resync) {
    FTracker.Handle(event, now, FRows);
    return;
  }
  // Events were lost: the newest picture and link state tell what holds now.
  TModuleEvent picture;
  picture.Type = TModuleEventType::Picture;
  picture.Picture = FFeed.Picture();
  picture.TimeMs = picture.Picture->TimeMs;
  FTracker.Handle(picture, now, FRows);
  FTracker.Handle(FFeed.LastLink(), now, FRows);
}

bool THistoryRecorder::Collect() {
  for (TTrackedRow& row : FRows) {
    if (FFailed) return false;
    std::int64_t module = 0;
    if (!ModuleId(row.Module, module)) return false;
    if (row.Type == TTrackedRow::TType::Event) {
      FBatch.Events.push_back({module, row.Event});
      FSeen[module] = std::max(FSeen[module], row.Event.TimeMs);
      continue;
    }
    auto known = FSeries.find({module, row.Key});
    if (known == FSeries.end()) {
      TSeriesRecord record;
      TStoreError error;
      if (!FStore->FindOrAddSeries(module, row.Key, row.Label, row.Unit, row.Shown, record, error)) {
        Fail(error);
        return false;
      }
      known = FSeries.emplace(std::make_pair(module, row.Key), record).first;
    }
    TSeriesRecord& series = known->second;
    if (row.Type == TTrackedRow::TType::Series) {
      if (series.Label != row.Label || series.Unit != row.Unit || series.Shown != row.Shown) {
        series.Label = row.Label;
        series.Unit = row.Unit;
        series.Shown = row.Shown;
        FBatch.SeriesUpdates.push_back(series);
      }
      continue;
    }
    FBatch.Samples.push_back({series.Id, row.Sample});
    FSeen[module] = std::max(FSeen[module], row.Sample.TimeMs);
  }
  FRows.clear();
  std::lock_guard<std::mutex> lock(FModuleLock);
  FCurrentModule = FTracker.Module();
  return true;
}

bool THistoryRecorder::Commit(bool force) {
  const std::int64_t now = Now();
  if (FBatch.Empty() && FSeen.empty()) return true;
  if (!force && now - FLastCommit < FOptions.CommitMs && FBatch.Size() < BatchLimit) return true;
  for (const auto& [module, lastMs] : FSeen) FBatch.ModulesSeen.emplace_back(module, lastMs);
  FSeen.clear();
  TStoreError error;
  FLastCommit = now;
  const std::size_t rows = FBatch.Samples.size() + FBatch.Events.size();
  if (FStore->Write(FBatch, error)) {
    FWritten += rows;
    FBatch.Clear();
    return true;
  }
  if (error.Kind == TStoreFailure::Busy) {
    // Another program holds the file for a moment: the batch waits for the next turn.
    FBatch.ModulesSeen.clear();
    if (FBatch.Size() > BusyDropLimit) FBatch.Clear();
    return true;
  }
  Fail(error);
  return false;
}

void THistoryRecorder::Run() {
  SetCurrentThreadName("history");
  std::vector<TModuleRecord> modules;
  TStoreError error;
  if (!FStore->Modules(modules, error)) {
    Fail(error);
    return;
  }
  if (!modules.empty()) FTracker.SetModule(modules.front().Ident);  // the one seen last
  if (FFailed) return;
  FLastCommit = Now();
  FNextRetention = FLastCommit;
  TModuleEvent event;
  while (!FStop && !FFailed) {
    // Everything queued at once, then at most a short wait: values due and keep-alives
    // need the loop to come round now and then.
    if (FSubscription->Next(event, std::chrono::milliseconds(200))) {
      Handle(event);
      if (FRows.size() < BatchLimit) continue;
    }
    const std::int64_t now = Now();
    FTracker.Tick(now, FRows);
    if (!Collect() || !Commit(false)) break;
    if (now >= FNextRetention) {
      FNextRetention = now + FOptions.RetentionEveryMs;
      TRetentionResult result;
      if (!FStore->ApplyRetention(now, FOptions.KeepDays, FOptions.MaxBytes, result, error) &&
          error.Kind != TStoreFailure::Busy) {
        Fail(error);
        break;
      }
    }
  }
  if (FFailed) return;
  // What waits is written before the program goes.
  while (FSubscription->Next(event, std::chrono::milliseconds(0))) Handle(event);
  FTracker.Stop(Now(), FRows);
  if (Collect()) Commit(true);
}

}  // namespace tarvo::history
