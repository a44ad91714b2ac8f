#include "task/signing/task_gate.h"

#include <fmt/format.h>

#include "platform/time_format.h"
#include "task/signing/message.h"

namespace vantu::signing {
namespace {

[[nodiscard]] std::unexpected<Error> refuse(Refusal reason, std::string text) {
  return std::unexpected(Refuse(reason, std::move(text)));
}

[[nodiscard]] std::unexpected<Error> refuse(Refusal reason, std::string_view prefix,
                                            const Error& cause) {
  return std::unexpected(Refuse(reason, prefix, cause));
}

class SystemWall final : public WallClock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

// A file the operator named that is not there: the error of its open.
[[nodiscard]] Error missing(const std::filesystem::path& p) {
  return Error::FromErrno("open", p.string(), ENOENT);
}

}  // namespace

const WallClock& SystemWallClock() {
  static const SystemWall clock;
  return clock;
}

std::expected<std::optional<TaskGate>, Error> TaskGate::Open(
    const std::filesystem::path& policyPath,
    const std::optional<std::filesystem::path>& stateDirectory, std::string hostname,
    Verifier verifier, GateOptions options) {
  auto policy = PolicyFile::Load(policyPath);
  if (!policy) return std::unexpected(policy.error());
  if (!*policy) {
    if (options.policyRequired) return std::unexpected(missing(policyPath));
    return std::optional<TaskGate>();
  }
  auto revoked = PolicyFile::Load(options.revokedKeys, PolicyFile::Kind::kRevocationList);
  if (!revoked) return std::unexpected(revoked.error());
  if (!*revoked && options.revokedKeysRequired) {
    return std::unexpected(missing(options.revokedKeys));
  }
  TaskGate gate(std::move(**policy), std::move(hostname), std::move(verifier), std::move(options));
  gate.revoked_ = std::move(*revoked);
  if (stateDirectory) {
    gate.nonceFile_ = *stateDirectory / kNonceFileName;
    auto opened = NonceStore::Open(*gate.nonceFile_, gate.clock().Now());
    if (opened) {
      gate.nonces_ = std::move(*opened);
    } else {
      gate.stateError_ = opened.error();
    }
  }
  return std::optional<TaskGate>(std::move(gate));
}

std::expected<std::optional<std::string>, Error> TaskGate::revocationList() {
  if (!revoked_) {
    auto loaded = PolicyFile::Load(options_.revokedKeys, PolicyFile::Kind::kRevocationList);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) {
      if (options_.revokedKeysRequired) return std::unexpected(missing(options_.revokedKeys));
      return std::optional<std::string>();
    }
    revoked_ = std::move(*loaded);
  }
  // Once there, its disappearance is no reason to trust a revoked key again.
  auto text = revoked_->Current();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<CheckedFields, Error> CheckSignedFields(std::string_view hostname,
                                                      const SignedTask& task) {
  if (!task.signature) return refuse(Refusal::kNoSignature, "无签名");
  if (task.signature->size() > kMaxSignatureBytes) {
    return refuse(
        Refusal::kSignatureTooLarge,
        fmt::format("签名过大: {} 字节, 上限 {} 字节", task.signature->size(), kMaxSignatureBytes));
  }
  if (!task.nonce) return refuse(Refusal::kBadField, "签名字段无效: nonce 缺失或不是字符串");
  if (!task.expires) return refuse(Refusal::kBadField, "签名字段无效: expires 缺失或不是字符串");
  if (!ValidNonce(*task.nonce)) {
    return refuse(Refusal::kBadField, "签名字段无效: nonce 须为 16 到 64 个 A-Z a-z 0-9 _ - 字符");
  }
  auto expires = ParseRFC3339(*task.expires);
  if (!expires) return refuse(Refusal::kBadField, "签名字段无效: expires 不是 RFC 3339 时间");
  auto message = BuildMessage({.host = hostname,
                               .nonce = *task.nonce,
                               .expires = *task.expires,
                               .type = task.type,
                               .timeout = task.timeout,
                               .command = task.command});
  if (!message) return refuse(Refusal::kBadField, "签名字段无效", message.error());
  return CheckedFields{*expires, std::move(*message)};
}

std::expected<std::string, Error> TaskGate::Admit(const Context& ctx, const SignedTask& task) {
  auto fields = CheckSignedFields(hostname_, task);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto* expires = &fields->expires;
  const std::string* message = &fields->message;

  auto now = clock().Now();
  if (*expires <= now) return refuse(Refusal::kExpired, "已过期: expires=" + *task.expires);
  if (*expires > now + kMaxValidity) {
    return refuse(Refusal::kTooFarAhead, "有效期超过 7 天: expires=" + *task.expires);
  }
  if (stateError_) {
    // Read again each time: mended, or moved aside by the operator.
    auto reopened = NonceStore::Open(*nonceFile_, now);
    if (!reopened) {
      stateError_ = reopened.error();
      return refuse(Refusal::kStateBroken, "nonce 记录文件异常", *stateError_);
    }
    nonces_ = std::move(*reopened);
    stateError_.reset();
  }
  if (const int64_t floor = nonces_.Floor();
      floor != 0 &&
      *expires <= std::chrono::system_clock::time_point(std::chrono::seconds(floor))) {
    return refuse(
        Refusal::kExpired,
        "已过期: expires=" + *task.expires + " 不晚于已清理 nonce 的最晚期限 " +
            FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(floor))));
  }
  if (nonces_.Seen(*task.nonce, now)) {
    return refuse(Refusal::kReplayed, "重放: nonce=" + *task.nonce + " 已执行过");
  }

  auto policy = policy_.Current();
  if (!policy) return refuse(Refusal::kPolicyBroken, "签名策略文件异常", policy.error());
  auto revoked = revocationList();
  if (!revoked) return refuse(Refusal::kPolicyBroken, "签名吊销列表异常", revoked.error());

  auto principal =
      verifier_.Verify(ctx, *policy, *message, *task.signature,
                       *revoked ? std::optional<std::string_view>(**revoked) : std::nullopt);
  if (!principal) {
    // The verifier's verdicts, as posted; any other failure is no verdict.
    switch (RefusalOf(principal.error())) {
      case Refusal::kBadSignature:
        return refuse(Refusal::kBadSignature, "签名无效");
      case Refusal::kUnknownKey:
        return refuse(Refusal::kUnknownKey, "签名密钥未获授权");
      case Refusal::kRevoked:
        return refuse(Refusal::kRevoked, "签名密钥已吊销");
      default:
        break;
    }
    return refuse(Refusal::kNotChecked, "签名无法校验", principal.error());
  }

  if (auto recorded = nonces_.Accept(*task.nonce, *expires, now); !recorded) {
    return refuse(Refusal::kNotRecorded, "nonce 无法记录", recorded.error());
  }
  return std::move(*principal);
}

}  // namespace vantu::signing
