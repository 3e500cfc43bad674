#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/uTestWait.h"

namespace {

using TSync = TMultiReadExclusiveWriteSynchronizerExtended;
using ESync = EMultiReadExclusiveWriteSynchronizerExtendedException;

template <class F>
ESync Raised(F f) {
  try {
    f();
  } catch (const ESync& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return ESync("", 255);
}

TEST(TMultiReadExclusiveWriteSynchronizerExtended, MisuseMessages) {
  TSync lock("TMyLock");
  ESync e2 = Raised([&] { lock.EndRead(); });
  EXPECT_EQ(e2.Code(), 2);
  EXPECT_STREQ(e2.what(), "TMyLock is not locked for reading!");
  EXPECT_EQ(e2.SyncName(), "TMyLock");

  ESync e1 = Raised([&] { lock.EndWrite(); });
  EXPECT_EQ(e1.Code(), 1);
  EXPECT_STREQ(e1.what(), "TMyLock is not locked for writing!");
  // Failed releases leave the counts as they were: the lock still works.
  EXPECT_EQ(lock.GetReadCount(), 0);
  EXPECT_EQ(lock.GetWriteCount(), 0);
  EXPECT_EQ(lock.BeginRead(), 1);
  lock.EndRead();

  lock.BeginRead();
  ESync e0 = Raised([&] { lock.BeginWrite(); });
  EXPECT_EQ(e0.Code(), 0);
  EXPECT_STREQ(e0.what(), "TMyLock is currently locked for reading!");
  EXPECT_TRUE(lock.ThreadReads());
  EXPECT_FALSE(lock.ThreadWrites());  // only the shared section is left
  EXPECT_EQ(lock.GetWriteCount(), 0);
  EXPECT_EQ(lock.GetReadCount(), 1);
  lock.BeginWriteChecked(false);  // allowed when asked for explicitly
  EXPECT_TRUE(lock.ThreadWrites());
  lock.EndWrite();
  lock.EndRead();
  EXPECT_FALSE(lock.ThreadReads());

  EXPECT_EQ(ESync::MessageFor("X", 7), "Unknown error 7");
}

TEST(TMultiReadExclusiveWriteSynchronizerExtended, ReleasingAnotherThreadsSectionIsMisuse) {
  TSync lock("TShared");
  lock.BeginRead();
  std::thread([&] {
    ESync e = Raised([&] { lock.EndRead(); });
    EXPECT_EQ(e.Code(), 2);
  }).join();
  EXPECT_EQ(lock.GetReadCount(), 1);
  lock.EndRead();
}

TEST(TMultiReadExclusiveWriteSynchronizerExtended, ReentranceForTheWriter) {
  TSync lock("L");
  lock.BeginWrite();
  lock.BeginWrite();
  EXPECT_EQ(lock.GetWriteCount(), 2);
  lock.BeginRead();  // shared inside exclusive
  lock.EndRead();
  lock.EndWrite();
  EXPECT_TRUE(lock.ThreadWrites());
  lock.EndWrite();
  EXPECT_FALSE(lock.ThreadWrites());
  EXPECT_EQ(lock.GetWriteCount(), 0);
  // Another thread can now write.
  std::thread([&] {
    TWriteGuard g(lock);
  }).join();
}

TEST(TMultiReadExclusiveWriteSynchronizerExtended, ExclusionAndNestedReadsWithWaitingWriter) {
  TSync lock("L");
  int value = 0;  // plain int: ThreadSanitizer checks the exclusion
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        TWriteGuard g(lock);
        ++value;
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        // Nested shared sections must not wait for a queued writer.
        TReadGuard a(lock);
        int v1 = value;
        TReadGuard b(lock);
        EXPECT_EQ(v1, value);
      }
    });
  // Two threads upgrading from shared at once do not deadlock.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        TReadGuard r(lock);
        lock.BeginWriteChecked(false);
        ++value;
        lock.EndWrite();
      }
    });
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (i < 3 || i >= 5) threads[i].join();
  stop = true;
  threads[3].join();
  threads[4].join();
  EXPECT_EQ(value, 3 * 300 + 2 * 50);
  EXPECT_EQ(lock.GetReadCount(), 0);
  EXPECT_EQ(lock.GetWriteCount(), 0);
}

}  // namespace

namespace {

// Two writers taking turns keep a writer waiting at every moment; a reader must
// still get in at the next release instead of waiting for a gap between them.
TEST(TMultiReadExclusiveWriteSynchronizerExtended, ReadersGetInBetweenAlternatingWriters) {
  TSync lock("L");
  constexpr int kMaxPasses = 5000;
  std::atomic<int> passes{0};
  std::atomic<bool> stop{false};
  auto writer = [&] {
    while (!stop && passes.load() < kMaxPasses) {
      TWriteGuard g(lock);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      ++passes;
    }
  };
  std::thread w1(writer), w2(writer);
  EXPECT_TRUE(WaitUntil([&] { return passes.load() >= 20; }, 20000));  // both writers take turns
  const int before = passes.load();
  lock.BeginRead();
  const int waited = passes.load() - before;
  lock.EndRead();
  stop = true;
  w1.join();
  w2.join();
  RecordProperty("writer_passes_waited", waited);
  EXPECT_LT(waited, 500) << "the reader waited through " << waited << " writer passes";
}

}  // namespace
