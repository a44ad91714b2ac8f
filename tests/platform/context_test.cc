#include "platform/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "support/notification.h"
#include "support/other_thread.h"
#include "support/run_binary.h"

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

size_t threadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Deadlines share one timer thread: pending ones cost no thread each, a
// later deadline that falls due first is not held up by an earlier-made one,
// and every expired context reads DeadlineExceeded.
TEST(ContextTest, TwoHundredTimeoutsAddAtMostOneThread) {
  // ThreadSanitizer starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  const size_t before = threadCount();
  std::vector<std::pair<Context, Context::CancelFunc>> slow;
  std::vector<std::pair<Context, Context::CancelFunc>> quick;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(Context::WithTimeout(Context::Background(), 1h));
    quick.push_back(Context::WithTimeout(Context::Background(), 20ms + i * 1ms));
  }
  const size_t after = threadCount();
  const size_t added = after > before ? after - before : 0;
  EXPECT_LE(added, 1u) << "threads added by 200 pending timeouts: " << added;

  for (auto& [ctx, release] : quick) {
    ASSERT_TRUE(ctx.WaitFor(30s));
    EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
    release();
  }
  for (auto& [ctx, release] : slow) {
    EXPECT_FALSE(ctx.Done());
    release();
    EXPECT_TRUE(ctx.Err()->Is(Canceled()));
  }
}

// The link to the parent lives with the child, not in its cancel function.
TEST(ContextTest, ChildWhoseCancelFunctionWasDroppedStillFollowsItsParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent).first;
  Context timed = Context::WithTimeout(parent, 1h).first;
  Context grandchild = Context::WithTimeout(child, 1h).first;
  std::atomic<int> calls = 0;
  auto reg = grandchild.OnDone([&] { ++calls; });
  cancelParent();
  for (const Context* c : {&child, &timed, &grandchild}) {
    ASSERT_TRUE(c->Done());
    EXPECT_TRUE(c->Err()->Is(Canceled()));
  }
  EXPECT_EQ(calls.load(), 1);
}

// Resetting a registration whose callback runs on another thread returns only
// once the callback has returned, so what the callback uses may then go.
TEST(ContextTest, RegistrationResetWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  testsupport::Notification started;
  std::atomic<bool> finished = false;
  auto reg = ctx.OnDone([&] {
    started.Notify();
    // Long enough that a Reset that does not wait returns well before this.
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  ASSERT_TRUE(started.WaitFor(30s));
  reg.Reset();
  EXPECT_TRUE(finished.load());
  canceller.join();

  // Reset from within the callback itself does not wait for itself.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  Context::Registration self;
  bool ran = false;
  self = ctx2.OnDone([&] {
    self.Reset();
    ran = true;
  });
  cancel2();
  EXPECT_TRUE(ran);
}

// A callback is destroyed, with what it captured, without the context's
// lock, whether it ran (on the thread that ended the context, the timer's for
// a deadline) or was unregistered first: a capture's destructor may use the
// context, drop the last handle of another or reset a registration.
TEST(ContextTest, CallbackCapturesAreDestroyedWithoutTheContextsLock) {
  // Could another thread read the context while this capture went?
  struct Probe {
    Context ctx;
    std::shared_ptr<std::atomic<bool>> locked;
    std::shared_ptr<testsupport::Notification> gone;
    ~Probe() {
      if (!testsupport::ReturnsOnOtherThread([c = ctx] { (void)c.Err(); }, 10s)) *locked = true;
      gone->Notify();
    }
  };
  enum class End { kCancel, kReset, kDeadline };
  for (End end : {End::kCancel, End::kReset, End::kDeadline}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [ctx, cancel] = end == End::kDeadline ? Context::WithTimeout(Context::Background(), 1ms)
                                               : Context::WithCancel(Context::Background());
    auto locked = std::make_shared<std::atomic<bool>>(false);
    auto gone = std::make_shared<testsupport::Notification>();
    // One Probe, destroyed once: with the last copy of the callback.
    std::shared_ptr<Probe> probe(new Probe{ctx, locked, gone});
    auto reg = ctx.OnDone([p = std::move(probe)] {});
    if (end == End::kCancel) cancel();
    if (end == End::kReset) reg.Reset();
    ASSERT_TRUE(gone->WaitFor(30s));
    EXPECT_FALSE(locked->load()) << "the capture went under the context's lock";
    cancel();
  }
}

// Trees of contexts with deadlines of 0 to 1 ms, ended by the timer, by
// their parents and by a thread cancelling them in random order, while two
// other threads reset their registrations: each callback runs at most once
// and never once its Reset() has returned. Half the callbacks hold the only
// handle of a context of their own with a deadline, which goes (ending its
// timer entry and its link to the parent) wherever the callback goes.
// Meant for ThreadSanitizer, which also sees a callback's write that a
// Reset() did not wait for.
TEST(ContextStressTest, DeadlineTreesCancelledWhileRegistrationsReset) {
  struct Slot {
    std::atomic<int> runs = 0;
    std::atomic<bool> resetReturned = false;
    std::atomic<bool> ranAfterReset = false;
    int plainRuns = 0;  // written by the callback; read once Reset() returned
  };
  constexpr int kRounds = 300;
  constexpr int kFanOut = 3;
  constexpr int kDepth = 3;
  int ranTotal = 0;
  int resetFirstTotal = 0;
  int deadlineTotal = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mt19937 rng(static_cast<uint32_t>(round));
    auto deadline = [&rng] { return std::chrono::microseconds(rng() % 1001); };

    std::vector<std::pair<Context, Context::CancelFunc>> tree;
    tree.push_back(Context::WithCancel(Context::Background()));
    size_t levelBegin = 0;
    for (int depth = 0; depth < kDepth; ++depth) {
      const size_t levelEnd = tree.size();
      for (size_t parent = levelBegin; parent < levelEnd; ++parent) {
        for (int i = 0; i < kFanOut; ++i) {
          Context p = tree[parent].first;
          tree.push_back(rng() % 4 == 0 ? Context::WithCancel(p)
                                        : Context::WithTimeout(p, deadline()));
        }
      }
      levelBegin = levelEnd;
    }

    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Context::Registration> regs;
    for (auto& [ctx, cancel] : tree) {
      for (int i = 0; i < 2; ++i) {
        slots.push_back(std::make_unique<Slot>());
        Slot* slot = slots.back().get();
        std::optional<Context> own;
        if (rng() % 2 == 0) own = Context::WithTimeout(ctx, deadline()).first;
        regs.push_back(ctx.OnDone([slot, own = std::move(own)] {
          if (slot->resetReturned.load()) slot->ranAfterReset = true;
          slot->runs.fetch_add(1);
          ++slot->plainRuns;
        }));
      }
    }

    std::vector<size_t> cancelOrder(tree.size());
    for (size_t i = 0; i < cancelOrder.size(); ++i) cancelOrder[i] = i;
    std::shuffle(cancelOrder.begin(), cancelOrder.end(), rng);
    std::vector<size_t> resetOrder(regs.size());
    for (size_t i = 0; i < resetOrder.size(); ++i) resetOrder[i] = i;
    std::shuffle(resetOrder.begin(), resetOrder.end(), rng);

    std::latch go(3);
    std::thread canceller([&] {
      go.arrive_and_wait();
      for (size_t i : cancelOrder) tree[i].second();
    });
    std::vector<std::thread> resetters;
    std::atomic<int> plainSum = 0;
    for (size_t half = 0; half < 2; ++half) {
      resetters.emplace_back([&, half] {
        go.arrive_and_wait();
        int sum = 0;
        for (size_t k = half; k < resetOrder.size(); k += 2) {
          const size_t i = resetOrder[k];
          regs[i].Reset();
          slots[i]->resetReturned = true;
          sum += slots[i]->plainRuns;
        }
        plainSum += sum;
      });
    }
    canceller.join();
    for (std::thread& t : resetters) t.join();

    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& slot = *slots[i];
      EXPECT_LE(slot.runs.load(), 1) << "callback " << i;
      EXPECT_FALSE(slot.ranAfterReset.load()) << "callback " << i;
      if (slot.runs.load() == 1) ++ranTotal;
      if (slot.runs.load() == 0) ++resetFirstTotal;
    }
    for (auto& [ctx, cancel] : tree) {
      EXPECT_TRUE(ctx.Done());
      if (ctx.Err()->Is(DeadlineExceeded())) ++deadlineTotal;
    }
    // Every callback that ran had finished when its Reset() returned.
    EXPECT_EQ(plainSum.load(), std::count_if(slots.begin(), slots.end(),
                                             [](const auto& s) { return s->runs.load() == 1; }));
    if (::testing::Test::HasFailure()) break;
  }
  // Both ways were taken, and the timer ended some contexts.
  EXPECT_GT(ranTotal, 0);
  EXPECT_GT(resetFirstTotal, 0);
  EXPECT_GT(deadlineTotal, 0);
}

// Code that never started the process timer has it started by its first
// deadline. Where no thread can be started then, the context ends at once
// with the cause, so the run it bounds fails rather than runs unbounded.
// Checked in a fresh run of this test binary (where no timer runs yet) under
// limits that refuse every thread: a thread's stack, as large as the stack
// limit, exceeds the address space.
TEST(ContextTest, DeadlineWithoutATimerThreadEndsAtOnceWithTheCause) {
  if (std::getenv("VANTU_CONTEXT_NO_THREADS") != nullptr) {
    auto [timed, release] = Context::WithTimeout(Context::Background(), 1h);
    ASSERT_TRUE(timed.Done());
    EXPECT_EQ(timed.Err()->Message(),
              "deadline timer: pthread_create: resource temporarily unavailable");
    EXPECT_EQ(timed.Err()->Code(), ErrorCode::kUnavailable);
    EXPECT_FALSE(timed.Err()->Is(DeadlineExceeded()));
    EXPECT_FALSE(timed.Err()->Is(Canceled()));
    // Contexts without a deadline need no thread.
    auto [plain, cancel] = Context::WithCancel(Context::Background());
    EXPECT_FALSE(plain.Done());
    cancel();
    EXPECT_TRUE(plain.Err()->Is(Canceled()));
    return;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitized binary: the runtimes reserve more address space than allowed";
#endif
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  testsupport::RunResult r = testsupport::RunBinary(
      {"prlimit", "--stack=1073741824", "--as=805306368", self,
       std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      30s, {.env = {"VANTU_CONTEXT_NO_THREADS=1"}});
  EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test."));
}

// A tool or test that returns from main (exit() and its destructors) while
// deadlines keep falling due: the timer thread goes on ending contexts,
// copying DeadlineExceeded() and running callbacks that read Canceled() and
// the clock, so none of these may be destroyed by exit(). Checked in a fresh
// run of this test binary that exits amid a stream of deadlines; the
// sanitized builds see a destroyed one as a use after free.
TEST(ContextTest, ExitWhileDeadlinesFireTouchesNothingDestroyed) {
  if (std::getenv("VANTU_CONTEXT_EXIT_WHILE_FIRING") != nullptr) {
    // Kept past exit(), which does not unwind this frame.
    auto* pending = new std::vector<std::pair<Context, Context::Registration>>;
    const auto start = Context::Clock::now();
    for (int i = 0; i < 4000; ++i) {
      auto [ctx, cancel] = Context::WithDeadline(Context::Background(), start + 20ms + i * 50us);
      auto reg = ctx.OnDone([] {
        (void)SystemClock().Now();
        (void)Canceled().Message().size();
      });
      pending->emplace_back(ctx, std::move(reg));
    }
    std::this_thread::sleep_until(start + 100ms);  // amid the 200 ms of deadlines
    std::exit(0);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    testsupport::RunResult r = testsupport::RunBinary(
        {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, 60s,
        {.env = {"VANTU_CONTEXT_EXIT_WHILE_FIRING=1"}});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("Sanitizer"))) << r.err;
  }
}

}  // namespace
}  // namespace vantu
