#pragma once
// Time-outs against the 32-bit millisecond tick counter, safe across its wrap.
//
// Usage:
//   TTimeoutCounter t;  t.Start(2000);
//   while (!t.Expired()) { ... }           // or t.Remaining(500), t.ExpiredAfter(500)
//   t.Restart();                          // same time-out, new start
//   GetTickCount32();                     // CLOCK_MONOTONIC ms truncated to 32 bits
//   SetTickCountSource(&FakeTicks);       // tests: uint32_t FakeTicks(); nullptr = real clock

#include <cstdint>

using TTickCountSource = std::uint32_t (*)();

// Process-wide; thread-safe to read, set it only in tests.
void SetTickCountSource(TTickCountSource source);
std::uint32_t GetTickCount32();
// The real clock, whatever source is installed.
std::uint32_t MonotonicTickCount32();

// Thread rules: a plain value; one thread at a time (the queries update StartTick
// after a wrap).
struct TTimeoutCounter {
  std::int64_t StartTick = 0;
  std::int32_t TimeoutMs = 0;

  void Start(std::int32_t timeoutMs);
  void Restart();
  // Milliseconds left until ms have passed since the start; negative when overdue.
  std::int32_t Remaining(std::int32_t ms);
  bool ExpiredAfter(std::int32_t ms) { return Remaining(ms) <= 0; }
  bool Expired() { return ExpiredAfter(TimeoutMs); }
};
