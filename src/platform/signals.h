// signals.h: SIGINT and SIGTERM delivered as a cancellation.
//
// BlockShutdownSignals() is called first thing in main, before any thread
// exists, so that every thread inherits a mask blocking SIGINT and SIGTERM;
// it also ignores SIGPIPE (a peer closing a socket is an error, not a death).
// A SignalCanceller then takes both signals in one place, its own thread:
// the first one runs the cancel function, later ones are absorbed. Stop()
// ends the taking but goes on absorbing them until the process exits, so a
// shutdown that has begun ends the way it began however many more arrive;
// Release() gives the two signals their default effect again instead.
#pragma once

#include <pthread.h>

#include <expected>
#include <memory>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace vantu {

void BlockShutdownSignals();

class SignalCanceller {
 public:
  // Starts taking the signals. The error (kUnavailable) names what could not
  // be set up, with the system's reason: "signalfd: too many open files",
  // "eventfd: …" (the descriptor that wakes the thread to stop) or
  // "pthread_create: resource temporarily unavailable". Nothing is left
  // behind on failure.
  [[nodiscard]] static std::expected<std::unique_ptr<SignalCanceller>, Error> Start(
      Context::CancelFunc cancel);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // Stops taking the signals and leaves them blocked: every SIGINT or SIGTERM
  // from now on is absorbed until the process exits. Blocks until the cancel
  // function, if it runs, has returned. Idempotent.
  void Stop();
  // Stop(), then the signals that came meanwhile are dropped and the two get
  // their default effect again: one sent after this ends the process.
  void Release();

 private:
  explicit SignalCanceller(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void loop();

  Context::CancelFunc cancel_;
  UniqueFd signalFd_;
  UniqueFd stopFd_;
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace vantu
