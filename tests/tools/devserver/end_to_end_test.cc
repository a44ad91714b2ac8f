// The real vantu-devserver and the real vantu-agent together: reports arrive,
// and a task queued through the operator API runs on the agent and its result
// comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "devserver_process.h"
#include "support/run_binary.h"

namespace vantu::devserver {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::WaitForDevserverPort;
using namespace std::chrono_literals;

constexpr char kToken[] = "e2e-s3cret";
constexpr char kHost[] = "e2e-host";

TEST(EndToEnd, AgentReportsAndRunsAQueuedTask) {
  if (!std::filesystem::exists(VANTU_AGENT_BINARY)) {
    GTEST_SKIP() << VANTU_AGENT_BINARY << " is not built; build the vantu-agent target first";
  }
  RunningBinary server({VANTU_DEVSERVER_BINARY, "-listen", "127.0.0.1:0", "-token", kToken});
  auto listening = WaitForDevserverPort(server);
  ASSERT_TRUE(listening) << server.Output();
  int port = *listening;

  httplib::Client api("127.0.0.1", port);
  api.set_bearer_token_auth(kToken);
  json task{{"hostname", kHost},
            {"type", "command"},
            {"command", "echo e2e-$((6*7)); echo warn >&2"},
            {"timeout", 30}};
  // Queued before the agent starts, so its first poll picks the task up.
  auto queued = api.Post("/api/v1/tasks", task.dump(), "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 201) << queued->body;
  std::string id = json::parse(queued->body)["task_id"];

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  RunningBinary agent({VANTU_AGENT_BINARY, "-server", base, "-interval", "1", "-token", kToken,
                       "-hostname", kHost});

  auto report = server.WaitForLine("POST /api/v1/agent/report 200", 30s);
  ASSERT_TRUE(report) << "no report arrived\ndevserver:\n"
                      << server.Output() << "agent:\n"
                      << agent.Output();
  auto hosts = api.Get("/api/v1/hosts");
  ASSERT_TRUE(hosts);
  json h = json::parse(hosts->body)["hosts"];
  ASSERT_EQ(h.size(), 1u) << hosts->body;
  EXPECT_EQ(h[0]["hostname"], kHost);
  EXPECT_GE(h[0]["report"]["cpu"]["core_count"].get<int64_t>(), 1);
  EXPECT_TRUE(h[0]["report"]["ports"].is_array()) << "the port list is sent even when empty";

  std::string resultLine = "POST /api/v1/agent/tasks/" + id + "/result 200";
  // The result may have come in before the report: look at what was read too.
  bool result = server.Output().find(resultLine) != std::string::npos ||
                server.WaitForLine(resultLine, 30s).has_value();
  ASSERT_TRUE(result) << "no result came back\ndevserver:\n"
                      << server.Output() << "agent:\n"
                      << agent.Output();

  auto state = api.Get("/api/v1/tasks/" + id);
  ASSERT_TRUE(state);
  json t = json::parse(state->body);
  EXPECT_EQ(t["state"], "done");
  EXPECT_EQ(t["status"], "success");
  EXPECT_EQ(t["exit_code"], 0);
  EXPECT_EQ(t["result"], "e2e-42\nwarn\n");

  // The agent stops cleanly on SIGTERM.
  agent.Signal(SIGTERM);
  auto stopped = agent.Wait(10s);
  EXPECT_TRUE(stopped.exited);
  EXPECT_EQ(stopped.exitCode, 0);
}

TEST(EndToEnd, AgentWithAWrongTokenIsRefused) {
  if (!std::filesystem::exists(VANTU_AGENT_BINARY)) {
    GTEST_SKIP() << VANTU_AGENT_BINARY << " is not built";
  }
  RunningBinary server({VANTU_DEVSERVER_BINARY, "-listen", "127.0.0.1:0", "-token", kToken});
  auto port = WaitForDevserverPort(server);
  ASSERT_TRUE(port) << server.Output();
  RunningBinary agent({VANTU_AGENT_BINARY, "-server", "http://127.0.0.1:" + std::to_string(*port),
                       "-token", "wrong", "-hostname", kHost});
  auto refused = server.WaitForLine("POST /api/v1/agent/report", 30s);
  ASSERT_TRUE(refused) << server.Output();
  EXPECT_THAT(*refused, HasSubstr(" 401 "));
  // 401 is final for the reporter: the agent logs the status error once.
  auto logged = agent.WaitForLine("HTTP 401", 10s);
  EXPECT_TRUE(logged) << agent.Output();
}

}  // namespace
}  // namespace vantu::devserver
