// The bearer token is not readable from the agent's command line by other
// users (ps, /proc/<pid>/cmdline), yet is still what the agent sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/notification.h"
#include "support/run_binary.h"
#include "support/test_server.h"

namespace vantu::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The arguments as the kernel shows them to everyone, NUL-separated.
std::string readCmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string joinNul(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out.append(a).push_back('\0');
  return out;
}

TEST(TokenCmdlineTest, TokenIsHiddenFromCmdlineButStillSent) {
  struct Case {
    std::vector<std::string> token;  // the token option as written
    std::vector<std::string> shown;  // as /proc/<pid>/cmdline must show it
  };
  const Case cases[] = {
      {{"-token", "s3cret"}, {"-token", "xxxxxx"}},
      {{"-token=s3cret"}, {"-token=xxxxxx"}},
      {{"--token", "s3cret"}, {"--token", "xxxxxx"}},
      {{"--token=s3cret"}, {"--token=xxxxxx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token[0]);
    // Declared before the server, whose thread uses them until it stops.
    std::mutex mu;
    std::vector<std::string> authorizations;
    testsupport::Notification reported;
    testsupport::TestServer server;
    server.http().Post("/api/v1/agent/report",
                       [&](const httplib::Request& req, httplib::Response&) {
                         std::lock_guard lock(mu);
                         authorizations.push_back(req.get_header_value("Authorization"));
                         reported.Notify();
                       });
    server.Start();

    std::vector<std::string> head = {VANTU_AGENT_BINARY, "-server", server.BaseUrl(), "-hostname",
                                     "cmdline-host"};
    std::vector<std::string> args = head;
    args.insert(args.end(), c.token.begin(), c.token.end());
    args.insert(args.end(), {"-interval", "3600"});
    std::vector<std::string> shown = head;
    shown.insert(shown.end(), c.shown.begin(), c.shown.end());
    shown.insert(shown.end(), {"-interval", "3600"});

    testsupport::RunningBinary agent(args);
    auto config = agent.WaitForLine("配置:", 20s);
    ASSERT_TRUE(config.has_value()) << agent.Output();
    // What is logged is unchanged: the masked form of the real token.
    EXPECT_THAT(*config, HasSubstr("token=s3cr****"));
    const std::string cmdline = readCmdline(agent.pid());
    EXPECT_THAT(cmdline, Not(HasSubstr("s3cret")));
    EXPECT_EQ(cmdline, joinNul(shown));

    ASSERT_TRUE(reported.WaitFor(20s));
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(authorizations.empty());
      EXPECT_EQ(authorizations[0], "Bearer s3cret");
    }
    agent.Signal(SIGTERM);
    auto r = agent.Wait(20s);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
  }
}

}  // namespace
}  // namespace vantu::agent
