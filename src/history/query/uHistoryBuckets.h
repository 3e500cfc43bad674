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
// Usage:
//   TBucketReducer reduce(from, to, 500);
//   for (each sample in time order) reduce.Add(t, v);
//   TReducedSeries r = reduce.Finish();   // r.BucketMs == 0: every sample
//
// Thread rules: one thread per reducer.

#include <cstddef>
#include <cstdint>
#include <vector>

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
