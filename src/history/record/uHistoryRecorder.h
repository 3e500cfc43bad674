#pragma once
// The recorder: a thread of its own that reads the module feed through a bounded
// subscription, lets the tracker decide what to keep, and writes it to the store in
// batches (one transaction a second), so a slow disk delays the history and never the
// module. It applies retention at start and every hour. A store that fails (disk full,
// file damaged) is reported once; the recorder then stops and the program runs on.
//
// Usage:
//   THistoryRecorder recorder(core.Feed(), store, options, [](const TStoreError& e) { tell(e); });
//   recorder.Start();
//   ...
//   recorder.Stop();   // writes what waits; before the feed goes
//
// Thread rules: Start, Stop and Dropped from the owner's thread; the rest from any thread.
// Must be stopped (or destroyed) before the feed it reads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/uCore_ModuleFeed.h"
#include "history/record/uHistoryTracker.h"
#include "history/record/uHistoryWriter.h"
#include "history/store/uHistoryStore.h"

namespace tarvo::history {

struct TRecorderOptions {
  int KeepDays = 90;
  std::int64_t MaxBytes = 200ll * 1024 * 1024;
  std::function<std::int64_t()> Clock;  // wall clock in ms; the system's when empty
  TTrackerTiming Timing;
  std::int64_t CommitMs = 1000;
  std::int64_t RetentionEveryMs = 3600000;
  std::size_t QueueLimit = 4096;        // feed events waiting for the recorder
};

class THistoryRecorder {
 public:
  using TFailure = std::function<void(const TStoreError& error)>;

  THistoryRecorder(tarvo::core::TModuleFeed& feed, std::shared_ptr<THistoryStore> store, TRecorderOptions options,
                   TFailure onFailure);
  ~THistoryRecorder();
  THistoryRecorder(const THistoryRecorder&) = delete;
  THistoryRecorder& operator=(const THistoryRecorder&) = delete;

  void Start();
  void Stop();

  // False once the store failed.
  bool Recording() const { return !FFailed.load(); }
  // Rows written so far; feed events lost while the recorder was behind.
  std::uint64_t Written() const { return FWritten.load(); }
  std::uint64_t Dropped() const;
  // The module identity the rows go to now (empty before any).
  std::string CurrentModule() const;

 private:
  void Run();
  std::int64_t Now() const;
  void Handle(const tarvo::core::TModuleEvent& event);
  // The tracker's rows to the writer, and the batch to the file when it is due.
  bool Write(bool force);
  void Fail(const TStoreError& error);

  tarvo::core::TModuleFeed& FFeed;
  std::shared_ptr<THistoryStore> FStore;
  const TRecorderOptions FOptions;
  TFailure FOnFailure;
  std::unique_ptr<tarvo::core::TModuleFeedSubscription> FSubscription;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FFailed{false};
  std::atomic<std::uint64_t> FWritten{0};
  std::uint64_t FDroppedAtStop = 0;

  // The recorder thread's own.
  THistoryWriter FWriter;
  THistoryTracker FTracker;
  TTrackedRows FRows;
  std::int64_t FLastCommit = 0;
  std::int64_t FNextRetention = 0;
  mutable std::mutex FModuleLock;
  std::string FCurrentModule;  // under FModuleLock
};

}  // namespace tarvo::history
