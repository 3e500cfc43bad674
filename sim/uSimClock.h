#pragma once
// Millisecond time source of the simulator. Pulse timers and late replies read it,
// so tests can drive time by hand instead of sleeping.

#include <atomic>
#include <cstdint>

// Thread rules: NowMs may be called from any thread.
class ISimClock {
 public:
  virtual ~ISimClock() = default;
  virtual std::uint64_t NowMs() const = 0;
};

// CLOCK_MONOTONIC milliseconds.
// Thread rules: stateless, safe from any thread.
class TSimSteadyClock final : public ISimClock {
 public:
  std::uint64_t NowMs() const override;
};

// Time that moves only when a test says so.
// Thread rules: atomic; Advance and NowMs from any thread.
class TSimManualClock final : public ISimClock {
 public:
  explicit TSimManualClock(std::uint64_t startMs = 1000) : FNow(startMs) {}
  std::uint64_t NowMs() const override { return FNow.load(); }
  void Advance(std::uint64_t ms) { FNow.fetch_add(ms); }
  void Set(std::uint64_t ms) { FNow.store(ms); }

 private:
  std::atomic<std::uint64_t> FNow;
};
