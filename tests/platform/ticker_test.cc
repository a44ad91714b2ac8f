#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantu {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

// Ticks are due at start + k × 1 s. Every bound below is a due point (which
// the ticker never returns before) or a fault's earliest return, each at least
// half a period from where a correct ticker returns, so a slow machine does
// not fail the test.
TEST(TickerTest, KeepsItsPhaseAndDropsMissedTicks) {
  const auto start = Clock::now();
  auto msSinceStart = [start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  Ticker ticker = *Ticker::New(1s);
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  const auto first = msSinceStart();
  EXPECT_GE(first, 1000);
  EXPECT_LT(first, 2000);  // not a later tick

  // A job that overruns the ticks due at 2 s and 3 s and ends halfway to the
  // next one.
  std::this_thread::sleep_until(start + 3500ms);
  const auto busyUntil = msSinceStart();
  ASSERT_TRUE(ticker.Wait(Context::Background()));  // the tick due, at once

  // The next tick is the one due at 4 s. A ticker that kept a missed tick
  // returns at once, before 4 s; one that waited for the next due tick
  // instead of delivering the late one at once returns at 5 s; one that
  // counts a period from the late tick (or from the end of the job) returns
  // a period after the job ended or later.
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  const auto next = msSinceStart();
  EXPECT_GE(next, 4000);
  EXPECT_LT(next, busyUntil + 1000);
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
  for (Clock::duration period :
       {Clock::duration::zero(), Clock::duration(-1), Clock::duration(-1s)}) {
    auto ticker = Ticker::New(period);
    ASSERT_FALSE(ticker.has_value());
    EXPECT_EQ(ticker.error().Message(), "ticker: non-positive period");
    EXPECT_EQ(ticker.error().Code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_TRUE(Ticker::New(Clock::duration(1)).has_value());
}

}  // namespace
}  // namespace vantu
