// other_thread.h: whether a call returns when made on another thread, for
// showing that the calling thread holds no lock the call needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "support/notification.h"

namespace vantu::testsupport {

// Runs `call` on a new thread and waits up to `within` for it to return:
// true when it did. When it did not (it waits for a lock this thread holds,
// say), the thread is left to finish on its own, so `call` must own what it
// uses.
inline bool ReturnsOnOtherThread(std::function<void()> call, std::chrono::milliseconds within) {
  auto done = std::make_shared<Notification>();
  std::thread t([call = std::move(call), done] {
    call();
    done->Notify();
  });
  if (done->WaitFor(within)) {
    t.join();
    return true;
  }
  t.detach();
  return false;
}

}  // namespace vantu::testsupport
