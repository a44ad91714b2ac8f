#include <cstdio>
#include <cstdlib>

#include "agent/run_loop.h"
#include "agent/signals.h"
#include "agent/startup.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // shutdown signals reach one place only.
  vantu::agent::BlockShutdownSignals();

  vantu::agent::Startup startup = vantu::agent::Start(argc, argv);
  const vantu::agent::Settings& s = startup.settings;
  int status = vantu::agent::Run(
      {.server = s.server, .intervalSeconds = s.intervalSeconds, .token = s.token, .hostname = s.hostname},
      *startup.logger);
  // The task worker is not waited for; exiting without static destructors keeps
  // it from touching torn-down globals while the cancellation ends its work.
  std::fflush(stdout);
  std::_Exit(status);
}
