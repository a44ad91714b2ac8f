// startup.h: the agent's start-up: options, logger, host name, checks and
// the two start-up lines.
//
// Runs on the main thread before anything else. It ends the process itself
// on a bad command line (status 2, nothing on standard output), on -h
// (status 0) and on an empty server or an interval below 1 (the fatal line
// through the agent logger, status 1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/logger.h"

namespace vantu::agent {

inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:8080";
// The largest interval whose nanosecond count fits a signed 64-bit value.
inline constexpr int64_t kMaxIntervalSeconds = INT64_MAX / 1'000'000'000;

struct Settings {
  std::string server;       // exactly as given; trailing slashes are stripped by its users
  int64_t intervalSeconds;  // 1 to kMaxIntervalSeconds
  std::string token;        // bearer token, possibly empty
  std::string hostname;     // the resolved host name
};

struct Startup {
  Settings settings;
  std::unique_ptr<Logger> logger;  // the agent logger, writing to standard output
};

// Parses argv, makes the agent logger, resolves the host name, checks the
// settings and logs the banner and configuration lines. Returns only when the
// agent is to run.
Startup Start(int argc, char** argv);

// The token as the log may show it: "(empty)", "****" for 1 to 4 bytes, else
// the first four bytes followed by "****".
std::string maskToken(std::string_view token);

// `option` when it is not empty, else the kernel's host name, else "unknown".
std::string resolveHostname(std::string_view option);

}  // namespace vantu::agent
