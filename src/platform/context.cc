#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vantu {

const Error& Canceled() {
  static const Error kErr(ErrorCode::kCancelled, "context canceled");
  return kErr;
}

const Error& DeadlineExceeded() {
  static const Error kErr(ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  return kErr;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run outside the lock, so that unregistering waits for it.
  uint64_t runningId = 0;
  std::thread::id runningThread;
  bool cancelable = true;

  // Ends the state with `e` unless it has ended. The callbacks (children,
  // child-process kills, transfer wake-ups) run before the waiters are woken,
  // so a thread that sees the end knows its consequences have been set off.
  void Cancel(const Error& e) {
    std::unique_lock lock(mu);
    if (err) return;
    err = e;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      runningId = it->first;
      runningThread = std::this_thread::get_id();
      std::function<void()> cb = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      cb();
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
    cv.notify_all();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> kRoot = [] {
    auto s = std::make_shared<State>();
    s->cancelable = false;
    return s;
  }();
  return Context(kRoot);
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  // wait_until on a steady clock point; a huge timeout saturates.
  auto now = Clock::now();
  Clock::time_point until =
      (timeout > Clock::time_point::max() - now) ? Clock::time_point::max() : now + timeout;
  if (until == Clock::time_point::max()) {
    state_->cv.wait(lock, [&] { return state_->err.has_value(); });
    return true;
  }
  return state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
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
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id_);
  // If the callback is running on another thread, wait until it has returned.
  state_->cv.wait(lock, [&] {
    return state_->runningId != id_ || state_->runningThread == std::this_thread::get_id();
  });
  lock.unlock();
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
  auto parentDeadline = parent.Deadline();
  if (deadline != Clock::time_point::max()) child->deadline = deadline;
  if (parentDeadline && (!child->deadline || *parentDeadline < *child->deadline)) {
    child->deadline = parentDeadline;
  }
  Context ctx(child);

  // The parent's end ends the child with the parent's error.
  auto link = std::make_shared<Registration>();
  std::weak_ptr<State> weakChild = child;
  std::weak_ptr<State> weakParent = parent.state_;
  *link = parent.OnDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (!c || !p) return;
    std::optional<Error> e;
    {
      std::lock_guard lock(p->mu);
      e = p->err;
    }
    if (e) c->Cancel(*e);
  });

  // The deadline is kept by a timer thread that waits on the child's own
  // condition variable, so cancelling the child wakes and ends it at once.
  if (deadline != Clock::time_point::max()) {
    std::thread([child, deadline] {
      std::unique_lock lock(child->mu);
      if (!child->cv.wait_until(lock, deadline, [&] { return child->err.has_value(); })) {
        lock.unlock();
        child->Cancel(DeadlineExceeded());
      }
    }).detach();
  }

  CancelFunc cancel = [child, link] {
    child->Cancel(Canceled());
    link->Reset();
  };
  return {ctx, cancel};
}

}  // namespace vantu
