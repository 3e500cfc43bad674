#pragma once
// The wait between attempts to reach the broker: 1 s, doubling to at most 30 s, back
// to 1 s once a connection was accepted.
// Thread rules: a plain value; its owner's thread.

#include <algorithm>
#include <cstdint>

namespace tarvo::mqtt {

class TMqttBackoff {
 public:
  TMqttBackoff(std::int64_t firstMs = 1000, std::int64_t maxMs = 30000) : FFirst(firstMs), FMax(maxMs), FNext(firstMs) {}
  // The wait before the next attempt; each call doubles the one after.
  std::int64_t Next() {
    const std::int64_t wait = FNext;
    FNext = std::min(FNext * 2, FMax);
    return wait;
  }
  void Reset() { FNext = FFirst; }

 private:
  std::int64_t FFirst, FMax, FNext;
};

}  // namespace tarvo::mqtt
