// The bucket arithmetic as a table: ranges, empty ranges, one point, more samples than
// points, samples outside the range, states that change inside a bucket.
#include "history/query/uHistoryBuckets.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tarvo::history;

namespace {

// Feeds samples to the two reducers and compares the points they return. Ranges are half open, so
// a sample at To is left out. While the samples in the range are no more than the points asked,
// each stays a point of its own and BucketMs is 0; beyond that, buckets of equal width keep the
// minimum, maximum and last value. For long ranges ChooseRollupGrid selects the buckets and
// TGridReducer fills them, under the same limit on points.
struct TSample {
  std::int64_t T;
  double V;
};

struct TRow {
  const char* What;
  std::int64_t From, To;
  int Points;
  std::vector<TSample> Samples;
  std::int64_t BucketMs;
  // Each point is time, minimum, maximum, last; in a bucket the time is the bucket's start and not
  // that of a sample.
  std::vector<TPoint> Expected;
};

}  // namespace

TEST(HistoryBuckets, TableOfRanges) {
  // The width is the range divided by the points, rounded up. Range 0 to 10 in 3 points gives 4,
  // with buckets at 0, 4 and 8; a width of 3 would need a fourth bucket at 9. In the row from 1000
  // to 2000 the width is 250, so the sample at 1999 lands in the bucket starting at 1750.
  const std::vector<TRow> rows = {
      {"empty range", 1000, 1000, 10, {}, 0, {}},
      {"no samples", 0, 3600000, 100, {}, 0, {}},
      {"fewer samples than points: each its own point", 0, 100, 5,
       {{10, 1}, {20, 2}, {90, 3}}, 0, {{10, 1, 1, 1}, {20, 2, 2, 2}, {90, 3, 3, 3}}},
      {"as many samples as points: still each its own", 0, 100, 3,
       {{10, 1}, {20, 2}, {90, 3}}, 0, {{10, 1, 1, 1}, {20, 2, 2, 2}, {90, 3, 3, 3}}},
      {"one point asked: one bucket over the whole range", 0, 1000, 1,
       {{0, 5}, {500, 1}, {999, 3}}, 1000, {{0, 1, 5, 3}}},
      {"one point, one sample", 0, 1000, 1, {{400, 7}}, 0, {{400, 7, 7, 7}}},
      {"more samples than points: min, max, last per bucket at its start", 0, 100, 2,
       {{0, 4}, {10, 9}, {49, 2}, {50, 1}, {60, 8}, {99, 5}}, 50, {{0, 2, 9, 2}, {50, 1, 8, 5}}},
      {"width rounds up, so no more buckets than points", 0, 10, 3,
       {{0, 1}, {3, 2}, {4, 3}, {7, 4}, {8, 5}, {9, 6}}, 4, {{0, 1, 2, 2}, {4, 3, 4, 4}, {8, 5, 6, 6}}},
      {"empty buckets give no point", 1000, 2000, 4,
       {{1000, 1}, {1001, 2}, {1002, 3}, {1003, 4}, {1999, 9}}, 250, {{1000, 1, 4, 4}, {1750, 9, 9, 9}}},
      {"samples outside [from, to) are left out", 100, 200, 10,
       {{99, 1}, {100, 2}, {199, 3}, {200, 4}}, 0, {{100, 2, 2, 2}, {199, 3, 3, 3}}},
      {"a state that changes within a bucket: min 0, max 1, last as it ended", 0, 60000, 2,
       {{0, 0}, {1000, 1}, {2000, 0}, {3000, 1}, {40000, 0}}, 30000, {{0, 0, 1, 1}, {30000, 0, 0, 0}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TBucketReducer reduce(row.From, row.To, row.Points);
    // Samples go in by rising time, which is what makes the last one added the bucket's last
    // value.
    for (const TSample& s : row.Samples) reduce.Add(s.T, s.V);
    const TReducedSeries r = reduce.Finish();
    EXPECT_EQ(r.BucketMs, row.BucketMs);
    EXPECT_EQ(r.Points, row.Expected);
    EXPECT_LE(r.Points.size(), static_cast<std::size_t>(row.Points));
  }
}

TEST(HistoryBuckets, AWeekOfTenSecondSamplesStaysWithinThePointsAsked) {
  const std::int64_t week = 7ll * 86400000;
  for (int points : {1, 7, 500, 1000, 60480, 100000}) {
    SCOPED_TRACE(points);
    TBucketReducer reduce(0, week, points);
    // Steps of 10000 leave remainders 0, 4, 1, 5, 2, 6, 3 when divided by 7, so seven samples in a
    // row cover all values from 0 to 6. A week has 60480 such steps.
    for (std::int64_t t = 0; t < week; t += 10000) reduce.Add(t, static_cast<double>(t % 7));
    const TReducedSeries r = reduce.Finish();
    EXPECT_EQ(r.Samples, 60480u);
    EXPECT_LE(r.Points.size(), static_cast<std::size_t>(points));
    if (points >= 60480) {
      EXPECT_EQ(r.BucketMs, 0);
      EXPECT_EQ(r.Points.size(), 60480u);
    } else {
      EXPECT_EQ(r.BucketMs, BucketWidth(0, week, points));
      // Every bucket holds a whole cycle of the values 0..6.
      EXPECT_EQ(r.Points.front().Min, 0.0);
      EXPECT_EQ(r.Points.front().Max, 6.0);
    }
  }
}

// Long ranges read the rollups: the widest rollup no wider than the plain bucket, a
// bucket width of whole rollups, the grid on the rollups' boundaries; never more
// buckets than points.
TEST(HistoryBuckets, RollupGridForLongRanges) {
  constexpr std::int64_t Min = 60000, Hour = 3600000, Day = 24 * Hour;
  struct TRow {
    const char* What;
    std::int64_t From, To;
    int Points;
    // Level is the length of one rollup, Width that of a bucket and Origin the time where the grid
    // begins.
    std::int64_t Level, Width, Origin;  // Level 0: no rollups
  };
  // A day in 1000 points makes a plain bucket of 86.4 seconds: minutes are the widest rollup that
  // fits, and rounding up to whole minutes gives 2. A year in 500 points makes 17.52 hours, so
  // three-hour rollups and a width of 18 hours. An hour in 1000 points is 3.6 seconds, less than
  // any rollup here.
  const TRow rows[] = {
      {"an hour in 1000 points: samples", 0, Hour, 1000, 0, 0, 0},
      {"a day in 1000 points: minutes", 0, Day, 1000, Min, 2 * Min, 0},
      {"a week in 1200 points: five minutes, two to a bucket", 0, 7 * Day, 1200, 5 * Min, 10 * Min, 0},
      {"30 days in 1200 points: half hours", 0, 30 * Day, 1200, 30 * Min, 60 * Min, 0},
      {"a year in 500 points: three hours", 0, 365 * Day, 500, 3 * Hour, 18 * Hour, 0},
      {"just below five minutes a bucket: minutes", 0, 299 * Min, 60, Min, 5 * Min, 0},
      {"a range off the grid starts the grid at the next minute", 12345, 12345 + Day, 1000, Min, 2 * Min, Min},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    const auto grid = ChooseRollupGrid(row.From, row.To, row.Points);
    // Fatal on a mismatch, because the lines below dereference the grid.
    ASSERT_EQ(grid.has_value(), row.Level != 0);
    if (!grid) continue;
    EXPECT_EQ(grid->Level, row.Level);
    EXPECT_EQ(grid->Width, row.Width);
    EXPECT_EQ(grid->Origin, row.Origin);
    // A sample in every rollup: the buckets there are stay within the points asked.
    TGridReducer reduce(row.From, row.To, *grid);
    // One entry per rollup length leaves no bucket empty, so the number of points equals the
    // number of buckets. The values themselves are not checked.
    for (std::int64_t t = row.From; t < row.To; t += grid->Level) reduce.Add(t, 1, 2, 1, 1);
    const TReducedSeries r = reduce.Finish();
    EXPECT_LE(r.Points.size(), static_cast<std::size_t>(row.Points));
    EXPECT_GE(r.Points.size(), static_cast<std::size_t>(row.Points) / 2) << "not much coarser than asked";
    EXPECT_EQ(r.Points.front().TimeMs, row.From);
    // The stretch before the origin joins the first bucket. In the last row that bucket runs from
    // 12345 to 180000, which is the origin 60000 plus the width 120000.
    EXPECT_EQ(r.Points[1].TimeMs, grid->Origin + grid->Width);
  }
}
