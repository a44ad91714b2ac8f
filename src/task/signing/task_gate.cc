#include "task/signing/task_gate.h"

#include <fmt/format.h>

#include "task/signing/message.h"

namespace vantu::signing {
namespace {

std::unexpected<Refused> refuse(Refusal reason, std::string text) {
  return std::unexpected(Refused{reason, std::move(text)});
}

}  // namespace

std::expected<std::optional<TaskGate>, Error> TaskGate::Open(
    const std::filesystem::path& policyPath,
    const std::optional<std::filesystem::path>& stateDirectory, std::string hostname,
    Verifier verifier) {
  auto policy = PolicyFile::Load(policyPath);
  if (!policy) return std::unexpected(policy.error());
  if (!*policy) return std::optional<TaskGate>();
  NonceStore nonces;
  if (stateDirectory) {
    auto opened = NonceStore::Open(*stateDirectory / kNonceFileName, NonceStore::Clock::now());
    if (!opened) return std::unexpected(opened.error());
    nonces = std::move(*opened);
  }
  return std::optional<TaskGate>(
      TaskGate(std::move(**policy), std::move(nonces), std::move(hostname), std::move(verifier)));
}

std::expected<std::string, Refused> TaskGate::Admit(const Context& ctx, const SignedTask& task) {
  if (!task.signature) return refuse(Refusal::kNoSignature, "无签名");
  if (!task.nonce) return refuse(Refusal::kBadField, "签名字段无效: nonce 缺失或不是字符串");
  if (!task.expires) return refuse(Refusal::kBadField, "签名字段无效: expires 缺失或不是字符串");
  if (!ValidNonce(*task.nonce)) {
    return refuse(Refusal::kBadField, "签名字段无效: nonce 须为 16 到 64 个 A-Z a-z 0-9 _ - 字符");
  }
  auto expires = ParseRFC3339(*task.expires);
  if (!expires) return refuse(Refusal::kBadField, "签名字段无效: expires 不是 RFC 3339 时间");
  auto message = BuildMessage({.host = hostname_,
                               .nonce = *task.nonce,
                               .expires = *task.expires,
                               .type = task.type,
                               .timeout = task.timeout,
                               .command = task.command});
  if (!message) return refuse(Refusal::kBadField, "签名字段无效: " + message.error().Message());

  auto now = NonceStore::Clock::now();
  if (*expires <= now) return refuse(Refusal::kExpired, "已过期: expires=" + *task.expires);
  if (*expires > now + kMaxValidity) {
    return refuse(Refusal::kTooFarAhead, "有效期超过 7 天: expires=" + *task.expires);
  }
  if (nonces_.Seen(*task.nonce, now)) {
    return refuse(Refusal::kReplayed, "重放: nonce=" + *task.nonce + " 已执行过");
  }

  auto policy = policy_.Current();
  if (!policy)
    return refuse(Refusal::kPolicyBroken, "签名策略文件异常: " + policy.error().Message());

  auto principal = verifier_.Verify(ctx, *policy, *message, *task.signature);
  if (!principal) {
    switch (principal.error().fault) {
      case SignatureFault::kBad:
        return refuse(Refusal::kBadSignature, "签名无效");
      case SignatureFault::kUnknownKey:
        return refuse(Refusal::kUnknownKey, "签名密钥未获授权");
      case SignatureFault::kNotChecked:
        break;
    }
    return refuse(Refusal::kNotChecked, "签名无法校验: " + principal.error().detail);
  }

  if (auto recorded = nonces_.Accept(*task.nonce, *expires, now); !recorded) {
    return refuse(Refusal::kNotRecorded, "nonce 无法记录: " + recorded.error().Message());
  }
  return std::move(*principal);
}

}  // namespace vantu::signing
