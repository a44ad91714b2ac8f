// verifier.h: checks a task signature with OpenSSH's ssh-keygen.
//
// The cryptography is ssh-keygen's alone (every key type it knows, security
// keys, certificates, the namespaces=, valid-after=, valid-before= and
// cert-authority options of the policy, and revocation lists). The policy,
// the message, the signature and the revocation list reach it as files in a
// private directory (mode 0700, made for the one check and removed with
// everything in it afterwards), never on its command line. That directory
// lies in the agent's runtime directory ($RUNTIME_DIRECTORY, which systemd
// makes for RuntimeDirectory= and empties at every start), else in $TMPDIR,
// else in /tmp.
//
// One check runs ssh-keygen at most four times, whatever the policy holds:
//   1. `-Y find-principals` names the principals of the first line listing
//      the signature's key (lines whose namespaces= leave out "vantu-task"
//      are not handed to it); when none does, 3 alone tells why;
//   2. `-Y verify` checks the message under the first principal named, in
//      the namespace "vantu-task", against the revocation list if any;
//   3. when that fails, `-Y check-novalidate` tells a forgery (or other
//      bytes, another namespace) from a sound signature the policy does not
//      allow;
//   4. only with a revocation list, and only for a sound signature by a key
//      the policy lists that 2 refused: `-Y verify` without the list, which
//      tells a revoked key from one the policy does not allow here.
// Each run is bound to the context and to a time limit of its own
// (kSshKeygenTimeLimit, 5 s), so a check takes at most 4 × 5 s = 20 s (15 s
// without a revocation list). Each run is a process group of its own, killed
// whole at its limit, and at most kMaxSshKeygenOutput bytes of its standard
// output are read.
//
// Thread-safe: checks share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "task/signing/refusal.h"

namespace vantu::signing {

inline constexpr std::chrono::seconds kSshKeygenTimeLimit{5};
// The program openssh-client installs; VANTU_SSH_KEYGEN names another (tests).
inline constexpr std::string_view kSshKeygen = "/usr/bin/ssh-keygen";
inline constexpr std::string_view kSshKeygenVariable = "VANTU_SSH_KEYGEN";
// The most ssh-keygen runs of one check, and the most output read of one.
inline constexpr int kMaxSshKeygenRuns = 4;
inline constexpr size_t kMaxSshKeygenOutput = 64 * 1024;
// The name of each check's private directory starts with this.
inline constexpr std::string_view kCheckDirectoryPrefix = "vantu-task-";

// The directory the checks of this process work in, as above.
std::filesystem::path CheckDirectoryBase();

// Removes what checks of an earlier run left in `base` (a run killed in the
// middle of one): every directory whose name starts with
// kCheckDirectoryPrefix. For the agent's own runtime directory only: in a
// shared one it could remove another process's check. Returns how many.
size_t RemoveLeftoverCheckDirectories(const std::filesystem::path& base);

class Verifier {
 public:
  // `workDirectory` empty: CheckDirectoryBase() at each check.
  explicit Verifier(std::string sshKeygen = std::string(kSshKeygen),
                    std::chrono::milliseconds timeLimit = kSshKeygenTimeLimit,
                    std::filesystem::path workDirectory = {})
      : sshKeygen_(std::move(sshKeygen)),
        timeLimit_(timeLimit),
        workDirectory_(std::move(workDirectory)) {}

  // The principal of `allowedSigners` under which `signature` (the armored
  // text of ssh-keygen -Y sign) verifies `message`, checked against
  // `revocationList` (a KRL or a list of public keys) when one is given.
  // Blocks while ssh-keygen runs (see above for how long at most). A
  // verdict against the signature fails with its Refusal as the detail:
  // kBadSignature (malformed, made for other bytes or another namespace),
  // kUnknownKey (a sound signature by a key the policy does not allow here)
  // or kRevoked (a sound signature the policy allows, by a key the revocation
  // list holds). When the check could not be made, the error has no detail
  // and says why: the context's error (cancelled, or "context deadline
  // exceeded" at the time limit), ssh-keygen missing ("look up …"), "ssh-keygen:
  // output larger than 65536 bytes", a file not written ("write <path>: …").
  [[nodiscard]] std::expected<std::string, Error> Verify(
      const Context& ctx, std::string_view allowedSigners, std::string_view message,
      std::string_view signature,
      std::optional<std::string_view> revocationList = std::nullopt) const;

 private:
  std::string sshKeygen_;
  std::chrono::milliseconds timeLimit_;
  std::filesystem::path workDirectory_;
};

}  // namespace vantu::signing
