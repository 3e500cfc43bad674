/*
 * Lends out store connections under a limit. A pool from ForFile opens them on demand, while one
 * from ForStore hands the same store to each caller. Acquire takes an idle connection, opens a new
 * one, or blocks until the deleter of a lent pointer calls Release.
 */
#include "history/store/uHistoryReaders.h"

namespace tarvo::history {

std::shared_ptr<THistoryReaders> THistoryReaders::ForFile(const std::string& path, std::size_t limit) {
  std::shared_ptr<THistoryReaders> readers(new THistoryReaders);
  readers->FPath = path;
  // With a limit of 0, Acquire would wait for ever.
  readers->FLimit = limit > 0 ? limit : 1;
  return readers;
}

std::shared_ptr<THistoryReaders> THistoryReaders::ForStore(std::shared_ptr<THistoryStore> store) {
  std::shared_ptr<THistoryReaders> readers(new THistoryReaders);
  readers->FShared = std::move(store);
  return readers;
}

std::shared_ptr<THistoryStore> THistoryReaders::Acquire(TStoreError& error) {
  if (FShared) return FShared;
  std::unique_ptr<THistoryStore> store;
  {
    std::unique_lock<std::mutex> lock(FLock);
    FReturned.wait(lock, [this] { return !FIdle.empty() || FOpen < FLimit; });
    if (!FIdle.empty()) {
      store = std::move(FIdle.back());
      FIdle.pop_back();
    } else {
      ++FOpen;  // this one's place, taken before the file is opened outside the lock
    }
  }
  if (!store) {
    store = THistoryStore::OpenReader(FPath, error);
    if (!store) {
      // Gives back the place counted above and wakes a waiter, who can now try to open.
      std::lock_guard<std::mutex> lock(FLock);
      --FOpen;
      FReturned.notify_one();
      return nullptr;
    }
  }
  // The lease gives the connection back to the pool, which it keeps alive until then.
  std::shared_ptr<THistoryReaders> self = shared_from_this();
  return std::shared_ptr<THistoryStore>(store.release(), [self](THistoryStore* s) { self->Release(s); });
}

void THistoryReaders::Release(THistoryStore* store) {
  std::lock_guard<std::mutex> lock(FLock);
  // Takes ownership again of the pointer released in Acquire.
  FIdle.emplace_back(store);
  FReturned.notify_one();
}

}  // namespace tarvo::history
