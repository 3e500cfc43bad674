// The documents' parameters: defaults, series names, ranges and the errors that name
// what is wrong.
#include "history/query/uHistoryParams.h"

#include <gtest/gtest.h>

using namespace tarvo::history;

namespace {
// This is 2024-07-01T12:00:00Z in milliseconds. The row of the table that gives this date as text
// parses to the same number, so its range runs from Now to Now and is still accepted.
constexpr std::int64_t Now = 1719835200000;
}

TEST(HistoryParams, DefaultsAreEverySeriesOfTheLastHour) {
  THistoryParams p;
  std::string error;
  ASSERT_TRUE(ParseHistoryParams("", Now, {}, p, error)) << error;
  EXPECT_TRUE(p.AllSeries);
  EXPECT_EQ(p.ToMs, Now);
  EXPECT_EQ(p.FromMs, Now - 3600000);
  EXPECT_EQ(p.Points, 1000);
  EXPECT_TRUE(p.Module.empty());
  EXPECT_TRUE(p.Kinds.empty());
  EXPECT_EQ(p.Limit, 500);
}

// Each row is one query. For a refused one the numbers and Series are only filler, since the loop
// looks for ErrorPart in the message and goes on to the next row.
TEST(HistoryParams, TableOfQueries) {
  struct TRow {
    const char* Query;
    bool Ok;
    std::int64_t From, To;
    int Points;
    std::vector<TSeriesKey> Series;
    const char* ErrorPart;
  };
  using K = TSeriesKind;
  // In the first row in1 is named twice and expected once, in the place where it first appeared.
  // When only to is given, the start follows it and not Now: 5000000 - 3600000 = 1400000.
  const std::vector<TRow> rows = {
      {"series=temp,in1&series=cnt3,in1&points=50", true, Now - 3600000, Now, 50,
       {{K::Temperature, 1}, {K::Input, 1}, {K::Counter, 3}}, ""},
      {"series=out12&from=1000&to=2000", true, 1000, 2000, 1000, {{K::Output, 12}}, ""},
      {"from=2024-07-01T12:00:00Z", true, 1719835200000, Now, 1000, {}, ""},
      {"to=5000000", true, 5000000 - 3600000, 5000000, 1000, {}, ""},
      {"from=3000&to=3000", true, 3000, 3000, 1000, {}, ""},  // an empty range is no error
      {"_=12345&foo", true, Now - 3600000, Now, 1000, {}, ""},  // cache busters are ignored
      {"series=in0", false, 0, 0, 0, {}, "in0"},
      {"series=in256", false, 0, 0, 0, {}, "in256"},
      {"series=bogus", false, 0, 0, 0, {}, "unknown series"},
      {"points=0", false, 0, 0, 0, {}, "points"},
      {"points=10001", false, 0, 0, 0, {}, "1 to 10000"},
      {"points=12abc", false, 0, 0, 0, {}, "points"},
      {"from=later", false, 0, 0, 0, {}, "from must be"},
      {"from=2000&to=1000", false, 0, 0, 0, {}, "after"},
      {"kinds=input,gossip", false, 0, 0, 0, {}, "gossip"},
      {"limit=0", false, 0, 0, 0, {}, "limit"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Query);
    THistoryParams p;
    std::string error;
    // A fatal check: a row with the wrong verdict ends the test, and the later rows are not run.
    ASSERT_EQ(ParseHistoryParams(row.Query, Now, {}, p, error), row.Ok) << error;
    if (!row.Ok) {
      EXPECT_NE(error.find(row.ErrorPart), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(p.FromMs, row.From);
    EXPECT_EQ(p.ToMs, row.To);
    EXPECT_EQ(p.Points, row.Points);
    // Naming no series means all of them, so AllSeries must be true just when the expected list is
    // empty.
    EXPECT_EQ(p.AllSeries, row.Series.empty());
    EXPECT_EQ(p.Series, row.Series);
  }
}

TEST(HistoryParams, KindsModuleAndLimit) {
  THistoryParams p;
  std::string error;
  ASSERT_TRUE(ParseHistoryParams("kinds=link,command,link&module=tarvo-0012-0345&limit=20", Now, {}, p, error));
  // The repeated link is expected once, ahead of command as in the query.
  EXPECT_EQ(p.Kinds, (std::vector<TEventKind>{TEventKind::Link, TEventKind::Command}));
  EXPECT_EQ(p.Module, "tarvo-0012-0345");
  EXPECT_EQ(p.Limit, 20);
}
