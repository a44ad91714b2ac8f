// The bearer token from a systemd credential ($CREDENTIALS_DIRECTORY/token),
// taken when no -token is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/startup.h"
#include "support/captured_log.h"
#include "support/notification.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;

TEST(ReadTokenCredentialTest, DropsOneTrailingNewlineOnly) {
  struct Case {
    std::string content;
    std::string token;
  };
  const Case cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {"s3cret\r\n", "s3cret\r"},
      {" s3cret \n", " s3cret "},
      {"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    testsupport::TempDir dir;
    dir.WriteFile("token", c.content);
    auto token = ReadTokenCredential(dir.path().string());
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(*token, c.token);
  }
}

TEST(ReadTokenCredentialTest, MissingFileIsNoCredential) {
  testsupport::TempDir dir;
  dir.WriteFile("other", "not the token\n");
  auto token = ReadTokenCredential(dir.path().string());
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, std::nullopt);
}

// A backend that records the Authorization header of each report.
struct Backend {
  std::mutex mu;
  std::vector<std::string> authorizations;
  testsupport::Notification reported;
  testsupport::TestServer server;

  Backend() {
    server.http().Post("/api/v1/agent/report",
                       [this](const httplib::Request& req, httplib::Response&) {
                         std::lock_guard lock(mu);
                         authorizations.push_back(req.get_header_value("Authorization"));
                         reported.Notify();
                       });
    server.Start();
  }
};

TEST(TokenCredentialTest, UsedWhenNoTokenIsGiven) {
  struct Case {
    std::string name;
    std::optional<std::string> credential;  // the file's content; nullopt: no file
    bool credentialIsDirectory = false;     // the file is a directory (unreadable)
    std::vector<std::string> args;
    std::string masked;         // token= in the configuration line
    std::string authorization;  // of the first report
  };
  const Case cases[] = {
      {"credential", "s3cret\n", false, {}, "s3cr****", "Bearer s3cret"},
      {"credential without newline", "s3cret", false, {}, "s3cr****", "Bearer s3cret"},
      {"-token wins", "s3cret\n", false, {"-token", "other"}, "othe****", "Bearer other"},
      // An empty -token is given all the same: the agent sends no token.
      {"empty -token wins", "s3cret\n", false, {"-token="}, "(empty)", "Bearer"},
      {"no token credential", std::nullopt, false, {}, "(empty)", "Bearer"},
      // With -token the credential is not read, so it cannot fail.
      {"-token, unread", std::nullopt, true, {"--token", "other"}, "othe****", "Bearer other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (c.credential) dir.WriteFile("token", *c.credential);
    if (c.credentialIsDirectory) dir.MakeDir("token");
    Backend backend;
    std::vector<std::string> args = {
        VANTU_AGENT_BINARY, "-server", backend.server.BaseUrl(), "-hostname", "credential-host",
        "-interval",        "3600"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::RunningBinary agent(args,
                                     {.env = {"CREDENTIALS_DIRECTORY=" + dir.path().string()}});
    auto config = agent.WaitForLine("配置:", 20s);
    ASSERT_TRUE(config.has_value()) << agent.Output();
    EXPECT_THAT(*config, EndsWith(" token=" + c.masked));
    ASSERT_TRUE(backend.reported.WaitFor(20s));
    {
      std::lock_guard lock(backend.mu);
      EXPECT_EQ(backend.authorizations.at(0), c.authorization);
    }
    agent.Signal(SIGTERM);
    auto r = agent.Wait(20s);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(TokenCredentialTest, UnreadableCredentialIsASetupFailure) {
  testsupport::TempDir dir;
  dir.MakeDir("dir/token");
  dir.WriteFile("file", "");
  const std::string base = dir.path().string();
  struct Case {
    std::string credentialsDirectory;
    std::string want;
  };
  const Case cases[] = {
      {base + "/dir", "无法读取令牌凭据: read " + base + "/dir/token: is a directory"},
      {base + "/file", "无法读取令牌凭据: open " + base + "/file/token: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentialsDirectory);
    testsupport::RunResult r =
        testsupport::RunBinary({VANTU_AGENT_BINARY, "-server=http://127.0.0.1:1", "-hostname=h"},
                               30s, {.env = {"CREDENTIALS_DIRECTORY=" + c.credentialsDirectory}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(testsupport::LogMessages(r.err), ElementsAre(c.want));
    EXPECT_EQ(r.out, "");  // before the start-up lines: no cycle runs
  }
}

}  // namespace
}  // namespace vantu::agent
