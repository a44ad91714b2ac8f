// ticker.h: a fixed-phase ticker for loops that run a job on every tick.
//
// Ticks fall due at start + k × period. A tick that fell due while the caller
// was busy is delivered at once by the next Wait(); any further ticks missed
// meanwhile are dropped, so jobs never run back to back to catch up and the
// schedule keeps its phase. Waiting blocks on the context (no polling).
// Not thread-safe: one loop owns a ticker.
#pragma once

#include <chrono>

#include "platform/context.h"

namespace vantu {

class Ticker {
 public:
  using Clock = Context::Clock;
  // The phase is fixed now: the first tick falls due one period from now.
  explicit Ticker(Clock::duration period);

  // Blocks until the next tick (true) or until ctx ends (false). When both
  // are ready, either may be taken.
  [[nodiscard]] bool Wait(const Context& ctx);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace vantu
