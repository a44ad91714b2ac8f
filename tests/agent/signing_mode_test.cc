// The signed-task settings the agent takes from its environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "agent/run_config.h"
#include "agent/run_loop.h"
#include "task/signing/policy.h"
#include "task/signing/verifier.h"

namespace vantu::agent {
namespace {

TEST(SigningFromEnvironmentTest, AnEmptyVariableIsUnsetAndANamedOneIsRequired) {
  const std::string kDefault(signing::kDefaultAllowedSigners);
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
    bool named;
  };
  const Case cases[] = {
      {nullptr, kDefault, false},
      {"", kDefault, false},
      {"/srv/policy", "/srv/policy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    for (const char* v : {"VANTU_ALLOWED_SIGNERS", "VANTU_REVOKED_KEYS"}) {
      if (c.value) {
        ::setenv(v, c.value, 1);
      } else {
        ::unsetenv(v);
      }
    }
    RunConfig config;
    SigningFromEnvironment(config);
    EXPECT_EQ(config.allowedSigners.string(), c.want);
    EXPECT_EQ(config.allowedSignersNamed, c.named);
    EXPECT_EQ(config.revokedKeys.string(),
              c.named ? c.want : std::string(signing::kDefaultRevokedKeys));
    EXPECT_EQ(config.revokedKeysNamed, c.named);
    EXPECT_EQ(config.sshKeygen, signing::kSshKeygen);
  }
  ::unsetenv("VANTU_ALLOWED_SIGNERS");
  ::unsetenv("VANTU_REVOKED_KEYS");
}

}  // namespace
}  // namespace vantu::agent
