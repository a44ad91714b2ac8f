// The stop of the real agent binary under a hostile host: a burst of
// signals, a mount whose statfs never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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

// Kills the process whose pid a file holds, when it goes out of scope or
// when asked.
class KillOnExit {
 public:
  explicit KillOnExit(std::filesystem::path pidFile) : pidFile_(std::move(pidFile)) {}
  ~KillOnExit() { Kill(); }
  void Kill() {
    std::ifstream in(pidFile_);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

 private:
  std::filesystem::path pidFile_;
};

// A FUSE mount whose statfs never answers, listed in the mount table with a
// disk type (a fixture table bound over the agent's own, both in a mount
// namespace of its own). Each report goes out without it, with a line that
// says so; the first waits 5 s for it, the next ones not at all. SIGTERM
// stops the agent at once with status 0 while the call still hangs.
TEST(ShutdownTest, AMountWhoseStatfsNeverAnswersHoldsUpNeitherReportsNorTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  testsupport::TempDir dir;
  dir.MakeDir("ok");
  dir.MakeDir("hang");
  dir.MakeDir("ok2");
  const std::string base = dir.path().string();
  dir.WriteFile("mounts", "/dev/a " + base + "/ok ext4 rw 0 0\n/dev/b " + base +
                              "/hang ext4 rw 0 0\n/dev/c " + base + "/ok2 ext4 rw 0 0\n");
  // The shell's pid is the agent's after exec, so is its /proc/PID/mounts.
  dir.WriteFile("run.sh",
                "set -e\n"
                "/usr/bin/python3 \"$1\" \"$2/hang\" \"$2/fuse.pid\" 120\n"
                "mount --bind \"$2/mounts\" /proc/$$/mounts\n"
                "shift 2\n"
                "exec \"$@\"\n");
  const std::string fuse =
      (std::filesystem::path(VANTU_TESTDATA_DIR).parent_path() / "support" / "hung_fuse.py")
          .string();
  Backend backend;
  std::vector<std::string> argv = {"unshare", "-m", "--propagation",
                                   "private", "sh", (dir.path() / "run.sh").string(),
                                   fuse,      base};
  for (std::string& word :
       testsupport::EmulatedCommand({VANTU_AGENT_BINARY, "-server", backend.BaseUrl(), "-hostname",
                                     "h", "-interval", "1"})) {
    argv.push_back(std::move(word));
  }
  testsupport::RunningBinary agent(argv);
  KillOnExit fuseServer(dir.path() / "fuse.pid");  // goes first: a stuck agent cannot end
  auto started = agent.WaitForLine("Vantu Agent 启动", 30s);
  if (!started) {
    testsupport::RunResult r = agent.Wait(20s);
    GTEST_SKIP() << "no FUSE mount in a mount namespace here: " << r.err;
  }

  using testsupport::LogMessage;
  const std::string noAnswer = "磁盘采集异常: statfs " + base + "/hang: no answer within 5s";
  ASSERT_TRUE(agent.WaitForLine(noAnswer, 30s).has_value()) << agent.Output();
  auto next = agent.ReadLine(20s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(LogMessage(*next),
            "磁盘采集异常: statfs " + base + "/ok2: not asked, no time left of 5s");
  auto first = agent.WaitForLine("上报成功", 20s);
  ASSERT_TRUE(first.has_value()) << agent.Output();
  EXPECT_THAT(*first, HasSubstr(" disks=1 "));
  const std::string stuck =
      "磁盘采集异常: statfs " + base + "/hang: an earlier call has not returned";
  for (int report = 0; report < 2; ++report) {
    ASSERT_TRUE(agent.WaitForLine(stuck, 20s).has_value()) << agent.Output();
    auto line = agent.ReadLine(20s);
    ASSERT_TRUE(line.has_value());
    EXPECT_THAT(LogMessage(*line), ::testing::StartsWith("上报成功: "));
    EXPECT_THAT(*line, HasSubstr(" disks=2 "));
  }

  const auto before = Clock::now();
  agent.Signal(SIGTERM);
  auto stop = agent.WaitForLine("收到退出信号，Agent 正在关闭...", 20s);
  if (!stop) fuseServer.Kill();  // lets a stuck agent end
  testsupport::RunResult r = agent.Wait(20s);
  EXPECT_TRUE(stop.has_value()) << r.out;
  EXPECT_LT(Clock::now() - before, 5s);  // the stop is at once, as when idle
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
}  // namespace vantu::agent
