#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/run_loop.h"
#include "agent/signals.h"
#include "agent/startup.h"
#include "platform/argv_scrub.h"

int main(int argc, char** argv) {
  // The options are read from a copy: the token's bytes in argv, which ps and
  // /proc/<pid>/cmdline show every local user for the life of the process,
  // become x's first, before any thread exists and before anything is logged.
  std::vector<std::string> args(argv, argv + argc);
  std::vector<char*> argvCopy;
  for (std::string& a : args) argvCopy.push_back(a.data());
  argvCopy.push_back(nullptr);
  vantu::HideOptionValue(argc, argv, "token");

  // Before any thread exists, so that every thread inherits the mask and the
  // shutdown signals reach one place only.
  vantu::agent::BlockShutdownSignals();

  vantu::agent::Startup startup = vantu::agent::Start(argc, argvCopy.data());
  const vantu::agent::Settings& s = startup.settings;
  int status = vantu::agent::Run(
      {.server = s.server, .intervalSeconds = s.intervalSeconds, .token = s.token, .hostname = s.hostname},
      *startup.logger);
  // The task worker is not waited for; exiting without static destructors keeps
  // it from touching torn-down globals while the cancellation ends its work.
  std::fflush(stdout);
  std::_Exit(status);
}
