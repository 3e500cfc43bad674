/*
 * Implements a re-entrant reader/writer lock and a named wrapper that turns misuse into
 * exceptions. The lock's state is guarded by one mutex, and waiters share one condition variable,
 * each rechecking its own condition when woken. A releasing writer records how many readers were
 * waiting, and the next writer holds back until those have entered. The wrapper checks what the
 * calling thread holds before it releases anything, because the lock itself silently ignores a
 * wrong release.
 */
#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"

#include <algorithm>

// --- exception ---------------------------------------------------------------

std::string EMultiReadExclusiveWriteSynchronizerExtendedException::MessageFor(const std::string& syncName,
                                                                              std::uint8_t code) {
  switch (code) {
    case 0:
      return syncName + " is currently locked for reading!";
    case 1:
      return syncName + " is not locked for writing!";
    case 2:
      return syncName + " is not locked for reading!";
    default:
      return "Unknown error " + std::to_string(code);
  }
}

EMultiReadExclusiveWriteSynchronizerExtendedException::EMultiReadExclusiveWriteSynchronizerExtendedException(
    const std::string& syncName, std::uint8_t code)
    : std::runtime_error(MessageFor(syncName, code)), FSyncName(syncName), FCode(code) {}

// --- underlying lock -----------------------------------------------------------

TReentrantReadWriteLock::TReader* TReentrantReadWriteLock::Find(std::thread::id id) {
  for (auto& r : FReaders)
    if (r.Thread == id) return &r;
  return nullptr;
}

const TReentrantReadWriteLock::TReader* TReentrantReadWriteLock::Find(std::thread::id id) const {
  for (const auto& r : FReaders)
    if (r.Thread == id) return &r;
  return nullptr;
}

bool TReentrantReadWriteLock::OtherActiveReaders(std::thread::id me) const {
  return std::any_of(FReaders.begin(), FReaders.end(),
                     [me](const TReader& r) { return r.Thread != me && r.Holds > 0 && !r.Suspended; });
}

void TReentrantReadWriteLock::LockShared() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> l(FMutex);
  if (TReader* r = Find(me)) {
    // Nested shared section: never wait, or a waiting writer would deadlock us.
    ++r->Holds;
    return;
  }
  // The writing thread skips the wait, since it would be waiting for its own release.
  if (FWriter != me) {
    // Lets the reader notice a release made since it arrived. If it saw 4 and the count is now 5,
    // it enters even though writers wait; a newcomer that sees 5 must queue behind them.
    const std::uint64_t releases = FReleases;
    ++FWaitingReaders;
    FChanged.wait(l, [&] {
      return FWriter == std::thread::id() && (FWaitingWriters == 0 || FReleases != releases);
    });
    --FWaitingReaders;
    if (FReleases != releases && FAdmittedReaders > 0) --FAdmittedReaders;
  }
  FReaders.push_back(TReader{me, 1, false});
}

void TReentrantReadWriteLock::UnlockShared() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> l(FMutex);
  auto it = std::find_if(FReaders.begin(), FReaders.end(), [me](const TReader& r) { return r.Thread == me; });
  if (it == FReaders.end()) return;
  if (--it->Holds <= 0) {
    // An entry exists only while its thread has holds, so finding one means the thread reads.
    FReaders.erase(it);
    FChanged.notify_all();
  }
}

void TReentrantReadWriteLock::LockExclusive() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> l(FMutex);
  if (FWriter == me) {
    ++FWriteDepth;
    return;
  }
  if (TReader* r = Find(me)) {
    // Stops this thread's shared holds from blocking other writers. Two readers that both ask for
    // exclusive access thus ignore each other's holds and take turns; the wake-up is for a writer
    // that was waiting only for this reader.
    r->Suspended = true;
    FChanged.notify_all();
  }
  ++FWaitingWriters;
  FChanged.wait(l, [&] {
    return FWriter == std::thread::id() && FAdmittedReaders == 0 && !OtherActiveReaders(me);
  });
  --FWaitingWriters;
  // Searched again because the wait releases FMutex, and other threads may have moved the entries
  // meanwhile. Once cleared, the shared holds block other writers again after the exclusive
  // section ends.
  if (TReader* r = Find(me)) r->Suspended = false;
  FWriter = me;
  FWriteDepth = 1;
  // Counts outermost exclusive sections only; nested ones return earlier.
  ++FRevision;
}

void TReentrantReadWriteLock::UnlockExclusive() {
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> l(FMutex);
  if (FWriter != me) return;
  if (--FWriteDepth == 0) {
    FWriter = std::thread::id();
    if (FWaitingReaders > 0) {
      // With three readers waiting this becomes 3, and each one lowers it on entering; writers
      // stay out until it is 0.
      FAdmittedReaders = FWaitingReaders;
      ++FReleases;
    }
    FChanged.notify_all();
  }
}

int TReentrantReadWriteLock::ThreadReadDepth() const {
  std::lock_guard<std::mutex> l(FMutex);
  const TReader* r = Find(std::this_thread::get_id());
  return r ? r->Holds : 0;
}

bool TReentrantReadWriteLock::ThreadHoldsExclusive() const {
  std::lock_guard<std::mutex> l(FMutex);
  return FWriter == std::this_thread::get_id();
}

std::uint32_t TReentrantReadWriteLock::Revision() const {
  std::lock_guard<std::mutex> l(FMutex);
  return FRevision;
}

// --- named lock ----------------------------------------------------------------

TMultiReadExclusiveWriteSynchronizerExtended::TMultiReadExclusiveWriteSynchronizerExtended(std::string name)
    : FName(std::move(name)) {}

int TMultiReadExclusiveWriteSynchronizerExtended::BeginRead() {
  FSync.LockShared();
  // Raised only after the lock is granted, so waiting readers are not counted.
  return ++FReadCount;
}

void TMultiReadExclusiveWriteSynchronizerExtended::EndRead() {
  // Checked per thread: releasing another thread's shared section would corrupt
  // the lock, and a failed call leaves the counts as they were.
  if (FSync.ThreadReadDepth() <= 0)
    throw EMultiReadExclusiveWriteSynchronizerExtendedException(FName, 2);
  --FReadCount;
  FSync.UnlockShared();
}

void TMultiReadExclusiveWriteSynchronizerExtended::BeginWriteChecked(bool checkReaders) {
  FSync.LockExclusive();
  ++FWriteCount;
  // Tested after the lock is taken, so a reading thread may wait before it gets the exception.
  // EndWrite undoes both the count and this one level of the lock; an outer exclusive section
  // stays held.
  if (checkReaders && FSync.ThreadReadDepth() > 0) {
    EndWrite();
    throw EMultiReadExclusiveWriteSynchronizerExtendedException(FName, 0);
  }
}

void TMultiReadExclusiveWriteSynchronizerExtended::EndWrite() {
  if (!FSync.ThreadHoldsExclusive()) throw EMultiReadExclusiveWriteSynchronizerExtendedException(FName, 1);
  // Lowered while the section is still held, so the count covers only the current writer's nested
  // sections.
  --FWriteCount;
  FSync.UnlockExclusive();
}
