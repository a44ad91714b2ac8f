// context.h: the run context, a cancellation signal shared by threads.
//
// A Context is a cheap handle to shared state; copies observe the same
// cancellation. Its Err() is empty while it runs, Canceled() once cancelled and
// DeadlineExceeded() once its deadline passed. A child made by WithCancel or
// WithTimeout is cancelled with its parent (taking the parent's error) or on
// its own; its link to the parent lasts as long as the child, whether or not
// its cancel function is kept. Every operation is thread-safe; waits block on
// a condition variable, never poll.
//
// Deadlines are kept by the process's timer (DeadlineTimer::Process(),
// deadline_timer.h), one thread for the whole process, which ends each
// context whose deadline passed and runs its callbacks; a pending deadline
// costs a queue entry, never a thread. StartTimer() starts that thread; the
// agent calls it during set-up, where its failure is a set-up failure. Code
// that never called it (tests, tools) has it started by the first deadline
// made; should it fail to start then, the context with the deadline ends at
// once with "deadline timer: pthread_create: <cause>" (kUnavailable), neither
// DeadlineExceeded() nor Canceled(), so that the run it bounds fails rather
// than runs unbounded. Contexts without a deadline never need the thread.
//
// Locks. Each context has one lock, and the timer has one; every one of them
// is a leaf: none is held while another context's or the timer's is taken,
// and none is held while a callback runs or while a callback (with what it
// captured) is destroyed. So a callback, and the destructors of its
// captures, may use any context (their own included), end it, reset
// registrations and drop the last handle of a context. What waits, waits
// without a lock, for a callback running on another thread: resetting a
// registration; ending, or dropping the last handle of, a context whose
// deadline the timer is acting on at that moment. Callbacks never block, so
// these waits are short.
//
//   auto [ctx, cancel] = Context::WithCancel(Context::Background());
//   std::thread t([ctx] { ctx.Wait(); });
//   cancel();  // t wakes at once; ctx.Err()->Is(Canceled()) is true
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace vantu {

// The error of a cancelled context: "context canceled".
[[nodiscard]] const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
[[nodiscard]] const Error& DeadlineExceeded();

class Context {
 public:
  struct State;  // shared state, defined in context.cc
  using Clock = std::chrono::steady_clock;
  // Cancels the context it belongs to with Canceled(); idempotent. However a
  // context ends, its timer entry and its link to the parent are released; a
  // context dropped while running releases them when its last handle goes.
  using CancelFunc = std::function<void()>;

  // Starts the process's timer thread unless it runs; kUnavailable
  // "pthread_create: <cause>" when the system refuses the thread. Idempotent;
  // after a failure the next call tries again. The agent never stops it.
  [[nodiscard]] static std::expected<void, Error> StartTimer();

  // The root: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is cancelled with DeadlineExceeded() once `timeout` has passed.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);

  // Empty while running, else the error that ended the context.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  // Registration of a callback run once when the context ends (at once, on
  // the calling thread, if it already has). The callback runs on the thread
  // that ends the context (a cancel function's caller, the parent's ending
  // thread, or the timer thread for a deadline), without locks held; it must
  // be short and must not block, since a deadline's callbacks hold up every
  // other deadline of the process.
  //
  // What another thread can rely on: the end is recorded before the
  // callbacks run, so Err(), Done(), Wait() and WaitFor() may report it while
  // they are still running (or before they have started) on the ending
  // thread. Seeing the end says nothing about a callback's effects. To know
  // that a callback has finished, reset (or destroy) its registration: that
  // unregisters the callback and, if it is running on another thread, waits
  // until it returns; after it, the callback has either returned or will
  // never run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    Registration(std::shared_ptr<Context::State> state, uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<Context::State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> callback) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vantu
