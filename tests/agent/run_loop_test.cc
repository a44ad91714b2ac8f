#include "agent/run_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "support/captured_log.h"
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
  collection.collectAndReport(Context::Background());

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
  RunConfig config{
      .server = "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()),
      .hostname = "h",
      .procRoot = proc.path()};
  Collection collection(config, log.logger());
  collection.ReporterForTesting().SetPauseUnitForTesting(std::chrono::milliseconds(1));
  collection.collectAndReport(Context::Background());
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
}

}  // namespace
}  // namespace vantu::agent
