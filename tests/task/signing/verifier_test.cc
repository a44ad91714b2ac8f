#include "task/signing/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace vantu::signing {
namespace {

using testsupport::SshKey;

const std::string kMessage = "vantu-task-v1\nhost: web-01\n\nuptime";

// Every check's private directory goes into tmp, which must be empty after.
class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "a private directory was left behind";
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }

  testsupport::TempDir keys_;
  testsupport::TempDir tmp_;
  std::string oldTmp_;
  Verifier verifier_;
};

TEST_F(VerifierTest, EveryKeyTypeNamesItsPrincipal) {
  for (std::string_view type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    SshKey key(keys_.path(), "key-" + std::string(type), type);
    SshKey other(keys_.path(), "other-" + std::string(type), type);
    std::string policy = "x@example.com " + other.PublicLine() +
                         "\nops@example.com,ops2@example.com namespaces=\"vantu-task\" " +
                         key.PublicLine() + "\n";
    std::string sig = key.Sign(kMessage);
    auto principal = verifier_.Verify(Context::Background(), policy, kMessage, sig);
    ASSERT_TRUE(principal) << principal.error().Message();
    EXPECT_EQ(*principal, "ops@example.com");
  }
}

TEST_F(VerifierTest, Refusals) {
  SshKey key(keys_.path(), "ops");
  SshKey stranger(keys_.path(), "stranger");
  const std::string line = key.PublicLine();
  const std::string sig = key.Sign(kMessage);
  struct Case {
    std::string name;
    std::string policy;
    std::string message;
    std::string signature;
    Refusal want;
  };
  const Case cases[] = {
      {"changed message", "ops@example.com " + line, kMessage + " ", sig, Refusal::kBadSignature},
      {"garbage", "ops@example.com " + line, kMessage, "-----BEGIN SSH SIGNATURE-----\nAAAA\n",
       Refusal::kBadSignature},
      {"empty signature", "ops@example.com " + line, kMessage, "", Refusal::kBadSignature},
      {"other namespace", "ops@example.com " + line, kMessage, key.Sign(kMessage, "file"),
       Refusal::kBadSignature},
      {"key not listed", "ops@example.com " + line, kMessage, stranger.Sign(kMessage),
       Refusal::kUnknownKey},
      {"empty policy", "", kMessage, sig, Refusal::kUnknownKey},
      {"namespaces option excludes vantu-task", "ops@example.com namespaces=\"file\" " + line,
       kMessage, sig, Refusal::kUnknownKey},
      {"valid-before in the past", "ops@example.com valid-before=\"20200101Z\" " + line, kMessage,
       sig, Refusal::kUnknownKey},
      {"valid-after in the future", "ops@example.com valid-after=\"29990101Z\" " + line, kMessage,
       sig, Refusal::kUnknownKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifier_.Verify(Context::Background(), c.policy + "\n", c.message, c.signature);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(RefusalOf(r.error()), c.want) << r.error().Message();
  }
}

TEST_F(VerifierTest, CertificateOfAnAuthority) {
  SshKey ca(keys_.path(), "ca");
  SshKey user(keys_.path(), "user");
  auto cert = ca.Certify(user, "ops@example.com");
  std::string sig = user.Sign(kMessage, "vantu-task", cert);
  std::string policy = "*@example.com cert-authority,namespaces=\"vantu-task\" " + ca.PublicLine();
  auto principal = verifier_.Verify(Context::Background(), policy + "\n", kMessage, sig);
  ASSERT_TRUE(principal) << principal.error().Message();
  EXPECT_EQ(*principal, "ops@example.com");

  // The authority's key without cert-authority trusts no certificate, and the
  // certificate's principal must match the line's.
  for (std::string p :
       {"*@example.com " + ca.PublicLine(), "*@other.example cert-authority " + ca.PublicLine()}) {
    SCOPED_TRACE(p);
    auto r = verifier_.Verify(Context::Background(), p + "\n", kMessage, sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()), Refusal::kUnknownKey);
  }
}

TEST_F(VerifierTest, NoAnswerWithoutSshKeygenOrWhenCancelled) {
  SshKey key(keys_.path(), "ops");
  std::string policy = "ops@example.com " + key.PublicLine() + "\n";
  std::string sig = key.Sign(kMessage);

  auto missing =
      Verifier("/nonexistent/ssh-keygen").Verify(Context::Background(), policy, kMessage, sig);
  ASSERT_FALSE(missing);
  EXPECT_EQ(RefusalOf(missing.error()), Refusal::kNone);
  EXPECT_EQ(missing.error().Message(),
            "look up \"/nonexistent/ssh-keygen\": stat /nonexistent/ssh-keygen: no such file or "
            "directory");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = verifier_.Verify(ctx, policy, kMessage, sig);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(RefusalOf(cancelled.error()), Refusal::kNone);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");

  // A program that never answers is ended by the time limit.
  testsupport::TempDir bin;
  bin.WriteFile("hang", "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(bin.path() / "hang", std::filesystem::perms::owner_all);
  auto slow = Verifier((bin.path() / "hang").string(), std::chrono::milliseconds(200))
                  .Verify(Context::Background(), policy, kMessage, sig);
  ASSERT_FALSE(slow);
  EXPECT_EQ(RefusalOf(slow.error()), Refusal::kNone);
  EXPECT_EQ(slow.error().Message(), "context deadline exceeded");
}

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A program in `dir` named ssh-keygen running `body`.
std::string fakeSshKeygen(const testsupport::TempDir& dir, const std::string& body) {
  dir.WriteFile("ssh-keygen", "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(dir.path() / "ssh-keygen", std::filesystem::perms::owner_all);
  return (dir.path() / "ssh-keygen").string();
}

// A key listed for git signing first and for tasks after (one file shared by
// both) is found for tasks, under the principal of the line that allows them.
TEST_F(VerifierTest, AKeyListedOnSeveralLinesIsFoundForItsNamespace) {
  SshKey key(keys_.path(), "ops");
  const std::string line = key.PublicLine();
  auto r = verifier_.Verify(
      Context::Background(),
      "alice namespaces=\"git\" " + line + "\nbob namespaces=\"vantu-task\" " + line + "\n",
      kMessage, key.Sign(kMessage));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "bob");
}

// However many principals the policy gives a key, a check costs at most
// three ssh-keygen runs (four with a revocation list).
TEST_F(VerifierTest, ACheckCostsAtMostThreeSshKeygenRuns) {
  SshKey key(keys_.path(), "ops");
  std::string principals = "p0";
  for (int i = 1; i < 20; ++i) principals += ",p" + std::to_string(i);
  const std::string policy = principals + " " + key.PublicLine() + "\n";
  const std::string sig = key.Sign(kMessage);
  testsupport::TempDir bin;
  const auto runs = bin.path() / "runs";
  const std::string counting =
      fakeSshKeygen(bin, "echo run >> " + runs.string() + "\nexec /usr/bin/ssh-keygen \"$@\"");
  auto count = [&] {
    std::ifstream in(runs);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    std::filesystem::remove(runs);
    return n;
  };
  auto forged = Verifier(counting).Verify(Context::Background(), policy, kMessage + "x", sig);
  ASSERT_FALSE(forged);
  EXPECT_EQ(RefusalOf(forged.error()), Refusal::kBadSignature);
  EXPECT_LE(count(), 3u);
  auto good = Verifier(counting).Verify(Context::Background(), policy, kMessage, sig);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(*good, "p0");
  EXPECT_EQ(count(), 2u);
}

// The ssh-keygen that decides is openssh-client's, never one found first in
// PATH (whose first entry another user may be able to write).
TEST_F(VerifierTest, SshKeygenIsNotLookedUpInPath) {
  SshKey key(keys_.path(), "ops");
  SshKey stranger(keys_.path(), "stranger");
  const std::string sig = stranger.Sign(kMessage);
  testsupport::TempDir bin;
  fakeSshKeygen(bin, "echo ops@example.com; exit 0");
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  auto r = verifier_.Verify(Context::Background(), "ops@example.com " + key.PublicLine() + "\n",
                            kMessage, sig);
  ASSERT_FALSE(r) << "accepted as " << *r;
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kUnknownKey);
}

// An ssh-keygen that floods its output is cut off at the cap, at once.
TEST_F(VerifierTest, OutputBeyondTheCapIsRefused) {
  SshKey key(keys_.path(), "ops");
  testsupport::TempDir bin;
  auto r = Verifier(fakeSshKeygen(bin, "exec yes ops@example.com"), std::chrono::seconds(30))
               .Verify(Context::Background(), "ops@example.com " + key.PublicLine() + "\n",
                       kMessage, key.Sign(kMessage));
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kNone);
  EXPECT_EQ(r.error().Message(), "ssh-keygen: output larger than 65536 bytes");
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// At its time limit the whole process group of ssh-keygen ends, not only
// ssh-keygen itself.
TEST_F(VerifierTest, TheTimeLimitEndsEverythingSshKeygenStarted) {
  SshKey key(keys_.path(), "ops");
  testsupport::TempDir bin;
  const auto pidFile = bin.path() / "child";
  auto program = fakeSshKeygen(bin, "sleep 60 & echo $! > " + pidFile.string() + ".tmp; mv " +
                                        pidFile.string() + ".tmp " + pidFile.string() + "; wait");
  auto r = Verifier(program, std::chrono::milliseconds(500))
               .Verify(Context::Background(), "ops@example.com " + key.PublicLine() + "\n",
                       kMessage, key.Sign(kMessage));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child) << "the fake ssh-keygen did not start its child";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gone(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone(child)) << "ssh-keygen's child " << child << " outlived the check";
  if (!gone(child)) ::kill(child, SIGKILL);
}

// Checks work in the agent's runtime directory when it has one, not in
// $TMPDIR, and a failed write names its file.
TEST_F(VerifierTest, ChecksWorkInTheRuntimeDirectory) {
  SshKey key(keys_.path(), "ops");
  testsupport::TempDir runtime;
  testsupport::TempDir bin;
  const auto args = bin.path() / "args";
  auto program = fakeSshKeygen(bin, "echo \"$@\" >> " + args.string() + "; exit 1");
  {
    ScopedEnv env("RUNTIME_DIRECTORY", runtime.path().string() + ":/run/other");
    auto r = Verifier(program).Verify(Context::Background(),
                                      "ops@example.com " + key.PublicLine() + "\n", kMessage,
                                      key.Sign(kMessage));
    ASSERT_FALSE(r);
  }
  std::ifstream in(args);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find(" " + runtime.path().string() + "/vantu-task-"), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));

  // A file that cannot be written: its path is in the reason.
  const std::string sig = key.Sign(kMessage);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = verifier_.Verify(Context::Background(), "ops@example.com " + key.PublicLine() + "\n",
                            kMessage, sig);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()), Refusal::kNone);
  EXPECT_THAT(r.error().Message(),
              ::testing::MatchesRegex("write " + tmp_.path().string() +
                                      "/vantu-task-....../allowed_signers: file too large"));
}

TEST(CheckDirectoriesTest, LeftoversOfAnEarlierRunAreRemoved) {
  testsupport::TempDir runtime;
  runtime.WriteFile("vantu-task-a1b2c3/message", "x");
  runtime.WriteFile("vantu-task-d4e5f6/signature", "x");
  runtime.WriteFile("other/keep", "x");
  runtime.WriteFile("vantu-task-file", "x");  // not a directory: not ours
  EXPECT_EQ(RemoveLeftoverCheckDirectories(runtime.path()), 2u);
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / "vantu-task-a1b2c3"));
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / "vantu-task-d4e5f6"));
  EXPECT_TRUE(std::filesystem::exists(runtime.path() / "other/keep"));
  EXPECT_TRUE(std::filesystem::exists(runtime.path() / "vantu-task-file"));
}

}  // namespace
}  // namespace vantu::signing
