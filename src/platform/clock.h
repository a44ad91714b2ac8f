// clock.h: the monotonic clock and the pauses of the agent's loops.
//
// The reporter's pauses between attempts and the interval ticker read time
// and wait through a Clock, so that tests can run their schedules without
// waiting them out; main and every default use SystemClock(). Times are
// monotonic and good only for measuring intervals, never as wall time.
//
// Thread-safe: SystemClock() may be used from any thread; an implementation
// says what it allows.
#pragma once

#include <chrono>

#include "platform/context.h"

namespace vantu {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current monotonic time.
  virtual TimePoint Now() const = 0;
  // Blocks for `d` (not at all when it is zero or less) or until ctx ends,
  // whichever comes first: true when the pause ran out, false when ctx ended
  // (also when it had ended before the call).
  [[nodiscard]] virtual bool SleepFor(const Context& ctx, Duration d) const = 0;
};

// The process's clock: std::chrono::steady_clock, and waits on the context
// (woken at once by its cancellation, never polling).
const Clock& SystemClock();

}  // namespace vantu
