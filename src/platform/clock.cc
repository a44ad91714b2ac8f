#include "platform/clock.h"

namespace vantu {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(const Context& ctx, Duration d) const override { return !ctx.WaitFor(d); }
};

}  // namespace

const Clock& SystemClock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace vantu
