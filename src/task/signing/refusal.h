// refusal.h: why a signed task was refused, as the detail of an Error.
//
// Every failure of the signing gate (task_gate.h) is an Error whose text is
// the reason the log and the task's result show ("签名无效", "重放: nonce=…
// 已执行过") and whose detail (Error::Detail) is a Refusal, so that callers
// and tests tell the reasons apart without reading the text. The verifier's
// verdicts (verifier.h) carry the same vocabulary.
//
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vantu::signing {

enum class Refusal {
  kNone = 0,  // not a refusal: an error without this detail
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
  kSignatureTooLarge,
  kRevoked,
  kStateBroken,  // the nonce state file could not be read; the last (RefusalOf)
};

// A refusal whose text is `text`, code kPermissionDenied: the task may not
// run, and asking again will not change that.
[[nodiscard]] inline Error Refuse(Refusal reason, std::string text) {
  return Error(ErrorCode::kPermissionDenied, std::move(text), static_cast<int>(reason));
}

// A refusal whose text is "<prefix>: <cause's text>", with cause's code and
// cause reachable for Is() (Error::Wrap).
[[nodiscard]] inline Error Refuse(Refusal reason, std::string_view prefix, const Error& cause) {
  return Error::Wrap(prefix, cause, static_cast<int>(reason));
}

// The refusal `e` carries; kNone for an error that is none.
[[nodiscard]] inline Refusal RefusalOf(const Error& e) {
  const int d = e.Detail();
  if (d <= 0 || d > static_cast<int>(Refusal::kStateBroken)) return Refusal::kNone;
  return static_cast<Refusal>(d);
}

}  // namespace vantu::signing
