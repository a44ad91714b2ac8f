#include "support/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

extern char** environ;

namespace vantu::testsupport {

namespace {

// The machine an ELF file is for (e_machine, in the file's byte order), or
// nullopt when the file cannot be read or is not ELF.
std::optional<unsigned> elfMachine(const std::string& path) {
  std::array<unsigned char, 20> head{};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  if (head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return std::nullopt;
  const bool bigEndian = head[5] == 2;  // EI_DATA: ELFDATA2MSB
  return bigEndian ? (head[18] << 8) | head[19] : (head[19] << 8) | head[18];
}

}  // namespace

const std::vector<std::string>& Emulator() {
  static const std::vector<std::string> emulator = {VANTU_EMULATOR_ARGV};
  return emulator;
}

std::vector<std::string> EmulatedCommand(std::vector<std::string> argv) {
  if (Emulator().empty() || argv.empty() || argv[0].find('/') == std::string::npos) return argv;
  // Under the emulator /proc/self/exe is the emulated program, this test.
  static const std::optional<unsigned> self = elfMachine("/proc/self/exe");
  const std::optional<unsigned> program = elfMachine(argv[0]);
  if (!self || program != self) return argv;
  argv.insert(argv.begin(), Emulator().begin(), Emulator().end());
  return argv;
}

std::string EmulatorWords() {
  std::string words;
  for (const std::string& w : Emulator()) words.append(words.empty() ? "" : " ").append(w);
  return words;
}

namespace {

std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<std::string> changes;
  if (!Emulator().empty()) changes.push_back("VANTU_EMULATOR=" + EmulatorWords());
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  for (const std::string& entry : changes) {
    const std::string name = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& e) {
      return e.compare(0, name.size(), name) == 0 && e.size() > name.size() &&
             e[name.size()] == '=';
    });
    if (entry.find('=') != std::string::npos) env.push_back(entry);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

RunningBinary::RunningBinary(const std::vector<std::string>& argv, const RunOptions& options) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (argv.empty() || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "RunningBinary: cannot make pipes: " << std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    reaped_ = true;
    result_.exited = true;
    result_.exitCode = 127;
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // Nothing else: descriptors the test runner left open would count against
  // a descriptor limit the test sets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = EmulatedCommand(argv);
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  const int rc = ::posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc == 0) {
    // Readable once the child has exited, so Wait() needs no polling.
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  if (rc != 0) {
    ADD_FAILURE() << "RunningBinary: cannot start " << argv[0] << ": " << std::strerror(rc);
    closeFd(outFd_);
    closeFd(errFd_);
    pid_ = -1;
    reaped_ = true;
    result_.exited = true;
    result_.exitCode = 127;
  }
}

RunningBinary::~RunningBinary() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(pidFd_);
}

bool RunningBinary::pump(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const bool watchExit = !reaped_ && pidFd_ >= 0;
    if (outFd_ < 0 && errFd_ < 0 && !watchExit) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd fds[3];
    nfds_t n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (watchExit) fds[n++] = {pidFd_, POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pidFd_) {
        reap(false);
        continue;
      }
      int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
      std::string& sink = fds[i].fd == outFd_ ? result_.out : result_.err;
      char buf[4096];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    }
    return true;
  }
}

std::optional<std::string> RunningBinary::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t nl = result_.out.find('\n', lineStart_);
    if (nl != std::string::npos) {
      std::string line = result_.out.substr(lineStart_, nl - lineStart_);
      lineStart_ = nl + 1;
      return line;
    }
    if (outFd_ < 0) {
      if (lineStart_ == result_.out.size()) return std::nullopt;
      std::string rest = result_.out.substr(lineStart_);
      lineStart_ = result_.out.size();
      return rest;
    }
    if (!pump(deadline)) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }
}

std::optional<std::string> RunningBinary::WaitForLine(std::string_view text,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
}

void RunningBinary::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

void RunningBinary::reap(bool block) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return;
  reaped_ = true;
  if (WIFEXITED(status)) {
    result_.exited = true;
    result_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
}

RunResult RunningBinary::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result_.timedOut = true;
      ::kill(pid_, SIGKILL);
      reap(true);
      break;
    }
    if (!pump(deadline) && pidFd_ < 0 && outFd_ < 0 && errFd_ < 0) {
      ::usleep(1000);  // no pidfd (old kernel) and no pipe left: poll for the exit
    }
    reap(false);
  }
  // Read what is left in the pipes; a grandchild that keeps them open does
  // not hold up the result for long.
  const auto drainBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while ((outFd_ >= 0 || errFd_ >= 0) && pump(drainBy)) {
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(pidFd_);
  return result_;
}

namespace {

// The real user ids of the running processes.
std::vector<uid_t> runningUids() {
  std::vector<uid_t> uids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) {
        uids.push_back(static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10)));
        break;
      }
    }
  }
  return uids;
}

}  // namespace

std::optional<std::vector<std::string>> UnderProcessLimit(const std::vector<std::string>& argv,
                                                          int processes, std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root: RLIMIT_NPROC counts every process of the caller's own user";
    return std::nullopt;
  }
  // A user id of its own, in a range no distribution hands out to people;
  // starting from this process's id keeps parallel tests apart.
  const std::vector<uid_t> used = runningUids();
  uid_t uid = 61000 + static_cast<uid_t>(::getpid()) % 3000;
  while (std::find(used.begin(), used.end(), uid) != used.end()) ++uid;
  const std::string id = std::to_string(uid);
  const std::vector<std::string> asUser = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                           "--clear-groups", "--"};
  std::vector<std::string> probe = asUser;
  probe.insert(probe.end(), {"test", "-x", argv.at(0)});
  if (RunResult r = RunBinary(probe); !r.exited || r.exitCode != 0) {
    *why = "setpriv cannot run " + argv[0] + " as user " + id + ": " + r.err;
    return std::nullopt;
  }
  std::vector<std::string> command = asUser;
  const std::string limit = std::to_string(processes);
  command.insert(command.end(), {"prlimit", "--nproc=" + limit + ":" + limit});
  const std::vector<std::string> program = EmulatedCommand(argv);
  command.insert(command.end(), program.begin(), program.end());
  return command;
}

RunResult RunBinary(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                    const RunOptions& options) {
  RunningBinary child(argv, options);
  return child.Wait(timeout);
}

}  // namespace vantu::testsupport
