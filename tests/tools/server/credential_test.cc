// The server's token from a systemd credential ($CREDENTIALS_DIRECTORY/token),
// taken when no -token is given, as the packaged unit hands it over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::RunBinary;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::RunResult;
using vantu::testsupport::TempDir;
using vantu::testsupport::WaitForServerPort;
using namespace std::chrono_literals;

const std::string kBinary = VANTU_SERVER_BINARY;

// The status of a report sent with `token` (none when empty).
int reportStatus(int port, const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto res =
      client.Post("/api/v1/agent/report", headers,
                  R"({"hostname":"h","timestamp":"2026-01-01T00:00:00Z"})", "application/json");
  return res ? res->status : -1;
}

TEST(ServerCredential, TokenComesFromTheCredentialUnlessGivenOnTheCommandLine) {
  struct Case {
    std::string name;
    std::optional<std::string> credential;  // the file's content; nullopt: no file
    std::vector<std::string> args;
    std::string accepted;  // the token a report is accepted with ("": none needed)
    bool fromCredential;   // the start-up says the token is the credential
  };
  const Case cases[] = {
      {"credential", "s3cret\n", {}, "s3cret", true},
      {"credential without newline", "s3cret", {}, "s3cret", true},
      {"two newlines keep one", "s3cret\n\n", {}, "s3cret\n", true},
      {"-token wins", "s3cret\n", {"-token", "other"}, "other", false},
      {"no token credential", std::nullopt, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("other", "another credential\n");
    if (c.credential) dir.WriteFile("token", *c.credential);
    TempDir state;
    std::vector<std::string> args = {kBinary, "-listen", "127.0.0.1:0", "-db",
                                     "sqlite:" + (state.path() / "vantu.db").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunningBinary server(args, {.env = {"CREDENTIALS_DIRECTORY=" + dir.path().string()}});
    auto port = WaitForServerPort(server);
    ASSERT_TRUE(port) << server.Output();
    if (!c.accepted.empty() && c.accepted.find('\n') == std::string::npos) {
      EXPECT_EQ(reportStatus(*port, ""), 401);
      EXPECT_EQ(reportStatus(*port, c.accepted + "x"), 401);
    }
    if (c.accepted.find('\n') == std::string::npos) {
      EXPECT_NE(reportStatus(*port, c.accepted), 401);
    }
    server.Signal(SIGTERM);
    RunResult r = server.Wait(10s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr(c.accepted.empty() ? "(agent token off)" : "(agent token on)"));
    auto fromCredential =
        HasSubstr("agent token from the credential " + dir.path().string() + "/token");
    if (c.fromCredential) {
      EXPECT_THAT(r.out, fromCredential);
    } else {
      EXPECT_THAT(r.out, Not(fromCredential));
    }
    // The token itself is never logged.
    if (c.credential) {
      EXPECT_THAT(r.out, Not(HasSubstr("s3cret")));
    }
  }
}

TEST(ServerCredential, AnUnusableCredentialStopsTheStart) {
  TempDir dir;
  dir.WriteFile("empty/token", "");
  dir.WriteFile("newline/token", "\n");
  dir.MakeDir("directory/token");
  dir.WriteFile("target", "s3cret\n");
  dir.Symlink("link/token", (dir.path() / "target").string());
  dir.WriteFile("huge/token", std::string(64 * 1024 + 1, 'x'));
  dir.WriteFile("file", "");
  const std::string base = dir.path().string();
  TempDir state;
  const std::string db = "sqlite:" + (state.path() / "vantu.db").string();
  struct Case {
    std::string directory;
    std::string want;
  };
  const Case cases[] = {
      // An empty token would leave the agent endpoints and the operator API open.
      {base + "/empty", base + "/empty/token: empty"},
      {base + "/newline", base + "/newline/token: empty"},
      {base + "/directory", base + "/directory/token: not a regular file"},
      {base + "/link", "open " + base + "/link/token: too many levels of symbolic links"},
      {base + "/huge", base + "/huge/token: larger than 65536 bytes"},
      {base + "/file", "open " + base + "/file/token: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    RunResult r = RunBinary({kBinary, "-listen", "127.0.0.1:0", "-db", db}, 30s,
                            {.env = {"CREDENTIALS_DIRECTORY=" + c.directory}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    // One line, before anything listens.
    EXPECT_EQ(std::ranges::count(r.out, '\n'), 1) << r.out;
    EXPECT_TRUE(r.out.starts_with("[vantu-server] ")) << r.out;
    EXPECT_THAT(r.out, EndsWith(" cannot read the token credential: " + c.want + "\n"));
  }
  // With -token the credential is not read, so it cannot fail.
  RunningBinary server({kBinary, "-listen", "127.0.0.1:0", "-db", db, "-token=t"},
                       {.env = {"CREDENTIALS_DIRECTORY=" + base + "/empty"}});
  ASSERT_TRUE(WaitForServerPort(server)) << server.Output();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(10s).exitCode, 0);
}

}  // namespace
}  // namespace vantu::server
