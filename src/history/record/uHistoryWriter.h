#pragma once
// The recorder's side of the store: turns the tracker's rows (named by module identity
// and series key) into a batch with the store's ids, finding or creating the modules
// and series on the way, and writes the batch in one transaction. It also reads what
// the file last holds of a module, so that the tracker keeps nothing twice.
//
// Usage:
//   THistoryWriter writer(store);
//   THistoryTracker tracker([&](const std::string& m) { return writer.LastValues(m, error); });
//   writer.Add(rows, error);  ...  writer.Commit(error);
//
// Thread rules: one thread (the recorder's); the store has its own lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "history/record/uHistoryTracker.h"
#include "history/store/uHistoryStore.h"

namespace tarvo::history {

class THistoryWriter {
 public:
  explicit THistoryWriter(std::shared_ptr<THistoryStore> store) : FStore(std::move(store)) {}

  // The newest sample of every series of the module in the file (empty for a new one).
  bool LastValues(const std::string& ident, TLastValues& last, TStoreError& error);
  // Moves the rows into the batch; the rows are emptied.
  bool Add(TTrackedRows& rows, TStoreError& error);
  // Writes the batch. Busy (another program holds the file) keeps it for the next try.
  bool Commit(TStoreError& error);
  std::size_t Pending() const { return FBatch.Size(); }
  std::uint64_t Written() const { return FWritten; }

 private:
  bool ModuleId(const std::string& ident, std::int64_t timeMs, std::int64_t& id, TStoreError& error);

  std::shared_ptr<THistoryStore> FStore;
  TStoreBatch FBatch;
  std::map<std::string, std::int64_t> FModules;
  std::map<std::pair<std::int64_t, TSeriesKey>, TSeriesRecord> FSeries;
  std::map<std::int64_t, std::int64_t> FSeen;  // module id -> newest row time in the batch
  std::uint64_t FWritten = 0;
};

}  // namespace tarvo::history
