// run_config.h: what the agent runs with: the settings start-up makes from
// the command line, and what the run loop adds from the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "collector/port/port_collector.h"
#include "task/signing/policy.h"
#include "task/signing/verifier.h"

namespace vantu::agent {

struct RunConfig {
  std::string server;            // exactly as given; trailing slashes are stripped by its users
  int64_t intervalSeconds = 10;  // 1 to kMaxIntervalSeconds
  std::string token{};           // bearer token, possibly empty
  std::string hostname{};        // the resolved host name
  std::filesystem::path procRoot = "/proc";
  // Where the port section's listening sockets come from; none reads the
  // tables under procRoot. The agent's main gives the kernel's diagnostics.
  collector::ListenSocketSource listenSockets{};
  // The signed-task policy; nothing there at start means unsigned mode,
  // unless the operator named it (then it is a set-up failure).
  std::filesystem::path allowedSigners = std::string(signing::kDefaultAllowedSigners);
  bool allowedSignersNamed = false;
  // The revocation list of signed tasks, and whether the operator named it.
  std::filesystem::path revokedKeys = std::string(signing::kDefaultRevokedKeys);
  bool revokedKeysNamed = false;
  // The ssh-keygen that checks signatures.
  std::string sshKeygen = std::string(signing::kSshKeygen);
  // Where the accepted nonces of signed tasks are kept; none keeps them in memory.
  std::optional<std::filesystem::path> stateDirectory{};
  // The most output a task may print (VANTU_TASK_OUTPUT_MAX, else 1 GiB).
  size_t taskOutputMaxBytes = size_t{1} << 30;
  // The first cycle waits a random time below this many seconds, 0 to
  // kMaxIntervalSeconds (VANTU_SPLAY; 0: no wait).
  int64_t splaySeconds = 0;
};

}  // namespace vantu::agent
