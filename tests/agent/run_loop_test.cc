#include "agent/run_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::agent {
namespace {

using ::testing::ElementsAre;

// A fixture /proc without meminfo and mounts: both sections fail, are
// logged, and the report still goes out with a zero memory section and null
// disks; nothing listens, so the ports are an empty list.
TEST(CollectionTest, FailedSectionsAreLoggedAndTheReportStillGoesOut) {
  testsupport::TempDir proc;
  proc.WriteFile("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  proc.WriteFile("loadavg", "0.52 0.58 0.59 1/100 42\n");
  proc.WriteFile("net/tcp", "  sl  local_address rem_address   st\n");

  testsupport::TestServer server;
  std::mutex mu;
  std::vector<std::string> bodies;
  server.http().Post("/api/v1/agent/report", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
  });
  server.Start();

  testsupport::CapturedLog log;
  RunConfig config{.server = server.BaseUrl(), .hostname = "web-01", .procRoot = proc.path()};
  Collection collection(config, log.logger());
  collection.CollectAndReport(Context::Background());

  std::string root = proc.path().string();
  EXPECT_THAT(log.Lines(), ElementsAre("内存采集异常: 读取内存信息失败: open " + root +
                                           "/meminfo: no such file or directory",
                                       "磁盘采集异常: 获取挂载点失败: open " + root +
                                           "/mounts: no such file or directory",
                                       "上报成功: cpu=0.00% mem=0.00% disks=0 ports=0"));
  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(
      bodies[0],
      ::testing::MatchesRegex(
          R"(\{"hostname":"web-01","timestamp":"[0-9T:Z-]{20}",)"
          R"("cpu":\{"usage_percent":0,"core_count":[1-9][0-9]*,"load1":0.52,"load5":0.58,"load15":0.59\},)"
          R"("memory":\{"total_gb":0,"used_gb":0,"cached_gb":0,"usage_percent":0\},)"
          R"("disks":null,"ports":\[\]\})"));
}

TEST(CollectionTest, CpuFailureAndDeliveryFailureAreEachOneLine) {
  testsupport::TempDir proc;  // empty: no stat either
  testsupport::CapturedLog log;
  testsupport::ReservedPort refusing;
  RunConfig config{.server = refusing.BaseUrl(), .hostname = "h", .procRoot = proc.path()};
  testsupport::FakeClock clock;  // the reporter's pauses pass at once
  Collection collection(config, log.logger(), clock);
  collection.CollectAndReport(Context::Background());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 7u);  // three sections, three attempts, the outcome
  EXPECT_EQ(lines[0], "CPU 采集异常: 读取 CPU 采样失败: open " + proc.path().string() +
                          "/stat: no such file or directory");
  EXPECT_THAT(lines[3], ::testing::StartsWith("上报请求失败（第1次）: Post \""));
  EXPECT_THAT(lines[6], ::testing::StartsWith("上报失败: Post \""));
}

// When Run() cannot set the process up, the binary writes one line on
// standard error after the two start-up lines and exits with status 1.
TEST(RunTest, SetupFailuresEndWithOneLineOnStandardError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitized binaries cannot start under these limits: the runtimes reserve
  // more address space than allowed, and UndefinedBehaviorSanitizer checks
  // types through a pipe it cannot open without descriptors. The signal
  // setup's errors are checked in process by SignalCancellerTest.
  GTEST_SKIP() << "sanitized binary";
#endif
  struct Case {
    std::vector<std::string> limits;  // prlimit options
    std::string want;
  };
  const Case cases[] = {
      // The signal descriptor takes the one descriptor left after 0, 1 and
      // 2. (With fewer, the dynamic loader cannot open the libraries.)
      {{"--nofile=4:4"}, "无法设置信号处理: eventfd: too many open files"},
      // A thread's stack is as large as the stack limit, here more than the
      // address space may hold, so the first thread cannot start.
      {{"--stack=1073741824", "--as=805306368"},
       "无法设置信号处理: pthread_create: resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.limits));
    std::vector<std::string> argv = {"prlimit"};
    argv.insert(argv.end(), c.limits.begin(), c.limits.end());
    const std::vector<std::string> agent = testsupport::EmulatedCommand(
        {VANTU_AGENT_BINARY, "-server=http://127.0.0.1:1", "-hostname=h", "-interval=100"});
    argv.insert(argv.end(), agent.begin(), agent.end());
    testsupport::RunResult r = testsupport::RunBinary(argv, std::chrono::seconds(30));
    EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(testsupport::LogMessages(r.err), ::testing::ElementsAre(c.want));
    std::vector<std::string> lines = testsupport::LogMessages(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_THAT(lines[1], ::testing::StartsWith("配置: "));
  }

  // Under a limit of threads, each thread (or process) of the set-up in
  // turn: the signal thread, the timer thread that keeps every deadline, the
  // statfs helper process, the task worker.
  const std::pair<int, std::string> threadCases[] = {
      {1, "无法设置信号处理: pthread_create: resource temporarily unavailable"},
      {2, "无法启动定时线程: pthread_create: resource temporarily unavailable"},
      {3, "无法启动磁盘查询进程: fork: resource temporarily unavailable"},
      {4, "无法启动任务线程: pthread_create: resource temporarily unavailable"},
  };
  for (const auto& [threads, want] : threadCases) {
    SCOPED_TRACE(threads);
    std::string why;
    auto command = testsupport::UnderProcessLimit(
        {VANTU_AGENT_BINARY, "-server=http://127.0.0.1:1", "-hostname=h", "-interval=100"}, threads,
        &why);
    if (!command) GTEST_SKIP() << "thread limits: " << why;
    testsupport::RunResult r = testsupport::RunBinary(*command, std::chrono::seconds(30));
    EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(testsupport::LogMessages(r.err), ::testing::ElementsAre(want));
  }
}

// A time limit costs a task no thread. Under the tightest limit of threads
// and processes the agent starts with, a timed task's shell cannot be
// started: the result is that of any start failure (exit code -1, "failed")
// and the agent goes on reporting.
TEST(RunTest, TimedTaskUnderTheTightestThreadLimitFailsAndTheAgentGoesOn) {
  testsupport::TestServer server;
  std::mutex mu;
  std::vector<std::string> results;
  bool polled = false;
  server.http().Post("/api/v1/agent/report", [](const httplib::Request&, httplib::Response&) {});
  server.http().Get(
      "/api/v1/agent/tasks/poll", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu);
        if (polled) {
          res.status = 204;
          return;
        }
        polled = true;
        res.set_content(R"({"code":0,"message":"ok","data":[)"
                        R"({"task_id":"t1","type":"command","command":"echo hi","timeout":5}]})",
                        "application/json");
      });
  server.http().Post(R"(/api/v1/agent/tasks/([^/]+)/result)",
                     [&](const httplib::Request& req, httplib::Response&) {
                       std::lock_guard lock(mu);
                       results.push_back(req.body);
                     });
  server.Start();

  const std::vector<std::string> agentArgs = {
      VANTU_AGENT_BINARY, "-server", server.BaseUrl(), "-hostname", "h", "-interval", "1"};
  for (int threads = 1; threads <= 16; ++threads) {
    SCOPED_TRACE(threads);
    std::string why;
    auto command = testsupport::UnderProcessLimit(agentArgs, threads, &why);
    if (!command) GTEST_SKIP() << "thread limits: " << why;
    testsupport::RunningBinary agent(*command);
    // Read the log until the task's line and two reports after its result.
    std::optional<std::string> taskLine;
    bool submitted = false;
    int reportsAfter = 0;
    bool started = false;
    while (reportsAfter < 2) {
      auto line = agent.ReadLine(std::chrono::seconds(20));
      if (!line) break;
      const std::string message = testsupport::LogMessage(*line);
      if (message.starts_with("上报") || message.starts_with("任务")) started = true;
      if (message.starts_with("任务 t1 执行")) taskLine = message;
      if (message.starts_with("任务 t1 结果回传")) submitted = true;
      if (submitted && message.starts_with("上报成功")) ++reportsAfter;
    }
    if (!started) {
      // A limit this tight stops the set-up: one line, status 1. Try one more.
      testsupport::RunResult r = agent.Wait(std::chrono::seconds(20));
      ASSERT_TRUE(r.exited && r.exitCode == 1) << "signal " << r.signal << ": " << r.err << r.out;
      ASSERT_THAT(r.err, ::testing::ContainsRegex(
                             "(pthread_create|fork): resource temporarily unavailable"));
      continue;
    }
    // Past the set-up, every thread the limit allows is taken.
    agent.Signal(SIGTERM);
    testsupport::RunResult r = agent.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(taskLine.has_value())
        << "signal " << r.signal << ", status " << r.exitCode << ": " << r.err << r.out;
    EXPECT_THAT(*taskLine, ::testing::StartsWith("任务 t1 执行失败 exit=-1 "));
    EXPECT_EQ(reportsAfter, 2) << r.out;  // the agent lives on
    EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.exitCode, 0);
    std::lock_guard lock(mu);
    EXPECT_THAT(results,
                ElementsAre(R"({"task_id":"t1","exit_code":-1,"result":"","status":"failed"})"));
    return;
  }
  FAIL() << "the agent did not start under any limit up to 16 threads";
}

}  // namespace
}  // namespace vantu::agent
