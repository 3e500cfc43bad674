#pragma once
// The bucket arithmetic of the history documents: at most N points per series for a
// time range. While a series has no more samples in the range than N, every sample is
// a point of its own; beyond that the range [from, to) is cut into buckets of equal
// width ceil((to - from) / N) ms (at least 1), and each bucket with samples gives one
// point at its start with the smallest, the largest and the last value in it. The
// same rule serves values (counters, temperature) and states (a bucket whose minimum
// and maximum differ saw the state change). Samples are fed in time order, one at a
// time, so memory stays bounded by N whatever the range holds.
//
// Long ranges are read from the store's rollups (the smallest, largest and last value
// of each series per minute, five minutes, half an hour and three hours). Then the bucket width is a whole
// number of rollup units and the buckets lie on the units' grid, so that every rollup
// falls into one bucket: the first bucket reaches from `from` to the end of the first
// whole bucket of the grid, the others are whole. Their number stays at most N.
//
// Usage:
//   TBucketReducer reduce(from, to, 500);
//   for (each sample in time order) reduce.Add(t, v);
//   TReducedSeries r = reduce.Finish();   // r.BucketMs == 0: every sample
//
//   if (auto grid = ChooseRollupGrid(from, to, 500)) {   // more samples than points
//     TGridReducer reduce(from, to, *grid);
//     reduce.Add(t, min, max, last, count);  // raw samples and rollups, in time order
//   }
//
// Thread rules: one thread per reducer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "history/uHistorySeries.h"

namespace tarvo::history {

struct TPoint {
  std::int64_t TimeMs = 0;
  double Min = 0.0;
  double Max = 0.0;
  double Last = 0.0;
  bool operator==(const TPoint&) const = default;
};

struct TReducedSeries {
  std::vector<TPoint> Points;
  std::int64_t BucketMs = 0;  // 0: one point per sample
  std::size_t Samples = 0;    // samples in the range
};

// The width of a bucket for a range and a number of points.
std::int64_t BucketWidth(std::int64_t from, std::int64_t to, int points);

struct TRollupGrid {
  std::int64_t Level = 0;   // the rollup width read
  std::int64_t Width = 0;   // the bucket width, a multiple of Level
  std::int64_t Origin = 0;  // the first multiple of Level at or after from
};

// The widest rollup no wider than the plain bucket width, with the grid built on it;
// none when the buckets are narrower than a minute (or the range too short).
std::optional<TRollupGrid> ChooseRollupGrid(std::int64_t from, std::int64_t to, int points,
                                            std::span<const std::int64_t> levels = RollupLevels);

// Buckets on a rollup grid: [from, Origin + Width), then [Origin + k Width, ...).
class TGridReducer {
 public:
  TGridReducer(std::int64_t from, std::int64_t to, const TRollupGrid& grid);
  // A sample (count 1) or a rollup of count samples starting at timeMs, in time order.
  void Add(std::int64_t timeMs, double min, double max, double last, std::size_t count);
  TReducedSeries Finish();

 private:
  const std::int64_t FFrom;
  const std::int64_t FTo;
  const TRollupGrid FGrid;
  std::size_t FSamples = 0;
  std::vector<TPoint> FPoints;
};

class TBucketReducer {
 public:
  TBucketReducer(std::int64_t from, std::int64_t to, int points);
  // A sample with from <= t < to, not earlier than the one before; others are skipped.
  void Add(std::int64_t timeMs, double value);
  TReducedSeries Finish();

 private:
  void AddToBucket(std::int64_t timeMs, double value);

  const std::int64_t FFrom;
  const std::int64_t FTo;
  const std::size_t FLimit;
  const std::int64_t FWidth;
  bool FBucketed = false;
  std::int64_t FLastTime = 0;
  std::size_t FSamples = 0;
  std::vector<TPoint> FPoints;
};

}  // namespace tarvo::history
