#include "agent/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace vantu::agent {

namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

SignalCanceller::SignalCanceller(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {
  sigset_t set = shutdownSet();
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || stopFd_ < 0) throw std::runtime_error("cannot set up signal handling");
  thread_ = std::thread([this] { loop(); });
}

SignalCanceller::~SignalCanceller() { Release(); }

void SignalCanceller::loop() {
  bool cancelled = false;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && !cancelled) {
        cancelled = true;
        cancel_();
      }
    }
  }
}

void SignalCanceller::Release() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(signalFd_);
  ::close(stopFd_);
  signalFd_ = stopFd_ = -1;
  // Default effect again: the dispositions were never changed, so unblocking
  // in this thread is enough for a process-directed signal to end the process.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vantu::agent
