// fake_clock.h: a Clock whose time moves only when the code under test pauses
// on it or the test advances it, so that schedules of seconds run at once and
// their pauses can be compared exactly.
//
// SleepFor does not block: unless the context has already ended, it records
// the pause, moves Now() forward by it and reports the pause as run out. An
// ended context makes it return false without moving time. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace vantu::testsupport {

class FakeClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepFor(const Context& ctx, Duration d) const override {
    if (ctx.Done()) return false;
    std::lock_guard lock(mu_);
    pauses_.push_back(d);
    if (d > Duration::zero()) now_ += d;
    return true;
  }

  // Moves the time forward, as a busy caller would see it.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Every pause asked for, in order.
  std::vector<Duration> Pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_{};
  mutable std::vector<Duration> pauses_;
};

}  // namespace vantu::testsupport
