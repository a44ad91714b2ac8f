// task_gate.h: the decision whether a task of the backend may run, when the
// agent runs in signed mode.
//
// Signed mode is fixed at start for the agent's whole life: it is on when the
// policy file (see policy.h) exists then, even empty (then nothing runs), and
// never falls back to unsigned. When the operator named the file (the
// variable), it must exist. A task may run when, in this order:
//   - it carries a signature of at most 16 KiB, a nonce (16 to 64 of A-Z
//     a-z 0-9 _ -) and an expiry in RFC 3339, and none of host, nonce,
//     expires and type holds a line break or NUL;
//   - its expiry lies in the future, at most 7 days ahead, and after the
//     nonce store's floor (nonce_store.h), whatever the clock says now;
//   - the nonce store could be read (a malformed state file refuses every
//     task, naming the file, until it is mended or moved aside);
//   - its nonce was not accepted before;
//   - the policy file, and the revocation list when there is one, read and
//     check as they stand now;
//   - ssh-keygen finds that a key the policy allows signed the task's message
//     (message.h) for this host in the namespace "vantu-task", and that the
//     key is not revoked;
//   - its nonce was recorded (and written to the state file, when there is
//     one).
// Each refusal is an Error whose text is the reason the log and the task's
// result show ("签名无效") and whose detail is its Refusal (refusal.h).
// The cheap checks come first, so that a backend replaying old tasks or
// flooding forged ones costs no ssh-keygen run for the first and, for each
// of the second, at most three runs (four with a revocation list) of at most
// 5 s each: 15 s (20 s) of the worker per refused task, whatever the policy
// holds (verifier.h).
//
// Not thread-safe: it belongs to the task worker.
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
#include "task/signing/nonce_store.h"
#include "task/signing/policy.h"
#include "task/signing/refusal.h"
#include "task/signing/verifier.h"

namespace vantu::signing {

// A larger signature is refused before any ssh-keygen run: an armored SSH
// signature is a few hundred bytes to a few KiB.
inline constexpr size_t kMaxSignatureBytes = 16 * 1024;

// The wall clock by which expiries are judged and nonces dropped: the
// system's in the agent, one the test sets in tests.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};
const WallClock& SystemWallClock();

struct GateOptions {
  // The operator named the policy file: it must exist at start.
  bool policyRequired = false;
  // The revocation list (policy.h); when it exists, every check uses it.
  std::filesystem::path revokedKeys = std::string(kDefaultRevokedKeys);
  // The operator named the list: it must exist, at start and later.
  bool revokedKeysRequired = false;
  // Outlives the gate; nullptr means SystemWallClock().
  const WallClock* clock = nullptr;
};

// The signed fields of one task as the poll answer carried them; nullptr for
// a field that was missing or not a string.
struct SignedTask {
  std::string_view type;
  std::string_view command;
  int64_t timeout = 0;
  const std::string* nonce = nullptr;
  const std::string* expires = nullptr;
  const std::string* signature = nullptr;
};

// The signed fields of `task` checked on their own (the first of the checks
// above, and the size of the signature), with the expiry they name and the
// message the signature must cover for `hostname`. Fails with the refusal
// kNoSignature, kSignatureTooLarge or kBadField. Pure.
struct CheckedFields {
  std::chrono::system_clock::time_point expires;
  std::string message;
};
[[nodiscard]] std::expected<CheckedFields, Error> CheckSignedFields(std::string_view hostname,
                                                                    const SignedTask& task);

class TaskGate {
 public:
  // The gate of an agent that polls as `hostname`: nullopt when nothing is at
  // `policyPath` (unsigned mode) and the policy is not required. With a
  // `stateDirectory`, accepted nonces are kept in its file kNonceFileName.
  // Fails when a required file is missing ("open <path>: no such file or
  // directory"), or the policy or the revocation list cannot be read, is not
  // in a trusted place or does not check (Load's errors). A nonce file that
  // cannot be read is no failure here: the gate then refuses every task
  // until it can be (StateError()).
  [[nodiscard]] static std::expected<std::optional<TaskGate>, Error> Open(
      const std::filesystem::path& policyPath,
      const std::optional<std::filesystem::path>& stateDirectory, std::string hostname,
      Verifier verifier = Verifier(), GateOptions options = {});

  // The principal that signed the task, its nonce now recorded; or the
  // refusal that says why it must not run. Blocks while ssh-keygen runs.
  [[nodiscard]] std::expected<std::string, Error> Admit(const Context& ctx, const SignedTask& task);

  // Why the nonce file cannot be read, while it cannot.
  const std::optional<Error>& StateError() const { return stateError_; }

 private:
  TaskGate(PolicyFile policy, std::string hostname, Verifier verifier, GateOptions options)
      : policy_(std::move(policy)),
        hostname_(std::move(hostname)),
        verifier_(std::move(verifier)),
        options_(std::move(options)) {}

  const WallClock& clock() const { return options_.clock ? *options_.clock : SystemWallClock(); }
  // The revocation list as it stands now: nullopt when there is none.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> revocationList();

  PolicyFile policy_;
  NonceStore nonces_;
  std::optional<std::filesystem::path> nonceFile_;
  std::optional<Error> stateError_;
  std::optional<PolicyFile> revoked_;
  std::string hostname_;
  Verifier verifier_;
  GateOptions options_;
};

}  // namespace vantu::signing
