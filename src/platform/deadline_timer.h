// deadline_timer.h: one thread that runs callbacks when their deadlines pass.
//
// A DeadlineTimer keeps a queue of (deadline, callback) entries, earliest
// first, and one thread of its own that runs each callback once its deadline
// has passed on the timer's clock, one after another. A pending entry costs a
// queue entry, never a thread. Process() is the timer of the whole process,
// the one every context deadline goes to (context.h); tests and tools make
// their own with a clock they move themselves.
//
// Threads and locks. Callbacks run on the timer's thread and must be short
// and never block: each one holds up every later deadline. No callback runs,
// nor is any callback destroyed with what it captured, while the timer's
// lock is held, and no other lock is taken under it (but the clock's own,
// if it has one: see the constructor); so a callback, and the
// destructors of its captures, may call the timer again (Add, Remove) and
// end or drop contexts. (How this lock stands to the contexts' locks is said
// in context.h.) Remove() waits for a callback that is running on the
// timer's thread; since callbacks never block, that wait is short.
//
//   DeadlineTimer timer(testClock);
//   if (auto ok = timer.Start(); !ok) return ok;
//   auto key = timer.Add(testClock.Now() + 1s, [] { ... });
//   timer.Remove(key);  // the callback has returned or will never run
//
// Thread-safe: every operation may be called from any thread, the
// callbacks included (Stop() from a callback: see there).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace vantu {

class DeadlineTimer {
 public:
  using TimePoint = Clock::TimePoint;
  using Callback = std::function<void()>;
  // Names one entry: its deadline and a sequence number that makes it unique.
  using Key = std::pair<TimePoint, uint64_t>;

  // A timer on `clock`, which must outlive it, not yet started. The thread
  // reads the time with clock.Now() and waits on the steady clock for the
  // difference to the next deadline; after moving a clock of its own
  // forward, a test calls Wake(). Now() is read with the timer's lock held:
  // it must never wait for a thread that may be calling the timer.
  explicit DeadlineTimer(const Clock& clock = SystemClock());
  // Stop(), then the entries still queued are dropped without running.
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // The process's timer, on SystemClock(). Never destroyed: its thread may
  // still end contexts while exit() runs the destructors of static objects.
  static DeadlineTimer& Process();

  // Starts the thread unless it runs; kUnavailable "pthread_create: <cause>"
  // when the system refuses a thread. Idempotent; after a failure the next
  // call tries again.
  [[nodiscard]] std::expected<void, Error> Start() EXCLUDES(mu_);
  // Ends the thread: waits for the callback it is running, if any, to return
  // and the thread to exit. Queued entries stay queued (none runs) and fall
  // due again once Start() is called. Called from one of the timer's own
  // callbacks it cannot wait for itself: the thread then exits once that
  // callback has returned (the timer must outlive it). Idempotent.
  void Stop() EXCLUDES(mu_);

  // Queues `callback` to run once `deadline` has passed (at the next look at
  // the queue, if it has already). The callback runs at most once, and only
  // while the thread runs: Add does not start it.
  [[nodiscard]] Key Add(TimePoint deadline, Callback callback) EXCLUDES(mu_);
  // Drops the entry unless its callback has run. If the callback is running
  // on the timer's thread, waits until it has returned and been destroyed
  // (unless called from that callback). After it, the callback has returned
  // or will never run. A key whose entry ran or went is ignored.
  void Remove(const Key& key) EXCLUDES(mu_);

  // Looks at the clock and the queue again at once, for a clock that was
  // moved forward: what fell due runs without waiting out the wait in
  // progress. Never needed with SystemClock().
  void Wake() EXCLUDES(mu_);

 private:
  // What one thread is started with: its timer and its generation.
  struct Launch;
  // Runs due entries until Stop() makes `generation` stale.
  void loop(uint64_t generation) EXCLUDES(mu_);

  const Clock& clock_;
  Mutex mu_;
  CondVar cv_;
  std::map<Key, Callback> pending_ GUARDED_BY(mu_);
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  // The running thread, if any, and the generation it runs as: Stop()
  // advances the generation, which tells that thread to exit.
  std::optional<pthread_t> thread_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  // The entry whose callback is running outside the lock, and on which
  // thread, so that Remove() can wait for it.
  std::optional<Key> runningKey_ GUARDED_BY(mu_);
  std::thread::id runningThread_ GUARDED_BY(mu_);
};

}  // namespace vantu
