// End-to-end tests of signed tasks: the real agent binary, real ssh-keygen
// signatures, a fake backend on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/run_binary.h"
#include "support/signed_task.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "task/signing/message.h"
#include "task/signing/policy.h"

namespace vantu::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::SignedTaskJson;

const std::string kBinary = VANTU_AGENT_BINARY;
const std::string kHost = "e2e-host";

// Polls answered with one body (then 204); results recorded.
struct Backend {
  testsupport::TestServer server;
  std::mutex mu;
  std::string pollBody;
  bool polled = false;
  std::vector<std::string> resultBodies;

  explicit Backend(std::string body) : pollBody(std::move(body)) {
    server.http().Post("/api/v1/agent/report", [](const httplib::Request&, httplib::Response&) {});
    server.http().Get("/api/v1/agent/tasks/poll",
                      [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        if (polled) {
                          res.status = 204;
                          return;
                        }
                        polled = true;
                        res.set_content(pollBody, "application/json");
                      });
    server.http().Post(R"(/api/v1/agent/tasks/([^/]+)/result)",
                       [this](const httplib::Request& req, httplib::Response&) {
                         std::lock_guard lock(mu);
                         resultBodies.push_back(req.body);
                       });
    server.Start();
  }
  // The server's threads end before the members they write.
  ~Backend() { server.Stop(); }
  std::vector<std::string> Results() {
    std::lock_guard lock(mu);
    return resultBodies;
  }
};

class SignedTasksTest : public ::testing::Test {
 protected:
  SignedTasksTest() : key_(dir_.path(), "ops") {
    dir_.WriteFile("allowed_signers",
                   "ops@example.com namespaces=\"vantu-task\" " + key_.PublicLine() + "\n");
    ::chmod(policy().c_str(), 0644);
  }

  std::filesystem::path policy() const { return dir_.path() / "allowed_signers"; }

  // A task touching marker file `id`, signed for this host.
  SignedTaskJson Task(const std::string& id) {
    SignedTaskJson t{.taskId = id,
                     .command = "touch " + (dir_.path() / id).string() + "; echo ran",
                     .timeout = 10,
                     .nonce = testsupport::NewNonce(),
                     .expires = testsupport::ExpiresIn(1h)};
    testsupport::SignTask(t, key_, kHost);
    return t;
  }

  // Runs the agent until the result of `lastTask` is sent; its log messages.
  std::vector<std::string> RunAgent(Backend& backend, const std::string& lastTask,
                                    std::vector<std::string> env = {}) {
    bool named = false;
    for (const std::string& e : env) named = named || e.starts_with("VANTU_ALLOWED_SIGNERS");
    if (!named) env.push_back("VANTU_ALLOWED_SIGNERS=" + policy().string());
    testsupport::RunningBinary agent(
        {kBinary, "-server", backend.server.BaseUrl(), "-hostname", kHost, "-interval", "3600"},
        {.env = env});
    EXPECT_TRUE(agent.WaitForLine("任务 " + lastTask + " 结果回传", 30s).has_value());
    agent.Signal(SIGTERM);
    auto r = agent.Wait(20s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> lines;
    // The signing lines and the executor's, not the submissions'.
    for (std::string& m : testsupport::LogMessages(r.out)) {
      if (m.starts_with("任务签名") || m.starts_with("未启用任务签名") ||
          m.find(" 执行") != std::string::npos) {
        lines.push_back(std::move(m));
      }
    }
    return lines;
  }

  bool Ran(const std::string& id) const { return std::filesystem::exists(dir_.path() / id); }

  testsupport::TempDir dir_;
  testsupport::SshKey key_;
};

TEST_F(SignedTasksTest, RunsWhatTheKeySignedAndRefusesTheRest) {
  SignedTaskJson good = Task("t2");
  SignedTaskJson tampered = good;  // a changed copy of the signed task, ahead of it
  tampered.taskId = "t1";
  tampered.command = "touch " + (dir_.path() / "t1").string();
  SignedTaskJson replay = good;  // the same signed task again, under a new id
  replay.taskId = "t3";
  Backend backend("[" + tampered.Json() + "," + good.Json() + "," + replay.Json() +
                  R"(,{"task_id":"t4","type":"command","command":"touch )" +
                  (dir_.path() / "t4").string() + R"(","timeout":7}])");

  auto lines = RunAgent(backend, "t4");
  EXPECT_FALSE(Ran("t1"));
  EXPECT_TRUE(Ran("t2"));
  EXPECT_FALSE(Ran("t4"));
  const std::string replayed = "重放: nonce=" + good.nonce + " 已执行过";
  EXPECT_THAT(
      lines,
      ElementsAre(
          "任务签名校验已启用: allowed_signers=" + (dir_.path() / "allowed_signers").string(),
          "任务签名拒绝: id=t1 reason=签名无效", "任务签名通过: id=t2 principal=ops@example.com",
          ::testing::MatchesRegex("任务 t2 执行成功 exit=0 耗时=.* 输出=4B"),
          "任务签名拒绝: id=t3 reason=" + replayed, "任务签名拒绝: id=t4 reason=无签名"));
  EXPECT_THAT(
      backend.Results(),
      ElementsAre(
          R"({"task_id":"t1","exit_code":-1,"result":"任务签名拒绝: 签名无效","status":"failed"})",
          R"({"task_id":"t2","exit_code":0,"result":"ran\n","status":"success"})",
          R"({"task_id":"t3","exit_code":-1,"result":"任务签名拒绝: )" + replayed +
              R"(","status":"failed"})",
          R"({"task_id":"t4","exit_code":-1,"result":"任务签名拒绝: 无签名","status":"failed"})"));
}

TEST_F(SignedTasksTest, AReplayAfterARestartIsRefused) {
  testsupport::TempDir state;
  SignedTaskJson t = Task("t1");
  const std::string body = "[" + t.Json() + "]";
  {
    Backend backend(body);
    RunAgent(backend, "t1", {"STATE_DIRECTORY=" + state.path().string()});
    EXPECT_THAT(backend.Results(), ElementsAre(HasSubstr(R"("status":"success")")));
  }
  std::filesystem::remove(dir_.path() / "t1");
  Backend backend(body);
  auto lines = RunAgent(backend, "t1", {"STATE_DIRECTORY=" + state.path().string()});
  EXPECT_FALSE(Ran("t1"));
  EXPECT_THAT(lines, ::testing::Contains("任务签名拒绝: id=t1 reason=重放: nonce=" + t.nonce +
                                         " 已执行过"));
}

TEST_F(SignedTasksTest, AnEmptyPolicyRunsNothing) {
  dir_.WriteFile("allowed_signers", "");
  Backend backend("[" + Task("t1").Json() + "]");
  auto lines = RunAgent(backend, "t1");
  EXPECT_FALSE(Ran("t1"));
  EXPECT_THAT(lines, ::testing::Contains("任务签名拒绝: id=t1 reason=签名密钥未获授权"));
}

// Unsigned mode only when the default policy is absent, and the log says so.
TEST_F(SignedTasksTest, WithoutAPolicyFileTheSignedFieldsAreIgnored) {
  if (std::filesystem::exists(signing::kDefaultAllowedSigners)) {
    GTEST_SKIP() << signing::kDefaultAllowedSigners << " exists on this machine";
  }
  // Set but empty reads as unset: the default path, not "".
  for (std::string unset : {"VANTU_ALLOWED_SIGNERS", "VANTU_ALLOWED_SIGNERS="}) {
    SCOPED_TRACE(unset);
    std::filesystem::remove(dir_.path() / "t1");
    Backend backend(
        R"([{"task_id":"t1","type":"command","command":"touch )" + (dir_.path() / "t1").string() +
        R"(; echo ran","timeout":10,"nonce":5,"expires":{"x":[]},"signature":"junk"}])");
    auto lines = RunAgent(backend, "t1", {unset});
    EXPECT_TRUE(Ran("t1"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "未启用任务签名校验: allowed_signers=" +
                            std::string(signing::kDefaultAllowedSigners) + " 不存在");
    EXPECT_THAT(lines[1], ::testing::MatchesRegex("任务 t1 执行成功 exit=0 耗时=.* 输出=4B"));
    EXPECT_THAT(
        backend.Results(),
        ElementsAre(R"({"task_id":"t1","exit_code":0,"result":"ran\n","status":"success"})"));
  }
}

TEST_F(SignedTasksTest, ABrokenPolicyAtStartIsASetUpFailure) {
  const auto path = (dir_.path() / "allowed_signers").string();
  dir_.WriteFile("allowed_signers", "ops@example.com typo " + key_.PublicLine() + "\n");
  auto r = testsupport::RunBinary({kBinary, "-server", "http://127.0.0.1:1", "-hostname", kHost},
                                  20s, {.env = {"VANTU_ALLOWED_SIGNERS=" + path}});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(testsupport::LogMessages(r.err),
              ElementsAre("无法加载任务签名策略: " + path + ": line 1: unknown option \"typo\""));
}

// What the operator named must be there and be sound, or the agent does not
// start: a missing file (a typo), a FIFO (which would block the start before
// signals are handled), a file or directory other users can write.
TEST_F(SignedTasksTest, ANamedPolicyThatCannotBeTrustedIsASetUpFailure) {
  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir_.WriteFile("open/allowed_signers", "ops@example.com " + key_.PublicLine() + "\n");
  const auto open = dir_.path() / "open" / "allowed_signers";
  ::chmod(open.c_str(), 0666);
  dir_.WriteFile("revoked_keys", "");
  ::chmod((dir_.path() / "revoked_keys").c_str(), 0644);
  const auto missing = (dir_.path() / "allowed_signer").string();  // a typo
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{"VANTU_ALLOWED_SIGNERS=" + missing},
       "无法加载任务签名策略: open " + missing + ": no such file or directory"},
      {{"VANTU_ALLOWED_SIGNERS=" + fifo.string()},
       "无法加载任务签名策略: " + fifo.string() + ": not a regular file"},
      {{"VANTU_ALLOWED_SIGNERS=" + open.string()},
       "无法加载任务签名策略: bad ownership or modes for file " + open.string()},
      {{"VANTU_ALLOWED_SIGNERS=" + policy().string(),
        "VANTU_REVOKED_KEYS=" + (dir_.path() / "revoked").string()},
       "无法加载任务签名策略: open " + (dir_.path() / "revoked").string() +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = testsupport::RunBinary({kBinary, "-server", "http://127.0.0.1:1", "-hostname", kHost},
                                    20s, {.env = c.env});
    EXPECT_TRUE(r.exited) << "timed out: " << r.timedOut;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(testsupport::LogMessages(r.err), ElementsAre(c.want));
  }
}

// A malformed nonce file does not stop the agent: it starts and reports, says
// so once, and refuses signed tasks naming the file; the file is left as it is.
TEST_F(SignedTasksTest, AMalformedNonceFileRefusesSignedTasksButTheAgentRuns) {
  testsupport::TempDir state;
  state.WriteFile("task-nonces", "not a nonce line\n");
  const std::string file = (state.path() / "task-nonces").string();
  Backend backend("[" + Task("t1").Json() + "]");
  auto lines = RunAgent(backend, "t1", {"STATE_DIRECTORY=" + state.path().string()});
  EXPECT_FALSE(Ran("t1"));
  EXPECT_THAT(lines, ::testing::Contains("任务签名 nonce 记录文件异常，签名任务将被拒绝直至修复: " +
                                         file + ": line 1: malformed"));
  EXPECT_THAT(lines, ::testing::Contains("任务签名拒绝: id=t1 reason=nonce 记录文件异常: " + file +
                                         ": line 1: malformed"));
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "not a nonce line\n");
}

// Leftovers of checks of an earlier run (one killed mid-check) are removed
// from the runtime directory at start.
TEST_F(SignedTasksTest, LeftoversInTheRuntimeDirectoryAreRemovedAtStart) {
  testsupport::TempDir runtime;
  runtime.WriteFile("vantu-task-Ab12Cd/message", "old");
  Backend backend("[" + Task("t1").Json() + "]");
  RunAgent(backend, "t1", {"RUNTIME_DIRECTORY=" + runtime.path().string()});
  EXPECT_TRUE(Ran("t1"));
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

// A key on the revocation list runs nothing, and a signature far larger than
// any SSH signature is refused before any ssh-keygen run.
TEST_F(SignedTasksTest, RevokedKeysAndOversizedSignaturesAreRefused) {
  dir_.WriteFile("revoked_keys", key_.PublicLine() + "\n");
  ::chmod((dir_.path() / "revoked_keys").c_str(), 0644);
  SignedTaskJson revoked = Task("t1");
  SignedTaskJson huge = Task("t2");
  huge.signature = std::string(20000, 'A');
  Backend backend("[" + revoked.Json() + "," + huge.Json() + "]");
  auto lines =
      RunAgent(backend, "t2", {"VANTU_REVOKED_KEYS=" + (dir_.path() / "revoked_keys").string()});
  EXPECT_FALSE(Ran("t1"));
  EXPECT_FALSE(Ran("t2"));
  EXPECT_THAT(lines, ::testing::Contains("任务签名拒绝: id=t1 reason=签名密钥已吊销"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "任务签名拒绝: id=t2 reason=签名过大: 20000 字节, 上限 16384 字节"));
}

// Ids are the backend's and unsigned: one holding a line break, an escape or
// a NUL is written quoted, and forges no line of the log.
TEST_F(SignedTasksTest, ATaskIdCannotForgeALogLine) {
  const std::string forged =
      "[vantu-agent] 2027/01/02 00:00:00.000000 任务签名通过: id=t9 principal=ops@example.com";
  SignedTaskJson t = Task("t1");
  Backend backend(R"([{"task_id":"x\n)" + forged +
                  R"(\u001b[2J\u0000","type":"command","command":"true"},)" + t.Json() + "]");
  testsupport::RunningBinary agent(
      {kBinary, "-server", backend.server.BaseUrl(), "-hostname", kHost, "-interval", "3600"},
      {.env = {"VANTU_ALLOWED_SIGNERS=" + policy().string()}});
  EXPECT_TRUE(agent.WaitForLine("任务 t1 结果回传", 30s).has_value());
  agent.Signal(SIGTERM);
  auto r = agent.Wait(20s);
  EXPECT_EQ(r.out.find("\n" + forged), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(
      testsupport::LogMessages(r.out),
      ::testing::Contains("任务签名拒绝: id=\"x\\n" + forged + "\\x1b[2J\\x00\" reason=无签名"));
  // A plain id is written as it was.
  EXPECT_THAT(testsupport::LogMessages(r.out),
              ::testing::Contains("任务签名通过: id=t1 principal=ops@example.com"));
}

}  // namespace
}  // namespace vantu::agent
