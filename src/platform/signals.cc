#include "platform/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>

namespace vantu {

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

std::expected<std::unique_ptr<SignalCanceller>, Error> SignalCanceller::Start(
    Context::CancelFunc cancel) {
  std::unique_ptr<SignalCanceller> s(new SignalCanceller(std::move(cancel)));
  sigset_t set = shutdownSet();
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("signalfd", errno));
  s->signalFd_.Reset(fd);
  fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("eventfd", errno));
  s->stopFd_.Reset(fd);
  // pthread_create directly: its failure is a value, where std::thread throws.
  int rc = ::pthread_create(
      &s->thread_, nullptr,
      [](void* self) -> void* {
        static_cast<SignalCanceller*>(self)->loop();
        return nullptr;
      },
      s.get());
  if (rc != 0) return std::unexpected(Error::FromErrno("pthread_create", rc));
  s->running_ = true;
  return s;
}

// The descriptors close with their owners, also when Start failed part way.
SignalCanceller::~SignalCanceller() { Release(); }

void SignalCanceller::loop() {
  bool cancelled = false;
  for (;;) {
    pollfd fds[2] = {{signalFd_.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      if (::read(signalFd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          !cancelled) {
        cancelled = true;
        cancel_();
      }
    }
  }
}

void SignalCanceller::Stop() {
  if (!running_) return;
  running_ = false;
  uint64_t one = 1;
  (void)!::write(stopFd_.Get(), &one, sizeof one);
  ::pthread_join(thread_, nullptr);
  signalFd_.Reset();
  stopFd_.Reset();
}

void SignalCanceller::Release() {
  if (!running_) return;
  Stop();
  // Ignoring a signal drops it where it is pending (blocked in every thread
  // here): one that came after the thread stopped reading must not end the
  // process the moment it is unblocked.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  // Default effect again: unblocking in this thread is enough for a
  // process-directed signal to end the process.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vantu
