#include "platform/context.h"

#include <pthread.h>

#include <map>
#include <thread>
#include <utility>

#include "platform/mutex.h"

namespace vantu {

// These two, the root and the timer are never destroyed: the timer thread
// lives until the process ends, also through exit()'s destructors, and may
// end a context (copying DeadlineExceeded()) at that very moment.
const Error& Canceled() {
  static const Error* const kErr = new Error(ErrorCode::kCancelled, "context canceled");
  return *kErr;
}

const Error& DeadlineExceeded() {
  static const Error* const kErr =
      new Error(ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  return *kErr;
}

namespace {

// A pending deadline: when it falls due, and a sequence number that makes
// the key unique, so that an entry is removed by key whether or not the
// timer thread has taken it already.
using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;

// The process's one timer thread and the deadlines it keeps, earliest first.
// Its lock is never held while a context's lock is taken, nor while a
// context ends or is destroyed; a context's lock is never held while this
// one is taken.
class ProcessTimer {
 public:
  // Never destroyed: the thread waits on it until the process exits.
  static ProcessTimer& Get() {
    static ProcessTimer* const kTimer = new ProcessTimer;
    return *kTimer;
  }

  std::expected<void, Error> Start() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (running_) return {};
    pthread_t thread{};
    // pthread_create directly: its failure is a value, where std::thread throws.
    int rc = ::pthread_create(
        &thread, nullptr,
        [](void* self) -> void* {
          static_cast<ProcessTimer*>(self)->loop();
          return nullptr;
        },
        this);
    if (rc != 0) return std::unexpected(Error::FromErrno("pthread_create", rc));
    ::pthread_detach(thread);
    running_ = true;
    return {};
  }

  TimerKey NewKey(Context::Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return {deadline, nextSeq_++};
  }

  void Add(const TimerKey& key, std::weak_ptr<Context::State> state) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = pending_.emplace(key, std::move(state)).first;
    // A new earliest deadline: the thread waits for a later one.
    if (it == pending_.begin()) cv_.NotifyOne();
  }

  void Remove(const TimerKey& key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    pending_.erase(key);
  }

 private:
  ProcessTimer() = default;

  // Ends each context whose deadline passed, one at a time, outside the lock.
  void loop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::map<TimerKey, std::weak_ptr<Context::State>> pending_ GUARDED_BY(mu_);
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace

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
  // This context's entry in the process timer; set before the context is
  // shared and never changed.
  std::optional<TimerKey> timerKey;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A context dropped while running leaves neither a timer entry nor a
  // callback on its parent behind.
  ~State() {
    if (timerKey) ProcessTimer::Get().Remove(*timerKey);
  }

  // Ends the state with `e` unless it has ended: records the error, runs the
  // callbacks one after another without the lock, wakes the waiters, then
  // drops the timer entry and the link to the parent.
  void Cancel(const Error& e) EXCLUDES(mu) {
    Registration link;
    {
      MutexLock lock(mu);
      if (err) return;
      err = e;
      cv.NotifyAll();
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        runningId = it->first;
        runningThread = std::this_thread::get_id();
        std::function<void()> cb = std::move(it->second);
        callbacks.erase(it);
        lock.Unlock();
        cb();
        lock.Lock();
        runningId = 0;
        cv.NotifyAll();
      }
      link = std::move(parentLink);
    }
    // Outside the lock: resetting the link may wait for the parent's thread,
    // which may be running the link's callback, which takes this lock.
    link.Reset();
    if (timerKey) ProcessTimer::Get().Remove(*timerKey);
  }
};

void ProcessTimer::loop() {
  MutexLock lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    const Context::Clock::time_point due = pending_.begin()->first.first;
    if (Context::Clock::now() < due) {
      (void)cv_.WaitUntil(mu_, due);
      continue;
    }
    {
      auto entry = pending_.extract(pending_.begin());
      lock.Unlock();
      // The context may have gone meanwhile; its last handle may go here,
      // which takes this lock to remove its (already taken) entry.
      if (std::shared_ptr<Context::State> state = entry.mapped().lock()) {
        state->Cancel(DeadlineExceeded());
      }
    }
    lock.Lock();
  }
}

std::expected<void, Error> Context::StartTimer() { return ProcessTimer::Get().Start(); }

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
  MutexLock lock(s.mu);
  s.callbacks.erase(id_);
  // If the callback is running on another thread, wait until it has returned.
  while (s.runningId == id_ && s.runningThread != std::this_thread::get_id()) s.cv.Wait(s.mu);
  lock.Unlock();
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
    if (auto started = ProcessTimer::Get().Start(); !started) {
      child->Cancel(Error::Wrap("deadline timer", started.error()));
      return {ctx, cancel};
    }
    child->timerKey = ProcessTimer::Get().NewKey(deadline);
    ProcessTimer::Get().Add(*child->timerKey, child);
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
