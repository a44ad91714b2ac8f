#include "agent/task_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A backend with a fixed poll answer that records each result it receives,
// and which marker files of the tasks existed at that moment.
struct FakeBackend {
  testsupport::TestServer server;
  std::mutex mu;
  std::string pollBody;
  int pollStatus = 200;
  int pollCount = 0;
  std::vector<std::string> resultPaths;
  std::vector<std::vector<std::string>> markersAtResult;
  std::filesystem::path markerDir;
  int failResultNumber = -1;  // 0-based index of a result answered 500

  explicit FakeBackend(std::filesystem::path dir) : markerDir(std::move(dir)) {
    server.http().Get("/api/v1/agent/tasks/poll",
                      [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        res.status = pollCount++ == 0 ? pollStatus : 204;
                        if (res.status == 200) res.set_content(pollBody, "application/json");
                      });
    server.http().Post(R"(/api/v1/agent/tasks/([^/]+)/result)",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu);
                         std::vector<std::string> markers;
                         for (auto& e : std::filesystem::directory_iterator(markerDir)) {
                           markers.push_back(e.path().filename().string());
                         }
                         std::sort(markers.begin(), markers.end());
                         markersAtResult.push_back(markers);
                         if (static_cast<int>(resultPaths.size()) == failResultNumber)
                           res.status = 500;
                         resultPaths.push_back(req.path);
                       });
    server.Start();
  }
};

std::string markerTask(const std::string& id, const std::filesystem::path& dir) {
  return R"({"task_id":")" + id + R"(","type":"command","command":"touch )" + (dir / id).string() +
         R"(; echo )" + id + R"(","timeout":10})";
}

TEST(TaskWorkerTest, RunsTasksInOrderAndSubmitsEachBeforeTheNext) {
  testsupport::TempDir dir;
  FakeBackend backend(dir.path());
  backend.pollBody = "[" + markerTask("t1", dir.path()) + "," + markerTask("t2", dir.path()) + "," +
                     markerTask("t3", dir.path()) + "]";
  backend.failResultNumber = 1;  // t2's result is answered 500
  testsupport::CapturedLog log;
  task::Client client(backend.server.BaseUrl(), "", "web-01", http::Client());
  task::Executor executor(log.logger());

  PollAndRun(client, executor, log.logger(), Context::Background());

  std::lock_guard lock(backend.mu);
  EXPECT_THAT(backend.resultPaths,
              ElementsAre("/api/v1/agent/tasks/t1/result", "/api/v1/agent/tasks/t2/result",
                          "/api/v1/agent/tasks/t3/result"));
  using V = std::vector<std::string>;
  EXPECT_THAT(backend.markersAtResult, ElementsAre(V{"t1"}, V{"t1", "t2"}, V{"t1", "t2", "t3"}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "拉取到 3 个待执行任务");
  EXPECT_THAT(lines[1], MatchesRegex("任务 t1 执行成功 exit=0 耗时=.* 输出=3B"));
  EXPECT_EQ(lines[2], "任务 t1 结果回传成功 status=success");
  EXPECT_THAT(lines[3], MatchesRegex("任务 t2 执行成功 exit=0 耗时=.* 输出=3B"));
  EXPECT_EQ(lines[4], "任务 t2 结果回传失败: 回传响应异常: HTTP 500");
  EXPECT_THAT(lines[5], MatchesRegex("任务 t3 执行成功 exit=0 耗时=.* 输出=3B"));
  EXPECT_EQ(lines[6], "任务 t3 结果回传成功 status=success");
}

TEST(TaskWorkerTest, NoTasksAndShutdownAreSilent) {
  const std::pair<int, std::string> answers[] = {
      {204, ""}, {200, ""}, {200, "\n"}, {200, "[]"}, {200, R"({"code":0,"data":null})"}};
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(body);
    testsupport::TempDir dir;
    FakeBackend backend(dir.path());
    backend.pollStatus = status;
    backend.pollBody = body;
    testsupport::CapturedLog log;
    task::Client client(backend.server.BaseUrl(), "", "web-01", http::Client());
    task::Executor executor(log.logger());
    PollAndRun(client, executor, log.logger(), Context::Background());
    EXPECT_TRUE(log.Lines().empty());
  }

  // A cancelled run context: the failed poll is dropped without a line.
  testsupport::CapturedLog log;
  task::Client client("http://127.0.0.1:1", "", "web-01", http::Client());
  task::Executor executor(log.logger());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  PollAndRun(client, executor, log.logger(), ctx);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(TaskWorkerTest, PollFailureIsLoggedOnce) {
  testsupport::CapturedLog log;
  testsupport::ReservedPort refusing;
  std::string base = refusing.BaseUrl();
  task::Client client(base, "", "web-01", http::Client());
  task::Executor executor(log.logger());
  PollAndRun(client, executor, log.logger(), Context::Background());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("任务轮询失败: 轮询请求失败: Get \"" + base +
                                  "/api/v1/agent/tasks/poll?hostname=web-01\": "));
}

TEST(TaskWorkerTest, LoopPollsAtOnceThenOnEveryTickUntilCancelled) {
  testsupport::TempDir dir;
  FakeBackend backend(dir.path());
  backend.pollStatus = 204;
  testsupport::CapturedLog log;
  task::Client client(backend.server.BaseUrl(), "", "web-01", http::Client());
  task::Executor executor(log.logger());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto start = std::chrono::steady_clock::now();
  std::thread worker([&, c = ctx] { TaskLoop(client, executor, log.logger(), c, 200ms); });
  std::this_thread::sleep_until(start + 700ms);  // the run under test: three ticks' worth
  cancel();
  worker.join();
  std::lock_guard lock(backend.mu);
  EXPECT_GE(backend.pollCount, 3);  // at once, ~200 ms, ~400 ms, ~600 ms
  EXPECT_LE(backend.pollCount, 5);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace vantu::agent
