#include "agent/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/run_binary.h"

namespace vantu::agent {
namespace {

using ::vantu::testsupport::LogMessages;
using ::vantu::testsupport::RunBinary;
using ::vantu::testsupport::RunResult;

const std::string kBinary = VANTU_AGENT_BINARY;

std::string usage() {
  return "Usage of " + kBinary +
         ":\n"
         "  -hostname string\n"
         "    \t上报主机名，默认使用系统主机名\n"
         "  -interval int\n"
         "    \t采集与上报间隔，单位：秒 (default 10)\n"
         "  -server string\n"
         "    \tVantu 后端上报地址（含 scheme 与端口） (default \"http://127.0.0.1:8080\")\n"
         "  -token string\n"
         "    \tBearer 鉴权令牌\n";
}

RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  return RunBinary(args, std::chrono::seconds(30));
}

// Runs the agent until it has logged its configuration line, then stops it
// with SIGTERM; the start-up lines are the first two of the output.
RunResult runUntilConfigured(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  vantu::testsupport::RunningBinary agent(args);
  EXPECT_TRUE(agent.WaitForLine("配置: ", std::chrono::seconds(20)).has_value());
  agent.Signal(SIGTERM);
  return agent.Wait(std::chrono::seconds(20));
}

std::string kernelHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

TEST(StartupBinaryTest, NoArgumentsLogsBannerAndDefaults) {
  RunResult r = runUntilConfigured({});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = LogMessages(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(R"(Vantu Agent 启动: version=1\.0\.0 buildTime=)"
                                      R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
  EXPECT_EQ(lines[1], "配置: server=http://127.0.0.1:8080 interval=10s hostname=\"" +
                          kernelHostname() + "\" token=(empty)");
}

TEST(StartupBinaryTest, ConfigurationLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-interval=0x1e", "-hostname", "web 01", "-token", "abcd"},
       R"(配置: server=http://127.0.0.1:8080 interval=30s hostname="web 01" token=****)"},
      {{"--token=abcde", "-hostname=web-01", "--interval", "5"},
       R"(配置: server=http://127.0.0.1:8080 interval=5s hostname="web-01" token=abcd****)"},
      {{"-token=x", "-hostname=h"},
       R"(配置: server=http://127.0.0.1:8080 interval=10s hostname="h" token=****)"},
      // The cut is in bytes, even inside a character.
      {{"-token=\xe4\xb8\xad\xe6\x96\x87", "-hostname=h"},
       "配置: server=http://127.0.0.1:8080 interval=10s hostname=\"h\" token=\xe4\xb8\xad\xe6****"},
      {{"-server=https://backend.example:8443//", "-hostname=h"},
       R"(配置: server=https://backend.example:8443// interval=10s hostname="h" token=(empty))"},
      {{"-hostname=a\"b\x01\xff中"},
       R"(配置: server=http://127.0.0.1:8080 interval=10s hostname="a\"b\x01\xff中" token=(empty))"},
      {{"-hostname=h", "-interval=9223372036854775807"},
       R"(配置: server=http://127.0.0.1:8080 interval=9223372036854775807s hostname="h" token=(empty))"},
      // Parsing stops at the first non-option.
      {{"-hostname=h", "extra", "-interval=0"},
       R"(配置: server=http://127.0.0.1:8080 interval=10s hostname="h" token=(empty))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runUntilConfigured(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = LogMessages(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1], c.want);
  }
}

TEST(StartupBinaryTest, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int wantExit;
    std::string wantErr;  // before the usage text
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help", "-x"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-interval"}, 2, "flag needs an argument: -interval\n"},
      {{"---server=a"}, 2, "bad flag syntax: ---server=a\n"},
      {{"-interval=abc"}, 2, "invalid value \"abc\" for flag -interval: parse error\n"},
      {{"-interval=1e3", "-server="}, 2, "invalid value \"1e3\" for flag -interval: parse error\n"},
      {{"-interval=9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -interval: value out of range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.wantExit);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.wantErr + usage());
  }
}

TEST(StartupBinaryTest, FatalChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-server="}, "参数 -server 不能为空"},
      {{"-server", ""}, "参数 -server 不能为空"},
      {{"-server=", "-interval=0"}, "参数 -server 不能为空"},  // the server is checked first
      {{"-interval=0"}, "参数 -interval 必须 >= 1，当前为 0"},
      {{"-interval", "-5"}, "参数 -interval 必须 >= 1，当前为 -5"},
      {{"-interval=-9223372036854775808"}, "参数 -interval 必须 >= 1，当前为 -9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(LogMessages(r.out), ::testing::ElementsAre(c.want));
  }
}

TEST(StartupBinaryTest, TaskOutputMax) {
  // Shown at the end of the configuration line when set; empty is unset.
  struct Shown {
    std::string env;
    std::string suffix;
  };
  const Shown shown[] = {
      {"VANTU_TASK_OUTPUT_MAX=1048576", " task_output_max=1048576"},
      {"VANTU_TASK_OUTPUT_MAX=18446744073709551615", " task_output_max=18446744073709551615"},
      {"VANTU_TASK_OUTPUT_MAX=", ""},
  };
  for (const Shown& c : shown) {
    SCOPED_TRACE(c.env);
    vantu::testsupport::RunningBinary agent({kBinary, "-hostname=h"}, {.env = {c.env}});
    EXPECT_TRUE(agent.WaitForLine("配置: ", std::chrono::seconds(20)).has_value());
    agent.Signal(SIGTERM);
    RunResult r = agent.Wait(std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> lines = LogMessages(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(
        lines[1],
        R"(配置: server=http://127.0.0.1:8080 interval=10s hostname="h" token=(empty))" + c.suffix);
  }
  for (const std::string value :
       {"0", "abc", "-1", "+5", " 5", "5 ", "1e6", "0x10", "18446744073709551616"}) {
    SCOPED_TRACE(value);
    RunResult r =
        RunBinary({kBinary}, std::chrono::seconds(30), {.env = {"VANTU_TASK_OUTPUT_MAX=" + value}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(
        LogMessages(r.out),
        ::testing::ElementsAre("环境变量 VANTU_TASK_OUTPUT_MAX 必须为正整数（字节），当前为 \"" +
                               value + "\""));
  }
}

TEST(MaskTokenTest, Table) {
  struct Case {
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"", "(empty)"},
      {"a", "****"},
      {"abcd", "****"},
      {"abcde", "abcd****"},
      {"secret-token-value", "secr****"},
      {"中a", "****"},                   // four bytes
      {"中文", "\xe4\xb8\xad\xe6****"},  // cut after four bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(MaskToken(c.token), c.want);
  }
}

TEST(ResolveHostnameTest, OptionElseKernelName) {
  EXPECT_EQ(ResolveHostname("web 01"), "web 01");
  EXPECT_EQ(ResolveHostname(""), kernelHostname());
}

// The interval handed on is clamped so that its nanosecond count cannot
// overflow; the configuration line shows it as given.
TEST(StartTest, HugeIntervalIsClamped) {
  struct Case {
    std::string arg;
    int64_t want;
  };
  const Case cases[] = {
      {"-interval=30", 30},
      {"-interval=9223372036", 9223372036},
      {"-interval=9223372037", kMaxIntervalSeconds},
      {"-interval=9223372036854775807", kMaxIntervalSeconds},
  };
  EXPECT_EQ(kMaxIntervalSeconds, 9223372036);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::vector<std::string> args = {"agent", c.arg, "-server=http://h:1/", "-token=t",
                                     "-hostname=h"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Startup s = Start(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(s.config.intervalSeconds, c.want);
    EXPECT_EQ(s.config.server, "http://h:1/");
    EXPECT_EQ(s.config.token, "t");
    EXPECT_EQ(s.config.hostname, "h");
    ASSERT_NE(s.logger, nullptr);
  }
}

}  // namespace
}  // namespace vantu::agent
