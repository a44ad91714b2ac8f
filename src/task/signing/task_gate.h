// task_gate.h: the decision whether a task of the backend may run, when the
// agent runs in signed mode.
//
// Signed mode is fixed at start for the agent's whole life: it is on when the
// policy file (see policy.h) exists then, even empty (then nothing runs), and
// never falls back to unsigned. A task may run when, in this order:
//   - it carries a signature, a nonce (16 to 64 of A-Z a-z 0-9 _ -) and an
//     expiry in RFC 3339, and none of host, nonce, expires and type holds a
//     line break or NUL;
//   - its expiry lies in the future, at most 7 days ahead;
//   - its nonce was not accepted before;
//   - the policy file reads and checks as it stands now;
//   - ssh-keygen finds that a key the policy allows signed the task's message
//     (message.h) for this host in the namespace "vantu-task";
//   - its nonce was recorded (and written to the state file, when there is
//     one).
// The cheap checks come first, so that a backend replaying old tasks or
// flooding forged ones costs no ssh-keygen run for the first and at most
// three for each of the second.
//
// Not thread-safe: it belongs to the task worker.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "task/signing/nonce_store.h"
#include "task/signing/policy.h"
#include "task/signing/verifier.h"

namespace vantu::signing {

// Why a task was refused.
enum class Refusal {
  kNoSignature,
  kBadField,      // nonce or expires missing, of another type or malformed; a line break
  kBadSignature,  // a forgery, a changed task, or one signed for another host
  kUnknownKey,
  kExpired,
  kTooFarAhead,
  kReplayed,
  kPolicyBroken,
  kNotChecked,   // ssh-keygen could not give an answer
  kNotRecorded,  // the nonce could not be written to the state file
};

struct Refused {
  Refusal reason;
  std::string text;  // the reason as the log and the task's result show it ("签名无效")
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

class TaskGate {
 public:
  // The gate of an agent that polls as `hostname`: nullopt when nothing is at
  // `policyPath` (unsigned mode). With a `stateDirectory`, accepted nonces are
  // kept in its file kNonceFileName. Fails when the policy cannot be read or
  // does not check, or the nonce file cannot be read (Load's and Open's
  // errors).
  [[nodiscard]] static std::expected<std::optional<TaskGate>, Error> Open(
      const std::filesystem::path& policyPath,
      const std::optional<std::filesystem::path>& stateDirectory, std::string hostname,
      Verifier verifier = Verifier());

  // The principal that signed the task, its nonce now recorded; or why it
  // must not run. Blocks while ssh-keygen runs.
  [[nodiscard]] std::expected<std::string, Refused> Admit(const Context& ctx,
                                                          const SignedTask& task);

 private:
  TaskGate(PolicyFile policy, NonceStore nonces, std::string hostname, Verifier verifier)
      : policy_(std::move(policy)),
        nonces_(std::move(nonces)),
        hostname_(std::move(hostname)),
        verifier_(std::move(verifier)) {}

  PolicyFile policy_;
  NonceStore nonces_;
  std::string hostname_;
  Verifier verifier_;
};

}  // namespace vantu::signing
