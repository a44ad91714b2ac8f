// server_process.h: the port a real vantu-server started with
// "-listen 127.0.0.1:0" chose, read from its start-up lines (on its output,
// or in the log file its output goes to).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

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

// The whole of a file; empty when it cannot be read.
inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The port of the "dashboard: http://127.0.0.1:PORT/" line in a server's log
// file, once it is there; nullopt after `timeout`.
inline std::optional<int> WaitForPortInLog(const std::filesystem::path& log,
                                           std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const std::regex dashboard(R"(dashboard: http://127\.0\.0\.1:(\d+)/)");
  while (std::chrono::steady_clock::now() < until) {
    std::string text = ReadWholeFile(log);
    std::smatch m;
    if (std::regex_search(text, m, dashboard)) return std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace vantu::testsupport
