// server_process.h: the port a real vantu-server started with
// "-listen 127.0.0.1:0" chose, read from its start-up lines.
#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "support/run_binary.h"

namespace vantu::testsupport {

// Waits for the server's "dashboard: http://127.0.0.1:<port>/" line and
// returns the port; nullopt when the line does not come within `timeout`
// (the server's output then says why).
inline std::optional<int> WaitForServerPort(
    RunningBinary& backend, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto line = backend.WaitForLine("dashboard: ", timeout);
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")))
    return std::nullopt;
  return std::stoi(m[1]);
}

}  // namespace vantu::testsupport
