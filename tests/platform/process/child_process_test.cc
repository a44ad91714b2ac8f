#include "platform/process/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Outcome runSh(const Context& ctx, const std::string& line) {
  return process::Run(ctx, {.program = "sh", .args = {"-c", line}});
}
Outcome runSh(const std::string& line) { return runSh(Context::Background(), line); }

// Pids of our children (from /proc/PID/stat), those in `state` alone when
// one is given ('Z': the zombies).
std::vector<int> childrenOf(char wantState = 0) {
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream f(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && (wantState == 0 || state == wantState)) found.push_back(pid);
  }
  return found;
}
std::vector<int> zombieChildren() { return childrenOf('Z'); }

TEST(ChildProcessTest, InputFromAFileAndErrorsDiscarded) {
  testsupport::TempDir dir;
  dir.WriteFile("in", "from the file\n");
  const std::string in = (dir.path() / "in").string();
  Outcome out = process::Run(Context::Background(), {.program = "sh",
                                                     .args = {"-c", "cat; echo err >&2; echo out"},
                                                     .stdinPath = in,
                                                     .discardStderr = true});
  ASSERT_FALSE(out.error.has_value()) << out.error->Message();
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_EQ(out.output, "from the file\nout\n");

  // Data in memory wins over the file.
  out =
      process::Run(Context::Background(), {.program = "cat", .stdinData = "mem", .stdinPath = in});
  EXPECT_EQ(out.output, "mem");
}

TEST(ChildProcessTest, MissingInputFileIsAStartFailure) {
  testsupport::TempDir dir;
  Outcome out = process::Run(Context::Background(),
                             {.program = "cat", .stdinPath = (dir.path() / "none").string()});
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->Message().find("spawn "), 0u) << out.error->Message();
  EXPECT_FALSE(out.exitStatus.has_value());
}

TEST(ChildProcessTest, OutputAndStatus) {
  struct Case {
    std::string line;
    std::string output;
    std::optional<int> exitStatus;
    std::optional<int> termSignal;
  };
  const Case cases[] = {
      {"echo hi", "hi\n", 0, {}},
      {"echo hi; exit 3", "hi\n", 3, {}},
      {"exit 255", "", 255, {}},
      // Both streams share one pipe, so the buffer keeps the order of writing.
      {"echo 1; echo 2 >&2; printf 3; echo 4 >&2; echo 5", "1\n2\n34\n5\n", 0, {}},
      {"echo before; kill -TERM $$; echo after", "before\n", {}, SIGTERM},
      {"kill -KILL $$", "", {}, SIGKILL},
      // Closing the output early still waits for the exit.
      {"exec >&- 2>&-; sleep 0.2; exit 4", "", 4, {}},
      // Standard input is the null device when none is given.
      {"cat; echo done", "done\n", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome out = runSh(c.line);
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.exitStatus, c.exitStatus);
    EXPECT_EQ(out.termSignal, c.termSignal);
    EXPECT_FALSE(out.error.has_value()) << out.error->Message();
  }
}

TEST(ChildProcessTest, LargeInputAndOutputBothWays) {
  // bash reads its script as it runs: the first line prints 4 MB before the
  // remaining 4 MB of script have been written, which deadlocks unless input
  // and output are served together.
  const size_t kOut = 4 << 20;
  std::string script = "head -c " + std::to_string(kOut) + " /dev/zero | tr '\\0' x\n";
  std::string filler = "# " + std::string(1000, 'f') + "\n";
  while (script.size() < (8u << 20)) script += filler;
  script += "echo end\n";
  Outcome out = process::Run(Context::Background(), {.program = "bash", .stdinData = script});
  ASSERT_FALSE(out.error.has_value()) << out.error->Message();
  EXPECT_EQ(out.exitStatus, 0);
  ASSERT_EQ(out.output.size(), kOut + 4);
  EXPECT_EQ(out.output.find_first_not_of('x'), kOut);
  // Spare capacity at the end: a short text goes in front without a second
  // allocation.
  EXPECT_GE(out.output.capacity(), out.output.size() + kOutputSpareBytes);
  EXPECT_EQ(out.output.substr(kOut), "end\n");

  // And bytes come back exactly as they went in.
  std::string data;
  for (size_t i = 0; data.size() < (6u << 20); ++i) data += static_cast<char>(i * 7 + i / 251);
  out = process::Run(Context::Background(), {.program = "cat", .stdinData = data});
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_TRUE(out.output == data) << "cat returned " << out.output.size() << " of " << data.size()
                                  << " bytes";
}

TEST(ChildProcessTest, ChildThatStopsReadingInputIsNoError) {
  // SIGPIPE keeps its default here: a write to the closed input must not
  // kill this process, and the early exit is the child's own outcome.
  sighandler_t old = signal(SIGPIPE, SIG_DFL);
  std::string data(8 << 20, 'a');
  Outcome out = process::Run(Context::Background(),
                             {.program = "head", .args = {"-c", "5"}, .stdinData = data});
  EXPECT_FALSE(out.error.has_value()) << out.error->Message();
  EXPECT_EQ(out.exitStatus, 0);
  EXPECT_EQ(out.output, "aaaaa");
  out = process::Run(Context::Background(), {.program = "true", .stdinData = data});
  EXPECT_EQ(out.exitStatus, 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  signal(SIGPIPE, old);
}

// The agent ignores SIGPIPE and may block signals on its threads; a child
// must start with none of that.
class InheritedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPipe_ = signal(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &oldMask_);
    // A descriptor opened without close-on-exec, as a library might.
    leaked_ = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked_, 3);
  }
  void TearDown() override {
    close(leaked_);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    signal(SIGPIPE, oldPipe_);
  }

 private:
  sighandler_t oldPipe_{};
  sigset_t oldMask_{};
  int leaked_ = -1;
};

TEST_F(InheritedStateTest, DefaultSignalsEmptyMaskOnlyStdioDescriptors) {
  auto start = Clock::now();
  Outcome out = runSh("yes | head -n 1");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(out.output, "y\n");  // no "Broken pipe" complaint from yes
  EXPECT_EQ(out.exitStatus, 0);

  out = runSh("kill -TERM $$; echo survived");
  EXPECT_EQ(out.termSignal, SIGTERM);
  EXPECT_EQ(out.output, "");

  out = runSh("ls /proc/$$/fd");
  EXPECT_EQ(out.output, "0\n1\n2\n");
}

TEST(ChildProcessTest, InheritsEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(setenv("VANTU_CHILD_TEST", "value 1", 1), 0);
  Outcome out = runSh("echo \"$VANTU_CHILD_TEST\"; pwd");
  unsetenv("VANTU_CHILD_TEST");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(out.output, std::string("value 1\n") + cwd + "\n");
}

TEST(ChildProcessTest, ProgramNotFound) {
  Outcome out = process::Run(Context::Background(), {.program = "vantu-no-such-program"});
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->Message(), "look up \"vantu-no-such-program\": not found in PATH");
  EXPECT_FALSE(out.exitStatus.has_value());
  EXPECT_FALSE(out.termSignal.has_value());
  EXPECT_EQ(out.output, "");
}

TEST(ChildProcessTest, StartFailure) {
  testsupport::TempDir dir;
  // A truncated ELF header: exec fails with ENOEXEC.
  dir.WriteFile("elf", std::string("\x7f"
                                   "ELF\x02\x01\x01",
                                   7) +
                           std::string(64, '\0'));
  std::string elfish = (dir.path() / "elf").string();
  ASSERT_EQ(chmod(elfish.c_str(), 0755), 0);
  Outcome out = process::Run(Context::Background(), {.program = elfish});
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->Message(), "spawn " + elfish + ": exec format error");
  EXPECT_FALSE(out.exitStatus.has_value());
}

TEST(ChildProcessTest, NulByteInArgumentStartsNothing) {
  // The kernel takes C strings: an argument holding a NUL byte would run
  // only the part before it. Nothing is started instead.
  testsupport::TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  const std::vector<std::string> cases[] = {
      {"-c", "touch " + marker + std::string("\0; echo more", 12)},
      {std::string("-c\0", 3), "touch " + marker},
      {"-c", "touch " + marker, std::string("\0", 1)},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome out = process::Run(Context::Background(), {.program = "sh", .args = args});
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Message(), "spawn " + *sh + ": invalid argument");
    EXPECT_FALSE(out.exitStatus.has_value());
    EXPECT_FALSE(out.termSignal.has_value());
    EXPECT_EQ(out.output, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }

  // Standard input is data: a NUL byte in it reaches the child unchanged.
  const std::string data("a\0b\0", 4);
  Outcome out = process::Run(Context::Background(), {.program = "cat", .stdinData = data});
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.output, data);
}

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    if (p) saved_ = p;
    dir_.WriteFile("bin/tool", "#!/bin/sh\n");
    exe_ = root() + "/bin/tool";
    ASSERT_EQ(chmod(exe_.c_str(), 0755), 0);
    dir_.WriteFile("plain/tool", "#!/bin/sh\n");
    plain_ = root() + "/plain/tool";
    dir_.MakeDir("bin/sub");
  }
  void TearDown() override {
    if (saved_) {
      setenv("PATH", saved_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  std::string root() const { return dir_.path().string(); }

  testsupport::TempDir dir_;
  std::string exe_;
  std::string plain_;
  std::optional<std::string> saved_;
};

TEST_F(LookPathTest, Table) {
  const std::string notFound = "not found in PATH";
  struct Case {
    std::string path;
    std::string file;
    std::string want;  // the found path, or the error text
    bool ok;
  };
  const Case cases[] = {
      {root() + "/plain:" + root() + "/bin", "tool", exe_, true},  // not executable: skipped
      {root() + "/bin:" + root() + "/plain", "tool", exe_, true},
      {"", "tool", "look up \"tool\": " + notFound, false},
      {root() + "/plain", "tool", "look up \"tool\": " + notFound, false},
      {root(), "bin", "look up \"bin\": " + notFound, false},  // a directory
      {"/nonexistent", exe_, exe_, true},                      // a path is used as given
      {"", "/nonexistent/x",
       "look up \"/nonexistent/x\": stat /nonexistent/x: no such file or directory", false},
      {"", plain_, "look up \"" + plain_ + "\": stat " + plain_ + ": permission denied", false},
      // A name cut short at a NUL byte would find another program.
      {root() + "/bin", std::string("tool\0x", 6), "look up \"tool\\x00x\": invalid argument",
       false},
      {"", exe_ + std::string("\0", 1), "look up \"" + exe_ + "\\x00\": invalid argument", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.file);
    setenv("PATH", c.path.c_str(), 1);
    auto got = LookPath(c.file);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(LookPathTest, RelativePathEntryIsRefused) {
  ASSERT_EQ(chdir(root().c_str()), 0);
  setenv("PATH", "bin", 1);
  auto got = LookPath("tool");
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "look up \"tool\": found through a relative PATH entry; refused");
}

TEST(ChildProcessTest, ContextEndKillsChildAtOnce) {
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto start = Clock::now();
    Outcome out = runSh(ctx, "echo started; sleep 30");
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(out.output, "started\n");
    EXPECT_EQ(out.termSignal, SIGKILL);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_TRUE(out.error->Is(DeadlineExceeded()));
    cancel();
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&ctx, cancel = cancel] {
      // Cancel once the child is certainly running.
      ctx.WaitFor(300ms);
      cancel();
    });
    auto start = Clock::now();
    Outcome out = process::Run(ctx, {.program = "bash", .stdinData = "sleep 30\n"});
    EXPECT_LT(Clock::now() - start, 10s);
    canceller.join();
    EXPECT_EQ(out.termSignal, SIGKILL);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_TRUE(out.error->Is(Canceled()));
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    Outcome out = runSh(ctx, "echo never");
    EXPECT_EQ(out.output, "");
    EXPECT_FALSE(out.exitStatus.has_value());
    ASSERT_TRUE(out.error.has_value());
    EXPECT_TRUE(out.error->Is(Canceled()));
  }
  EXPECT_TRUE(zombieChildren().empty());
}

// The kill that the context's end sends can reach the loop as the child's
// exit and the output's close in one wake-up, before the loop looks at the
// context again; the run still ends with the context's error, never as a
// child that merely died of SIGKILL.
TEST(ChildProcessTest, ContextEndIsTheErrorWhenItsKillIsSeenFirst) {
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2ms);
    Outcome out = runSh(ctx, "exec sleep 30");
    cancel();
    ASSERT_TRUE(out.error.has_value())
        << "run " << i << ": termSignal " << out.termSignal.value_or(0);
    EXPECT_TRUE(out.error->Is(DeadlineExceeded())) << "run " << i;
  }
  EXPECT_TRUE(zombieChildren().empty());
}

// A process the shell leaves in the background keeps the output pipe open.
TEST(ChildProcessTest, BackgroundProcessHoldingOutput) {
  {
    // Without a context end the run waits until the output closes.
    auto start = Clock::now();
    Outcome out = runSh("sleep 1 & echo started");
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(out.output, "started\n");
    EXPECT_EQ(out.exitStatus, 0);
    EXPECT_FALSE(out.error.has_value());
  }
  {
    // A limit bounds the run even though the shell has long exited; the
    // background process itself is left alone.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    auto start = Clock::now();
    Outcome out = runSh(ctx, "sleep 30 & echo $!");
    EXPECT_LT(Clock::now() - start, 10s);
    cancel();
    ASSERT_TRUE(out.error.has_value());
    EXPECT_TRUE(out.error->Is(DeadlineExceeded()));
    EXPECT_EQ(out.exitStatus, 0);
    int grandchild = std::atoi(out.output.c_str());
    ASSERT_GT(grandchild, 0) << out.output;
    EXPECT_EQ(kill(grandchild, 0), 0) << "the background process was signalled";
    kill(grandchild, SIGKILL);
  }
  EXPECT_TRUE(zombieChildren().empty());
}

TEST(ChildProcessTest, OutputLimit) {
  struct Case {
    std::string line;
    size_t limit;
    std::string output;
    bool reached;
  };
  const size_t kMiB = 1 << 20;
  const Case cases[] = {
      // Endless output: the shell is killed at the limit, the output is the
      // limit's worth.
      {"yes", kMiB, "", true},
      {"printf abc", 2, "ab", true},
      // Exactly the limit is within it; one byte more is not.
      {"printf abc", 3, "abc", false},
      {"head -c 1000 /dev/zero; sleep 0.1; printf x", 1000, std::string(1000, '\0'), true},
      {"head -c 1000 /dev/zero", 1000, std::string(1000, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto start = Clock::now();
    Outcome out =
        process::Run(Context::Background(),
                     {.program = "sh", .args = {"-c", c.line}, .outputLimitBytes = c.limit});
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(out.outputLimitReached, c.reached);
    if (c.line == "yes") {
      ASSERT_EQ(out.output.size(), c.limit);
      EXPECT_EQ(out.output.substr(0, 4), "y\ny\n");
      EXPECT_EQ(out.termSignal, SIGKILL);
    } else {
      EXPECT_EQ(out.output, c.output);
    }
    if (c.reached) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->Message(), "output larger than " + std::to_string(c.limit) + " bytes");
      EXPECT_EQ(out.error->Code(), ErrorCode::kFailedPrecondition);
    } else {
      EXPECT_FALSE(out.error.has_value()) << out.error->Message();
      EXPECT_EQ(out.exitStatus, 0);
    }
  }
  EXPECT_TRUE(zombieChildren().empty());
}

std::vector<int> childPids() { return childrenOf(); }

// A spawn can be held up: here the child's standard input is a FIFO that no
// one opens for writing, so posix_spawn does not return. A deadline of the
// run's context that falls then must not hold up the process's other
// deadlines (they share one timer thread), and the child is killed as soon
// as the spawn returns.
TEST(ChildProcessTest, DeadlineDuringAHeldSpawnHoldsNoOtherDeadline) {
  testsupport::TempDir dir;
  const std::string fifo = (dir.path() / "in").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(childPids().empty());

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  Outcome out;
  std::thread runner([&out, ctx = ctx, &fifo] {
    out = process::Run(ctx, {.program = "sleep", .args = {"30"}, .stdinPath = fifo});
  });
  // The spawn is under way once its child exists (it waits in open()).
  auto seen = Clock::now();
  while (childPids().empty() && Clock::now() - seen < 10s) {
    ctx.WaitFor(5ms);
    if (ctx.Done() && childPids().empty()) break;
  }
  const bool held = !childPids().empty();
  if (!held) {
    // The deadline came before the spawn began; nothing was started.
    runner.join();
    GTEST_SKIP() << "the run's deadline passed before its spawn began";
  }

  // Another context's deadline, half a second after the run's.
  const Clock::time_point due = *ctx.Deadline() + 500ms;
  auto [other, cancelOther] = Context::WithDeadline(Context::Background(), due);
  EXPECT_TRUE(other.WaitFor(due - Clock::now() + 10s))
      << "the other deadline did not fire while the spawn was held";
  EXPECT_LT(Clock::now() - due, 5s);
  EXPECT_TRUE(ctx.Done());
  cancelOther();

  // Let the spawn go: the child is killed at once, the run ends.
  int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0) << strerror(errno);
  auto released = Clock::now();
  runner.join();
  close(w);
  EXPECT_LT(Clock::now() - released, 10s);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->Is(DeadlineExceeded())) << out.error->Message();
  EXPECT_EQ(out.termSignal, SIGKILL);
  cancel();
  EXPECT_TRUE(childPids().empty());
}

// The first word after the command name in /proc/self/task/TID/stat: the
// thread's state ('S' while it waits in a system call).
char threadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// What /proc/PID/status says of a process being killed: SIGKILL pending for
// the process or its thread, or the process already a zombie.
struct KillSeen {
  bool pending = false;
  bool zombie = false;
  std::string status;
};
KillSeen killSeen(int pid) {
  KillSeen seen;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    seen.status += line + "\n";
    if (line.rfind("State:", 0) == 0 && line.find("Z (zombie)") != std::string::npos)
      seen.zombie = true;
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      const uint64_t mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((mask & (uint64_t{1} << (SIGKILL - 1))) != 0) seen.pending = true;
    }
  }
  return seen;
}

// A thread sent SIGUSR1 waits in the handler until let go: it tells the test
// through one pipe, then blocks reading the other.
int parkedPipe[2] = {-1, -1};
int releasePipe[2] = {-1, -1};
void parkThread(int) {
  const int saved = errno;
  char c = 0;
  (void)!write(parkedPipe[1], &c, 1);
  (void)!read(releasePipe[0], &c, 1);
  errno = saved;
}

// The context's end kills the child on the thread that ends it, without the
// run's thread: once cancel() has returned, the child has SIGKILL pending or
// is a zombie already. The run's thread is held in a signal handler
// meanwhile, so that it can neither kill nor reap the child itself.
TEST(ChildProcessTest, CancelHasKilledTheChildWhenItReturns) {
  ASSERT_EQ(pipe2(parkedPipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(releasePipe, O_CLOEXEC), 0);
  struct sigaction park {};
  struct sigaction old {};
  park.sa_handler = parkThread;
  sigemptyset(&park.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &park, &old), 0);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<pid_t> runnerTid = 0;
  Outcome out;
  std::thread runner([&out, &runnerTid, ctx = ctx] {
    runnerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    // The run's loop writes the input after the spawn has returned, once the
    // kill switch has the child; having read it, the child becomes sleep.
    out = process::Run(
        ctx, {.program = "sh", .args = {"-c", "read x; exec sleep 30"}, .stdinData = "go\n"});
  });
  // Whatever happens below, the run's thread is let go and joined, and the
  // handler and pipes go.
  struct Cleanup {
    std::thread& runner;
    Context::CancelFunc cancel;
    struct sigaction old;
    ~Cleanup() {
      char c = 0;
      (void)!write(releasePipe[1], &c, 1);
      cancel();
      if (runner.joinable()) runner.join();
      sigaction(SIGUSR1, &old, nullptr);
      for (int* p : {parkedPipe, releasePipe}) {
        close(p[0]);
        close(p[1]);
      }
    }
  } cleanup{runner, cancel, old};

  // The child has become sleep, and the run's thread waits in poll (nothing
  // wakes it until the end), holding no lock.
  int child = 0;
  for (auto start = Clock::now(); Clock::now() - start < 30s; ctx.WaitFor(5ms)) {
    for (int pid : childPids()) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "sleep") child = pid;
    }
    if (child > 0 && runnerTid.load() > 0 && threadState(runnerTid.load()) == 'S') break;
  }
  ASSERT_GT(child, 0) << "the child never became sleep";
  ASSERT_EQ(threadState(runnerTid.load()), 'S');

  ASSERT_EQ(::syscall(SYS_tgkill, getpid(), runnerTid.load(), SIGUSR1), 0);
  char c = 0;
  ASSERT_EQ(read(parkedPipe[0], &c, 1), 1);
  cancel();
  const KillSeen seen = killSeen(child);
  EXPECT_TRUE(seen.pending || seen.zombie)
      << "right after cancel() the child neither has SIGKILL pending nor is a zombie:\n"
      << seen.status;

  (void)!write(releasePipe[1], &c, 1);
  runner.join();
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->Is(Canceled())) << out.error->Message();
  EXPECT_EQ(out.termSignal, SIGKILL);
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Makes pidfd_open fail with ENOSYS in this process from now on, as on a
// kernel without it; false where a filter cannot be installed.
bool denyPidfdOpen() {
  if (kAuditArch == 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Without pidfd the context's end only wakes the run's loop, which kills the
// child by its pid, and the loop looks for the child's exit every few
// milliseconds. Checked in a fresh run of this test binary in which
// pidfd_open fails.
TEST(ChildProcessTest, WithoutPidfdTheLoopKillsTheChildAndSeesItsExit) {
  if (std::getenv("VANTU_CHILD_NO_PIDFD") != nullptr) {
    // qemu-user refuses seccomp filters, lest the program turn off calls
    // the emulator needs.
    if (!denyPidfdOpen()) GTEST_SKIP() << "no seccomp filter: " << strerror(errno);
    ASSERT_EQ(::syscall(SYS_pidfd_open, getpid(), 0), -1);
    ASSERT_EQ(errno, ENOSYS);
    // The exit, also after the output has closed, is seen at once, well
    // within a limit that ends a run whose exit was missed.
    for (const auto& [line, status] :
         {std::pair{"echo hi; exit 3", 3}, std::pair{"exec >&- 2>&-; sleep 0.1; exit 4", 4}}) {
      SCOPED_TRACE(line);
      auto [bound, release] = Context::WithTimeout(Context::Background(), 30s);
      auto start = Clock::now();
      Outcome out = runSh(bound, line);
      EXPECT_LT(Clock::now() - start, 10s);
      EXPECT_EQ(out.exitStatus, status);
      release();
    }
    {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
      auto start = Clock::now();
      Outcome out = runSh(ctx, "echo started; sleep 30");
      EXPECT_LT(Clock::now() - start, 10s);
      EXPECT_EQ(out.output, "started\n");
      EXPECT_EQ(out.termSignal, SIGKILL);
      ASSERT_TRUE(out.error.has_value());
      EXPECT_TRUE(out.error->Is(DeadlineExceeded())) << out.error->Message();
      cancel();
    }
    EXPECT_TRUE(zombieChildren().empty());
    return;
  }
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp filter for this architecture";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  testsupport::RunResult r = testsupport::RunBinary(
      {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, 60s,
      {.env = {"VANTU_CHILD_NO_PIDFD=1"}});
  EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  if (r.out.find("[  SKIPPED ] 1 test") != std::string::npos)
    GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test.")) << r.out;
}

TEST(ChildProcessTest, NoZombieLeft) {
  for (const char* line : {"exit 0", "exit 7", "kill -KILL $$", "sleep 0.05 & exit 0"}) {
    (void)runSh(line);
  }
  (void)process::Run(Context::Background(), {.program = "vantu-no-such-program"});
  EXPECT_TRUE(zombieChildren().empty());
}

}  // namespace
}  // namespace vantu::process
