// signals.h: SIGINT and SIGTERM delivered as a cancellation.
//
// BlockShutdownSignals() is called first thing in main, before any thread
// exists, so that every thread inherits a mask blocking SIGINT and SIGTERM;
// it also ignores SIGPIPE (a peer closing a socket is an error, not a death).
// A SignalCanceller then takes both signals in one place, its own thread:
// the first one runs the cancel function, later ones are absorbed. Release()
// stops it and gives the two signals their default effect again.
#pragma once

#include <thread>

#include "platform/context.h"

namespace vantu::agent {

void BlockShutdownSignals();

class SignalCanceller {
 public:
  explicit SignalCanceller(Context::CancelFunc cancel);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // Stops taking the signals; a SIGINT or SIGTERM after this ends the process.
  void Release();

 private:
  void loop();
  Context::CancelFunc cancel_;
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace vantu::agent
