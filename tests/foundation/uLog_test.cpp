/*
 * Checks level filtering, formatting, sink removal and logging from several threads. The fixture's
 * sink collects each message as "LEVEL|category|text" in Lines, under a mutex because messages can
 * come from different threads.
 */
#include "foundation/uLog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TLogTest : ::testing::Test {
  std::mutex M;
  std::vector<std::string> Lines;
  void SetUp() override {
    SetLogLevel(TLogLevel::Info);
    SetLogSink([this](TLogLevel l, std::string_view c, std::string_view m) {
      std::lock_guard<std::mutex> g(M);
      Lines.push_back(std::string(LogLevelName(l)) + "|" + std::string(c) + "|" + std::string(m));
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to go before the fixture is destroyed.
    SetLogSink(nullptr);
    SetLogLevel(TLogLevel::Info);
  }
};

TEST_F(TLogTest, LevelsFormattingAndRemoval) {
  LogDebug("A", "hidden");
  LogInfo("A", "shown");
  LogF(TLogLevel::Error, "B", "code %d, %s", 42, "x");
  SetLogLevel(TLogLevel::Debug);
  LogDebug("A", "now shown");
  SetLogSink(nullptr);
  // Without a sink even Error counts as disabled.
  EXPECT_FALSE(LogEnabled(TLogLevel::Error));
  LogError("A", "nowhere");
  EXPECT_EQ(Lines, (std::vector<std::string>{"INFO|A|shown", "ERROR|B|code 42, x", "DEBUG|A|now shown"}));
}

TEST_F(TLogTest, ThreadsAndASinkThatLogsAgain) {
  // A sink may itself log (no lock is held while it runs).
  SetLogSink([this](TLogLevel, std::string_view c, std::string_view m) {
    // Logs before taking M, which the nested sink call locks too; "inner" fails the test, ending
    // the recursion.
    if (c == "outer") LogWarning("inner", m);
    std::lock_guard<std::mutex> g(M);
    Lines.emplace_back(c);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 100; ++i) LogInfo("outer", "m");
    });
  for (auto& t : ts) t.join();
  // 4 threads x 100 messages, each recorded as "outer" and "inner".
  EXPECT_EQ(Lines.size(), 800u);
}

}  // namespace
