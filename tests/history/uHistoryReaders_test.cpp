// The documents' connections: each request its own up to the limit, then turns; a
// store in memory is shared; a file that cannot be read says so.
#include "history/store/uHistoryReaders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/history/HistoryTestSupport.h"
#include "tests/support/uTestWait.h"

using namespace tarvo::history;

TEST(HistoryReaders, EachRequestItsOwnConnectionUpToTheLimit) {
  TScratchFolder folder;
  const std::string file = folder.File("history.sqlite");
  TStoreError error;
  ASSERT_TRUE(THistoryStore::Open(file, error));
  auto readers = THistoryReaders::ForFile(file, 2);
  auto a = readers->Acquire(error);
  auto b = readers->Acquire(error);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  std::atomic<THistoryStore*> third{nullptr};
  std::thread waiting([&] {
    TStoreError e;
    auto c = readers->Acquire(e);
    third = c.get();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(third.load(), nullptr) << "the third waits for a connection";
  THistoryStore* returned = a.get();
  a.reset();
  EXPECT_TRUE(WaitUntil([&] { return third.load() == returned; })) << "and gets the one given back";
  waiting.join();
  // Leases keep the pool alive after its owner lets go.
  readers.reset();
  std::vector<TModuleRecord> modules;
  EXPECT_TRUE(b->Modules(modules, error));
}

TEST(HistoryReaders, AStoreInMemoryIsSharedAndAMissingFileSaysSo) {
  TStoreError error;
  std::shared_ptr<THistoryStore> memory = THistoryStore::Open(THistoryStore::Memory, error);
  auto shared = THistoryReaders::ForStore(memory);
  EXPECT_EQ(shared->Acquire(error).get(), memory.get());
  EXPECT_EQ(shared->Acquire(error).get(), memory.get());
  TScratchFolder folder;
  auto missing = THistoryReaders::ForFile(folder.File("none/history.sqlite"), 2);
  EXPECT_FALSE(missing->Acquire(error));
  EXPECT_NE(error.Kind, TStoreFailure::None);
  EXPECT_FALSE(missing->Acquire(error)) << "a failed open gives its place back";
  EXPECT_FALSE(missing->Acquire(error));
}
