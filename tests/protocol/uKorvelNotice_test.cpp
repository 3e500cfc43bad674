#include "protocol/uKorvelNotice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/uLog.h"

namespace {

TEST(KorvelNotice, GoesToLogUntilHookIsInstalled) {
  std::vector<std::string> lines;
  SetLogSink([&](TLogLevel level, std::string_view category, std::string_view message) {
    lines.push_back(std::string(LogLevelName(level)) + " " + std::string(category) + " " + std::string(message));
  });
  ShowKorvelNotice("e1", "bad reply");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Korvel e1: bad reply"), std::string::npos);

  std::vector<std::string> shown;
  SetKorvelNoticeHook([&](std::string_view text, std::string_view detail) {
    shown.push_back(std::string(text) + "|" + std::string(detail));
  });
  ShowKorvelNotice("SIG stack overload");
  EXPECT_EQ(shown, std::vector<std::string>{"SIG stack overload|"});
  EXPECT_EQ(lines.size(), 1u);

  // A failing hook does not disturb the caller.
  SetKorvelNoticeHook([](std::string_view, std::string_view) { throw std::runtime_error("window gone"); });
  EXPECT_NO_THROW(ShowKorvelNotice("e2"));

  SetKorvelNoticeHook(nullptr);
  ShowKorvelNotice("e2");
  EXPECT_EQ(lines.size(), 2u);
  SetLogSink(nullptr);
}

}  // namespace
