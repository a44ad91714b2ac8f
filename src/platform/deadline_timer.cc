#include "platform/deadline_timer.h"

#include <memory>

namespace vantu {

struct DeadlineTimer::Launch {
  DeadlineTimer* timer;
  uint64_t generation;
};

DeadlineTimer::DeadlineTimer(const Clock& clock) : clock_(clock) {}

DeadlineTimer::~DeadlineTimer() { Stop(); }

DeadlineTimer& DeadlineTimer::Process() {
  static DeadlineTimer* const kTimer = new DeadlineTimer(SystemClock());
  return *kTimer;
}

std::expected<void, Error> DeadlineTimer::Start() {
  MutexLock lock(mu_);
  if (thread_) return {};
  auto launch = std::make_unique<Launch>(Launch{this, generation_});
  pthread_t thread{};
  // pthread_create directly: its failure is a value, where std::thread throws.
  int rc = ::pthread_create(
      &thread, nullptr,
      [](void* arg) -> void* {
        std::unique_ptr<Launch> l(static_cast<Launch*>(arg));
        l->timer->loop(l->generation);
        return nullptr;
      },
      launch.get());
  if (rc != 0) return std::unexpected(Error::FromErrno("pthread_create", rc));
  (void)launch.release();  // the thread's now
  thread_ = thread;
  return {};
}

void DeadlineTimer::Stop() {
  pthread_t thread{};
  {
    MutexLock lock(mu_);
    if (!thread_) return;
    thread = *thread_;
    thread_.reset();
    ++generation_;
    cv_.NotifyAll();
  }
  if (::pthread_equal(thread, ::pthread_self()) != 0) {
    ::pthread_detach(thread);  // a callback of its own: it exits after it
    return;
  }
  ::pthread_join(thread, nullptr);
}

DeadlineTimer::Key DeadlineTimer::Add(TimePoint deadline, Callback callback) {
  MutexLock lock(mu_);
  Key key{deadline, nextSeq_++};
  auto it = pending_.emplace(key, std::move(callback)).first;
  // A new earliest deadline: the thread waits for a later one. (One condition
  // variable serves the thread and Remove()'s waits: every wake-up is to all.)
  if (it == pending_.begin()) cv_.NotifyAll();
  return key;
}

void DeadlineTimer::Remove(const Key& key) {
  decltype(pending_)::node_type dropped;
  {
    MutexLock lock(mu_);
    dropped = pending_.extract(key);
    while (runningKey_ == key && runningThread_ != std::this_thread::get_id()) cv_.Wait(mu_);
  }
  // `dropped` and its captures go here, without the lock.
}

void DeadlineTimer::Wake() {
  MutexLock lock(mu_);
  cv_.NotifyAll();
}

void DeadlineTimer::loop(uint64_t generation) {
  MutexLock lock(mu_);
  while (generation_ == generation) {
    if (pending_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    const TimePoint due = pending_.begin()->first.first;
    const TimePoint now = clock_.Now();
    if (now < due) {
      // Waits on the steady clock for what the timer's clock has left; a
      // wait too long for the clock has no end but a wake-up.
      const Clock::Duration left = due - now;
      const auto steadyNow = std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::time_point::max() - steadyNow) {
        cv_.Wait(mu_);
      } else {
        (void)cv_.WaitUntil(mu_, steadyNow + left);
      }
      continue;
    }
    auto entry = pending_.extract(pending_.begin());
    const Key key = entry.key();
    runningKey_ = key;
    runningThread_ = std::this_thread::get_id();
    lock.Unlock();
    entry.mapped()();
    // The callback and what it captured go before the lock is taken again:
    // their destructors may call the timer, or end and drop contexts.
    entry = decltype(entry)();
    lock.Lock();
    // Cleared only if still ours: after a Stop() from a callback, the next
    // thread may have started one of its own meanwhile.
    if (runningKey_ == key && runningThread_ == std::this_thread::get_id()) runningKey_.reset();
    cv_.NotifyAll();
  }
}

}  // namespace vantu
