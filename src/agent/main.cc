#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/run_loop.h"
#include "agent/startup.h"
#include "collector/port/listen_diag.h"
#include "platform/logger.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // The service passes the options, token included, through this variable;
  // every task's shell would inherit it. (Not thread-safe: no thread exists.)
  ::unsetenv(vantu::agent::kOptionsVariable);

  // Before any thread exists, so that every thread inherits the mask and the
  // shutdown signals reach one place only.
  vantu::BlockShutdownSignals();

  vantu::agent::Startup startup = vantu::agent::Start(argc, argv);
  vantu::agent::RunConfig& config = startup.config;
  // The live host: its listening sockets from the kernel's socket diagnostics.
  config.listenSockets = vantu::collector::ListenSocketsFromDiag;
  vantu::agent::SigningFromEnvironment(config);
  auto ran = vantu::agent::Run(config, *startup.logger);
  int status = 0;
  if (!ran) {
    // A process that cannot be set up does not run: one line on standard
    // error, in the log's form, and exit status 1.
    vantu::Logger(STDERR_FILENO).Print(ran.error().Message());
    status = 1;
  }
  // The task worker is not waited for; exiting without static destructors keeps
  // it from touching torn-down globals while the cancellation ends its work.
  std::fflush(stdout);
  std::_Exit(status);
}
