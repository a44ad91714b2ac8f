// Retention as the server runs it: a result posted over the size limit is
// kept cut with the marker, and the store's maintenance thread prunes what
// the retention no longer keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "in_process_server.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using vantu::testsupport::InProcessServer;
using namespace std::chrono_literals;

TEST(ServerRetention, AResultOverTheLimitIsKeptCutAndTheAPIShowsTheMarker) {
  InProcessServer server({}, {.ResultMaxBytes = 100});
  auto c = server.Client();
  std::string id = *server.store().QueueTask({"web-01", "command", "seq 1000", 0}, Clock::now());
  auto poll = c.Get("/api/v1/agent/tasks/poll?hostname=web-01");
  ASSERT_TRUE(poll);
  ASSERT_EQ(poll->status, 200);
  std::string output(1000, 'x');
  auto posted = c.Post(
      "/api/v1/agent/tasks/" + id + "/result",
      json{{"task_id", id}, {"exit_code", 0}, {"result", output}, {"status", "success"}}.dump(),
      "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  auto got = c.Get("/api/v1/tasks/" + id);
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->body)["result"],
            std::string(100, 'x') + "\n[vantu-server: output cut here, 100 of 1000 bytes kept]\n");
}

TEST(ServerRetention, TheMaintenanceThreadPrunesWhatTheRetentionNoLongerKeeps) {
  auto now = Clock::now();
  std::vector<std::string> lines;
  std::mutex linesMu;
  InProcessServer server({}, {.MaintenanceEvery = 10ms,
                              .Log =
                                  [&](std::string_view line) {
                                    std::lock_guard lock(linesMu);
                                    lines.emplace_back(line);
                                  },
                              .Retention = 24h});
  Store& store = server.store();
  std::string old = *store.QueueTask({"web-01", "command", "id", 0}, now - 72h);
  ASSERT_TRUE(store.CancelTask(old, now - 72h));
  std::string recent = *store.QueueTask({"web-01", "command", "id", 0}, now - 1h);
  ASSERT_TRUE(store.CancelTask(recent, now - 1h));
  const std::string pruned =
      "store: pruned 1 finished task(s) and 0 chart point(s) older than the retention";
  auto logged = [&] {
    std::lock_guard lock(linesMu);
    return std::find(lines.begin(), lines.end(), pruned) != lines.end();
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!logged() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged());
  EXPECT_FALSE(*store.Task(old)) << "pruned";
  EXPECT_TRUE(*store.Task(recent)) << "kept";
}

}  // namespace
}  // namespace vantu::server
