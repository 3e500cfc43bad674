#include "history/query/uHistoryBuckets.h"

#include <algorithm>

namespace tarvo::history {

std::int64_t BucketWidth(std::int64_t from, std::int64_t to, int points) {
  const std::int64_t span = std::max<std::int64_t>(0, to - from);
  const std::int64_t n = std::max(points, 1);
  return std::max<std::int64_t>(1, (span + n - 1) / n);
}

TBucketReducer::TBucketReducer(std::int64_t from, std::int64_t to, int points)
    : FFrom(from),
      FTo(to),
      FLimit(static_cast<std::size_t>(std::max(points, 1))),
      FWidth(BucketWidth(from, to, points)),
      FLastTime(from) {}

void TBucketReducer::AddToBucket(std::int64_t timeMs, double value) {
  const std::int64_t start = FFrom + (timeMs - FFrom) / FWidth * FWidth;
  if (!FPoints.empty() && FPoints.back().TimeMs == start) {
    TPoint& p = FPoints.back();
    p.Min = std::min(p.Min, value);
    p.Max = std::max(p.Max, value);
    p.Last = value;
    return;
  }
  FPoints.push_back({start, value, value, value});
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
