// run_binary.h: runs a real program as a child process and captures what it
// writes, for end-to-end tests of the agent binary.
//
// Two ways to use it:
//
//   // Run to completion (killed after the timeout):
//   RunResult r = RunBinary({VANTU_AGENT_BINARY, "-h"});
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_THAT(r.err, HasSubstr("Usage of"));
//
//   // Keep it running, read its log as it comes, then signal it:
//   RunningBinary agent({VANTU_AGENT_BINARY, "-server", url});
//   auto line = agent.WaitForLine("上报成功", 20s);   // nullopt on timeout/EOF
//   agent.Signal(SIGTERM);
//   RunResult r = agent.Wait(10s);
//   EXPECT_TRUE(r.exited && r.exitCode == 0);
//
// The child gets /dev/null as standard input, its own pipes for standard
// output and standard error and no other descriptor, an empty signal mask
// and default SIGINT, SIGTERM and SIGPIPE handling whatever the test process
// has set. The program is looked up in PATH when argv[0] has no slash. A
// failure to start is reported as a test failure (ADD_FAILURE) and the
// result reads exitCode 127. In a cross build a program built here runs
// through the build's emulator (see EmulatedCommand); pid() is then the
// emulator's, which passes signals on to the program and ends as it ends.
// Every child then has the emulator in VANTU_EMULATOR, for the scripts that
// start built programs (scripts/run-dev.sh).
//
// Not thread-safe: use one RunningBinary from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::testsupport {

struct RunOptions {
  // "NAME=value" entries added to the inherited environment (replacing an
  // inherited NAME); "NAME" alone removes NAME.
  std::vector<std::string> env;
};

struct RunResult {
  bool exited = false;    // ended through exit(); exitCode is valid
  int exitCode = -1;      // exit status when exited
  int signal = 0;         // the terminating signal when killed by one
  bool timedOut = false;  // the helper killed it (SIGKILL) after the deadline
  std::string out;        // all of standard output, lines already read included
  std::string err;        // all of standard error
};

class RunningBinary {
 public:
  // Starts argv[0] with arguments argv.
  explicit RunningBinary(const std::vector<std::string>& argv, const RunOptions& options = {});
  // Kills (SIGKILL) and reaps a child that is still running.
  ~RunningBinary();
  RunningBinary(const RunningBinary&) = delete;
  RunningBinary& operator=(const RunningBinary&) = delete;

  pid_t pid() const { return pid_; }
  // All of standard output read so far (for failure messages).
  const std::string& Output() const { return result_.out; }

  // The next whole line of standard output without its '\n'; nullopt when
  // `timeout` passes first or the output ended (a last unterminated line is
  // returned at the end of output).
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one contains `text` and returns it; nullopt on timeout
  // or end of output. The skipped lines stay in the final RunResult::out.
  std::optional<std::string> WaitForLine(std::string_view text, std::chrono::milliseconds timeout);

  // Sends `sig` to the child (ignored once it has been reaped).
  void Signal(int sig);

  // Waits for the child to end, reading both streams to their end; after
  // `timeout` it is killed with SIGKILL and timedOut is set.
  RunResult Wait(std::chrono::milliseconds timeout);

 private:
  // Reads what is available from the open pipes (and reaps the child when it
  // exits), waiting until `deadline` for something to happen. False when the
  // deadline passed or there is nothing left to wait on.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void reap(bool block);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int pidFd_ = -1;  // pidfd of the child, -1 when the kernel has none
  bool reaped_ = false;
  RunResult result_;
  size_t lineStart_ = 0;  // first byte of result_.out not yet returned by ReadLine
};

// The command of the build's emulator (CMAKE_CROSSCOMPILING_EMULATOR, say
// qemu-aarch64-static), through which a cross build runs its own programs on
// the build machine; empty in a native build.
const std::vector<std::string>& Emulator();
// Emulator() as one line of words, the form VANTU_EMULATOR has.
std::string EmulatorWords();

// argv as it can be started here: argv itself, or after Emulator() when
// argv[0] names (by a path) a program for the same machine as this test
// binary while the build has an emulator. Programs looked up in PATH, such
// as sh, are the build machine's own and left alone. RunningBinary applies
// it; a test that hands a built program to another launcher (unshare, a
// shell's exec) applies it to that part of the command line itself.
std::vector<std::string> EmulatedCommand(std::vector<std::string> argv);

// argv under a limit of `processes` processes and threads (RLIMIT_NPROC)
// that binds it: the limit counts every process of the real user and does
// not bind root, so argv runs as a user that runs nothing else, through
// setpriv (as root) and prlimit. nullopt, with the reason in *why, where that
// is not possible: not root, or setpriv cannot run argv[0] as such a user.
std::optional<std::vector<std::string>> UnderProcessLimit(const std::vector<std::string>& argv,
                                                          int processes, std::string* why);

// Runs argv to completion (see RunningBinary::Wait).
RunResult RunBinary(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    const RunOptions& options = {});

}  // namespace vantu::testsupport
