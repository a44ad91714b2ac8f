// startup.h: the agent's start-up: options, logger, host name, checks and
// the two start-up lines.
//
// Runs on the main thread before anything else. It ends the process itself
// on a bad command line (status 2, nothing on standard output), on -h
// (status 0), on an empty server, an interval below 1, an unusable
// VANTU_TASK_OUTPUT_MAX or a VANTU_SPLAY that is not a whole number of
// seconds (the fatal line through the agent logger, status 1) and on a token
// credential that cannot be read (one line on standard error, status 1).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/run_config.h"
#include "platform/error.h"
#include "platform/logger.h"

namespace vantu::agent {

inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:8080";
// The largest interval whose nanosecond count fits a signed 64-bit value.
inline constexpr int64_t kMaxIntervalSeconds = INT64_MAX / 1'000'000'000;

// The variable through which the systemd unit passes the options (and with
// them the token). main() removes it from the environment at once, so that it
// does not reach every task's shell.
inline constexpr const char* kOptionsVariable = "VANTU_AGENT_OPTS";
// Where systemd puts the credentials it hands a service (LoadCredential=),
// and the name of the one the agent takes as its token when no -token is
// given.
inline constexpr const char* kCredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";
inline constexpr std::string_view kTokenCredential = "token";
// The cap on a task's output, in bytes, when set and not empty: a decimal
// integer from 1 up.
inline constexpr const char* kTaskOutputMaxVariable = "VANTU_TASK_OUTPUT_MAX";
// Seconds below which the first cycle waits a random time, so that hosts
// started together do not report and poll in the same instant for good.
inline constexpr const char* kSplayVariable = "VANTU_SPLAY";

struct Startup {
  RunConfig config;                // the settings; the rest keeps its defaults
  std::unique_ptr<Logger> logger;  // the agent logger, writing to standard output
};

// Parses argv (from copies) and overwrites the token's value in it with x's,
// makes the agent logger, resolves the host name, checks the settings and
// logs the banner and configuration lines. Returns only when the agent is to
// run. Called before any thread exists: argv is written.
Startup Start(int argc, char** argv);

// The token as the log may show it: "(empty)", "****" for 1 to 4 bytes, else
// the first four bytes followed by "****".
std::string MaskToken(std::string_view token);

// The token credential in `directory`: the contents of `directory`/token
// with one trailing newline removed (as `echo` writes it); nothing else is
// trimmed. nullopt when there is no such file (the directory may hold other
// credentials only); any other failure is an error, "无法读取令牌凭据: open
// /run/credentials/vantu-agent.service/token: permission denied".
[[nodiscard]] std::expected<std::optional<std::string>, Error> ReadTokenCredential(
    std::string_view directory);

// The seconds of VANTU_SPLAY's value: 0 for none or an empty one, the
// number for decimal digits alone (clamped to kMaxIntervalSeconds), nullopt
// for anything else (a sign, a fraction, a unit, spaces).
std::optional<int64_t> ParseSplay(const char* value);

// `option` when it is not empty, else the kernel's host name, else "unknown".
std::string ResolveHostname(std::string_view option);

}  // namespace vantu::agent
