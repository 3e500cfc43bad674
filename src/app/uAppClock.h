#pragma once
// The time source of the main controller's timers: a steady millisecond clock that
// the programs take from the system and the tests advance by hand.

#include <cstdint>

namespace tarvo::app {

// Thread rules: NowMs from any thread.
class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds of a steady clock; only differences mean anything.
  virtual std::int64_t NowMs() const = 0;
};

// Thread rules: any thread.
class TSteadyClock final : public IClock {
 public:
  std::int64_t NowMs() const override;
};

}  // namespace tarvo::app
