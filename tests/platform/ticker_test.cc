#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace vantu {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;

// Ticks are due at start + k × 1 s; the clock moves only by the ticker's
// pauses and the job's time, so every instant below is exact.
TEST(TickerTest, KeepsItsPhaseAndDropsMissedTicks) {
  FakeClock clock;
  const auto start = clock.Now();
  Ticker ticker = *Ticker::New(1s, clock);
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(clock.Now() - start, 1s);

  // A job that overruns the ticks due at 2 s and 3 s and ends halfway to the
  // next one: the tick due is delivered at once, without a pause.
  clock.Advance(2500ms);
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(clock.Now() - start, 3500ms);

  // The next tick is the one due at 4 s. A ticker that kept a missed tick
  // returns at once; one that counts a period from the late tick (or from
  // the end of the job) returns at 4.5 s; one that skipped the late tick
  // would have paused before the previous Wait.
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(clock.Now() - start, 4s);
  EXPECT_EQ(clock.Pauses(), (std::vector<Clock::Duration>{1s, 500ms}));
}

TEST(TickerTest, CancellationEndsTheWait) {
  Ticker ticker = *Ticker::New(1h);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_FALSE(ticker.Wait(ctx));
  t.join();
}

// A period that would divide by zero (or count backwards) when ticks are
// missed is refused where the ticker is made.
TEST(TickerTest, NonPositivePeriodIsRefused) {
  for (Clock::Duration period :
       {Clock::Duration::zero(), Clock::Duration(-1), Clock::Duration(-1s)}) {
    auto ticker = Ticker::New(period);
    ASSERT_FALSE(ticker.has_value());
    EXPECT_EQ(ticker.error().Message(), "ticker: non-positive period");
    EXPECT_EQ(ticker.error().Code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_TRUE(Ticker::New(Clock::Duration(1)).has_value());
}

}  // namespace
}  // namespace vantu
