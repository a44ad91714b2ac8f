#include "platform/clock.h"

namespace vantu {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(const Context& ctx, Duration d) const override { return !ctx.WaitFor(d); }
};

}  // namespace

// Never destroyed, like the context's timer: a thread still running through
// exit()'s destructors may read the time.
const Clock& SystemClock() {
  static const SteadyClock* const kClock = new SteadyClock;
  return *kClock;
}

}  // namespace vantu
