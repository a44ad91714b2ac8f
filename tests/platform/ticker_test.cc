#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantu {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(TickerTest, KeepsItsPhaseAndDropsMissedTicks) {
  Ticker ticker(200ms);
  auto start = Clock::now();
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_GE(Clock::now() - start, 200ms);

  // A job that overruns three ticks: the one due is taken at once, the others
  // are dropped, and the next falls on the original phase (t = 1000 ms).
  std::this_thread::sleep_until(start + 850ms);
  auto before = Clock::now();
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_LT(Clock::now() - before, 100ms);
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  auto third = Clock::now() - start;
  EXPECT_GE(third, 1000ms);
  EXPECT_LT(third, 1150ms);
}

TEST(TickerTest, CancellationEndsTheWait) {
  Ticker ticker(1h);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_FALSE(ticker.Wait(ctx));
  t.join();
}

}  // namespace
}  // namespace vantu
