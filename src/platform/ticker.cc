#include "platform/ticker.h"

namespace vantu {

std::expected<Ticker, Error> Ticker::New(Clock::Duration period, const Clock& clock) {
  if (period <= Clock::Duration::zero()) {
    return std::unexpected(Error(ErrorCode::kInvalidArgument, "ticker: non-positive period"));
  }
  return Ticker(period, clock);
}

Ticker::Ticker(Clock::Duration period, const Clock& clock) : clock_(&clock), period_(period) {
  auto now = clock.Now();
  next_ = period > Clock::TimePoint::max() - now ? Clock::TimePoint::max() : now + period;
}

bool Ticker::Wait(const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return false;
    auto now = clock_->Now();
    if (now >= next_) {
      // Take the tick that fell due; drop the ones missed after it.
      auto missed = (now - next_) / period_;
      next_ += (missed + 1) * period_;
      return true;
    }
    if (!clock_->SleepFor(ctx, next_ - now)) return false;
  }
}

}  // namespace vantu
