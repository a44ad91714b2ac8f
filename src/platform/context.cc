#include "platform/context.h"

#include <map>
#include <thread>
#include <utility>

#include "platform/deadline_timer.h"
#include "platform/mutex.h"

namespace vantu {

// These two and the root are never destroyed, nor is the process's timer: its
// thread lives until the process ends, also through exit()'s destructors, and
// may end a context (copying DeadlineExceeded()) at that very moment.
const Error& Canceled() {
  static const Error* const kErr = new Error(ErrorCode::kCancelled, "context canceled");
  return *kErr;
}

const Error& DeadlineExceeded() {
  static const Error* const kErr =
      new Error(ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  return *kErr;
}

struct Context::State {
  Mutex mu;
  CondVar cv;
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // The callback being run outside the lock, so that unregistering waits for it.
  uint64_t runningId GUARDED_BY(mu) = 0;
  std::thread::id runningThread GUARDED_BY(mu);
  // Set before the context is shared and never changed.
  bool cancelable = true;
  // The registration with the parent that ends this context with it, kept
  // until this context ends or goes.
  Registration parentLink GUARDED_BY(mu);
  // This context's entry in the process's timer, once it has one.
  std::optional<DeadlineTimer::Key> timerKey GUARDED_BY(mu);

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A context dropped while running leaves neither a timer entry nor a
  // callback on its parent behind. (No other thread holds it any more.)
  ~State() {
    if (timerKey) DeadlineTimer::Process().Remove(*timerKey);
  }

  // Ends the state with `e` unless it has ended: records the error, runs the
  // callbacks one after another without the lock (each destroyed, with what
  // it captured, before the lock is taken again), wakes the waiters, then
  // drops the timer entry and the link to the parent.
  void Cancel(const Error& e) EXCLUDES(mu) {
    Registration link;
    std::optional<DeadlineTimer::Key> key;
    {
      MutexLock lock(mu);
      if (err) return;
      err = e;
      cv.NotifyAll();
      while (!callbacks.empty()) {
        auto cb = callbacks.extract(callbacks.begin());
        runningId = cb.key();
        runningThread = std::this_thread::get_id();
        lock.Unlock();
        cb.mapped()();
        cb = decltype(cb)();
        lock.Lock();
        runningId = 0;
        cv.NotifyAll();
      }
      link = std::move(parentLink);
      key = timerKey;
    }
    // Outside the lock: resetting the link may wait for the parent's thread,
    // which may be running the link's callback, which takes this lock; and
    // removing the timer entry may wait for the timer's thread, which may be
    // running the entry's callback, which takes this lock too.
    link.Reset();
    if (key) DeadlineTimer::Process().Remove(*key);
  }
};

std::expected<void, Error> Context::StartTimer() { return DeadlineTimer::Process().Start(); }

Context Context::Background() {
  static const std::shared_ptr<State>* const kRoot = [] {
    auto s = std::make_shared<State>();
    s->cancelable = false;
    return new std::shared_ptr<State>(std::move(s));
  }();
  return Context(*kRoot);
}

std::optional<Error> Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  while (!s.err) s.cv.Wait(s.mu);
}

bool Context::WaitFor(Clock::duration timeout) const {
  State& s = *state_;
  MutexLock lock(s.mu);
  // Waits until a steady clock point; a huge timeout saturates.
  auto now = Clock::now();
  Clock::time_point until =
      (timeout > Clock::time_point::max() - now) ? Clock::time_point::max() : now + timeout;
  if (until == Clock::time_point::max()) {
    while (!s.err) s.cv.Wait(s.mu);
    return true;
  }
  while (!s.err) {
    if (!s.cv.WaitUntil(s.mu, until)) return s.err.has_value();
  }
  return true;
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  MutexLock lock(state_->mu);
  if (state_->err) {
    lock.Unlock();
    callback();
    return Registration();
  }
  if (!state_->cancelable) return Registration();
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(callback));
  return Registration(state_, id);
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  State& s = *state_;
  {
    decltype(s.callbacks)::node_type dropped;
    MutexLock lock(s.mu);
    dropped = s.callbacks.extract(id_);
    // If the callback is running on another thread, wait until it has
    // returned (and been destroyed).
    while (s.runningId == id_ && s.runningThread != std::this_thread::get_id()) s.cv.Wait(s.mu);
    lock.Unlock();
    // `dropped` and its captures go here, without the lock.
  }
  state_.reset();
  id_ = 0;
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  auto now = Clock::now();
  // A timeout too large for the clock means no deadline, never an early one.
  if (timeout > Clock::time_point::max() - now)
    return WithDeadline(parent, Clock::time_point::max());
  return WithDeadline(parent, now + timeout);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  Context ctx(child);
  CancelFunc cancel = [child] { child->Cancel(Canceled()); };

  auto parentDeadline = parent.Deadline();
  const bool ownDeadline =
      deadline != Clock::time_point::max() && (!parentDeadline || deadline < *parentDeadline);
  // A deadline no earlier than the parent's ends the child through the parent.
  {
    MutexLock lock(child->mu);
    child->deadline = ownDeadline ? std::optional(deadline) : parentDeadline;
  }
  if (ownDeadline && !parent.Done()) {
    DeadlineTimer& timer = DeadlineTimer::Process();
    if (auto started = timer.Start(); !started) {
      child->Cancel(Error::Wrap("deadline timer", started.error()));
      return {ctx, cancel};
    }
    // The entry holds the context weakly: a context dropped before its
    // deadline goes with its entry.
    std::weak_ptr<State> weak = child;
    DeadlineTimer::Key key = timer.Add(deadline, [weak] {
      if (std::shared_ptr<State> s = weak.lock()) s->Cancel(DeadlineExceeded());
    });
    // Should the deadline have fired already, the entry has gone and this
    // key only makes the destructor's Remove() a no-op.
    MutexLock lock(child->mu);
    child->timerKey = key;
  }

  // The parent's end ends the child with the parent's error. The callback
  // holds the child weakly: the child holds the registration, and with it
  // the parent, for as long as it runs.
  std::weak_ptr<State> weakChild = child;
  std::weak_ptr<State> weakParent = parent.state_;
  Registration link = parent.OnDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (!c || !p) return;
    std::optional<Error> e;
    {
      MutexLock lock(p->mu);
      e = p->err;
    }
    if (e) c->Cancel(*e);
  });
  {
    MutexLock lock(child->mu);
    // Once the child has ended the link has nothing left to do; it goes below.
    if (!child->err) child->parentLink = std::move(link);
  }
  return {ctx, cancel};
}

}  // namespace vantu
