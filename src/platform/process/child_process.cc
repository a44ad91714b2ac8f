#include "platform/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace vantu::process {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// After a kill, whatever the pipe already holds is kept, up to this much; a
// process left behind that keeps writing cannot hold the run.
constexpr size_t kDrainLimit = 1 << 20;
// Used only when the kernel lacks pidfd: how often to look for the exit.
constexpr int kExitPollMillis = 20;

[[nodiscard]] Error lookError(std::string_view file, std::string_view cause) {
  return Error(ErrorCode::kNotFound, "look up " + Quote(file) + ": " + std::string(cause));
}

// The kernel reads program paths, arguments and environment entries as C
// strings: one holding a NUL byte would reach it cut short, so such a string
// is refused (EINVAL) before anything is started.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Succeeds when `path` is an executable file; else "stat <path>: <cause>".
[[nodiscard]] std::expected<void, Error> checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::FromErrno("stat", path, EISDIR));
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return std::unexpected(Error::FromErrno("stat", path, errno));
  }
  return {};
}

// Moves a pipe end above the standard descriptors, so that setting up the
// child's 0, 1 and 2 never overwrites it (the agent may run with 0 closed).
[[nodiscard]] std::expected<void, Error> liftAboveStdio(UniqueFd& fd) {
  if (fd.Get() > 2) return {};
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(Error::FromErrno("fcntl", errno));
  fd.Reset(moved);
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// The output of one run, in anonymous memory that grows in place (mremap): a
// std::string copies itself when it grows, holding the old and the new copy
// at once, twice the output at the worst moment. Pages count once written.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { release(); }

  // Room for at least `n` more bytes at Tail(), or "read output: cannot
  // allocate memory" when memory ran out.
  [[nodiscard]] std::expected<void, Error> Reserve(size_t n) {
    if (capacity_ - size_ >= n) return {};
    size_t want = std::max(capacity_, kInitialCapacity);
    while (want - size_ < n) want *= 2;
    void* p = base_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(base_, capacity_, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return std::unexpected(Error::FromErrno("read output", ENOMEM));
    base_ = static_cast<char*>(p);
    capacity_ = want;
    return {};
  }
  char* Tail() { return base_ + size_; }
  void Commit(size_t n) { size_ += n; }
  size_t Size() const { return size_; }

  // Moves the bytes into `out` (replacing what it held), with at least
  // `spare` bytes of capacity left over. Each piece copied is given back to
  // the system at once, so the two never hold much more than one copy.
  // Fails with "read output: cannot allocate memory" when the string could
  // not be allocated; this buffer is emptied either way.
  [[nodiscard]] std::expected<void, Error> MoveTo(std::string& out, size_t spare) {
    std::expected<void, Error> ok;
    try {
      out.clear();
      out.resize_and_overwrite(size_ + spare, [this](char* dst, size_t) {
        for (size_t off = 0; off < size_; off += kMoveStep) {
          const size_t n = std::min(kMoveStep, size_ - off);
          std::memcpy(dst + off, base_ + off, n);
          ::madvise(base_ + off, n, MADV_DONTNEED);
        }
        return size_;
      });
    } catch (const std::bad_alloc&) {
      ok = std::unexpected(Error::FromErrno("read output", ENOMEM));
    }
    release();
    return ok;
  }

 private:
  static constexpr size_t kInitialCapacity = 256 * 1024;
  static constexpr size_t kMoveStep = 1 << 20;  // a multiple of the page size

  void release() {
    if (base_ != nullptr) ::munmap(base_, capacity_);
    base_ = nullptr;
    size_ = capacity_ = 0;
  }

  char* base_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

[[nodiscard]] std::expected<Pipe, Error> makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto ok = liftAboveStdio(p.read); !ok) return std::unexpected(ok.error());
  if (auto ok = liftAboveStdio(p.write); !ok) return std::unexpected(ok.error());
  return p;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing standard input must not raise SIGPIPE in the agent when the child
// stops reading early. SIGPIPE from write() goes to the writing thread, so it
// is blocked on this thread while the run lasts, and one raised by the run is
// consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      const timespec zero{};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipeSet_{};
  sigset_t old_{};
  bool wasPending_ = false;
  bool raised_ = false;
};

// posix_spawn setup, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* Actions() { return &actions_; }
  posix_spawnattr_t* Attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

// "spawn <path>: <cause>".
[[nodiscard]] Error spawnError(const std::string& path, int errnum) {
  return Error::FromErrno("spawn", path, errnum);
}

// Starts the child with `stdinFd` (or the null device when -1) as 0 and
// `outFd` as both 1 and 2. Returns the pid or "spawn <path>: <cause>".
[[nodiscard]] std::expected<pid_t, Error> spawn(const std::string& path, const Command& command,
                                                int stdinFd, int outFd) {
  if (hasNul(path) || hasNul(command.program) || (command.stdinPath && hasNul(*command.stdinPath)))
    return std::unexpected(spawnError(path, EINVAL));
  for (const std::string& a : command.args) {
    if (hasNul(a)) return std::unexpected(spawnError(path, EINVAL));
  }
  // The environment is inherited as the C runtime holds it, NUL-terminated
  // strings that cannot hold a NUL byte.
  SpawnSetup setup;
  posix_spawn_file_actions_t* fa = setup.Actions();
  int rc = 0;
  if (stdinFd >= 0) {
    rc = posix_spawn_file_actions_adddup2(fa, stdinFd, 0);
  } else {
    const char* in = command.stdinPath ? command.stdinPath->c_str() : "/dev/null";
    rc = posix_spawn_file_actions_addopen(fa, 0, in, O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, outFd, 1);
  if (rc == 0) {
    rc = command.discardStderr ? posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0)
                               : posix_spawn_file_actions_adddup2(fa, outFd, 2);
  }
  // Descriptors other threads opened without close-on-exec stay behind too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc != 0) return std::unexpected(spawnError(path, rc));

  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_t* attr = setup.Attr();
  rc = posix_spawnattr_setsigdefault(attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;  // its own pid as the group id
  if (rc == 0) rc = posix_spawnattr_setflags(attr, flags);
  if (rc != 0) return std::unexpected(spawnError(path, rc));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), fa, attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(spawnError(path, rc));
  return pid;
}

void recordStatus(int status, Outcome& out) {
  if (WIFEXITED(status)) {
    out.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.termSignal = WTERMSIG(status);
  }
}

// The kill switch of one run, and the spawn ordered with it. The end of the
// context kills the child at once, on the thread that ends it: the process
// may exit right after a shutdown, before the run's thread runs again. The
// callback never waits: it may run on the timer thread, which keeps every
// deadline of the process, while the run's thread is held inside
// posix_spawn (an exec that takes its time, an input file that does not
// open).
//
// So Spawn() starts nothing when the context has ended, and hands the child
// to the callback, through an atomic, once posix_spawn has returned; then
// the run's loop looks at the context. The context's lock orders the two:
// either that look sees the end (and the loop kills the child), or the
// callback, which runs after the end was recorded under that lock, sees the
// child and kills it.
//
// The callback kills through the child's pidfd, which never names a reused
// pid, so that the run's thread alone reaps the child. Without a pidfd (a
// kernel before 5.3, or no descriptor left for one) the callback only wakes
// the loop, which kills the child by its pid: still the child's, since
// nothing else reaps it.
//
// Killed() says whether the callback's SIGKILL was sent: a child that then
// died of SIGKILL was stopped by the context's end, also where the loop saw
// its exit and the output's close in one wake-up, before the end itself.
class KillSwitch {
 public:
  explicit KillSwitch(const Context& ctx) : ctx_(ctx) {}
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;
  // Unregistered before the pidfd and the wake-up close.
  ~KillSwitch() { Disarm(); }

  // Makes the wake-up and registers the callback; "eventfd: <cause>". An
  // end that came already runs the callback here, which only wakes.
  [[nodiscard]] std::expected<void, Error> Arm() {
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.Valid()) return std::unexpected(Error::FromErrno("eventfd", errno));
    reg_ = ctx_.OnDone([this] {
      if (int pidFd = childPidFd_.load(); pidFd >= 0) {
        if (::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) == 0) killed_.store(true);
      }
      uint64_t one = 1;
      ssize_t ignored = ::write(wake_.Get(), &one, sizeof one);
      (void)ignored;
    });
    return {};
  }

  // Starts the child with `spawn` (which returns its pid or the start's
  // error) unless the context has ended (its error, nothing started), and
  // hands it to the callback.
  template <typename SpawnFn>
  [[nodiscard]] std::expected<pid_t, Error> Spawn(SpawnFn&& spawn) {
    if (auto err = ctx_.Err()) return std::unexpected(*err);
    std::expected<pid_t, Error> pid = spawn();
    if (!pid) return pid;
    pidFd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (pidFd_.Valid()) childPidFd_.store(pidFd_.Get());
    return pid;
  }

  // Polled for the child's exit; -1 when there is no pidfd.
  int PidFd() const { return pidFd_.Valid() ? pidFd_.Get() : -1; }
  // Readable once the context has ended.
  int WakeFd() const { return wake_.Get(); }

  // Unregisters the callback; after it, the callback has returned or will
  // never run. Idempotent.
  void Disarm() { reg_.Reset(); }
  // Whether the callback sent the child SIGKILL. Final once disarmed.
  bool Killed() const { return killed_.load(); }

 private:
  Context ctx_;
  UniqueFd wake_;
  UniqueFd pidFd_;
  // The child's pidfd as the callback sees it: -1 until the spawn returned.
  std::atomic<int> childPidFd_{-1};
  std::atomic<bool> killed_{false};
  Context::Registration reg_;
};

// One started child and the parent's ends of its pipes. The wake-up and the
// pidfd (-1 when there is none) are the kill switch's, which outlives it.
class Child {
 public:
  Child(pid_t pid, UniqueFd out, UniqueFd in, const std::string* stdinData, int wakeFd, int pidFd,
        size_t outputLimit, bool ownGroup)
      : pid_(pid),
        out_(std::move(out)),
        in_(std::move(in)),
        stdinData_(stdinData),
        wakeFd_(wakeFd),
        pidFd_(pidFd),
        outputLimit_(outputLimit),
        ownGroup_(ownGroup) {
    if (in_.Valid()) setNonBlocking(in_.Get());
    setNonBlocking(out_.Get());
  }

  // Hands the output collected so far to `result`, with kOutputSpareBytes
  // of spare capacity at its end.
  void TakeOutput(Outcome& result) {
    auto moved = output_.MoveTo(result.output, kOutputSpareBytes);
    if (!moved && !result.error) result.error = moved.error();
  }

  // Collects output and feeds input until the child was reaped and the
  // output closed, or `ctx` ended. Reaps the child on every path.
  void Wait(const Context& ctx, SigpipeGuard& sigpipe, Outcome& result) {
    while (!reaped_ || out_.Valid()) {
      if (ctx.Done()) {
        stopEarly(*ctx.Err(), result);
        return;
      }
      std::array<pollfd, 4> fds{};
      nfds_t n = 0;
      int outIdx = -1, inIdx = -1, pidIdx = -1;
      fds[n++] = {wakeFd_, POLLIN, 0};
      if (out_.Valid()) {
        outIdx = static_cast<int>(n);
        fds[n++] = {out_.Get(), POLLIN, 0};
      }
      if (in_.Valid()) {
        inIdx = static_cast<int>(n);
        fds[n++] = {in_.Get(), POLLOUT, 0};
      }
      if (!reaped_ && pidFd_ >= 0) {
        pidIdx = static_cast<int>(n);
        fds[n++] = {pidFd_, POLLIN, 0};
      }
      int timeout = (!reaped_ && pidFd_ < 0) ? kExitPollMillis : -1;
      int rc = ::poll(fds.data(), n, timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        stopEarly(Error::FromErrno("poll", errno), result);
        return;
      }
      if (outIdx >= 0 && fds[outIdx].revents != 0) {
        if (auto read = readOutput(); !read) {
          stopEarly(read.error(), result);
          result.outputLimitReached = overLimit_;
          return;
        }
      }
      if (inIdx >= 0 && fds[inIdx].revents != 0) writeInput(sigpipe);
      if (!reaped_ && (pidIdx < 0 || fds[pidIdx].revents != 0)) tryReap(result);
      // A child that has exited reads no more input.
      if (reaped_) in_.Reset();
    }
  }

 private:
  // Reads what is there, up to the output limit; "read output: <cause>"
  // when that fails, and "output larger than N bytes" (overLimit_) when a
  // byte past the limit arrives, either of which ends the run.
  [[nodiscard]] std::expected<void, Error> readOutput() {
    for (;;) {
      ssize_t got = 0;
      if (output_.Size() >= outputLimit_) {
        // Full: one byte more, and the child printed too much (it is not
        // kept); the end of the output, and it printed exactly the limit.
        char extra = 0;
        got = ::read(out_.Get(), &extra, 1);
        if (got > 0) {
          overLimit_ = true;
          return std::unexpected(
              Error(ErrorCode::kFailedPrecondition,
                    "output larger than " + std::to_string(outputLimit_) + " bytes"));
        }
      } else {
        const size_t want = std::min(kReadChunk, outputLimit_ - output_.Size());
        if (auto room = output_.Reserve(want); !room) return room;
        got = ::read(out_.Get(), output_.Tail(), want);
        if (got > 0) {
          output_.Commit(static_cast<size_t>(got));
          if (static_cast<size_t>(got) < want) return {};
          continue;
        }
      }
      // End of the output, an interrupted read, nothing there yet, or a failure.
      if (got == 0) {
        out_.Reset();
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(Error::FromErrno("read output", errno));
    }
  }

  void writeInput(SigpipeGuard& sigpipe) {
    const std::string& data = *stdinData_;
    while (written_ < data.size()) {
      ssize_t n = ::write(in_.Get(), data.data() + written_, data.size() - written_);
      if (n > 0) {
        written_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // EPIPE: the child stopped reading its input; that is its business.
      if (n < 0 && errno == EPIPE) sigpipe.Raised();
      break;
    }
    in_.Reset();  // all written (the child sees end of input) or no reader left
  }

  void tryReap(Outcome& result) {
    if (ownGroup_) {
      // Exited but not yet reaped: the rest of its group ends first.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        ::kill(-pid_, SIGKILL);
      }
    }
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      recordStatus(status, result);
      reaped_ = true;
    } else if (got < 0) {
      reaped_ = true;  // ECHILD: someone else reaped it; nothing left to wait for
    }
  }

  // Kills the child if it still runs, reaps it, keeps what the pipe already
  // holds and ends the run with `why`.
  void stopEarly(const Error& why, Outcome& result) {
    if (!reaped_) {
      ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(pid_, &status, 0);
      } while (got < 0 && errno == EINTR);
      if (got == pid_) recordStatus(status, result);
      reaped_ = true;
    }
    if (out_.Valid()) drain();
    out_.Reset();
    in_.Reset();
    result.error = why;
  }

  void drain() {
    size_t total = 0;
    while (total < kDrainLimit && output_.Size() < outputLimit_) {
      const size_t want = std::min(kReadChunk, outputLimit_ - output_.Size());
      if (!output_.Reserve(want)) return;
      ssize_t got = ::read(out_.Get(), output_.Tail(), want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      output_.Commit(static_cast<size_t>(got));
      total += static_cast<size_t>(got);
    }
  }

  pid_t pid_;
  UniqueFd out_;
  UniqueFd in_;
  const std::string* stdinData_;
  int wakeFd_;
  int pidFd_;
  size_t outputLimit_;
  OutputBuffer output_;
  size_t written_ = 0;
  bool ownGroup_;  // the child leads its own process group: kills reach it all
  bool reaped_ = false;
  bool overLimit_ = false;  // a byte past outputLimit_ arrived
};

}  // namespace

std::expected<std::string, Error> LookPath(std::string_view file) {
  if (hasNul(file)) return std::unexpected(lookError(file, ErrnoText(EINVAL)));
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    auto usable = checkExecutable(name);
    if (usable) return name;
    return std::unexpected(lookError(file, usable.error().Message()));
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  if (!path.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = path.find(':', start);
      std::string_view dir =
          path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      bool relative = dir.empty() || dir.front() != '/';
      std::string candidate = dir.empty() ? name : std::string(dir).append("/").append(name);
      if (checkExecutable(candidate)) {
        // Running a program found through a relative PATH entry would depend
        // on the working directory of the agent; refuse it.
        if (relative)
          return std::unexpected(lookError(file, "found through a relative PATH entry; refused"));
        return candidate;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return std::unexpected(lookError(file, "not found in PATH"));
}

Outcome Run(const Context& ctx, const Command& command) {
  Outcome result;
  result.output.reserve(kOutputSpareBytes);  // also when nothing is collected
  auto path = LookPath(command.program);
  if (!path) {
    result.error = path.error();
    return result;
  }

  KillSwitch killSwitch(ctx);
  if (auto armed = killSwitch.Arm(); !armed) {
    result.error = armed.error();
    return result;
  }
  if (auto err = ctx.Err()) {
    result.error = *err;
    return result;
  }

  auto out = makePipe();
  if (!out) {
    result.error = out.error();
    return result;
  }
  Pipe in;
  if (command.stdinData) {
    auto p = makePipe();
    if (!p) {
      result.error = p.error();
      return result;
    }
    in = std::move(*p);
  }

  SigpipeGuard sigpipe;
  auto pid = killSwitch.Spawn([&] {
    return spawn(*path, command, in.read.Valid() ? in.read.Get() : -1, out->write.Get());
  });
  // The child holds its own copies now; keeping ours would hide its end of output.
  out->write.Reset();
  in.read.Reset();
  if (!pid) {
    result.error = pid.error();
    return result;
  }

  Child run(*pid, std::move(out->read), std::move(in.write),
            command.stdinData ? &*command.stdinData : nullptr, killSwitch.WakeFd(),
            killSwitch.PidFd(), command.outputLimitBytes, command.ownProcessGroup);
  // An end that came during the spawn is seen here: the loop's first look at
  // the context kills the child.
  run.Wait(ctx, sigpipe, result);
  killSwitch.Disarm();
  // Stopped by the context's end (the switch's kill), not by itself.
  if (!result.error && result.termSignal == SIGKILL && killSwitch.Killed()) {
    result.error = *ctx.Err();
  }
  run.TakeOutput(result);
  return result;
}

}  // namespace vantu::process
