#pragma once
// Named multi-reader/single-writer lock that reports misuse by name.
//
// Usage:
//   TMultiReadExclusiveWriteSynchronizerExtended FLock{"TDataManager"};   // owned by value
//   { TReadGuard g(FLock);  ... }        // BeginRead ... EndRead
//   { TWriteGuard g(FLock); ... }        // BeginWrite ... EndWrite
//   FLock.BeginWriteChecked(false);       // exclusive even while this thread reads
//
// Re-entrant: a thread may nest shared sections, nest exclusive sections, and take
// shared sections inside its exclusive one. Misuse throws
// EMultiReadExclusiveWriteSynchronizerExtendedException with the lock's name:
//   code 0 "<name> is currently locked for reading!"  BeginWrite while this thread reads
//   code 1 "<name> is not locked for writing!"        EndWrite without exclusive section
//   code 2 "<name> is not locked for reading!"        EndRead without shared section
// A thread that asks for exclusive access while it holds shared sections
// (BeginWriteChecked(false)) lets other writers go first while it waits, so two such
// threads cannot deadlock each other; what it read may have changed meanwhile.
// The guards (TReadGuard/TWriteGuard) work with any type that has
// BeginRead/EndRead, BeginWrite/EndWrite (noded objects too).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class EMultiReadExclusiveWriteSynchronizerExtendedException : public std::runtime_error {
public:
  EMultiReadExclusiveWriteSynchronizerExtendedException(const std::string& syncName, std::uint8_t code);
  const std::string& SyncName() const { return FSyncName; }
  std::uint8_t Code() const { return FCode; }

  static std::string MessageFor(const std::string& syncName, std::uint8_t code);

private:
  std::string FSyncName;
  std::uint8_t FCode;
};

// The underlying lock, re-entrant per thread as described above. Writers go before
// readers that arrive while a writer waits; when a writer releases the lock, the
// readers waiting then go first, so that writers taking turns cannot starve them.
// Thread rules: any thread; each thread releases only what it took.
class TReentrantReadWriteLock {
public:
  void LockShared();
  void UnlockShared();  // precondition: ThreadReadDepth() > 0
  void LockExclusive();
  void UnlockExclusive();  // precondition: ThreadHoldsExclusive()
  int ThreadReadDepth() const;
  bool ThreadHoldsExclusive() const;
  std::uint32_t Revision() const;

private:
  struct TReader {
    std::thread::id Thread;
    int Holds = 0;
    bool Suspended = false;  // waiting for exclusive access; does not block other writers
  };
  TReader* Find(std::thread::id id);
  const TReader* Find(std::thread::id id) const;
  bool OtherActiveReaders(std::thread::id me) const;

  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TReader> FReaders;
  std::thread::id FWriter;
  int FWriteDepth = 0;
  int FWaitingWriters = 0;
  int FWaitingReaders = 0;
  // Readers let in by the last writer's release that have not entered yet; no
  // writer enters before them.
  int FAdmittedReaders = 0;
  std::uint64_t FReleases = 0;  // exclusive releases that let readers in
  std::uint32_t FRevision = 0;
};

// Thread rules: any thread; every operation is thread-safe.
class TMultiReadExclusiveWriteSynchronizerExtended {
public:
  explicit TMultiReadExclusiveWriteSynchronizerExtended(std::string name);
  TMultiReadExclusiveWriteSynchronizerExtended(const TMultiReadExclusiveWriteSynchronizerExtended&) = delete;
  TMultiReadExclusiveWriteSynchronizerExtended& operator=(const TMultiReadExclusiveWriteSynchronizerExtended&) =
      delete;

  const std::string& GetName() const { return FName; }
  int GetReadCount() const { return FReadCount.load(); }
  int GetWriteCount() const { return FWriteCount.load(); }

  // Returns the new read count (all threads).
  int BeginRead();
  void EndRead();
  void BeginWrite() { BeginWriteChecked(true); }
  void BeginWriteChecked(bool checkReaders);
  void EndWrite();
  std::uint32_t RevisionLevel() const { return FSync.Revision(); }

  // Whether the calling thread holds a shared / the exclusive section.
  bool ThreadReads() const { return FSync.ThreadReadDepth() > 0; }
  bool ThreadWrites() const { return FSync.ThreadHoldsExclusive(); }

private:
  TReentrantReadWriteLock FSync;
  std::atomic<int> FReadCount{0};
  std::atomic<int> FWriteCount{0};
  const std::string FName;
};

template <class L>
class TReadGuard {
public:
  explicit TReadGuard(L& lock) : FLock(lock) { FLock.BeginRead(); }
  ~TReadGuard() { FLock.EndRead(); }
  TReadGuard(const TReadGuard&) = delete;
  TReadGuard& operator=(const TReadGuard&) = delete;

private:
  L& FLock;
};

template <class L>
class TWriteGuard {
public:
  explicit TWriteGuard(L& lock) : FLock(lock) { FLock.BeginWrite(); }
  ~TWriteGuard() { FLock.EndWrite(); }
  TWriteGuard(const TWriteGuard&) = delete;
  TWriteGuard& operator=(const TWriteGuard&) = delete;

private:
  L& FLock;
};
