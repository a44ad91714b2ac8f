// ticker.h: a fixed-phase ticker for loops that run a job on every tick.
//
// Ticks fall due at start + k × period. A tick that fell due while the caller
// was busy is delivered at once by the next Wait(); any further ticks missed
// meanwhile are dropped, so jobs never run back to back to catch up and the
// schedule keeps its phase. Waiting blocks on the context (no polling).
// Not thread-safe: one loop owns a ticker.
#pragma once

#include <chrono>
#include <expected>

#include "platform/context.h"
#include "platform/error.h"

namespace vantu {

class Ticker {
 public:
  using Clock = Context::Clock;
  // A ticker whose phase is fixed now: the first tick falls due one period
  // from now. A period of zero or less is refused: kInvalidArgument
  // "ticker: non-positive period".
  [[nodiscard]] static std::expected<Ticker, Error> New(Clock::duration period);

  // Blocks until the next tick (true) or until ctx ends (false). When both
  // are ready, either may be taken.
  [[nodiscard]] bool Wait(const Context& ctx);

 private:
  explicit Ticker(Clock::duration period);

  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace vantu
