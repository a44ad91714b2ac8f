// child_process.h: run one program to its end and capture what it prints.
//
// Run() starts a program found through PATH, feeds its standard input from
// memory (or a file, or the null device), collects standard output and
// standard error through one pipe, so the buffer holds both in the order the
// child wrote them (or standard output alone, standard error discarded), and
// waits for the child to exit and its output to close.
//
// The child gets default signal dispositions (SIGPIPE included) and an empty
// signal mask, inherits the environment and the working directory, and
// inherits no descriptor but 0, 1 and 2. When the context ends, the child
// itself (not its own children) is killed with SIGKILL and Run returns at
// once with the output gathered so far, even if a process the child left
// behind still holds the output open. The child is always reaped.
//
//   process::Outcome out = process::Run(ctx, {.program = "sh", .args = {"-c", "echo hi"}});
//   out.output;      // "hi\n"
//   out.exitStatus;  // 0
//
// Thread-safe: runs share nothing; each blocks its calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace vantu::process {

struct Command {
  std::string program;                     // a name looked up in PATH, or a path with a '/'
  std::vector<std::string> args{};         // arguments after argv[0] (which is `program`)
  std::optional<std::string> stdinData{};  // standard input; nullopt reads stdinPath
  std::optional<std::string> stdinPath{};  // without stdinData, this file (else the null device)
  bool discardStderr = false;              // standard error to the null device, not the output
  // The most output kept. A child that prints more is killed with SIGKILL
  // at once, as at the end of the context, and the run ends with the first
  // `outputLimitBytes` bytes and Outcome::outputLimitReached; the buffer
  // never holds more than this.
  size_t outputLimitBytes = SIZE_MAX;
  // The child leads a process group of its own, and every kill reaches the
  // whole group: the end of the context, the output limit, and the child's
  // own exit, which ends whatever it started (it is killed before the child
  // is reaped, so the group's id cannot have been reused).
  bool ownProcessGroup = false;
};

// The output of a run has at least this much spare capacity at its end, so
// that a caller can put a short text in front of it (the executor's timeout
// message) without a second allocation: insert(0, …) still moves every byte
// up, but within the same buffer, so the output is never held twice.
inline constexpr size_t kOutputSpareBytes = 64;

// A run's result is partial by nature: a run stopped by its context or by a
// failure still hands back the output gathered so far, and the child's exit
// when it was reaped, beside the error, so this is not an expected.
struct Outcome {
  // Standard output and standard error, interleaved in the order written.
  // Collected in memory that grows without copying and handed over piece by
  // piece, so a run holds little more than one copy of it at any time.
  std::string output;
  // Exactly one of these is set once the child was reaped.
  std::optional<int> exitStatus;  // 0 to 255
  std::optional<int> termSignal;  // the signal that ended the child
  // Set when the run did not complete: the program was not found or could not
  // be started, the output could not be collected, or the context ended before
  // the child exited and its output closed (then it is the context's error).
  std::optional<Error> error;
  // The child printed more than Command::outputLimitBytes and was killed for
  // it; `error` then reads "output larger than N bytes" (kFailedPrecondition).
  bool outputLimitReached = false;
};

// Finds an executable the way a shell does: a name with a '/' is used as
// given; otherwise each PATH entry is tried in order (an empty entry is the
// current directory); the first match found through a relative entry is
// refused. Errors, all kNotFound: `look up "bash": not found in PATH`,
// `look up "tool": found through a relative PATH entry; refused`,
// `look up "/bin/x": stat /bin/x: permission denied` for a path, and
// `look up "sh\x00x": invalid argument` for a name holding a NUL byte.
[[nodiscard]] std::expected<std::string, Error> LookPath(std::string_view file);

// Runs `command` to its end, bound to `ctx` (see above). Never throws for a
// failure of the child; every failure is in the Outcome. A program name or
// argument holding a NUL byte is a start failure, nothing is started:
// `spawn /usr/bin/sh: invalid argument` (a start failure reads
// "spawn <path>: <cause>"). Standard input is data and may hold any byte.
[[nodiscard]] Outcome Run(const Context& ctx, const Command& command);

}  // namespace vantu::process
