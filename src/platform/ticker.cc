#include "platform/ticker.h"

namespace vantu {

std::expected<Ticker, Error> Ticker::New(Clock::duration period) {
  if (period <= Clock::duration::zero()) {
    return std::unexpected(Error(ErrorCode::kInvalidArgument, "ticker: non-positive period"));
  }
  return Ticker(period);
}

Ticker::Ticker(Clock::duration period) : period_(period) {
  auto now = Clock::now();
  next_ = period > Clock::time_point::max() - now ? Clock::time_point::max() : now + period;
}

bool Ticker::Wait(const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return false;
    auto now = Clock::now();
    if (now >= next_) {
      // Take the tick that fell due; drop the ones missed after it.
      auto missed = (now - next_) / period_;
      next_ += (missed + 1) * period_;
      return true;
    }
    if (ctx.WaitFor(next_ - now)) return false;
  }
}

}  // namespace vantu
