#pragma once
// Connections for the documents to read the history file with: several requests at
// once (the charts, the event list, a long CSV export) each get a connection of their
// own, so that none waits behind another; up to a limit, then they take turns. A
// store in memory has only the one connection, which all share.
//
// Usage:
//   auto readers = THistoryReaders::ForFile(path, 4);       // or ForStore(memoryStore)
//   std::shared_ptr<THistoryStore> store = readers->Acquire();  // back to the pool when dropped
//
// Thread rules: every operation from any thread. A connection lent out is used by one
// thread at a time (its own lock guards it anyway).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history/store/uHistoryStore.h"

namespace tarvo::history {

class THistoryReaders : public std::enable_shared_from_this<THistoryReaders> {
 public:
  static std::shared_ptr<THistoryReaders> ForFile(const std::string& path, std::size_t limit);
  static std::shared_ptr<THistoryReaders> ForStore(std::shared_ptr<THistoryStore> store);

  // A connection, null when the file cannot be opened (error says why).
  std::shared_ptr<THistoryStore> Acquire(TStoreError& error);

 private:
  THistoryReaders() = default;
  void Release(THistoryStore* store);

  std::string FPath;
  std::size_t FLimit = 1;
  std::shared_ptr<THistoryStore> FShared;  // a store in memory: everyone's

  std::mutex FLock;
  std::condition_variable FReturned;
  std::vector<std::unique_ptr<THistoryStore>> FIdle;  // under FLock
  std::size_t FOpen = 0;                               // under FLock: idle and lent out
};

}  // namespace tarvo::history
