/*
 * Turns time-ordered samples or rollups into a short list of points, one per bucket that holds
 * data. Both reducers work out the start of an item's bucket and hand it to one shared merge step,
 * which looks only at the last point; this is why input must arrive in time order. One reducer
 * keeps raw samples until there is one too many, the other puts items on a grid chosen beforehand.
 * Finish moves the points out, so it is the last call on a reducer.
 */
#include "history/query/uHistoryBuckets.h"

#include <algorithm>

namespace tarvo::history {

namespace {

// Into the bucket starting at start: the last point when it is that bucket, else a new one.
void Merge(std::vector<TPoint>& points, std::int64_t start, double min, double max, double last) {
  if (!points.empty() && points.back().TimeMs == start) {
    TPoint& p = points.back();
    p.Min = std::min(p.Min, min);
    p.Max = std::max(p.Max, max);
    p.Last = last;
    return;
  }
  points.push_back({start, min, max, last});
}

}  // namespace

std::int64_t BucketWidth(std::int64_t from, std::int64_t to, int points) {
  const std::int64_t span = std::max<std::int64_t>(0, to - from);
  const std::int64_t n = std::max(points, 1);
  // Rounding up keeps the count within n: a span of 1000 and 300 points give 1299 / 300 = 4 ms, so
  // 250 buckets, where 3 ms would need 334.
  return std::max<std::int64_t>(1, (span + n - 1) / n);
}

std::optional<TRollupGrid> ChooseRollupGrid(std::int64_t from, std::int64_t to, int points,
                                            std::span<const std::int64_t> levels) {
  const std::int64_t plain = BucketWidth(from, to, points);
  for (std::int64_t level : levels) {
    // The first level that fits is taken, so levels must run from the widest to the narrowest.
    if (level > plain) continue;
    TRollupGrid grid;
    grid.Level = level;
    // Both roundings go up to a multiple of level: with level 60000, a plain width of 100000
    // becomes 120000, and a from of 90000 gives the origin 120000.
    grid.Width = (plain + level - 1) / level * level;
    grid.Origin = (from + level - 1) / level * level;
    if (grid.Origin >= to) return std::nullopt;
    return grid;
  }
  return std::nullopt;
}

TGridReducer::TGridReducer(std::int64_t from, std::int64_t to, const TRollupGrid& grid)
    : FFrom(from), FTo(to), FGrid(grid) {}

void TGridReducer::Add(std::int64_t timeMs, double min, double max, double last, std::size_t count) {
  if (timeMs < FFrom || timeMs >= FTo) return;
  FSamples += count;
  // Times before the origin join bucket 0, which starts at FFrom. With from 90000 and origin and
  // width 120000, the times 100000 and 230000 both go to 90000, and 240000 opens the bucket at
  // 240000.
  const std::int64_t index = timeMs < FGrid.Origin ? 0 : (timeMs - FGrid.Origin) / FGrid.Width;
  Merge(FPoints, index == 0 ? FFrom : FGrid.Origin + index * FGrid.Width, min, max, last);
}

TReducedSeries TGridReducer::Finish() {
  TReducedSeries r;
  r.Points = std::move(FPoints);
  r.BucketMs = FGrid.Width;
  r.Samples = FSamples;
  return r;
}

TBucketReducer::TBucketReducer(std::int64_t from, std::int64_t to, int points)
    : FFrom(from),
      FTo(to),
      FLimit(static_cast<std::size_t>(std::max(points, 1))),
      FWidth(BucketWidth(from, to, points)),
      FLastTime(from) {}

void TBucketReducer::AddToBucket(std::int64_t timeMs, double value) {
  Merge(FPoints, FFrom + (timeMs - FFrom) / FWidth * FWidth, value, value, value);
}

void TBucketReducer::Add(std::int64_t timeMs, double value) {
  if (timeMs < FFrom || timeMs >= FTo || timeMs < FLastTime) return;
  FLastTime = timeMs;
  ++FSamples;
  if (FBucketed) {
    AddToBucket(timeMs, value);
    return;
  }
  FPoints.push_back({timeMs, value, value, value});
  if (FPoints.size() <= FLimit) return;
  // One sample too many: from now on buckets, the samples so far included.
  std::vector<TPoint> samples;
  samples.swap(FPoints);
  FBucketed = true;
  // Each kept point still has equal Min, Max and Last, so replaying Last loses nothing.
  // AddToBucket does not count, so FSamples stays right.
  for (const TPoint& s : samples) AddToBucket(s.TimeMs, s.Last);
}

TReducedSeries TBucketReducer::Finish() {
  TReducedSeries r;
  r.Points = std::move(FPoints);
  r.BucketMs = FBucketed ? FWidth : 0;
  r.Samples = FSamples;
  return r;
}

}  // namespace tarvo::history
