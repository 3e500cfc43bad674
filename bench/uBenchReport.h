#pragma once
// The figures every latency benchmark reports from its samples (milliseconds): the
// median, the 95th percentile and the largest.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

inline void ReportLatency(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
  state.counters["max_ms"] = ms.back();
}
