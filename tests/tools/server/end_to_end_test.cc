// The real vantu-server and the real vantu-agent together: reports arrive,
// and a task queued through the operator API runs on the agent and its result
// comes back; with an allowed_signers file, a task signed by the real
// vantu-task-sign runs, and a tampered or replayed copy is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server_process.h"
#include "support/run_binary.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using vantu::testsupport::RunBinary;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::WaitForServerPort;
using namespace std::chrono_literals;

constexpr char kToken[] = "e2e-s3cret";
constexpr char kHost[] = "e2e-host";

TEST(EndToEnd, AgentReportsAndRunsAQueuedTask) {
  if (!std::filesystem::exists(VANTU_AGENT_BINARY)) {
    GTEST_SKIP() << VANTU_AGENT_BINARY << " is not built; build the vantu-agent target first";
  }
  testsupport::TempDir dbDir;
  RunningBinary server({VANTU_SERVER_BINARY, "-db",
                        "sqlite:" + (dbDir.path() / "vantu.db").string(), "-listen", "127.0.0.1:0",
                        "-token", kToken});
  auto listening = WaitForServerPort(server);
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
  ASSERT_TRUE(report) << "no report arrived\nserver:\n"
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
  ASSERT_TRUE(result) << "no result came back\nserver:\n"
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
  testsupport::TempDir dbDir;
  RunningBinary server({VANTU_SERVER_BINARY, "-db",
                        "sqlite:" + (dbDir.path() / "vantu.db").string(), "-listen", "127.0.0.1:0",
                        "-token", kToken});
  auto port = WaitForServerPort(server);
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

// A host with a token of its own, made by "vantu-server token add": the
// agent reports and runs its task with it, and the trail names the host.
TEST(EndToEnd, AgentWithItsOwnHostTokenReportsAndRunsItsTask) {
  if (!std::filesystem::exists(VANTU_AGENT_BINARY)) {
    GTEST_SKIP() << VANTU_AGENT_BINARY << " is not built";
  }
  testsupport::TempDir dbDir;
  const std::string db = "sqlite:" + (dbDir.path() / "vantu.db").string();
  auto issued = RunBinary({VANTU_SERVER_BINARY, "token", "add", kHost, "-db", db});
  ASSERT_EQ(issued.exitCode, 0) << issued.err;
  std::string hostToken = issued.out.substr(0, issued.out.find('\n'));
  auto op =
      RunBinary({VANTU_SERVER_BINARY, "token", "add-operator", "ops", "-role", "run", "-db", db});
  ASSERT_EQ(op.exitCode, 0) << op.err;
  std::string opToken = op.out.substr(0, op.out.find('\n'));

  RunningBinary server({VANTU_SERVER_BINARY, "-db", db, "-listen", "127.0.0.1:0"});
  auto port = WaitForServerPort(server);
  ASSERT_TRUE(port) << server.Output();
  httplib::Client api("127.0.0.1", *port);
  api.set_bearer_token_auth(opToken);
  auto queued = api.Post("/api/v1/tasks",
                         json{{"hostname", kHost}, {"command", "echo own"}, {"timeout", 30}}.dump(),
                         "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 201) << queued->body;
  std::string id = json::parse(queued->body)["task_id"];

  RunningBinary agent({VANTU_AGENT_BINARY, "-server", "http://127.0.0.1:" + std::to_string(*port),
                       "-interval", "1", "-token", hostToken, "-hostname", kHost});
  std::string resultLine = "POST /api/v1/agent/tasks/" + id + "/result 200";
  ASSERT_TRUE(server.WaitForLine(resultLine, 30s)) << server.Output() << agent.Output();
  json t = json::parse(api.Get("/api/v1/tasks/" + id)->body);
  EXPECT_EQ(t["result"], "own\n");
  EXPECT_EQ(t["audit"]["queued_by"], "ops");
  EXPECT_EQ(t["events"][1]["by"], std::string("host:") + kHost);
  EXPECT_EQ(t["events"][2]["by"], std::string("host:") + kHost);
  EXPECT_TRUE(server.Output().find("POST /api/v1/agent/report 200") != std::string::npos ||
              server.WaitForLine("POST /api/v1/agent/report 200", 30s))
      << server.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s).exitCode, 0);
}

// The walk-through of the README's "Signed tasks": a key, its
// allowed_signers line, the agent started with VANTU_ALLOWED_SIGNERS, a task
// signed by vantu-task-sign and queued as it printed it, then a tampered copy
// and the same task again.
TEST(EndToEnd, SignedTaskRunsAndTamperedOrReplayedCopiesAreRefused) {
  for (const char* binary : {VANTU_AGENT_BINARY, VANTU_TASK_SIGN_BINARY}) {
    if (!std::filesystem::exists(binary)) {
      GTEST_SKIP() << binary << " is not built";
    }
  }
  testsupport::TempDir dir;
  testsupport::SshKey key(dir.path(), "ops_key");
  dir.WriteFile("allowed_signers",
                "ops@example.com namespaces=\"vantu-task\" " + key.PublicLine() + "\n");

  auto sign = [&](const std::string& command) {
    auto r = RunBinary({VANTU_TASK_SIGN_BINARY, "-f", key.Private().string(), "-host", kHost,
                        "-timeout", "30", command});
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
    return r.out;
  };
  std::string task = sign("echo signed-$((6*7))");
  std::string original = sign("echo original");
  std::string tampered = original;
  tampered.replace(tampered.find("echo original"), 13, "echo changed");

  testsupport::TempDir dbDir;

  RunningBinary server({VANTU_SERVER_BINARY, "-db",
                        "sqlite:" + (dbDir.path() / "vantu.db").string(),

                        "-listen", "127.0.0.1:0"});
  auto port = WaitForServerPort(server);
  ASSERT_TRUE(port) << server.Output();
  httplib::Client api("127.0.0.1", *port);
  std::vector<std::string> ids;
  // Queued before the agent starts: its first poll takes all three, and
  // runs them in this order.
  for (const std::string& body : {task, tampered, task}) {
    auto queued = api.Post("/api/v1/tasks", body, "application/json");
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 201) << queued->body;
    ids.push_back(json::parse(queued->body)["task_id"]);
  }

  RunningBinary agent({VANTU_AGENT_BINARY, "-server", "http://127.0.0.1:" + std::to_string(*port),
                       "-hostname", kHost},
                      {.env = {"VANTU_ALLOWED_SIGNERS=" + (dir.path() / "allowed_signers").string(),
                               "STATE_DIRECTORY"}});
  EXPECT_TRUE(agent.WaitForLine("任务签名校验已启用: allowed_signers=", 10s)) << agent.Output();
  auto accepted = agent.WaitForLine("任务签名通过: ", 30s);
  ASSERT_TRUE(accepted) << agent.Output();
  EXPECT_EQ(accepted->substr(accepted->find("任务签名通过")),
            "任务签名通过: id=" + ids[0] + " principal=ops@example.com");
  auto bad = agent.WaitForLine("任务签名拒绝: id=" + ids[1], 30s);
  ASSERT_TRUE(bad) << agent.Output();
  EXPECT_THAT(*bad, ::testing::EndsWith(" reason=签名无效"));
  auto replayed = agent.WaitForLine("任务签名拒绝: id=" + ids[2], 30s);
  ASSERT_TRUE(replayed) << agent.Output();
  EXPECT_THAT(*replayed, HasSubstr(" reason=重放: nonce="));
  std::string lastResult = "POST /api/v1/agent/tasks/" + ids[2] + "/result 200";
  ASSERT_TRUE(server.Output().find(lastResult) != std::string::npos ||
              server.WaitForLine(lastResult, 30s))
      << server.Output();

  auto result = [&](const std::string& id) {
    auto r = api.Get("/api/v1/tasks/" + id);
    EXPECT_TRUE(r && r->status == 200);
    json t = json::parse(r->body);
    EXPECT_EQ(t["state"], "done") << r->body;
    return std::make_tuple(t["exit_code"].get<int64_t>(), t["status"].get<std::string>(),
                           t["result"].get<std::string>());
  };
  EXPECT_EQ(result(ids[0]), std::make_tuple(0, "success", "signed-42\n"));
  EXPECT_EQ(result(ids[1]), std::make_tuple(-1, "failed", "任务签名拒绝: 签名无效"));
  auto [code, status, output] = result(ids[2]);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(status, "failed");
  EXPECT_EQ(output, "任务签名拒绝: 重放: nonce=" + json::parse(task)["nonce"].get<std::string>() +
                        " 已执行过");
  // The trail keeps what the agent said of each signature: it names the
  // reason of a refusal, and no principal for the task it ran.
  auto audit = [&](const std::string& id) {
    return json::parse(api.Get("/api/v1/tasks/" + id)->body)["audit"];
  };
  EXPECT_EQ(audit(ids[0])["signed"], true);
  EXPECT_EQ(audit(ids[0])["signature"], "not refused");
  EXPECT_EQ(audit(ids[1])["signature"], "refused");
  EXPECT_EQ(audit(ids[1])["signature_refusal"], "签名无效");
  EXPECT_EQ(audit(ids[1])["queued_by"], "anonymous");

  agent.Signal(SIGTERM);
  auto stopped = agent.Wait(10s);
  EXPECT_TRUE(stopped.exited && stopped.exitCode == 0) << stopped.out;
}

}  // namespace
}  // namespace vantu::server
