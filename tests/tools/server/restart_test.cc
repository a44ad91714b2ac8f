// The real vantu-server binary over each engine: what it keeps survives a
// restart, task ids are never handed out twice, a late result for an old task
// is refused, and a dispatched task whose result never comes is marked lost
// (counted in /metrics, not handed out again) until the operator queues it
// again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "server_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::WaitForServerPort;
using namespace std::chrono_literals;

class ServerRestartTest : public EngineTest {
 protected:
  // A server on the test's database; its port in port_.
  std::unique_ptr<RunningBinary> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{VANTU_SERVER_BINARY, "-listen", "127.0.0.1:0", "-db", url_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<RunningBinary>(argv);
    auto port = WaitForServerPort(*server);
    if (!port) {
      ADD_FAILURE() << "the server did not start:\n" << server->Output();
      return nullptr;
    }
    port_ = *port;
    return server;
  }

  static void Stop(std::unique_ptr<RunningBinary>& server) {
    server->Signal(SIGTERM);
    auto r = server->Wait(30s);
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.out << r.err;
    server.reset();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  std::string Queue(const std::string& host, const std::string& command, int timeout) {
    json task{{"hostname", host}, {"type", "command"}, {"command", command}, {"timeout", timeout}};
    auto r = Client().Post("/api/v1/tasks", task.dump(), "application/json");
    if (!r || r->status != 201) {
      ADD_FAILURE() << "queue failed: " << (r ? r->body : "no answer");
      return "";
    }
    return json::parse(r->body)["task_id"];
  }

  json Task(const std::string& id) {
    auto r = Client().Get("/api/v1/tasks/" + id);
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  int PostResult(const std::string& id, const std::string& output) {
    json result{{"task_id", id}, {"exit_code", 0}, {"result", output}, {"status", "success"}};
    auto r =
        Client().Post("/api/v1/agent/tasks/" + id + "/result", result.dump(), "application/json");
    return r ? r->status : -1;
  }

  // The ids a poll hands out, in order.
  std::vector<std::string> Poll(const std::string& host) {
    auto r = Client().Get("/api/v1/agent/tasks/poll?hostname=" + host);
    std::vector<std::string> ids;
    if (r && r->status == 200) {
      json answer = json::parse(r->body);
      for (const json& t : answer["data"]) ids.push_back(t["task_id"]);
    }
    return ids;
  }

  int port_ = 0;
};

TEST_P(ServerRestartTest, TasksSurviveARestartIdsAreNeverReusedAndALateResultIsRefused) {
  auto server = Start();
  ASSERT_TRUE(server);
  std::string done = Queue("web-01", "uptime", 30);
  ASSERT_EQ(Poll("web-01"), std::vector<std::string>{done});
  ASSERT_EQ(PostResult(done, "up 3 days\n"), 200);
  std::string pending = Queue("web-02", "df", 0);
  Stop(server);

  server = Start();
  ASSERT_TRUE(server);
  EXPECT_EQ(Task(pending)["state"], "pending");
  EXPECT_EQ(Task(done)["state"], "done");
  EXPECT_EQ(Task(done)["result"], "up 3 days\n");
  // The restarted server numbers on; the late result for the old task (an
  // agent that posted twice, or the old id in another host's hands) changes
  // nothing.
  std::string next = Queue("web-03", "id", 0);
  EXPECT_NE(next, done);
  EXPECT_NE(next, pending);
  EXPECT_EQ(PostResult(done, "another host's output"), 409);
  EXPECT_EQ(Task(done)["result"], "up 3 days\n");
  EXPECT_EQ(PostResult(next, "not dispatched yet"), 409);
  EXPECT_EQ(Task(next)["state"], "pending");
  EXPECT_EQ(Poll("web-02"), std::vector<std::string>{pending}) << "still queued, handed out once";
  EXPECT_EQ(Poll("web-02"), std::vector<std::string>{});
  Stop(server);
}

TEST_P(ServerRestartTest, ATaskWhoseResultNeverComesIsLostCountedAndQueuedAgainByHand) {
  auto server = Start({"-lease-grace", "1"});
  ASSERT_TRUE(server);
  std::string id = Queue("web-01", "sleep 1", 1);
  ASSERT_EQ(Poll("web-01"), std::vector<std::string>{id});
  // No result: the lease (its 1 s limit and the 1 s grace) runs out, and the
  // server's next check marks it lost.
  ASSERT_TRUE(server->WaitForLine("1 dispatched task(s) without a result", 60s))
      << server->Output();
  json lost = Task(id);
  EXPECT_EQ(lost["state"], "lost");
  EXPECT_TRUE(lost["lost_at"].is_string());
  EXPECT_EQ(lost["events"].back()["state"], "lost");
  EXPECT_EQ(Poll("web-01"), std::vector<std::string>{}) << "never re-run by itself";
  EXPECT_EQ(PostResult(id, "too late"), 409);
  auto metrics = Client().Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body,
              HasSubstr("vantu_tasks_finished_total{host=\"web-01\",status=\"lost\"} 1"));

  // Kept across a restart, and queued again by one call.
  Stop(server);
  server = Start({"-lease-grace", "1"});
  ASSERT_TRUE(server);
  EXPECT_EQ(Task(id)["state"], "lost");
  auto requeued = Client().Post("/api/v1/tasks/" + id + "/requeue", "", "application/json");
  ASSERT_TRUE(requeued);
  ASSERT_EQ(requeued->status, 201) << requeued->body;
  std::string again = json::parse(requeued->body)["task_id"];
  EXPECT_NE(again, id);
  EXPECT_EQ(Task(id)["requeued_as"], again);
  EXPECT_EQ(Task(again)["command"], "sleep 1");
  EXPECT_EQ(Poll("web-01"), std::vector<std::string>{again});
  EXPECT_EQ(PostResult(again, ""), 200);
  EXPECT_EQ(Client().Post("/api/v1/tasks/" + id + "/requeue", "", "application/json")->status, 409)
      << "once";
  Stop(server);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerRestartTest, kEngines, EngineName);

}  // namespace
}  // namespace vantu::server
