// The stop of the real agent binary under a hostile host: a burst of
// signals, a mount whose statfs never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A backend that takes every report and hands out `task` (a JSON task
// object) on the first poll, nothing after.
class Backend {
 public:
  explicit Backend(std::string task = "") : task_(std::move(task)) {
    server_.http().Post("/api/v1/agent/report", [](const httplib::Request&, httplib::Response&) {});
    server_.http().Get("/api/v1/agent/tasks/poll", [this](const httplib::Request&,
                                                          httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (task_.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(R"({"code":0,"message":"ok","data":[)" + task_ + "]}", "application/json");
      task_.clear();
    });
    server_.http().Post(R"(/api/v1/agent/tasks/([^/]+)/result)",
                        [](const httplib::Request&, httplib::Response&) {});
    server_.Start();
  }
  ~Backend() { server_.Stop(); }
  std::string BaseUrl() const { return server_.BaseUrl(); }

 private:
  testsupport::TestServer server_;
  std::mutex mu_;
  std::string task_;
};

// A thousand SIGTERMs in a row, idle or while a task runs, end the agent as
// one does: the shutdown line and status 0, never a death by the signal.
TEST(ShutdownTest, ABurstOfSigtermsEndsWithStatusZero) {
  testsupport::TempDir dir;
  const std::string started = (dir.path() / "started").string();
  struct Case {
    std::string name;
    std::string task;      // empty: none
    std::string waitFile;  // the task has started when this exists
  };
  const Case cases[] = {
      {"idle", "", ""},
      {"task running",
       R"({"task_id":"t1","type":"command","command":"touch )" + started +
           R"(; exec sleep 30","timeout":0})",
       started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend(c.task);
    testsupport::RunningBinary agent(
        {VANTU_AGENT_BINARY, "-server", backend.BaseUrl(), "-hostname", "h", "-interval", "1"});
    ASSERT_TRUE(agent.WaitForLine("上报成功", 20s).has_value()) << agent.Output();
    if (!c.waitFile.empty()) {
      const auto until = Clock::now() + 20s;
      while (!std::filesystem::exists(c.waitFile) && Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(std::filesystem::exists(c.waitFile)) << agent.Output();
    }
    for (int i = 0; i < 1000; ++i) agent.Signal(SIGTERM);
    testsupport::RunResult r = agent.Wait(20s);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, HasSubstr("收到退出信号，Agent 正在关闭...\n"));
  }
}

}  // namespace
}  // namespace vantu::agent
