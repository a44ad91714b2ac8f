// audit.h: what a task's trail says of its signature, from the result the
// agent posted.
//
// An agent with a policy file that refuses a task for its signature posts
// exit code -1, status "failed" and "任务签名拒绝: " followed by the reason
// as the result, and runs nothing. An agent that ran a signed task says
// nothing of it: neither which key signed it nor whether it checked at all
// (one without a policy file ignores the signature), so the trail can only
// say that the task was signed and not refused.
#pragma once

#include <string>
#include <string_view>

#include "store.h"

namespace vantu::server {

// The result text of a task the agent refused for its signature.
inline constexpr std::string_view kSignatureRefusal = "任务签名拒绝: ";
// What the trail keeps: "refused: REASON", "not refused", or empty.
inline constexpr std::string_view kSignatureRefused = "refused: ";
inline constexpr std::string_view kSignatureNotRefused = "not refused";
// The most of a refusal's reason the trail keeps.
inline constexpr size_t kMaxRefusalBytes = 1024;

// "refused: REASON" when `result` is the agent's refusal of the task for
// its signature (whether the task was signed or not); "not refused" for a
// signed task with any other result; empty for an unsigned task that was
// not refused.
std::string SignatureVerdict(const TaskSigning& signing, const TaskResult& result);

// True when `signing` holds a signature the agent would check.
bool IsSigned(const TaskSigning& signing);

}  // namespace vantu::server
