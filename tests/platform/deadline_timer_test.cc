#include "platform/deadline_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/notification.h"
#include "support/other_thread.h"

namespace vantu {
namespace {

using namespace std::chrono_literals;

// What the callbacks of one test ran, in order, and a wait for a count.
class Runs {
 public:
  DeadlineTimer::Callback Record(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      names_.push_back(name);
      cv_.notify_all();
    };
  }
  // The names once at least `n` have run (or what ran within 30 s).
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return names_.size() >= n; });
    return names_;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

using Names = std::vector<std::string>;

// The timer goes by its own clock: nothing runs before that clock reaches
// the deadline, everything due runs in deadline order (and in the order
// added for one deadline), and a removed entry never runs.
TEST(DeadlineTimerTest, RunsWhatFellDueOnItsClockInDeadlineOrder) {
  testsupport::FakeClock clock;
  const auto t0 = clock.Now();
  Runs runs;
  DeadlineTimer timer(clock);
  ASSERT_TRUE(timer.Start().has_value());
  (void)timer.Add(t0 + 2h, runs.Record("b"));
  (void)timer.Add(t0 + 1h, runs.Record("a"));
  auto c = timer.Add(t0 + 3h, runs.Record("c"));
  (void)timer.Add(t0 + 2h, runs.Record("b2"));
  // A deadline already reached runs without a wake-up.
  (void)timer.Add(t0, runs.Record("now"));
  EXPECT_EQ(runs.WaitFor(1), Names({"now"}));

  clock.Advance(2h);
  timer.Wake();
  EXPECT_EQ(runs.WaitFor(4), Names({"now", "a", "b", "b2"}));

  // c is due before d: had it not gone, it would run first.
  timer.Remove(c);
  timer.Remove(c);  // a second time, or a key that ran: nothing
  (void)timer.Add(t0 + 5h, runs.Record("d"));
  clock.Advance(10h);
  timer.Wake();
  EXPECT_EQ(runs.WaitFor(5), Names({"now", "a", "b", "b2", "d"}));
}

TEST(DeadlineTimerTest, StopRunsNothingUntilStartedAgain) {
  testsupport::FakeClock clock;
  const auto t0 = clock.Now();
  Runs runs;
  DeadlineTimer timer(clock);
  (void)timer.Add(t0, runs.Record("early"));  // not started: queued
  ASSERT_TRUE(timer.Start().has_value());
  ASSERT_TRUE(timer.Start().has_value());  // idempotent
  EXPECT_EQ(runs.WaitFor(1), Names({"early"}));

  (void)timer.Add(t0 + 1h, runs.Record("late"));
  timer.Stop();
  timer.Stop();
  clock.Advance(2h);
  timer.Wake();
  (void)timer.Add(t0, runs.Record("while stopped"));
  // No thread: nothing can have run.
  EXPECT_EQ(runs.Now(), Names({"early"}));

  ASSERT_TRUE(timer.Start().has_value());
  EXPECT_EQ(runs.WaitFor(3), Names({"early", "while stopped", "late"}));

  // Stop() from one of its own callbacks does not wait for itself; the
  // timer starts again afterwards.
  testsupport::Notification stopped;
  (void)timer.Add(t0, [&] {
    timer.Stop();
    stopped.Notify();
  });
  ASSERT_TRUE(stopped.WaitFor(30s));
  (void)timer.Add(t0, runs.Record("restarted"));
  ASSERT_TRUE(timer.Start().has_value());
  EXPECT_EQ(runs.WaitFor(4), Names({"early", "while stopped", "late", "restarted"}));
}

// Removing an entry whose callback runs on the timer's thread returns only
// once it has returned, so that what it uses may then go; from within the
// callback itself it does not wait for itself.
TEST(DeadlineTimerTest, RemoveWaitsForItsRunningCallback) {
  testsupport::FakeClock clock;
  DeadlineTimer timer(clock);
  ASSERT_TRUE(timer.Start().has_value());
  testsupport::Notification started;
  std::atomic<bool> finished = false;
  auto key = timer.Add(clock.Now(), [&] {
    started.Notify();
    // Long enough that a Remove that does not wait returns well before this.
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  ASSERT_TRUE(started.WaitFor(30s));
  timer.Remove(key);
  EXPECT_TRUE(finished.load());

  DeadlineTimer::Key self;
  testsupport::Notification removed;
  self = timer.Add(clock.Now() + 1h, [&] {
    timer.Remove(self);
    removed.Notify();
  });
  clock.Advance(1h);
  timer.Wake();
  EXPECT_TRUE(removed.WaitFor(30s));
}

// A callback runs, and is destroyed with what it captured, without the
// timer's lock: both may use the timer. So may the captures of an entry that
// is removed.
TEST(DeadlineTimerTest, CallbacksAndTheirCapturesGoWithoutTheTimersLock) {
  testsupport::FakeClock clock;
  auto timer = std::make_unique<DeadlineTimer>(clock);
  ASSERT_TRUE(timer->Start().has_value());

  // Set by a capture's destructor: could another thread take the lock then?
  struct Probe {
    DeadlineTimer* timer;
    std::string name;
    std::shared_ptr<std::vector<std::string>> locked;  // the names that could not
    std::shared_ptr<testsupport::Notification> gone;
    ~Probe() {
      if (!testsupport::ReturnsOnOtherThread([t = timer] { t->Wake(); }, 10s))
        locked->push_back(name);
      gone->Notify();
    }
  };
  auto locked = std::make_shared<std::vector<std::string>>();
  auto probe = [&](std::string name) {
    auto gone = std::make_shared<testsupport::Notification>();
    // One Probe, destroyed once: with the last copy of the callback.
    return std::make_pair(
        std::shared_ptr<Probe>(new Probe{timer.get(), std::move(name), locked, gone}), gone);
  };

  auto [ran, ranGone] = probe("ran");
  testsupport::Notification added;
  (void)timer->Add(clock.Now(), [p = std::move(ran), &timer, &added] {
    // Uses the timer while it runs.
    (void)timer->Add(Clock::TimePoint::max(), [] {});
    added.Notify();
  });
  ASSERT_TRUE(added.WaitFor(30s));
  ASSERT_TRUE(ranGone->WaitFor(30s));

  auto [removed, removedGone] = probe("removed");
  auto key = timer->Add(clock.Now() + 1h, [p = std::move(removed)] {});
  timer->Remove(key);
  ASSERT_TRUE(removedGone->WaitFor(30s));

  EXPECT_TRUE(locked->empty()) << "destroyed under the lock: " << locked->front();
}

}  // namespace
}  // namespace vantu
