// VANTU_SPLAY: agents started together spread their reports over a random
// wait below the splay, and keep the phase it gives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/startup.h"
#include "support/captured_log.h"
#include "support/run_binary.h"
#include "support/test_server.h"

namespace vantu::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::EndsWith;

TEST(ParseSplayTest, Table) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"0", 0},
      {"10", 10},
      {"0010", 10},
      {"9223372036854775807", kMaxIntervalSeconds},
      {"99999999999999999999999", kMaxIntervalSeconds},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"10s", std::nullopt},
      {" 10", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(ParseSplay(c.value), c.want);
  }
}

// A backend that records when each host's reports arrive and answers polls
// with no task. Each agent keeps two connections open, so it has a handler
// thread for every one of them: none waits behind another's idle connection.
struct Backend {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::vector<Clock::time_point>> reports;  // by host name
  testsupport::TestServer server;

  explicit Backend(size_t threads) {
    server.http().new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.http().Post("/api/v1/agent/report",
                       [this](const httplib::Request& req, httplib::Response&) {
                         auto now = Clock::now();
                         std::string host = nlohmann::json::parse(req.body).at("hostname");
                         std::lock_guard lock(mu);
                         reports[host].push_back(now);
                         changed.notify_all();
                       });
    server.http().Get("/api/v1/agent/tasks/poll",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.Start();
  }

  // Waits until each of `hosts` has reported `count` times; false at the deadline.
  bool WaitForReports(size_t hosts, size_t count, Clock::duration timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] {
      if (reports.size() < hosts) return false;
      return std::ranges::all_of(reports,
                                 [count](const auto& r) { return r.second.size() >= count; });
    });
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(SplayTest, AgentsStartedTogetherSpreadTheirReportsAndKeepThePhase) {
  constexpr int kAgents = 20;
  Backend backend(4 * kAgents);
  std::vector<std::unique_ptr<testsupport::RunningBinary>> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(std::make_unique<testsupport::RunningBinary>(
        std::vector<std::string>{VANTU_AGENT_BINARY, "-server", backend.server.BaseUrl(),
                                 "-hostname", "splay-" + std::to_string(i), "-interval", "10"},
        testsupport::RunOptions{.env = {"VANTU_SPLAY=10"}}));
  }
  for (auto& agent : agents) {
    auto config = agent->WaitForLine("配置:", 60s);
    ASSERT_TRUE(config.has_value()) << agent->Output();
    EXPECT_THAT(*config, EndsWith(" token=(empty) splay=10s"));
  }
  // The last agent's first report is below 10 s after its start, its second
  // 10 s later; the rest is room for a loaded machine.
  ASSERT_TRUE(backend.WaitForReports(kAgents, 2, 90s));

  // Started together, without a splay their first reports all arrive within
  // well under a second, and every later round the same. With it, the 20
  // waits are spread over 10 s, and the second round keeps the spread (a
  // ticker started before the wait would bring them together again).
  std::lock_guard lock(backend.mu);
  for (size_t round : {0, 1}) {
    SCOPED_TRACE("report " + std::to_string(round + 1));
    std::vector<Clock::time_point> times;
    for (const auto& [host, at] : backend.reports) times.push_back(at.at(round));
    auto [first, last] = std::ranges::minmax(times);
    EXPECT_GT(seconds(last - first), 1.0) << "every agent reported within one second";
  }
  for (const auto& [host, at] : backend.reports) {
    SCOPED_TRACE(host);
    // One interval between the first two reports: the phase of the wait is kept.
    EXPECT_GT(seconds(at.at(1) - at.at(0)), 5.0);
  }
  for (auto& agent : agents) agent->Signal(SIGTERM);
  for (auto& agent : agents) {
    auto r = agent->Wait(30s);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(SplayTest, SigtermDuringTheWaitStopsAtOnce) {
  Backend backend(8);
  testsupport::RunningBinary agent(
      {VANTU_AGENT_BINARY, "-server", backend.server.BaseUrl(), "-hostname", "h"},
      {.env = {"VANTU_SPLAY=3600"}});
  auto config = agent.WaitForLine("配置:", 20s);
  ASSERT_TRUE(config.has_value()) << agent.Output();
  EXPECT_EQ(testsupport::LogMessages(*config + "\n").at(0),
            "配置: server=" + backend.server.BaseUrl() +
                " interval=10s hostname=\"h\" token=(empty) splay=3600s");
  auto start = Clock::now();
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  EXPECT_LT(seconds(Clock::now() - start), 10.0);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = testsupport::LogMessages(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "收到退出信号，Agent 正在关闭...");
  std::lock_guard lock(backend.mu);
  EXPECT_TRUE(backend.reports.empty());
}

TEST(SplayTest, UnsetEmptyOrZeroIsNoSplayAndABadValueIsFatal) {
  Backend backend(8);
  for (const char* env : {"VANTU_SPLAY", "VANTU_SPLAY=", "VANTU_SPLAY=0"}) {
    SCOPED_TRACE(env);
    testsupport::RunningBinary agent(
        {VANTU_AGENT_BINARY, "-server", backend.server.BaseUrl(), "-hostname", env},
        {.env = {env}});
    auto config = agent.WaitForLine("配置:", 20s);
    ASSERT_TRUE(config.has_value()) << agent.Output();
    EXPECT_THAT(*config, EndsWith(" token=(empty)"));
    // The first report goes out at once, as ever.
    ASSERT_TRUE(backend.WaitForReports(1, 1, 20s));
    {
      std::lock_guard lock(backend.mu);
      EXPECT_EQ(backend.reports.count(env), 1u);
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(20s).exitCode, 0);
    std::lock_guard lock(backend.mu);
    backend.reports.clear();
  }
  for (std::string value : {"-5", "10s", "1.5"}) {
    SCOPED_TRACE(value);
    auto r = testsupport::RunBinary({VANTU_AGENT_BINARY, "-server=http://127.0.0.1:1"}, 30s,
                                    {.env = {"VANTU_SPLAY=" + value}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(
        testsupport::LogMessages(r.out),
        ElementsAre("环境变量 VANTU_SPLAY 必须是 >= 0 的整数秒数，当前为 \"" + value + "\""));
  }
}

}  // namespace
}  // namespace vantu::agent
