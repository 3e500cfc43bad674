#include "history/record/uHistoryRecorder.h"

#include "foundation/uThreadName.h"

namespace tarvo::history {

namespace {

using tarvo::core::TModuleEvent;
using tarvo::core::TModuleEventType;

constexpr std::size_t BatchLimit = 2000;  // rows that make a commit due at once

}  // namespace

THistoryRecorder::THistoryRecorder(tarvo::core::TModuleFeed& feed, std::shared_ptr<THistoryStore> store,
                                   TRecorderOptions options, TFailure onFailure)
    : FFeed(feed),
      FStore(store),
      FOptions(std::move(options)),
      FOnFailure(std::move(onFailure)),
      FWriter(std::move(store)),
      FTracker(
          [this](const std::string& ident) {
            TLastValues last;
            TStoreError error;
            if (!FFailed && !FWriter.LastValues(ident, last, error)) Fail(error);
            return last;
          },
          FOptions.Timing) {}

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

bool THistoryRecorder::Write(bool force) {
  if (FFailed) return false;
  TStoreError error;
  if (!FWriter.Add(FRows, error)) {
    Fail(error);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(FModuleLock);
    FCurrentModule = FTracker.Module();
  }
  const std::int64_t now = Now();
  if (!force && now - FLastCommit < FOptions.CommitMs && FWriter.Pending() < BatchLimit) return true;
  FLastCommit = now;
  if (!FWriter.Commit(error)) {
    Fail(error);
    return false;
  }
  FWritten = FWriter.Written();
  return true;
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
  auto lastRound = std::chrono::steady_clock::now();
  while (!FStop && !FFailed) {
    // What is queued first, then the round of what is due (values, keep-alives, the
    // commit): every quarter of a second when idle, at least every 100 ms however busy
    // the feed is.
    if (FSubscription->Next(event, std::chrono::milliseconds(250))) {
      Handle(event);
      if (FRows.size() < BatchLimit && std::chrono::steady_clock::now() - lastRound < std::chrono::milliseconds(100))
        continue;
    }
    lastRound = std::chrono::steady_clock::now();
    const std::int64_t now = Now();
    FTracker.Tick(now, FRows);
    if (!Write(false)) break;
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
  Write(true);
}

}  // namespace tarvo::history
