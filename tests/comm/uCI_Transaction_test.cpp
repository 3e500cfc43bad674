/*
 * Tests RunTransaction, which sends a request and gathers the answer through a set of callbacks,
 * so no link is needed. A fake far end supplies the callbacks: writing puts the prepared reply
 * into an inbox, from which the count and read steps then serve it. The tests check the order of
 * steps, the early end and the handling of very large time-outs.
 */
#include "comm/uCI_Transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "uCI_TestWait.h"

using namespace tarvo::comm;
using namespace tarvo::comm::test;

namespace {

// A far end that answers the request with Reply, and records the steps taken.
struct TFarEnd {
  explicit TFarEnd(std::string reply) : Reply(std::move(reply)) {}
  std::string Reply;
  std::string Inbox;
  std::vector<std::string> Steps;
  // The callbacks hold a pointer to this object, so it must outlive the transaction. An empty done
  // leaves the end to the time-outs.
  TCITransactionSteps Make(std::function<bool(const std::string&)> done = {}) {
    return {[this] { Steps.push_back("clearIn"); },
            [this] { Steps.push_back("clearOut"); },
            [this](const std::string& d) {
              Steps.push_back("write:" + d);
              Inbox += Reply;
            },
            [this] { return static_cast<std::int32_t>(Inbox.size()); },
            [this](std::string& chunk) {
              // The swap leaves the chunk's old content in the inbox; clearing it prevents that
              // from being read as new data.
              chunk.swap(Inbox);
              Inbox.clear();
            },
            std::move(done)};
  }
};

TEST(RunTransaction, ClearsOnlyWhatIsAskedForThenWritesAndCollects) {
  TFarEnd far{"OK"};
  std::string answer = "stale";
  RunTransaction(far.Make(), "q", 50, 10, 500, true, false, 1.0, answer);
  // The old content of the answer is replaced, not added to.
  EXPECT_EQ(answer, "OK");
  EXPECT_EQ(far.Steps, (std::vector<std::string>{"clearIn", "write:q"}));
}

TEST(RunTransaction, DoneEndsTheWaitAtOnce) {
  TFarEnd far{"READY"};
  std::string seen;
  std::string answer;
  const auto start = std::chrono::steady_clock::now();
  RunTransaction(far.Make([&](const std::string& a) {
                   seen = a;
                   return !a.empty();
                 }),
                 "q", 2000, 2000, 4000, false, true, 1.0, answer);
  // The time-outs are 2000 ms and more, so only the done callback can end the wait this early.
  EXPECT_LT(ElapsedMs(start), 500);
  EXPECT_EQ(answer, "READY");
  EXPECT_EQ(seen, "READY");
}

TEST(RunTransaction, TimeOutsNearTheLimitDoNotOverflow) {
  // "Wait for ever" as the largest time-out: the allowance must not wrap it round.
  struct Case {
    std::int32_t first, gap, total;
  } cases[] = {{30, 10, INT32_MAX}, {30, INT32_MAX, INT32_MAX}};
  for (const Case& c : cases) {
    TFarEnd far{""};
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    // The far end stays silent, so the first time-out has to end the wait, even where the gap is
    // INT32_MAX.
    RunTransaction(far.Make(), "0123456789", c.first, c.gap, c.total, false, false, 1.0, answer);
    const long long ms = ElapsedMs(start);
    // A sum that wrapped to a negative number would end the wait at once and fall below this
    // limit.
    EXPECT_GE(ms, 45) << c.gap;  // 30 + (10 + 5)
    EXPECT_LT(ms, 1000) << c.gap;
  }
}

}  // namespace
