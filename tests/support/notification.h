// notification.h: a one-shot event one thread signals and others wait for
// (like absl::Notification). Notify() may be called more than once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantu::testsupport {

class Notification {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  // True once notified; false when `timeout` passed first.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return notified_; });
  }
  bool HasBeenNotified() {
    std::lock_guard lock(mu_);
    return notified_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace vantu::testsupport
