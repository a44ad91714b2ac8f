#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/run_binary.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"
#include "task/signing/message.h"
#include "task/signing/task_gate.h"

namespace vantu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kSign = VANTU_TASK_SIGN_BINARY;

class TaskSignTest : public ::testing::Test {
 protected:
  TaskSignTest() : key_(dir_.path(), "ops") {
    dir_.WriteFile("allowed_signers", "ops@example.com " + key_.PublicLine() + "\n");
  }

  // The agent's verdict on the task the tool printed, as the agent of `host` sees it.
  std::expected<std::string, Error> Admit(const nlohmann::json& j,
                                          const std::string& host = "web-01") {
    auto gate = signing::TaskGate::Open(dir_.path() / "allowed_signers", std::nullopt, host);
    EXPECT_TRUE(gate && *gate);
    std::string type = j["type"], command = j["command"], nonce = j["nonce"],
                expires = j["expires"], signature = j["signature"];
    return (*gate)->Admit(Context::Background(), {.type = type,
                                                  .command = command,
                                                  .timeout = j["timeout"],
                                                  .nonce = &nonce,
                                                  .expires = &expires,
                                                  .signature = &signature});
  }

  nlohmann::json Sign(std::vector<std::string> args) {
    args.insert(args.begin(), kSign);
    auto r = testsupport::RunBinary(args, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  testsupport::TempDir dir_;
  testsupport::SshKey key_;
};

TEST_F(TaskSignTest, PrintsATaskTheAgentAdmits) {
  auto before = std::chrono::system_clock::now();
  auto j = Sign({"-f", key_.Private().string(), "-host", "web-01", "-timeout", "30", "-valid",
                 "2h30m", "echo hi; uptime"});
  EXPECT_EQ(j["hostname"], "web-01");
  EXPECT_EQ(j["type"], "command");
  EXPECT_EQ(j["command"], "echo hi; uptime");
  EXPECT_EQ(j["timeout"], 30);
  EXPECT_TRUE(signing::ValidNonce(j["nonce"].get<std::string>()));
  auto expires = signing::ParseRFC3339(j["expires"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, before + 2h + 29min);
  EXPECT_LE(*expires, before + 2h + 31min);
  EXPECT_THAT(j["signature"].get<std::string>(), HasSubstr("-----BEGIN SSH SIGNATURE-----"));

  auto admitted = Admit(j);
  ASSERT_TRUE(admitted) << admitted.error().Message();
  EXPECT_EQ(*admitted, "ops@example.com");
  // Signed for web-01 only.
  auto elsewhere = Admit(j, "web-02");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(signing::RefusalOf(elsewhere.error()), signing::Refusal::kBadSignature);
}

TEST_F(TaskSignTest, AScriptFromAFileWithThePublicKey) {
  const std::string script = "#!/bin/bash\necho \"a b\"\n\techo 中文\n";
  dir_.WriteFile("deploy.sh", script);
  auto j = Sign({"-f", key_.Private().string() + ".pub", "-host", "web-01", "-type", "script",
                 "-file", (dir_.path() / "deploy.sh").string()});
  EXPECT_EQ(j["command"], script);
  EXPECT_EQ(j["type"], "script");
  EXPECT_EQ(j["timeout"], 0);
  EXPECT_TRUE(Admit(j));
}

TEST_F(TaskSignTest, PrintsTheJsonAloneUnlessVerbose) {
  const std::string k = key_.Private().string();
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    std::string host, command;
  };
  const Case cases[] = {
      {{"-f", k, "-host", "web-01", "uptime"}, false, "web-01", "uptime"},
      {{"-v", "-f", k, "-host", "web-01", "uptime"}, true, "web-01", "uptime"},
      {{"-f=" + k, "--v", "--host", "web-01", "uptime"}, true, "web-01", "uptime"},
      // Values and the command are never taken for -v.
      {{"-f", k, "-host", "-v", "uptime"}, false, "-v", "uptime"},
      {{"-f", k, "-host", "web-01", "--", "-v"}, false, "web-01", "-v"},
      // In the options' place it is -v: the command then comes from standard input.
      {{"-f", k, "-host", "web-01", "-v"}, true, "web-01", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kSign);
    auto r = testsupport::RunBinary(args, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(std::ranges::count(r.out, '\n'), 1) << r.out;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["hostname"], c.host);
    EXPECT_EQ(j["command"], c.command);
    if (c.verbose) {
      EXPECT_THAT(r.err, HasSubstr("Signing file "));
      EXPECT_THAT(r.err, HasSubstr("Write signature to "));
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  // What ssh-keygen says when it fails still reaches standard error.
  auto r = testsupport::RunBinary(
      {kSign, "-f", (dir_.path() / "nokey").string(), "-host", "h", "x"}, 30s);
  EXPECT_EQ(r.exitCode, 1);
  // ssh-keygen's line names the key, and so does the tool's own last line.
  EXPECT_THAT(r.err, ::testing::MatchesRegex(".*nokey.*\n.*could not sign with .*nokey\n"));
}

TEST_F(TaskSignTest, BadUseAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string k = key_.Private().string();
  const Case cases[] = {
      {{"-host", "h", "x"}, 2, "-f KEY is required"},
      {{"-f", k, "x"}, 2, "-host is required"},
      {{"-f", k, "-host", "h", "-type", "Script", "x"}, 2, "-type must be command or script"},
      {{"-f", k, "-host", "h", "-valid", "169h", "x"}, 2, "-valid: at most 168h (7 days)"},
      {{"-f", k, "-host", "h", "-valid", "1d", "x"}, 2, "-valid: not a duration"},
      {{"-f", k, "-host", "h", "a", "b"}, 2, "give the command as one argument"},
      {{"-f", k, "-host", "h\nx", "x"}, 1, "vantu-task-sign: host: holds a line break or NUL"},
      {{"-f", (dir_.path() / "nokey").string(), "-host", "h", "x"},
       1,
       "vantu-task-sign: ssh-keygen could not sign with"},
      {{"-f", k, "-host", "h", "\xff"}, 1, "vantu-task-sign: the command is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kSign);
    auto r = testsupport::RunBinary(args, 30s);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vantu
