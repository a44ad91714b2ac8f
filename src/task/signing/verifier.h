// verifier.h: checks a task signature with OpenSSH's ssh-keygen.
//
// The cryptography is ssh-keygen's alone (every key type it knows, security
// keys, certificates, and the namespaces=, valid-after=, valid-before= and
// cert-authority options of the policy): `ssh-keygen -Y find-principals`
// names the policy's principals for the signature's key, `ssh-keygen -Y
// verify` checks the message under one of them in the namespace
// "vantu-task". The policy, the message and the signature reach it as files
// in a private directory (mode 0700, made for the one check and removed
// with everything in it afterwards), never on its command line.
//
// Each ssh-keygen run is a child process bound to the context and to a time
// limit of its own. Thread-safe: checks share nothing.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace vantu::signing {

inline constexpr std::chrono::seconds kSshKeygenTimeLimit{5};

// Why a signature was not accepted.
enum class SignatureFault {
  kBad,         // malformed, made for other bytes or another namespace
  kUnknownKey,  // a sound signature by a key the policy does not allow here
  kNotChecked,  // the check could not be made (ssh-keygen missing, timed out, a file not written)
};

struct SignatureError {
  SignatureFault fault;
  std::string detail;  // for kNotChecked, what went wrong
};

class Verifier {
 public:
  explicit Verifier(std::string sshKeygen = "ssh-keygen",
                    std::chrono::milliseconds timeLimit = kSshKeygenTimeLimit)
      : sshKeygen_(std::move(sshKeygen)), timeLimit_(timeLimit) {}

  // The principal of `allowedSigners` under which `signature` (the armored
  // text of ssh-keygen -Y sign) verifies `message`. Blocks while ssh-keygen
  // runs, up to three runs of at most the time limit each; a cancelled
  // context gives kNotChecked.
  [[nodiscard]] std::expected<std::string, SignatureError> Verify(const Context& ctx,
                                                                  std::string_view allowedSigners,
                                                                  std::string_view message,
                                                                  std::string_view signature) const;

 private:
  std::string sshKeygen_;
  std::chrono::milliseconds timeLimit_;
};

}  // namespace vantu::signing
