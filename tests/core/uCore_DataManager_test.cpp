// Data manager and fresh data: validity levels, sizes and error counters.

#include "core/uCore_DataManager.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tarvo::core;

namespace {

TEST(FreshData, StartsNeverReadAndClearKeepsCounters) {
  TRef<TFreshData> f = MakeRef<TFreshData>();
  f->SetSize(2, 2, 60);
  f->SetInputs({true, true}, true);
  f->SetTemperature(true, 21.5);
  EXPECT_EQ(f->OutputErrorCount(), TDataErrorCount::Never);
  EXPECT_EQ(f->CounterErrorCount(), TDataErrorCount::Never);
  // Clear resets the values but not the error counts: inputs stay at 0 because they were read
  // once, outputs stay at Never because they were not.
  f->Clear();
  EXPECT_EQ(f->InputErrorCount(), 0);
  EXPECT_EQ(f->OutputErrorCount(), TDataErrorCount::Never);
  TReadGuard<IFreshData> g(*f);
  EXPECT_FALSE(f->GetInputs()->Get(0));
  EXPECT_EQ(f->GetTemperatures()->Get(0), 0.0);
}

// A fresh configuration's values have not been read yet, whatever the last connection read.
TEST(FreshData, ANewSizeStartsEveryGroupNeverRead) {
  TRef<TFreshData> f = MakeRef<TFreshData>();
  f->SetSize(2, 1, 60);
  f->SetInputs({true, true}, true);
  f->SetOutputs({true}, true);
  f->SetCounters({1, 2}, true);
  f->SetTemperature(true, 20.0);
  f->Clear();  // the link was lost
  // The sizes are the same as before, so skipping the work for an unchanged size would leave the
  // counts at 0 and fail the checks below.
  f->SetSize(2, 1, 60);  // the configuration read again
  EXPECT_EQ(f->InputErrorCount(), TDataErrorCount::Never);
  EXPECT_EQ(f->OutputErrorCount(), TDataErrorCount::Never);
  EXPECT_EQ(f->CounterErrorCount(), TDataErrorCount::Never);
  EXPECT_EQ(f->TemperatureErrorCount(), TDataErrorCount::Never);
}

TEST(FreshData, SizesFollowInputsOutputsAndCounterLimit) {
  // The counters follow the inputs up to the limit: 80 inputs with a limit of 60 give 60 counters,
  // 12 give 12. Negative counts are treated as 0.
  struct Case {
    int in, out, limit, counters;
  } cases[] = {{12, 4, 60, 12}, {80, 4, 60, 60}, {0, 3, 60, 0}, {-1, -1, 60, 0}};
  for (const Case& c : cases) {
    TRef<TFreshData> f = MakeRef<TFreshData>();
    f->SetSize(c.in, c.out, c.limit);
    TReadGuard<IFreshData> g(*f);
    EXPECT_EQ(f->GetInputs()->GetCount(), std::max(c.in, 0));
    EXPECT_EQ(f->GetOutputs()->GetCount(), std::max(c.out, 0));
    EXPECT_EQ(f->GetCounters()->GetCount(), c.counters);
    EXPECT_EQ(f->GetTemperatures()->GetCount(), 1);
  }
}

TEST(FreshData, FailedOrShortReadsCountErrorsAndKeepValues) {
  TRef<TFreshData> f = MakeRef<TFreshData>();
  f->SetSize(3, 0, 60);
  TRef<IArrayBooleanReadOnly> view = f->GetInputs();  // the same object, not a copy
  f->SetInputs({true, false, true, true}, true);      // longer is fine
  EXPECT_EQ(f->InputErrorCount(), 0);
  // A short reading is refused as a whole; its two values do not overwrite the first two inputs.
  f->SetInputs({false, false}, true);  // short
  EXPECT_EQ(f->InputErrorCount(), 1);
  f->SetInputs({false, false, false}, false);  // failed
  EXPECT_EQ(f->InputErrorCount(), 2);
  {
    TReadGuard<IFreshData> g(*f);
    EXPECT_TRUE(view->Get(0));
    EXPECT_TRUE(view->Get(2));
  }
  f->SetCounters({5, 6, 7}, true);
  f->SetCounters({}, true);
  EXPECT_EQ(f->CounterErrorCount(), 1);
  f->SetTemperature(false, 99.0);
  // The temperature has not been read yet, so its count is already at the maximum and a failure
  // cannot raise it. After the good reading below it starts from 0, and one failure gives 1.
  EXPECT_EQ(f->TemperatureErrorCount(), TDataErrorCount::Never);  // saturates
  f->SetTemperature(true, -3.5);
  f->SetTemperature(false, 99.0);
  EXPECT_EQ(f->TemperatureErrorCount(), 1);
  TReadGuard<IFreshData> g(*f);
  EXPECT_EQ(f->GetCounters()->Get(2), 7u);
  EXPECT_EQ(f->GetTemperatures()->Get(0), -3.5);
}

// Never is the largest 32-bit signed value, so one more increment would overflow. Clear means just
// read and sets 0; Reset goes back to Never.
TEST(DataErrorCount, IncrementSaturatesAndResetMeansNever) {
  TRef<TDataErrorCount> c = MakeRef<TDataErrorCount>();
  EXPECT_EQ(c->Count(), 2147483647);
  c->Increment();
  EXPECT_EQ(c->Count(), 2147483647);
  c->Clear();
  c->Increment();
  EXPECT_EQ(c->Count(), 1);
  c->Reset();
  EXPECT_EQ(c->Count(), 2147483647);
}

TEST(DataManager, InvalidateDropsValidityAndValues) {
  TDataManager dm;
  EXPECT_FALSE(dm.Info.Valid);
  EXPECT_EQ(dm.Language.load(), 'c');
  dm.BeginWrite();
  dm.Info.Valid = true;
  dm.Configuration.Valid = true;
  dm.Configuration.Inputs.resize(2);
  dm.Fresh->SetSize(2, 0, 60);
  dm.Fresh->SetInputs({true, true}, true);
  EXPECT_EQ(dm.InputCount(), 2);
  dm.EndWrite();
  dm.Invalidate();
  dm.BeginRead();
  EXPECT_FALSE(dm.Info.Valid);
  EXPECT_FALSE(dm.Configuration.Valid);
  // The fresh data has a lock of its own, taken here inside the data manager's.
  dm.Fresh->BeginRead();
  EXPECT_FALSE(dm.Fresh->GetInputs()->Get(1));
  dm.Fresh->EndRead();
  // Asking for the write lock while reading is misuse and names the lock.
  try {
    dm.BeginWrite();
    ADD_FAILURE() << "no error";
  } catch (const EMultiReadExclusiveWriteSynchronizerExtendedException& e) {
    EXPECT_STREQ(e.what(), "TDataManager is currently locked for reading!");
  }
  // The refused write request leaves the read lock held, so it still has to be released.
  dm.EndRead();
}

TEST(DataManager, ReadersAndWriterRunTogether) {
  TDataManager dm;
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // Resizing puts the counts back to Never until SetInputs follows. One write lock around both
      // keeps readers of the data manager from seeing the state between them.
      TWriteGuard<TDataManager> g(dm);
      dm.Configuration.Valid = true;
      dm.Fresh->SetSize(4, 4, 60);
      dm.Fresh->SetInputs({i % 2 == 0, true, false, true}, true);
    }
  });
  int seen = 0;
  for (int i = 0; i < 300; ++i) {
    // Takes the data manager's lock before the fresh data's, the same order as the writer's, so
    // the two threads cannot block each other.
    TReadGuard<TDataManager> g(dm);
    TReadGuard<IFreshData> f(*dm.Fresh);
    seen += dm.Fresh->GetInputs()->Get(1) ? 1 : 0;
    // Written under a read lock only, which works because Language is atomic.
    dm.Language = (i % 2) ? 'e' : 'c';
  }
  writer.join();
  // How often input 1 is seen set depends on how the threads interleave, so no exact number can be
  // expected.
  EXPECT_GE(seen, 0);
  EXPECT_EQ(dm.Fresh->InputErrorCount(), 0);
}

// The two directions report failure differently: an index outside the table gives rate 0, while an
// unknown rate gives -1, because 0 is a valid index (110 baud).
TEST(DataManager, BaudRateTable) {
  EXPECT_EQ(BaudRateFromIndex(0), 110);
  EXPECT_EQ(BaudRateFromIndex(10), 115200);
  EXPECT_EQ(BaudRateFromIndex(12), 0);
  EXPECT_EQ(BaudRateFromIndex(-1), 0);
  EXPECT_EQ(BaudRateIndex(230400), 11);
  EXPECT_EQ(BaudRateIndex(14400), -1);
}

}  // namespace
