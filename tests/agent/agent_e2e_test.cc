// End-to-end tests of the real agent binary against a fake backend on loopback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/notification.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VANTU_AGENT_BINARY;

using testsupport::LogMessage;

// A fake backend: reports answered with a settable status, polls answered
// with one body (then 204), results recorded.
struct Backend {
  testsupport::TestServer server;
  std::mutex mu;
  int reportStatus = 200;
  std::vector<Clock::time_point> reports;
  std::vector<std::string> reportBodies;
  std::string pollBody;  // empty: always 204
  bool polled = false;
  std::vector<std::string> resultPaths;
  std::vector<std::string> resultBodies;
  int failResult = -1;  // index of a result answered 500

  Backend() {
    server.http().Post("/api/v1/agent/report",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu);
                         reports.push_back(Clock::now());
                         reportBodies.push_back(req.body);
                         res.status = reportStatus;
                       });
    server.http().Get("/api/v1/agent/tasks/poll",
                      [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        if (polled || pollBody.empty()) {
                          res.status = 204;
                          return;
                        }
                        polled = true;
                        res.set_content(pollBody, "application/json");
                      });
    server.http().Post(R"(/api/v1/agent/tasks/([^/]+)/result)",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu);
                         if (static_cast<int>(resultPaths.size()) == failResult) res.status = 500;
                         resultPaths.push_back(req.path);
                         resultBodies.push_back(req.body);
                       });
    server.Start();
  }
  // The handlers use the fields below the server: stop serving before they go.
  ~Backend() { server.Stop(); }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
};

std::vector<std::string> agentArgs(const Backend& b, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {kBinary, "-server", const_cast<Backend&>(b).server.BaseUrl(),
                                   "-hostname", "e2e-host"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(AgentEndToEndTest, ReportsAtOnceThenEveryIntervalAndStopsOnSigterm) {
  Backend backend;
  testsupport::RunningBinary agent(agentArgs(backend, {"-interval", "1"}));
  auto first = agent.WaitForLine("上报成功", 20s);
  ASSERT_TRUE(first.has_value());
  // The first report carries CPU usage 0: there is no previous sample yet.
  EXPECT_THAT(LogMessage(*first), StartsWith("上报成功: cpu=0.00% mem="));
  ASSERT_TRUE(agent.WaitForLine("上报成功", 20s).has_value());

  auto before = Clock::now();
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  EXPECT_LT(Clock::now() - before, 2s);  // idle: the stop is at once
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("收到退出信号，Agent 正在关闭...\n"));

  std::lock_guard lock(backend.mu);
  ASSERT_GE(backend.reports.size(), 2u);
  auto gap = backend.reports[1] - backend.reports[0];
  EXPECT_GE(gap, 700ms);
  EXPECT_LT(gap, 1800ms);
  EXPECT_THAT(backend.reportBodies[0], StartsWith(R"({"hostname":"e2e-host","timestamp":")"));
  EXPECT_THAT(backend.reportBodies[0], HasSubstr(R"("cpu":{"usage_percent":0,"core_count":)"));
}

TEST(AgentEndToEndTest, SigintDuringRetryPauseEndsTheCycleWithContextCanceled) {
  Backend backend;
  {
    // The server thread already runs: its handlers read these under the lock.
    std::lock_guard lock(backend.mu);
    backend.reportStatus = 503;
  }
  testsupport::RunningBinary agent(agentArgs(backend));
  ASSERT_TRUE(agent.WaitForLine("上报响应异常（第1次）: HTTP 503", 20s).has_value());
  agent.Signal(SIGINT);
  auto failed = agent.ReadLine(5s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(LogMessage(*failed), "上报失败: context canceled");
  auto shutdown = agent.ReadLine(5s);
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_EQ(LogMessage(*shutdown), "收到退出信号，Agent 正在关闭...");
  auto r = agent.Wait(20s);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(AgentEndToEndTest, RunsPolledTasksInOrderAndSubmitsEachResult) {
  Backend backend;
  {
    std::lock_guard lock(backend.mu);
    backend.pollBody =
        R"({"code":0,"message":"ok","data":[)"
        R"({"task_id":"t1","type":"command","command":"echo hi; exit 3","timeout":10},)"
        R"({"task_id":"t2","type":"script","command":"echo a\necho b >&2\n","timeout":0},)"
        R"({"task_id":"t3","type":"Script","command":"true"}]})";
    backend.failResult = 1;
  }
  testsupport::RunningBinary agent(agentArgs(backend));
  ASSERT_TRUE(agent.WaitForLine("任务 t3 结果回传成功", 30s).has_value());
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  EXPECT_EQ(r.exitCode, 0);

  std::vector<std::string> worker;
  for (std::string& m : testsupport::LogMessages(r.out)) {
    if (m.starts_with("任务") || m.starts_with("拉取")) worker.push_back(std::move(m));
  }
  ASSERT_EQ(worker.size(), 7u) << r.out;
  EXPECT_EQ(worker[0], "拉取到 3 个待执行任务");
  EXPECT_THAT(worker[1], ::testing::MatchesRegex("任务 t1 执行失败 exit=3 耗时=.* 输出=3B"));
  EXPECT_EQ(worker[2], "任务 t1 结果回传成功 status=failed");
  EXPECT_THAT(worker[3], ::testing::MatchesRegex("任务 t2 执行成功 exit=0 耗时=.* 输出=4B"));
  EXPECT_EQ(worker[4], "任务 t2 结果回传失败: 回传响应异常: HTTP 500");
  EXPECT_EQ(worker[5], "任务 t3 类型非法: \"Script\"");
  EXPECT_EQ(worker[6], "任务 t3 结果回传成功 status=failed");

  std::lock_guard lock(backend.mu);
  ASSERT_EQ(backend.resultBodies.size(), 3u);
  EXPECT_EQ(backend.resultBodies[0],
            R"({"task_id":"t1","exit_code":3,"result":"hi\n","status":"failed"})");
  EXPECT_EQ(backend.resultBodies[1],
            R"({"task_id":"t2","exit_code":0,"result":"a\nb\n","status":"success"})");
  EXPECT_EQ(
      backend.resultBodies[2],
      R"({"task_id":"t3","exit_code":-1,"result":"未知的任务类型: \"Script\"","status":"failed"})");
}

TEST(AgentEndToEndTest, TasksInheritTheEnvironmentWithoutTheServiceOptions) {
  Backend backend;
  {
    std::lock_guard lock(backend.mu);
    backend.pollBody = R"([{"task_id":"env","type":"command","command":"env","timeout":10}])";
  }
  testsupport::TempDir credentials;
  // As the service starts it: the options, token included, in the variable.
  testsupport::RunningBinary agent(
      agentArgs(backend),
      {.env = {"VANTU_AGENT_OPTS=-server http://backend.example -token s3cret",
               "VANTU_E2E_MARK=kept", "CREDENTIALS_DIRECTORY=" + credentials.path().string()}});
  ASSERT_TRUE(agent.WaitForLine("任务 env 结果回传成功", 30s).has_value()) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s).exitCode, 0);

  std::lock_guard lock(backend.mu);
  ASSERT_EQ(backend.resultBodies.size(), 1u);
  const std::string& env = backend.resultBodies[0];
  EXPECT_THAT(env, Not(HasSubstr("VANTU_AGENT_OPTS")));
  EXPECT_THAT(env, Not(HasSubstr("s3cret")));
  EXPECT_THAT(env, HasSubstr(R"(VANTU_E2E_MARK=kept\n)"));
  // The credentials directory is the service's, which tasks belong to: a
  // task may use a credential the operator hands the service for it.
  EXPECT_THAT(env, HasSubstr("CREDENTIALS_DIRECTORY=" + credentials.path().string()));
}

TEST(AgentEndToEndTest, TaskOutputCapFromTheEnvironment) {
  Backend backend;
  {
    std::lock_guard lock(backend.mu);
    backend.pollBody = R"([{"task_id":"yes","type":"command","command":"yes","timeout":0}])";
  }
  testsupport::RunningBinary agent(agentArgs(backend), {.env = {"VANTU_TASK_OUTPUT_MAX=1000"}});
  ASSERT_TRUE(agent.WaitForLine("任务 yes 结果回传成功", 30s).has_value()) << agent.Output();
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr(" task_output_max=1000\n"));
  EXPECT_THAT(r.out, HasSubstr("任务 yes 输出超过上限（1000B），已终止\n"));
  EXPECT_THAT(r.out, HasSubstr("任务 yes 结果回传成功 status=failed\n"));

  std::lock_guard lock(backend.mu);
  ASSERT_EQ(backend.resultBodies.size(), 1u);
  std::string output;
  for (int i = 0; i < 500; ++i) output += "y\\n";
  EXPECT_EQ(backend.resultBodies[0],
            R"({"task_id":"yes","exit_code":-1,"result":")" + output + R"(","status":"failed"})");
}

TEST(AgentEndToEndTest, SigtermDuringLongTaskKillsItsShellAndExitsZero) {
  testsupport::TempDir dir;
  // The shell writes its pid into a FIFO the test holds open for reading.
  std::string fifo = (dir.path() / "shell.pid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Backend backend;
  {
    std::lock_guard lock(backend.mu);
    backend.pollBody = R"([{"task_id":"long","type":"command","command":"echo $$ > )" + fifo +
                       R"(; exec sleep 60","timeout":0}])";
  }
  testsupport::RunningBinary agent(agentArgs(backend));
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
  char buf[32] = {};
  ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
  ::close(fd);
  pid_t shell = std::atoi(buf);
  ASSERT_GT(shell, 0);
  // A pidfd of the shell tells when it has died, whoever its parent is by then.
  int shellFd = static_cast<int>(::syscall(SYS_pidfd_open, shell, 0));
  ASSERT_GE(shellFd, 0);
  auto before = Clock::now();
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  EXPECT_LT(Clock::now() - before, 3s);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("收到退出信号，Agent 正在关闭..."));
  // The shell was killed, even though the agent exits without waiting for
  // its task worker: the kill is sent on the signal thread, which the
  // shutdown joins.
  pollfd died{shellFd, POLLIN, 0};
  EXPECT_EQ(::poll(&died, 1, 10000), 1) << "the task's shell outlived the agent";
  ::close(shellFd);
}

}  // namespace
}  // namespace vantu::agent
