#include "tokens.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "codec.h"

namespace vantu::server {
namespace {

std::string hex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace

std::expected<std::string, Error> NewToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(Error(ErrorCode::kInternal, "no random bytes from OpenSSL"));
  }
  return hex(bytes.data(), bytes.size());
}

std::string HashToken(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  // SHA-256 through OpenSSL cannot fail but for memory; an empty digest then
  // matches no token.
  if (EVP_Digest(token.data(), token.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return hex(digest.data(), n);
}

std::string SessionFormSecret(std::string_view sessionID) {
  return HashToken(fmt::format("vantu-form:{}", sessionID));
}

std::optional<OperatorRole> ParseRole(std::string_view name) {
  if (name == "read") return OperatorRole::kRead;
  if (name == "run") return OperatorRole::kRun;
  return std::nullopt;
}

std::string_view RoleName(OperatorRole role) { return role == OperatorRole::kRun ? "run" : "read"; }

std::expected<void, Error> CheckOperatorName(std::string_view name) {
  auto invalid = [](std::string_view why) {
    return std::unexpected(Error(ErrorCode::kInvalidArgument, std::string(why)));
  };
  if (name.empty() || name.size() > kMaxOperatorNameBytes) {
    return invalid(fmt::format("operator name: want 1 to {} bytes", kMaxOperatorNameBytes));
  }
  if (name.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._@-") !=
      std::string_view::npos) {
    return invalid("operator name: only A-Z a-z 0-9 . _ @ -");
  }
  if (name == kFleetTokenActor || name == kAnonymousActor) {
    return invalid(fmt::format("operator name: \"{}\" is what the trail calls others", name));
  }
  return {};
}

std::expected<std::string, Error> IssueToken(Store& store, TokenKind kind, const std::string& name,
                                             OperatorRole role, Clock::time_point now) {
  if (kind == TokenKind::kHost) {
    if (auto valid = CheckHostname(name); !valid) {
      return std::unexpected(Error(ErrorCode::kInvalidArgument, valid.error().Message()));
    }
  } else if (auto valid = CheckOperatorName(name); !valid) {
    return std::unexpected(valid.error());
  }
  auto token = NewToken();
  if (!token) return std::unexpected(token.error());
  if (auto added = store.AddToken(kind, name, role, HashToken(*token), now); !added) {
    return std::unexpected(added.error());
  }
  return token;
}

}  // namespace vantu::server
