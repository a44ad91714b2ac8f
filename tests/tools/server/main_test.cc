// The vantu-server command line as a user meets it: the usage text, the
// exit statuses, the -listen check, and a start with every option set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::RunBinary;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::RunResult;
using vantu::testsupport::WaitForServerPort;
using namespace std::chrono_literals;

const std::string kBinary = VANTU_SERVER_BINARY;

std::string usage() {
  return "Usage of " + kBinary +
         ":\n"
         "  -claim-lifetime int\n"
         "    \tseconds a poll's tasks wait for their answer to be written before they count\n"
         "    \tas dispatched (a server process that died meanwhile) (default 60)\n"
         "  -db string\n"
         "    \tthe store: sqlite:PATH (a file, made when missing) or postgres://... (libpq's\n"
         "    \tURI); default sqlite:$STATE_DIRECTORY/vantu.db\n"
         "  -lease-grace int\n"
         "    \tseconds past its time limit that a dispatched task waits for its result\n"
         "    \tbefore it is marked lost (default 120)\n"
         "  -lease-without-limit int\n"
         "    \tseconds a dispatched task without a time limit waits for its result (default "
         "86400)\n"
         "  -listen string\n"
         "    \taddress to listen on, host:port; port 0 picks a free one (default "
         "\"127.0.0.1:8080\")\n"
         "  -max-result-mib int\n"
         "    \tlargest task result kept, in MiB; a larger one marks its task failed (default "
         "256)\n"
         "  -metrics-stale-after int\n"
         "    \tseconds after its last report that /metrics leaves a host out (default 300)\n"
         "  -name string\n"
         "    \tthis process's name in /metrics' process label; default host name:pid\n"
         "  -result-max-bytes int\n"
         "    \tbytes of a task's output kept; a longer one is kept cut, with a marker\n"
         "    \t(0: whole) (default 1048576)\n"
         "  -retention-days int\n"
         "    \tdays a finished task (its result) and a chart point are kept; 0 keeps them\n"
         "    \tforever (default 30)\n"
         "  -token string\n"
         "    \tbearer token every agent request must carry; also guards the operator API, "
         "/metrics\n"
         "    \tand the dashboard (any user name, the token as password)\n"
         "  -trusted-proxy string\n"
         "    \taddresses of proxies (a,b) whose X-Forwarded-For names the client in the\n"
         "    \ttask trail, and whose X-Forwarded-Proto: https makes the login cookie Secure\n";
}

TEST(ServerMain, HelpAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;  // before the usage text
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-token"}, 2, "flag needs an argument: -token\n"},
      {{"-listen", "8080"}, 2, "invalid value \"8080\" for flag -listen: want host:port\n"},
      {{"-listen=127.0.0.1:65536"},
       2,
       "invalid value \"127.0.0.1:65536\" for flag -listen: want host:port\n"},
      {{"--listen", "127.0.0.1:"},
       2,
       "invalid value \"127.0.0.1:\" for flag -listen: want host:port\n"},
      {{"-listen", "127.0.0.1:+80"},
       2,
       "invalid value \"127.0.0.1:+80\" for flag -listen: want host:port\n"},
      {{"-max-result-mib", "0"},
       2,
       "invalid value \"0\" for flag -max-result-mib: want a positive number\n"},
      {{"-metrics-stale-after=-5"},
       2,
       "invalid value \"-5\" for flag -metrics-stale-after: want a positive number\n"},
      {{"-db", "mysql://db/vantu"},
       2,
       "invalid value \"mysql://db/vantu\" for flag -db: want sqlite:PATH or postgres://...\n"},
      {{"-db=sqlite:"},
       2,
       "invalid value \"sqlite:\" for flag -db: want sqlite:PATH or postgres://...\n"},
      {{"-lease-grace", "0"},
       2,
       "invalid value \"0\" for flag -lease-grace: want a positive number\n"},
      {{"-retention-days", "-1"},
       2,
       "invalid value \"-1\" for flag -retention-days: want 0 or a positive number\n"},
      {{"-result-max-bytes=-1"},
       2,
       "invalid value \"-1\" for flag -result-max-bytes: want 0 or a positive number\n"},
      {{"-trusted-proxy", "127.0.0.1,localhost"},
       2,
       "invalid value \"127.0.0.1,localhost\" for flag -trusted-proxy: want IP addresses, a,b\n"},
      // Without -db the file goes in the service's state directory; there is none here.
      {{}, 2, "vantu-server: no -db given and no $STATE_DIRECTORY to keep vantu.db in\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunBinary(argv, 30s, {.env = {"STATE_DIRECTORY"}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err + usage());
    EXPECT_EQ(r.out, "");
  }
}

// Both value forms and both dash forms reach the server; SIGTERM stops it
// with status 0 after its last line.
TEST(ServerMain, StartsWithTheGivenOptionsAndStopsOnSigterm) {
  vantu::testsupport::TempDir dir;
  RunningBinary server({kBinary, "--listen=127.0.0.1:0", "-token", "s3cret", "-db",
                        "sqlite:" + (dir.path() / "vantu.db").string()});
  auto port = WaitForServerPort(server);
  ASSERT_TRUE(port) << server.Output();
  EXPECT_THAT(server.Output(),
              HasSubstr("listening on 127.0.0.1:" + std::to_string(*port) + " (agent token on)"));
  EXPECT_THAT(server.Output(), HasSubstr("retention: finished tasks and chart points kept 30 "
                                         "days; outputs cut after 1048576 bytes\n"));
  // As the agent does: ps and /proc/<pid>/cmdline show every local user the
  // command line.
  std::ifstream cmdline("/proc/" + std::to_string(server.pid()) + "/cmdline");
  std::string shown((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (vantu::testsupport::Emulator().empty()) {
    EXPECT_THAT(shown, HasSubstr(std::string("-token\0xxxxxx", 13)));
    EXPECT_THAT(shown, Not(HasSubstr("s3cret")));
  }
  server.Signal(SIGTERM);
  RunResult r = server.Wait(10s);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr(" stopped\n"));
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vantu::server
