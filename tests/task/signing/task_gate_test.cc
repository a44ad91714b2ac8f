#include "task/signing/task_gate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/time_format.h"
#include "support/signed_task.h"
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

  void WritePolicy(const std::string& text) {
    dir_.WriteFile("allowed_signers", text);
    std::filesystem::permissions(
        dir_.path() / "allowed_signers",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }

  std::optional<TaskGate> OpenGate(std::optional<std::filesystem::path> state = std::nullopt,
                                   GateOptions options = {}, Verifier verifier = Verifier()) {
    if (!options.clock) options.clock = &clock_;
    auto gate = TaskGate::Open(dir_.path() / "allowed_signers", state, "web-01",
                               std::move(verifier), options);
    EXPECT_TRUE(gate) << gate.error().Message();
    if (!gate || !*gate) return std::nullopt;
    return std::move(*gate);
  }

  // `t` signed by `key` for `host`, as vantu-task-sign would.
  Signed Sign(Signed t, const SshKey& key, std::string_view host = "web-01") {
    t.signature = testsupport::SignTask(key, {.host = host,
                                              .nonce = t.nonce,
                                              .expires = t.expires,
                                              .type = t.type,
                                              .timeout = t.timeout,
                                              .command = t.command});
    return t;
  }

  // The wall clock of the gate: the system's until a test sets it.
  struct TestClock final : WallClock {
    std::optional<std::chrono::system_clock::time_point> at;
    std::chrono::system_clock::time_point Now() const override {
      return at.value_or(std::chrono::system_clock::now());
    }
  };

  testsupport::TempDir dir_;
  SshKey key_;
  SshKey stranger_;
  TestClock clock_;
};

// An ssh-keygen that counts its runs in `dir`/runs and then is the real one.
std::filesystem::path countingSshKeygen(const testsupport::TempDir& dir) {
  dir.WriteFile("ssh-keygen", "#!/bin/sh\necho run >> " + (dir.path() / "runs").string() +
                                  "\nexec /usr/bin/ssh-keygen \"$@\"\n");
  std::filesystem::permissions(dir.path() / "ssh-keygen", std::filesystem::perms::owner_all);
  return dir.path() / "ssh-keygen";
}

size_t runsCounted(const testsupport::TempDir& dir) {
  std::ifstream in(dir.path() / "runs");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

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
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "ops@example.com");
  auto again = gate->Admit(Context::Background(), t.View());
  ASSERT_FALSE(again);
  EXPECT_EQ(RefusalOf(again.error()), Refusal::kReplayed);
  EXPECT_EQ(again.error().Message(), "重放: nonce=" + t.nonce + " 已执行过");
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
    EXPECT_EQ(RefusalOf(r.error()), c.want);
    EXPECT_EQ(r.error().Message(), c.text);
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
  EXPECT_EQ(RefusalOf(revoked.error()), Refusal::kUnknownKey);

  // Broken or deleted: every task refused, never back to unsigned.
  WritePolicy("ops@example.com namespace=\"vantu-task\" " + key_.PublicLine() + "\n");
  auto broken = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(broken);
  EXPECT_EQ(RefusalOf(broken.error()), Refusal::kPolicyBroken);
  EXPECT_EQ(broken.error().Message(),
            "签名策略文件异常: " + (dir_.path() / "allowed_signers").string() +
                ": line 1: unknown option \"namespace\"");
  std::filesystem::remove(dir_.path() / "allowed_signers");
  auto deleted = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(RefusalOf(deleted.error()), Refusal::kPolicyBroken);

  WritePolicy("ops@example.com " + key_.PublicLine() + "\n");
  EXPECT_TRUE(gate->Admit(Context::Background(), Sign({}, key_).View()));
}

// When ssh-keygen gives no answer the refusal says why, and the cause (the
// run context's end among them) stays recognisable; the nonce is not spent.
TEST_F(TaskGateTest, NoAnswerFromSshKeygenIsRefusedAsNotChecked) {
  auto gate = OpenGate(std::nullopt, {}, Verifier("/nonexistent/ssh-keygen"));
  ASSERT_TRUE(gate);
  Signed t = Sign({}, key_);
  auto missing = gate->Admit(Context::Background(), t.View());
  ASSERT_FALSE(missing);
  EXPECT_EQ(RefusalOf(missing.error()), Refusal::kNotChecked);
  EXPECT_EQ(missing.error().Message(),
            "签名无法校验: look up \"/nonexistent/ssh-keygen\": stat /nonexistent/ssh-keygen: no "
            "such file or directory");

  auto good = OpenGate();
  ASSERT_TRUE(good);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = good->Admit(ctx, t.View());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(RefusalOf(cancelled.error()), Refusal::kNotChecked);
  EXPECT_EQ(cancelled.error().Message(), "签名无法校验: context canceled");
  EXPECT_TRUE(cancelled.error().Is(Canceled()));
  auto admitted = good->Admit(Context::Background(), t.View());
  EXPECT_TRUE(admitted) << admitted.error().Message();
}

TEST_F(TaskGateTest, EmptyPolicyRunsNothing) {
  WritePolicy("");
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  auto r = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kUnknownKey);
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
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kReplayed);

  // A nonce that cannot be written is a task that does not run.
  std::filesystem::remove_all(state.path() / kNonceFileName);
  std::filesystem::create_directory(state.path() / "task-nonces.tmp");
  auto unwritable = restarted->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(RefusalOf(unwritable.error()), Refusal::kNotRecorded);
  EXPECT_THAT(unwritable.error().Message(), ::testing::StartsWith("nonce 无法记录: open "));
}

// A clock stepped forward (dropping live nonces) and then back never lets an
// already-run task run again: the latest expiry ever dropped is a floor below
// which every task is expired, in memory and across a restart.
TEST_F(TaskGateTest, AClockSteppedForwardAndBackNeverRunsATaskTwice) {
  using std::chrono::system_clock;
  testsupport::TempDir state;
  const auto t0 = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  clock_.at = t0;
  Signed a = Sign({.expires = FormatRFC3339(t0 + 1h)}, key_);
  auto gate = OpenGate(state.path());
  ASSERT_TRUE(gate);
  ASSERT_TRUE(gate->Admit(Context::Background(), a.View()));

  clock_.at = t0 + 2h;  // fast: A has expired by this clock
  ASSERT_TRUE(
      gate->Admit(Context::Background(), Sign({.expires = FormatRFC3339(t0 + 3h)}, key_).View()));
  clock_.at = t0;  // set back
  const std::string floorText =
      "已过期: expires=" + a.expires + " 不晚于已清理 nonce 的最晚期限 " + FormatRFC3339(t0 + 1h);
  auto again = gate->Admit(Context::Background(), a.View());
  ASSERT_FALSE(again) << "A ran twice";
  EXPECT_EQ(RefusalOf(again.error()), Refusal::kExpired);
  EXPECT_EQ(again.error().Message(), floorText);

  // The same when the fast clock came with a restart: the store opened then
  // dropped A's nonce, and the floor it keeps refuses A once the clock is back.
  gate.reset();
  clock_.at = t0 + 2h;
  auto fast = OpenGate(state.path());
  ASSERT_TRUE(fast);
  ASSERT_TRUE(
      fast->Admit(Context::Background(), Sign({.expires = FormatRFC3339(t0 + 4h)}, key_).View()));
  fast.reset();
  clock_.at = t0;
  auto back = OpenGate(state.path());
  ASSERT_TRUE(back);
  auto replayed = back->Admit(Context::Background(), a.View());
  ASSERT_FALSE(replayed) << "A ran twice";
  EXPECT_EQ(replayed.error().Message(), floorText);
  // A task expiring after the floor still runs.
  EXPECT_TRUE(back->Admit(Context::Background(),
                          Sign({.expires = FormatRFC3339(t0 + 90min)}, key_).View()));
}

// Expiries past the clock's range read as far ahead, not as wrapped times.
TEST_F(TaskGateTest, AnExpiryBeyondTheClocksRangeIsTooFarAhead) {
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  for (std::string expires : {"2611-07-24T22:00:31.709551616Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(expires);
    auto r = gate->Admit(Context::Background(), Sign({.expires = expires}, key_).View());
    ASSERT_FALSE(r) << "admitted as " << *r;
    EXPECT_EQ(RefusalOf(r.error()), Refusal::kTooFarAhead);
    EXPECT_EQ(r.error().Message(), "有效期超过 7 天: expires=" + expires);
  }
}

// A nonce file that cannot be read does not stop the agent: the gate opens,
// says why, and refuses every signed task, naming the file, until it is
// mended or moved aside. Its contents are never dropped for an empty store.
TEST_F(TaskGateTest, AMalformedNonceFileRefusesSignedTasksUntilMended) {
  testsupport::TempDir state;
  const auto file = state.path() / kNonceFileName;
  state.WriteFile(std::string(kNonceFileName), "garbage\n");
  auto gate = OpenGate(state.path());
  ASSERT_TRUE(gate);
  ASSERT_TRUE(gate->StateError());
  EXPECT_EQ(gate->StateError()->Message(), file.string() + ": line 1: malformed");
  Signed t = Sign({}, key_);
  auto r = gate->Admit(Context::Background(), t.View());
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kStateBroken);
  EXPECT_EQ(r.error().Message(), "nonce 记录文件异常: " + file.string() + ": line 1: malformed");
  EXPECT_EQ(state.path() / kNonceFileName, file);
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "garbage\n");

  std::filesystem::rename(file, state.path() / "task-nonces.bad");  // moved aside
  auto mended = gate->Admit(Context::Background(), t.View());
  ASSERT_TRUE(mended) << mended.error().Message();
  EXPECT_FALSE(gate->StateError());
}

// A signature far larger than any SSH signature costs no ssh-keygen run.
TEST_F(TaskGateTest, AnOversizedSignatureIsRefusedBeforeAnySshKeygenRun) {
  testsupport::TempDir bin;
  auto gate = OpenGate(std::nullopt, {}, Verifier(countingSshKeygen(bin).string()));
  ASSERT_TRUE(gate);
  Signed t = Sign({}, key_);
  t.signature += std::string(kMaxSignatureBytes, 'A');
  auto r = gate->Admit(Context::Background(), t.View());
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kSignatureTooLarge);
  EXPECT_EQ(r.error().Message(),
            fmt::format("签名过大: {} 字节, 上限 16384 字节", t.signature.size()));
  EXPECT_EQ(runsCounted(bin), 0u);
}

// A policy with CR LF line ends (edited on another system) works as
// ssh-keygen reads it.
TEST_F(TaskGateTest, APolicyWithCrLfLineEndsIsRead) {
  WritePolicy("# ops\r\nops@example.com namespaces=\"vantu-task\" " + key_.PublicLine() + "\r\n");
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  auto r = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "ops@example.com");
}

// The revocation list (a list of keys here; a KRL works alike) refuses a
// listed key's tasks as revoked, is followed while running, and is checked
// like the policy.
TEST_F(TaskGateTest, ARevokedKeysTasksAreRefused) {
  WritePolicy("ops@example.com " + key_.PublicLine() + "\nother@example.com " +
              stranger_.PublicLine() + "\n");
  const auto revoked = dir_.path() / "revoked_keys";
  dir_.WriteFile("revoked_keys", key_.PublicLine() + "\n");
  ::chmod(revoked.c_str(), 0644);
  auto gate = OpenGate(std::nullopt, {.revokedKeys = revoked});
  ASSERT_TRUE(gate);
  auto r = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(r) << "admitted as " << *r;
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kRevoked);
  EXPECT_EQ(r.error().Message(), "签名密钥已吊销");
  auto other = gate->Admit(Context::Background(), Sign({}, stranger_).View());
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, "other@example.com");

  // Writable by others: refused like a broken policy.
  ::chmod(revoked.c_str(), 0666);
  auto open = gate->Admit(Context::Background(), Sign({}, stranger_).View());
  ASSERT_FALSE(open);
  EXPECT_EQ(RefusalOf(open.error()), Refusal::kPolicyBroken);
  EXPECT_EQ(open.error().Message(),
            "签名吊销列表异常: bad ownership or modes for file " + revoked.string());
  ::chmod(revoked.c_str(), 0644);

  // Read again when it changes: the key taken off the list runs again.
  dir_.WriteFile("revoked_keys", stranger_.PublicLine() + "\n");
  auto back = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_TRUE(back) << back.error().Message();

  // A list the operator named must be there.
  auto named =
      TaskGate::Open(dir_.path() / "allowed_signers", std::nullopt, "web-01", Verifier(),
                     {.revokedKeys = dir_.path() / "nowhere", .revokedKeysRequired = true});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(),
            "open " + (dir_.path() / "nowhere").string() + ": no such file or directory");
}

// The policy swapped for a FIFO while running refuses tasks and never hangs
// the worker.
TEST_F(TaskGateTest, APolicySwappedForAFifoIsRefusedAtOnce) {
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  const auto path = dir_.path() / "allowed_signers";
  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::rename(fifo, path);
  auto done = std::async(std::launch::async,
                         [&] { return gate->Admit(Context::Background(), Sign({}, key_).View()); });
  if (done.wait_for(20s) == std::future_status::timeout) {
    ADD_FAILURE() << "the worker hangs on the FIFO";
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ::close(w);  // the reader then sees the end of the FIFO
    done.wait();
  }
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kPolicyBroken);
  EXPECT_EQ(r.error().Message(), "签名策略文件异常: " + path.string() + ": not a regular file");
}

// A world-writable policy, at start or later, is not trusted.
TEST_F(TaskGateTest, APolicyOthersCanWriteIsNotTrusted) {
  const auto path = dir_.path() / "allowed_signers";
  ::chmod(path.c_str(), 0666);
  auto atStart = TaskGate::Open(path, std::nullopt, "web-01");
  ASSERT_FALSE(atStart);
  EXPECT_EQ(atStart.error().Message(), "bad ownership or modes for file " + path.string());
  ::chmod(path.c_str(), 0644);
  auto gate = OpenGate();
  ASSERT_TRUE(gate);
  ::chmod(path.c_str(), 0666);
  auto r = gate->Admit(Context::Background(), Sign({}, key_).View());
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kPolicyBroken);
  EXPECT_EQ(r.error().Message(),
            "签名策略文件异常: bad ownership or modes for file " + path.string());
}

}  // namespace
}  // namespace vantu::signing
