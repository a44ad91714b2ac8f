// ticker.h: a fixed-phase ticker for loops that run a job on every tick.
//
// Ticks fall due at start + k × period. A tick that fell due while the caller
// was busy is delivered at once by the next Wait(); any further ticks missed
// meanwhile are dropped, so jobs never run back to back to catch up and the
// schedule keeps its phase. Time is read and waited for through a Clock
// (SystemClock() unless one is given), whose pause ends when the context does.
// Not thread-safe: one loop owns a ticker.
#pragma once

#include <chrono>
#include <expected>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"

namespace vantu {

class Ticker {
 public:
  // A ticker whose phase is fixed now (clock.Now()): the first tick falls due
  // one period from now. A period of zero or less is refused: kInvalidArgument
  // "ticker: non-positive period". The clock must outlive the ticker.
  [[nodiscard]] static std::expected<Ticker, Error> New(Clock::Duration period,
                                                        const Clock& clock = SystemClock());

  // Blocks until the next tick (true) or until ctx ends (false). When both
  // are ready, either may be taken.
  [[nodiscard]] bool Wait(const Context& ctx);

 private:
  Ticker(Clock::Duration period, const Clock& clock);

  const Clock* clock_;
  Clock::Duration period_;
  Clock::TimePoint next_;
};

}  // namespace vantu
