#include "task/signing/verifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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
    ASSERT_TRUE(principal) << principal.error().detail;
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
    SignatureFault want;
  };
  const Case cases[] = {
      {"changed message", "ops@example.com " + line, kMessage + " ", sig, SignatureFault::kBad},
      {"garbage", "ops@example.com " + line, kMessage, "-----BEGIN SSH SIGNATURE-----\nAAAA\n",
       SignatureFault::kBad},
      {"empty signature", "ops@example.com " + line, kMessage, "", SignatureFault::kBad},
      {"other namespace", "ops@example.com " + line, kMessage, key.Sign(kMessage, "file"),
       SignatureFault::kBad},
      {"key not listed", "ops@example.com " + line, kMessage, stranger.Sign(kMessage),
       SignatureFault::kUnknownKey},
      {"empty policy", "", kMessage, sig, SignatureFault::kUnknownKey},
      {"namespaces option excludes vantu-task", "ops@example.com namespaces=\"file\" " + line,
       kMessage, sig, SignatureFault::kUnknownKey},
      {"valid-before in the past", "ops@example.com valid-before=\"20200101Z\" " + line, kMessage,
       sig, SignatureFault::kUnknownKey},
      {"valid-after in the future", "ops@example.com valid-after=\"29990101Z\" " + line, kMessage,
       sig, SignatureFault::kUnknownKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifier_.Verify(Context::Background(), c.policy + "\n", c.message, c.signature);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().fault, c.want) << r.error().detail;
  }
}

TEST_F(VerifierTest, CertificateOfAnAuthority) {
  SshKey ca(keys_.path(), "ca");
  SshKey user(keys_.path(), "user");
  auto cert = ca.Certify(user, "ops@example.com");
  std::string sig = user.Sign(kMessage, "vantu-task", cert);
  std::string policy = "*@example.com cert-authority,namespaces=\"vantu-task\" " + ca.PublicLine();
  auto principal = verifier_.Verify(Context::Background(), policy + "\n", kMessage, sig);
  ASSERT_TRUE(principal) << principal.error().detail;
  EXPECT_EQ(*principal, "ops@example.com");

  // The authority's key without cert-authority trusts no certificate, and the
  // certificate's principal must match the line's.
  for (std::string p :
       {"*@example.com " + ca.PublicLine(), "*@other.example cert-authority " + ca.PublicLine()}) {
    SCOPED_TRACE(p);
    auto r = verifier_.Verify(Context::Background(), p + "\n", kMessage, sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, SignatureFault::kUnknownKey);
  }
}

TEST_F(VerifierTest, NoAnswerWithoutSshKeygenOrWhenCancelled) {
  SshKey key(keys_.path(), "ops");
  std::string policy = "ops@example.com " + key.PublicLine() + "\n";
  std::string sig = key.Sign(kMessage);

  auto missing =
      Verifier("/nonexistent/ssh-keygen").Verify(Context::Background(), policy, kMessage, sig);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fault, SignatureFault::kNotChecked);
  EXPECT_EQ(missing.error().detail,
            "look up \"/nonexistent/ssh-keygen\": stat /nonexistent/ssh-keygen: no such file or "
            "directory");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = verifier_.Verify(ctx, policy, kMessage, sig);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().fault, SignatureFault::kNotChecked);
  EXPECT_EQ(cancelled.error().detail, "context canceled");

  // A program that never answers is ended by the time limit.
  testsupport::TempDir bin;
  bin.WriteFile("hang", "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(bin.path() / "hang", std::filesystem::perms::owner_all);
  auto slow = Verifier((bin.path() / "hang").string(), std::chrono::milliseconds(200))
                  .Verify(Context::Background(), policy, kMessage, sig);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().fault, SignatureFault::kNotChecked);
  EXPECT_EQ(slow.error().detail, "context deadline exceeded");
}

}  // namespace
}  // namespace vantu::signing
