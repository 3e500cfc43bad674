// The received-bytes signal with a waiter that reads the connection itself: what other
// threads announce (bytes they read, a close) must still end that wait at once.

#include "comm/uCI_ReceivedSignal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/comm/uCI_TestWait.h"

namespace tarvo::comm {
namespace {

using Clock = std::chrono::steady_clock;
using test::ElapsedMs;

// A silent connection: a wait lasts until the wake-up descriptor is readable or the
// time is up. Unavailable, when asked, stands for a connection that cannot be read.
class TSilentConnection : public ICIReceiveHere {
 public:
  explicit TSilentConnection(bool available = true) : FAvailable(available) {}
  TCIReceiveHereResult ReceiveHere(std::int32_t timeoutMs, int wakeFd) override {
    ++Calls;
    if (!FAvailable) return TCIReceiveHereResult::Unavailable;
    pollfd p{wakeFd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0 ? TCIReceiveHereResult::Woken : TCIReceiveHereResult::TimedOut;
  }
  void HoldReceiving() override {}
  void ReleaseReceiving() override {}
  std::atomic<int> Calls{0};

 private:
  bool FAvailable;
};

struct TWaitCase {
  const char* Name;
  bool Available;  // the connection can be read (else the wait falls back to the condition)
  bool Close;      // the other thread begins a close instead of announcing bytes
  TCIWaitResult Expected;
};

class ReceivedSignal : public ::testing::TestWithParam<TWaitCase> {};

// Many runs with the announcement at different moments around the start of the wait:
// a lost wake-up would cost the whole 2 s.
TEST_P(ReceivedSignal, AnAnnouncementFromAnotherThreadEndsTheWaitAtOnce) {
  const TWaitCase& c = GetParam();
  for (int run = 0; run < 100; ++run) {
    TCIReceivedSignal signal;
    TSilentConnection connection(c.Available);
    std::atomic<bool> closing{false};
    std::atomic<bool> received{false};  // bytes in the buffer, announced after
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(run * 20));
      if (c.Close) {
        signal.Change([&] { closing = true; });
      } else {
        received = true;
        signal.Signal();
      }
    });
    const auto t = Clock::now();
    const TCIWaitResult r = signal.Wait(
        2000, [&] { return closing.load(); }, [&] { return received.load(); }, &connection);
    const long long ms = ElapsedMs(t);
    other.join();
    ASSERT_EQ(r, c.Expected) << "run " << run;
    ASSERT_LT(ms, 1000) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivedSignal,
    ::testing::Values(TWaitCase{"BytesWhileReadingHere", true, false, TCIWaitResult::Data},
                      TWaitCase{"CloseWhileReadingHere", true, true, TCIWaitResult::Closing},
                      TWaitCase{"BytesOnAnUnreadableConnection", false, false, TCIWaitResult::Data},
                      TWaitCase{"CloseOnAnUnreadableConnection", false, true, TCIWaitResult::Closing}),
    [](const ::testing::TestParamInfo<TWaitCase>& i) { return std::string(i.param.Name); });

// One waiter reads the connection; a second one at the same time sleeps on the
// condition, and an announcement ends both waits.
TEST(ReceivedSignalWaiters, OneReadsTheConnectionTheOtherSleepsAndBothWake) {
  TCIReceivedSignal signal;
  TSilentConnection connection;
  std::atomic<int> done{0};
  auto waiter = [&] {
    if (signal.Wait(5000, [] { return false; }, [] { return false; }, &connection) == TCIWaitResult::Data) ++done;
  };
  std::thread a(waiter), b(waiter);
  ASSERT_TRUE(test::WaitUntil([&] { return connection.Calls.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(connection.Calls.load(), 1) << "both waiters read the connection";
  const auto t = Clock::now();
  signal.Signal();
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_LT(ElapsedMs(t), 1000);
}

// The time given is kept when nothing comes, and a look without time makes no wait.
TEST(ReceivedSignalWaiters, ASilentConnectionWaitsItsTimeAndALookDoesNotWait) {
  TCIReceivedSignal signal;
  TSilentConnection connection;
  auto t = Clock::now();
  EXPECT_EQ(signal.Wait(150, [] { return false; }, [] { return false; }, &connection), TCIWaitResult::TimedOut);
  EXPECT_GE(ElapsedMs(t), 140);
  EXPECT_EQ(signal.Wait(0, [] { return false; }, [] { return false; }, &connection), TCIWaitResult::TimedOut);
  EXPECT_EQ(connection.Calls.load(), 1);
}

}  // namespace
}  // namespace tarvo::comm
