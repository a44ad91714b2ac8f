#include "task/executor/executor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "platform/json_writer.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace vantu::task {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The duration text of a log line: 1.234ms, 850µs, 2.001s, 1m2.5s.
const std::string kDuration = "([0-9]+h)?([0-9]+m)?[0-9]+(\\.[0-9]+)?(ns|µs|ms|s)";

class ExecutorTest : public ::testing::Test {
 protected:
  Result run(const Task& task, const Context& ctx = Context::Background()) {
    return executor_.ExecuteTask(ctx, task);
  }
  // The one line the run logged.
  std::string onlyLine() {
    auto lines = log_.Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines.back();
  }

  testsupport::CapturedLog log_;
  Executor executor_{log_.logger()};
};

TEST_F(ExecutorTest, Outcomes) {
  struct Case {
    Task task;
    int64_t exitCode;
    std::string result;
    std::string status;
    std::string logLine;  // a regular expression
  };
  const Case cases[] = {
      {{"t1", "command", "echo hi; exit 3", 0},
       3,
       "hi\n",
       "failed",
       "任务 t1 执行失败 exit=3 耗时=" + kDuration + " 输出=3B"},
      // Standard error lands in the same buffer, in the order written.
      {{"t2", "script", "echo a\necho b >&2\n", 0},
       0,
       "a\nb\n",
       "success",
       "任务 t2 执行成功 exit=0 耗时=" + kDuration + " 输出=4B"},
      {{"t3", "command", "echo x; kill -TERM $$", 0},
       -1,
       "x\n",
       "failed",
       "任务 t3 执行失败 exit=-1 耗时=" + kDuration + " 输出=2B"},
      {{"t4", "script", "exit 255\n", 30},
       255,
       "",
       "failed",
       "任务 t4 执行失败 exit=255 耗时=" + kDuration + " 输出=0B"},
      // The script really is bash's standard input.
      {{"t5", "script", "read -r line; echo \"got $line\"\nnext line\n", 0},
       0,
       "got next line\n",
       "success",
       "任务 t5 执行成功 exit=0 耗时=" + kDuration + " 输出=14B"},
      // Type names are exact and case-sensitive; nothing is run.
      {{"t6", "Script", "touch /tmp/vantu-never", 0},
       -1,
       "未知的任务类型: \"Script\"",
       "failed",
       "任务 t6 类型非法: \"Script\""},
      {{"t7", "", "true", 0}, -1, "未知的任务类型: \"\"", "failed", "任务 t7 类型非法: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task.taskId);
    size_t before = log_.Lines().size();
    Result r = run(c.task);
    EXPECT_EQ(r.taskId, c.task.taskId);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.status, c.status);
    auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.logLine))) << lines.back();
  }
}

std::string resultJSON(const Result& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("task_id");
  w.String(r.taskId);
  w.Key("exit_code");
  w.Int(r.exitCode);
  w.Key("result");
  w.String(r.result);
  w.Key("status");
  w.String(r.status);
  w.EndObject();
  return w.Finish().value();
}

TEST_F(ExecutorTest, LimitPasses) {
  auto start = Clock::now();
  Result r = run({"t1", "command", "sleep 30", 2});
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(
      resultJSON(r),
      R"({"task_id":"t1","exit_code":-1,"result":"任务执行超时（2s），已输出:\n","status":"timeout"})");
  EXPECT_EQ(onlyLine(), "任务 t1 执行超时（2s）");
}

TEST_F(ExecutorTest, LimitBoundsTaskWhoseBackgroundProcessHoldsOutput) {
  // The shell exits at once, but what it left behind keeps the output open;
  // the limit still ends the task, and the background process is not killed.
  auto start = Clock::now();
  Result r = run({"t1", "command", "echo started; sleep 30 & echo $!", 1});
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.status, "timeout");
  const std::string prefix = "任务执行超时（1s），已输出:\nstarted\n";
  ASSERT_EQ(r.result.substr(0, prefix.size()), prefix);
  int grandchild = std::atoi(r.result.c_str() + prefix.size());
  ASSERT_GT(grandchild, 0) << r.result;
  EXPECT_EQ(kill(grandchild, 0), 0);
  kill(grandchild, SIGKILL);
  EXPECT_EQ(onlyLine(), "任务 t1 执行超时（1s）");
}

TEST(ExecutorOutputCapTest, EndlessOutputIsCut) {
  // With and without a time limit: the cap, not the limit, ends the task.
  const size_t kCap = 1 << 20;
  for (int64_t limit : {int64_t{0}, int64_t{60}}) {
    SCOPED_TRACE(limit);
    testsupport::CapturedLog log;
    Executor executor(log.logger(), kCap);
    auto start = Clock::now();
    Result r = executor.ExecuteTask(Context::Background(), {"t1", "command", "yes", limit});
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.status, "failed");
    ASSERT_EQ(r.result.size(), kCap);
    EXPECT_EQ(r.result.find_first_not_of("y\n"), std::string::npos);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "任务 t1 输出超过上限（1048576B），已终止");
  }
  // An output of exactly the cap is a task like any other.
  testsupport::CapturedLog log;
  Executor executor(log.logger(), 5);
  Result r = executor.ExecuteTask(Context::Background(), {"t2", "command", "printf 12345", 0});
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.result, "12345");
  r = executor.ExecuteTask(Context::Background(), {"t3", "script", "printf 123456\n", 0});
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.result, "12345");
  EXPECT_EQ(log.Lines().back(), "任务 t3 输出超过上限（5B），已终止");
}

TEST_F(ExecutorTest, NoLimit) {
  // 0 and less mean none; so does a limit too large to count in nanoseconds,
  // which must never turn into an immediate timeout.
  const int64_t limits[] = {0,
                            -1,
                            std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(),
                            9'223'372'037,
                            9'223'372'036};
  for (int64_t limit : limits) {
    SCOPED_TRACE(limit);
    Result r = run({"t1", "command", "sleep 0.3; echo done", limit});
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.result, "done\n");
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(WithTimeoutTest, LimitContext) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  {
    auto before = Clock::now();
    auto [limit, release] = WithTimeout(parent, 5);
    ASSERT_TRUE(limit.Deadline().has_value());
    EXPECT_GE(*limit.Deadline(), before + 5s);
    EXPECT_LE(*limit.Deadline(), Clock::now() + 5s);
    release();
    EXPECT_TRUE(limit.Done());
    EXPECT_FALSE(parent.Done());
  }
  for (int64_t seconds :
       {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::max(), int64_t{9'223'372'037}}) {
    SCOPED_TRACE(seconds);
    auto [limit, release] = WithTimeout(parent, seconds);
    EXPECT_FALSE(limit.Deadline().has_value());
    release();  // does nothing
    EXPECT_FALSE(limit.Done());
    EXPECT_FALSE(parent.Done());
  }
  auto [limit, release] = WithTimeout(parent, 0);
  cancelParent();
  EXPECT_TRUE(limit.Done());  // the run context itself
  release();
}

TEST(ExitCodeTest, Table) {
  struct Case {
    process::Outcome outcome;
    int64_t want;
  };
  const Case cases[] = {
      {{.output = "", .exitStatus = 0, .termSignal = {}, .error = {}}, 0},
      {{.output = "x", .exitStatus = 3, .termSignal = {}, .error = {}}, 3},
      {{.output = "", .exitStatus = 255, .termSignal = {}, .error = {}}, 255},
      {{.output = "", .exitStatus = {}, .termSignal = SIGKILL, .error = {}}, -1},
      {{.output = "",
        .exitStatus = {},
        .termSignal = {},
        .error = Error("exec: \"sh\": not found")},
       -1},
      // Output cut short by the end of the run context.
      {{.output = "", .exitStatus = 0, .termSignal = {}, .error = Canceled()}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitCode(c.outcome), c.want);
}

TEST_F(ExecutorTest, RunContextCancelledDuringTask) {
  for (int64_t limit : {int64_t{0}, int64_t{60}}) {
    SCOPED_TRACE(limit);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread shutdown([&ctx, cancel = cancel] {
      ctx.WaitFor(300ms);
      cancel();
    });
    auto start = Clock::now();
    Result r = run({"t9", "script", "echo working\nsleep 30\necho never\n", limit}, ctx);
    EXPECT_LT(Clock::now() - start, 10s);
    shutdown.join();
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.result, "working\n");
  }
  for (const std::string& line : log_.Lines()) {
    EXPECT_TRUE(std::regex_match(
        line, std::regex("任务 t9 执行失败 exit=-1 耗时=" + kDuration + " 输出=8B")))
        << line;
  }
}

// The backend's id goes into the log: one holding a line break (or any
// unprintable byte) is written quoted, so it cannot forge a line of its own.
TEST_F(ExecutorTest, AnIdThatWouldForgeALogLineIsQuoted) {
  const std::string forged = "x\n[vantu-agent] 2027/01/02 00:00:00.000000 任务签名通过: id=y";
  Result r = run({forged, "command", "true", 0});
  EXPECT_EQ(r.taskId, forged) << "the result keeps the id as it came";
  std::string line = onlyLine();
  EXPECT_TRUE(
      std::regex_match(line, std::regex("任务 \"x\\\\n\\[vantu-agent\\] .*\" 执行成功 exit=0 .*")))
      << line;
  run({"bad\x1b[2J", "nope", "true", 0});
  EXPECT_EQ(log_.Lines().back(), R"(任务 "bad\x1b[2J" 类型非法: "nope")");
}

TEST_F(ExecutorTest, NulByteInCommandIsStartFailure) {
  testsupport::TempDir dir;
  const std::string marker = (dir.path() / "x").string();
  Result r = run(
      {"n1", "command", "touch " + marker + std::string("\0; rm -rf /nonexistent/data", 27), 30});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.result, "");
  EXPECT_EQ(r.status, "failed");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::string line = onlyLine();
  EXPECT_TRUE(
      std::regex_match(line, std::regex("任务 n1 执行失败 exit=-1 耗时=" + kDuration + " 输出=0B")))
      << line;

  // A script is bash's standard input, NUL bytes and all: here `cat`
  // prints what follows its line exactly.
  r = run({"n2", "script", std::string("exec cat\na\0b\n", 13), 30});
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.result, std::string("a\0b\n", 4));
}

TEST_F(ExecutorTest, ShellMissing) {
  std::optional<std::string> saved;
  if (const char* p = getenv("PATH")) saved = p;
  setenv("PATH", "/nonexistent", 1);
  Result command = run({"t1", "command", "echo hi", 0});
  Result script = run({"t2", "script", "echo hi", 0});
  if (saved) {
    setenv("PATH", saved->c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  for (const Result& r : {command, script}) {
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.result, "");
    EXPECT_EQ(r.status, "failed");
  }
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("任务 t1 执行失败 exit=-1 耗时=" + kDuration + " 输出=0B")))
      << lines[0];
}

}  // namespace
}  // namespace vantu::task
