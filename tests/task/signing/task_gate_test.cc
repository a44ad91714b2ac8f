#include "task/signing/task_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/ssh_keys.h"
#include "support/temp_dir.h"
#include "task/signing/message.h"

namespace vantu::signing {
namespace {

using namespace std::chrono_literals;
using testsupport::ExpiresIn;
using testsupport::NewNonce;
using testsupport::SshKey;

// One signed task and the strings the gate is handed pointers to.
struct Signed {
  std::string type = "command";
  std::string command = "uptime";
  int64_t timeout = 30;
  std::string nonce = NewNonce();
  std::string expires = ExpiresIn(1h);
  std::string signature{};

  SignedTask View() const {
    return {.type = type,
            .command = command,
            .timeout = timeout,
            .nonce = &nonce,
            .expires = &expires,
            .signature = &signature};
  }
};

class TaskGateTest : public ::testing::Test {
 protected:
  TaskGateTest() : key_(dir_.path(), "ops"), stranger_(dir_.path(), "stranger") {
    WritePolicy("ops@example.com namespaces=\"vantu-task\" " + key_.PublicLine() + "\n");
  }

  void WritePolicy(const std::string& text) { dir_.WriteFile("allowed_signers", text); }

  std::optional<TaskGate> OpenGate(std::optional<std::filesystem::path> state = std::nullopt) {
    auto gate = TaskGate::Open(dir_.path() / "allowed_signers", state, "web-01");
    EXPECT_TRUE(gate) << gate.error().Message();
    if (!gate || !*gate) return std::nullopt;
    return std::move(*gate);
  }

  // `t` signed by `key` for `host`, as vantu-task-sign would.
  Signed Sign(Signed t, const SshKey& key, std::string_view host = "web-01") {
    auto m = BuildMessage({.host = host,
                           .nonce = t.nonce,
                           .expires = t.expires,
                           .type = t.type,
                           .timeout = t.timeout,
                           .command = t.command});
    EXPECT_TRUE(m);
    t.signature = key.Sign(*m);
    return t;
  }

  testsupport::TempDir dir_;
  SshKey key_;
  SshKey stranger_;
};

TEST_F(TaskGateTest, NoPolicyFileIsUnsignedMode) {
  auto gate = TaskGate::Open(dir_.path() / "absent", std::nullopt, "web-01");
  ASSERT_TRUE(gate);
  EXPECT_FALSE(gate->has_value());
}

TEST_F(TaskGateTest, AdmitsASignedTaskOnce) {
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  Signed t = Sign({}, key_);
  auto first = gate->Admit(Context::Background(), t.View());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, "ops@example.com");
  auto again = gate->Admit(Context::Background(), t.View());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason, Refusal::kReplayed);
  EXPECT_EQ(again.error().text, "重放: nonce=" + t.nonce + " 已执行过");
}

TEST_F(TaskGateTest, EachRefusalNamesItsReason) {
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  Signed good = Sign({}, key_);
  struct Case {
    std::string name;
    Signed task;
    std::function<void(SignedTask&)> edit;
    Refusal want;
    std::string text;  // the reason's text, when fixed
  };
  Signed expired = Sign({.expires = ExpiresIn(-1min)}, key_);
  Signed tooFar = Sign({.expires = ExpiresIn(7 * 24h + 1h)}, key_);
  Signed tampered = good;
  tampered.command = "rm -rf /tmp/x";
  Signed longer = good;
  longer.timeout = 0;
  Signed retyped = good;
  retyped.type = "script";
  Signed otherHost = Sign({}, key_, "web-02");
  Signed strangers = Sign({}, stranger_);
  Signed badNonce = Sign({.nonce = "short"}, key_);
  Signed badExpires = Sign({.expires = "tomorrow"}, key_);
  Signed lineBreak{.type = "command\ntimeout: 0"};
  lineBreak.signature = key_.Sign("vantu-task-v1\nhost: web-01\nnonce: " + lineBreak.nonce +
                                  "\nexpires: " + lineBreak.expires +
                                  "\ntype: command\ntimeout: 0\ntimeout: 30\n\nuptime");
  const Case cases[] = {
      {"no signature", good, [](SignedTask& s) { s.signature = nullptr; }, Refusal::kNoSignature,
       "无签名"},
      {"no nonce", good, [](SignedTask& s) { s.nonce = nullptr; }, Refusal::kBadField,
       "签名字段无效: nonce 缺失或不是字符串"},
      {"no expires", good, [](SignedTask& s) { s.expires = nullptr; }, Refusal::kBadField,
       "签名字段无效: expires 缺失或不是字符串"},
      {"malformed nonce", badNonce, nullptr, Refusal::kBadField,
       "签名字段无效: nonce 须为 16 到 64 个 A-Z a-z 0-9 _ - 字符"},
      {"malformed expires", badExpires, nullptr, Refusal::kBadField,
       "签名字段无效: expires 不是 RFC 3339 时间"},
      {"line break in type", lineBreak, nullptr, Refusal::kBadField,
       "签名字段无效: type: holds a line break or NUL"},
      {"expired", expired, nullptr, Refusal::kExpired, "已过期: expires=" + expired.expires},
      {"too far ahead", tooFar, nullptr, Refusal::kTooFarAhead,
       "有效期超过 7 天: expires=" + tooFar.expires},
      {"command changed", tampered, nullptr, Refusal::kBadSignature, "签名无效"},
      {"timeout changed", longer, nullptr, Refusal::kBadSignature, "签名无效"},
      {"type changed", retyped, nullptr, Refusal::kBadSignature, "签名无效"},
      // The host line is the agent's own name, so a task signed for another
      // host does not verify here.
      {"signed for another host", otherHost, nullptr, Refusal::kBadSignature, "签名无效"},
      {"unknown key", strangers, nullptr, Refusal::kUnknownKey, "签名密钥未获授权"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedTask view = c.task.View();
    if (c.edit) c.edit(view);
    auto r = gate->Admit(Context::Background(), view);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().reason, c.want);
    EXPECT_EQ(r.error().text, c.text);
  }
  // None of the refusals used up the good task's nonce.
  EXPECT_TRUE(gate->Admit(Context::Background(), good.View()));
}

TEST_F(TaskGateTest, FollowsThePolicyFileWhileRunning) {
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  ASSERT_TRUE(gate->Admit(Context::Background(), Sign({}, key_).View()));

  // The key removed: revoked for the next task, without a restart.
  WritePolicy("# ops left\n");
  auto revoked = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().reason, Refusal::kUnknownKey);

  // Broken or deleted: every task refused, never back to unsigned.
  WritePolicy("ops@example.com namespace=\"vantu-task\" " + key_.PublicLine() + "\n");
  auto broken = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().reason, Refusal::kPolicyBroken);
  EXPECT_EQ(broken.error().text, "签名策略文件异常: " + (dir_.path() / "allowed_signers").string() +
                                     ": line 1: unknown option \"namespace\"");
  std::filesystem::remove(dir_.path() / "allowed_signers");
  auto deleted = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().reason, Refusal::kPolicyBroken);

  WritePolicy("ops@example.com " + key_.PublicLine() + "\n");
  EXPECT_TRUE(gate->Admit(Context::Background(), Sign({}, key_).View()));
}

TEST_F(TaskGateTest, EmptyPolicyRunsNothing) {
  WritePolicy("");
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  auto r = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, Refusal::kUnknownKey);
}

TEST_F(TaskGateTest, AReplayAfterARestartIsRefused) {
  testsupport::TempDir state;
  Signed t = Sign({}, key_);
  {
    auto gate = OpenGate(state.path());
    ASSERT_TRUE(gate);
    ASSERT_TRUE(gate->Admit(Context::Background(), t.View()));
  }
  EXPECT_TRUE(std::filesystem::exists(state.path() / kNonceFileName));
  auto restarted = OpenGate(state.path());
  ASSERT_TRUE(restarted);
  auto r = restarted->Admit(Context::Background(), t.View());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, Refusal::kReplayed);

  // A nonce that cannot be written is a task that does not run.
  std::filesystem::remove_all(state.path() / kNonceFileName);
  std::filesystem::create_directory(state.path() / "task-nonces.tmp");
  auto unwritable = restarted->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().reason, Refusal::kNotRecorded);
  EXPECT_THAT(unwritable.error().text, ::testing::StartsWith("nonce 无法记录: open "));
}

}  // namespace
}  // namespace vantu::signing
