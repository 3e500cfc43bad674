#pragma once
// The history file: one SQLite database (or one in memory) holding, per module identity,
// its series and their samples, and the link and command events. The recorder writes
// batches through one store; the documents read through another connection to the same
// file (WAL mode: readers never wait for the writer), or through the same store when it
// lives in memory.
//
// Layout (schema version 1, application id "TFXH"):
//   module(id, ident, first_ms, last_ms)               one row per module identity
//   series(id, module, kind, number, label, unit, shown)  names as the module gave them
//   sample(series, t, value, cause)                     WITHOUT ROWID, key (series, t)
//   rollup(series, level, t, min, max, last, last_t, n) per minute, 5 minutes, 30 minutes, 3 hours
//                                                       (level in ms), kept with each sample
//                                                       (states: not per minute)
//   event(id, module, t, kind, state, cause, detail, number)
// Times are ms since 1970 (UTC). A series belongs to one module, so a file that has seen
// two modules never mixes their values.
//
// Usage:
//   TStoreError error;
//   auto store = THistoryStore::Open(path, error);      // or THistoryStore::Memory
//   if (!store) tell(error.Detail);
//   std::int64_t module;  store->FindOrAddModule("tarvo-0012-0345", now, module, error);
//
// Thread rules: every operation from any thread; each store serialises its own
// connection with its lock. Visitors run under that lock and must not call the store.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/uHistorySeries.h"

namespace tarvo::history {

class TSqliteDb;
class TSqliteStatement;
class TSqliteFailure;

enum class TStoreFailure {
  None,
  Corrupt,     // damaged, or not a history file of ours
  Unwritable,  // no permission, read-only, disk full, file size limit
  Busy,        // another program holds the file's write lock: try again later
  Other,
};

struct TStoreError {
  TStoreFailure Kind = TStoreFailure::None;
  std::string Detail;  // what SQLite and the system said, in English
  explicit operator bool() const { return Kind != TStoreFailure::None; }
};

struct TModuleRecord {
  std::int64_t Id = 0;
  std::string Ident;  // "tarvo-0012-0345"
  std::int64_t FirstMs = 0;
  std::int64_t LastMs = 0;
};

struct TSeriesRecord {
  std::int64_t Id = 0;
  std::int64_t Module = 0;
  TSeriesKey Key;
  std::string Label;  // the module's name for the input or output; may be empty
  std::string Unit;   // temperature: "C", "F" or "K"
  bool Shown = true;
};

struct TSampleRecord {
  std::int64_t TimeMs = 0;
  double Value = 0.0;
  TChangeCause Cause = TChangeCause::None;
  bool operator==(const TSampleRecord&) const = default;
};

// A link or command event (the I/O changes are the state series' samples).
struct TEventRecord {
  std::int64_t TimeMs = 0;
  TEventKind Kind = TEventKind::Link;
  int Number = 0;        // a command's output or counter, 0 when none
  std::string State;     // link: its state; command: "done" or "refused"
  std::string Cause;     // link: the reason; command: who gave it
  std::string Detail;    // command: its text ("type=s&id=3")
  bool operator==(const TEventRecord&) const = default;
};

// What the recorder writes in one transaction.
struct TStoreBatch {
  struct TSample {
    std::int64_t Series = 0;
    TSampleRecord Sample;
    TSeriesKind Kind = TSeriesKind::Counter;  // which rollups it goes into
  };
  struct TEvent {
    std::int64_t Module = 0;
    TEventRecord Event;
  };
  std::vector<TSample> Samples;
  std::vector<TEvent> Events;
  std::vector<TSeriesRecord> SeriesUpdates;                          // label, unit, shown by id
  std::vector<std::pair<std::int64_t, std::int64_t>> ModulesSeen;    // module id, last time seen
  bool Empty() const { return Samples.empty() && Events.empty() && SeriesUpdates.empty() && ModulesSeen.empty(); }
  std::size_t Size() const { return Samples.size() + Events.size() + SeriesUpdates.size() + ModulesSeen.size(); }
  void Clear() { *this = {}; }
};

struct TRetentionResult {
  std::int64_t DeletedSamples = 0;
  std::int64_t DeletedEvents = 0;
  std::int64_t SizeBefore = 0;
  std::int64_t SizeAfter = 0;
};

class THistoryStore {
 public:
  static constexpr const char* Memory = ":memory:";
  static constexpr int SchemaVersion = 1;

  // Opens the file at path (creating it and its folder when missing) for writing, or a
  // new store in memory. Null with the reason when it cannot be used.
  static std::unique_ptr<THistoryStore> Open(const std::string& path, TStoreError& error);
  // Another connection to a file Open has prepared, for reading.
  static std::unique_ptr<THistoryStore> OpenReader(const std::string& path, TStoreError& error);
  ~THistoryStore();
  THistoryStore(const THistoryStore&) = delete;
  THistoryStore& operator=(const THistoryStore&) = delete;

  const std::string& Path() const { return FPath; }

  // ---- writing ----
  bool FindOrAddModule(const std::string& ident, std::int64_t nowMs, std::int64_t& id, TStoreError& error);
  // The series of key for module, created with label, unit and shown when new.
  bool FindOrAddSeries(std::int64_t module, TSeriesKey key, const std::string& label, const std::string& unit,
                       bool shown, TSeriesRecord& record, TStoreError& error);
  bool Write(const TStoreBatch& batch, TStoreError& error);
  // Removes samples and events older than keepDays before nowMs, then the oldest until
  // the file is at most maxBytes (down to nine tenths of it). Each series keeps the
  // one sample in force at the limit, so a state that has not changed for longer is
  // still known.
  bool ApplyRetention(std::int64_t nowMs, int keepDays, std::int64_t maxBytes, TRetentionResult& result,
                      TStoreError& error);

  // ---- reading ----
  bool Modules(std::vector<TModuleRecord>& modules, TStoreError& error);
  bool SeriesOf(std::int64_t module, std::vector<TSeriesRecord>& series, TStoreError& error);
  // The newest sample before beforeMs.
  bool LastBefore(std::int64_t series, std::int64_t beforeMs, std::optional<TSampleRecord>& sample,
                  TStoreError& error);
  // Samples with from <= t < to in time order (or newest first); the visitor returns
  // false to stop.
  using TSampleVisitor = std::function<bool(const TSampleRecord&)>;
  bool VisitSamples(std::int64_t series, std::int64_t from, std::int64_t to, bool newestFirst,
                    const TSampleVisitor& visit, TStoreError& error);
  // The rollups of one level (a width of RollupLevels) starting in [from, to), in time order.
  struct TRollup {
    std::int64_t TimeMs = 0;
    double Min = 0.0, Max = 0.0, Last = 0.0;
    std::size_t Count = 0;
  };
  using TRollupVisitor = std::function<bool(const TRollup&)>;
  bool VisitRollups(std::int64_t series, std::int64_t level, std::int64_t from, std::int64_t to,
                    const TRollupVisitor& visit, TStoreError& error);
  using TEventVisitor = std::function<bool(const TEventRecord&)>;
  bool VisitEvents(std::int64_t module, std::int64_t from, std::int64_t to, bool newestFirst,
                   const TEventVisitor& visit, TStoreError& error);
  // The database's size in bytes (its pages; the write-ahead log aside).
  std::int64_t SizeBytes();

 private:
  THistoryStore(std::string path, std::unique_ptr<TSqliteDb> db);
  void Prepare();
  std::int64_t SizeLocked();
  bool Guard(const std::function<void()>& work, TStoreError& error);

  const std::string FPath;
  std::mutex FLock;
  std::unique_ptr<TSqliteDb> FDb;
  struct TStatements;
  std::unique_ptr<TStatements> FStatements;
};

// The store's result for a failure of SQLite (its code and the system's errno).
TStoreError StoreErrorOf(const TSqliteFailure& failure);

}  // namespace tarvo::history
