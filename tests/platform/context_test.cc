#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantu {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelWakesWaitersAndReadsCanceled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Err().has_value());
  std::thread waiter([c = ctx] { c.Wait(); });
  cancel();
  waiter.join();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
  EXPECT_TRUE(ctx.Err()->Is(Canceled()));
  EXPECT_FALSE(ctx.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, DeadlinePassesAndParentCancelPropagates) {
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [timed, release] = Context::WithTimeout(root, 50ms);
  EXPECT_TRUE(timed.WaitFor(30s));
  EXPECT_EQ(timed.Err()->Message(), "context deadline exceeded");
  EXPECT_FALSE(root.Done());
  release();
  EXPECT_TRUE(timed.Err()->Is(DeadlineExceeded()));  // the first end stays

  auto [child, releaseChild] = Context::WithTimeout(root, 1h);
  std::atomic<int> calls = 0;
  auto reg = child.OnDone([&] { ++calls; });
  cancelRoot();
  EXPECT_TRUE(child.WaitFor(30s));
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  EXPECT_EQ(calls.load(), 1);
  releaseChild();
}

TEST(ContextTest, HugeTimeoutMeansNoDeadline) {
  auto [ctx, release] =
      Context::WithTimeout(Context::Background(), Context::Clock::duration::max());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  release();
  EXPECT_TRUE(ctx.Err()->Is(Canceled()));
}

}  // namespace
}  // namespace vantu
