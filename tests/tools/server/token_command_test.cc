// "vantu-server token ...": the real binary issues and revokes tokens in a
// store, also under a server that runs on it, and a new token is shown once
// and kept only as its hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "server_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "tokens.h"

namespace vantu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::FullReport;
using vantu::testsupport::RunBinary;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::RunResult;
using vantu::testsupport::TempDir;
using vantu::testsupport::WaitForServerPort;
using namespace std::chrono_literals;

const std::string kBinary = VANTU_SERVER_BINARY;

RunResult token(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kBinary, "token"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunBinary(argv, 30s);
}

// Every byte of the store's files (the database and its write-ahead log).
std::string storeBytes(const TempDir& dir) {
  std::string all;
  for (const char* name : {"vantu.db", "vantu.db-wal"}) {
    std::ifstream in(dir.path() / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

int reportStatus(int port, const std::string& bearerToken, const std::string& host) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/api/v1/agent/report", {{"Authorization", "Bearer " + bearerToken}},
                  vantu::testsupport::FullReport({{"/hostname", host}}).dump(), "application/json");
  return r ? r->status : -1;
}

TEST(TokenCommand, PrintsANewTokenOnceAndTheStoreKeepsOnlyItsHash) {
  TempDir dir;
  const std::string db = "sqlite:" + (dir.path() / "vantu.db").string();
  RunResult added = token({"add", "web-01", "-db", db});
  ASSERT_TRUE(added.exited);
  ASSERT_EQ(added.exitCode, 0) << added.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(added.out, m, std::regex("([0-9a-f]{64})\n"))) << added.out;
  const std::string secret = m[1];
  EXPECT_EQ(added.err, "vantu-server token: a new token for host web-01; it is not shown again\n");
  std::string bytes = storeBytes(dir);
  EXPECT_THAT(bytes, Not(HasSubstr(secret))) << "the token itself is nowhere in the store";
  EXPECT_THAT(bytes, HasSubstr(HashToken(secret))) << "its hash is";

  // The name has its token: a second is refused, and shown nowhere.
  RunResult twice = token({"add", "-db", db, "web-01"});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, "vantu-server token: host web-01 has a token already\n");

  // A server on the store asks for the token, and a revocation made while
  // it runs ends it at the next request.
  RunningBinary server({kBinary, "-listen", "127.0.0.1:0", "-db", db});
  auto port = WaitForServerPort(server);
  ASSERT_TRUE(port) << server.Output();
  EXPECT_EQ(reportStatus(*port, secret, "web-01"), 200);
  EXPECT_EQ(reportStatus(*port, secret, "web-02"), 403);
  EXPECT_EQ(reportStatus(*port, "", "web-01"), 401);
  RunResult revoked = token({"revoke", "web-01", "-db", db});
  EXPECT_EQ(revoked.exitCode, 0) << revoked.err;
  EXPECT_EQ(revoked.err, "vantu-server token: the token of host web-01 is revoked\n");
  EXPECT_EQ(reportStatus(*port, secret, "web-01"), 401);
  EXPECT_EQ(token({"revoke", "web-01", "-db", db}).err,
            "vantu-server token: host web-01 has no token\n");
  server.Signal(SIGTERM);
  RunResult r = server.Wait(10s);
  EXPECT_THAT(r.out, HasSubstr(" auth: per-host tokens\n"));
  EXPECT_THAT(r.out, HasSubstr("(agent token on)"));
  EXPECT_THAT(r.out, Not(HasSubstr(secret)));

  RunResult op = token({"add-operator", "alice", "-role", "run", "-db", db});
  EXPECT_EQ(op.exitCode, 0) << op.err;
  RunResult list = token({"list", "-db", db});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_THAT(list.out, HasSubstr("host\tweb-01\t-\t"));
  EXPECT_THAT(list.out, HasSubstr("\trevoked "));
  EXPECT_THAT(list.out, HasSubstr("operator\talice\trun\t"));
  EXPECT_THAT(list.out, HasSubstr("\tlive\n"));
}

TEST(TokenCommand, TheStartSaysWhichTokensItAsksFor) {
  struct Case {
    std::string name;
    bool issue;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"none", false, {}, "auth: none"},
      {"shared", false, {"-token", "s3cret"}, "auth: shared fleet token"},
      {"per host", true, {}, "auth: per-host tokens"},
      {"both", true, {"-token", "s3cret"}, "auth: per-host tokens and the shared fleet token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = "sqlite:" + (dir.path() / "vantu.db").string();
    if (c.issue) {
      ASSERT_EQ(token({"add-operator", "ops", "-role", "read", "-db", db}).exitCode, 0);
      // Revoked, the token still means tokens are asked for.
      ASSERT_EQ(token({"revoke-operator", "ops", "-db", db}).exitCode, 0);
    }
    std::vector<std::string> args{kBinary, "-listen", "127.0.0.1:0", "-db", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunningBinary server(args);
    auto port = WaitForServerPort(server);
    ASSERT_TRUE(port) << server.Output();
    EXPECT_EQ(reportStatus(*port, "", "h"), c.args.empty() && !c.issue ? 200 : 401);
    server.Signal(SIGTERM);
    RunResult r = server.Wait(10s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, HasSubstr(" " + c.line + "\n"));
  }
}

TEST(TokenCommand, BadCommandLinesAreStatusTwo) {
  TempDir dir;
  const std::string db = "sqlite:" + (dir.path() / "vantu.db").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"frobnicate", "x", "-db", db}, "vantu-server token: unknown token command\n"},
      {{"add", "-db", db}, "vantu-server token: want one name\n"},
      {{"add", "a", "b", "-db", db}, "vantu-server token: want one name\n"},
      {{"add-operator", "ops", "-db", db},
       "vantu-server token: add-operator needs -role read or -role run\n"},
      {{"add-operator", "ops", "-role", "admin", "-db", db},
       "vantu-server token: add-operator needs -role read or -role run\n"},
      {{"add", "web-01", "-role", "run", "-db", db},
       "vantu-server token: -role is for add-operator only\n"},
      {{"list", "x", "-db", db}, "vantu-server token: list takes no name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = token(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  RunResult help = token({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.err.starts_with("usage: vantu-server token add HOST")) << help.err;
  // Names the trail keeps for others are no operator's.
  RunResult r = token({"add-operator", "fleet-token", "-role", "run", "-db", db});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("is what the trail calls others"));
}

}  // namespace
}  // namespace vantu::server
