// Resource stability: many collection cycles against a backend that refuses
// every connection, and many tasks (successes, failures, time-outs, kills,
// one huge output), leave no descriptor, child process or memory behind.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/run_loop.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/test_server.h"
#include "task/executor/executor.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTU_SANITIZED_ALLOCATOR 1
#endif

namespace vantu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Open descriptors of this process.
int CountDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

// Processes whose parent is this process (zombies included), as "pid state".
std::vector<std::string> Children() {
  std::vector<std::string> children;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return children;
  std::string self = std::to_string(getpid());
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) children.push_back(std::string(e->d_name) + " " + state);
  }
  closedir(dir);
  return children;
}

// Resident set size in bytes.
long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(ResourceStability, TwoHundredFailedCyclesKeepDescriptorsFlat) {
  testsupport::CapturedLog log;
  testsupport::ReservedPort refusing;
  agent::RunConfig config{.server = refusing.BaseUrl(), .intervalSeconds = 1, .hostname = "h1"};
  testsupport::FakeClock clock;  // the reporter's pauses pass at once
  agent::Collection collection(config, log.logger(), clock);
  Context ctx = Context::Background();

  collection.CollectAndReport(ctx);
  const int first = CountDescriptors();
  for (int cycle = 2; cycle <= 200; ++cycle) {
    collection.CollectAndReport(ctx);
    ASSERT_LE(CountDescriptors(), first + 2)
        << "cycle " << cycle;  // a little slack while the pool settles
  }
  EXPECT_EQ(CountDescriptors(), first);

  // Every cycle failed as a whole and said so: three attempts, one outcome.
  auto lines = log.Lines();
  int failures = 0, attempts = 0;
  for (const auto& l : lines) {
    failures += l.starts_with("上报失败: ") ? 1 : 0;
    attempts += l.starts_with("上报请求失败（第") ? 1 : 0;
  }
  EXPECT_EQ(failures, 200);
  EXPECT_EQ(attempts, 600);
}

// Runs `task` and returns its result; cancels the run context after `cancelAfter`
// when that is set.
task::Result RunTask(task::Executor& exec, const task::Task& task,
                     std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller;
  if (cancelAfter) {
    canceller = std::thread([cancel = cancel, d = *cancelAfter] {
      std::this_thread::sleep_for(d);
      cancel();
    });
  }
  task::Result r = exec.ExecuteTask(ctx, task);
  if (canceller.joinable()) canceller.join();
  cancel();
  return r;
}

TEST(ResourceStability, FiftyTasksLeaveNoDescriptorOrChild) {
  testsupport::CapturedLog log;
  task::Executor exec(log.logger());
  // The first task sets up whatever is made once (PATH lookups, the logger).
  ASSERT_EQ(RunTask(exec, {"warm", "command", "true", 0}).status, "success");
  const int first = CountDescriptors();

  int n = 0;
  auto id = [&] { return "t" + std::to_string(++n); };
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(RunTask(exec, {id(), "command", "echo out; echo err >&2", 0}).status, "success");
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(RunTask(exec, {id(), "script", "echo a\nexit 3\n", 0}).exitCode, 3);
  }
  for (int i = 0; i < 3; ++i) {
    // A grandchild holds the output open past the limit: still a clean end.
    EXPECT_EQ(RunTask(exec, {id(), "command", "sleep 30 & exec sleep 30", 1}).status, "timeout");
  }
  for (int i = 0; i < 10; ++i) {
    task::Result r = RunTask(exec, {id(), "command", "exec sleep 30", 0}, 20ms * (i + 1));
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.exitCode, -1);
  }
  EXPECT_EQ(RunTask(exec, {id(), "command", "no-such-program-here", 0}).exitCode, 127);
  EXPECT_EQ(RunTask(exec, {id(), "bogus", "true", 0}).status, "failed");
  ASSERT_EQ(n, 50);

  EXPECT_EQ(CountDescriptors(), first);
  // Every shell was reaped; the sleeps the timed-out shells left behind were
  // re-parented away from us.
  EXPECT_THAT(Children(), ::testing::IsEmpty());
}

TEST(ResourceStability, HundredMegabyteOutputIsReleased) {
#ifdef VANTU_SANITIZED_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  testsupport::CapturedLog log;
  task::Executor exec(log.logger());
  ASSERT_EQ(RunTask(exec, {"warm", "command", "head -c 1000000 /dev/zero", 0}).status, "success");
  const long before = ResidentBytes();
  constexpr size_t kOutput = 100u << 20;
  {
    task::Result r =
        RunTask(exec, {"big", "command", "head -c " + std::to_string(kOutput) + " /dev/zero", 0});
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.result.size(), kOutput);
    EXPECT_GT(ResidentBytes(), before + static_cast<long>(kOutput) / 2);
  }
  const long after = ResidentBytes();
  EXPECT_LT(after - before, 16l << 20) << "before " << before << " after " << after;
  EXPECT_THAT(log.Lines().back(), HasSubstr("输出=104857600B"));
}

}  // namespace
}  // namespace vantu
