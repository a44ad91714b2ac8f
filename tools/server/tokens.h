// tokens.h: the bearer tokens vantu-server issues, and how it keeps them.
//
// A token is 32 bytes from OpenSSL's RAND_bytes (a CSPRNG), written as 64
// hex digits, shown once when issued. The store keeps only its SHA-256 (hex):
// with 256 random bits a plain, unsalted hash cannot be reversed or guessed,
// and a lookup by hash needs no secret of its own. A dashboard session id is
// made and kept the same way; the session's form secret is derived from its
// id, so every server process on the store knows it and no page of another
// site can.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store.h"

namespace vantu::server {

// The longest operator name taken.
inline constexpr size_t kMaxOperatorNameBytes = 64;
// What changes made with the shared token and without any token are
// recorded as.
inline constexpr std::string_view kFleetTokenActor = "fleet-token";
inline constexpr std::string_view kAnonymousActor = "anonymous";
// The prefix of a host token's actor name: "host:web-01".
inline constexpr std::string_view kHostActorPrefix = "host:";

// A new token (64 hex digits); kInternal when OpenSSL has no randomness to give.
[[nodiscard]] std::expected<std::string, Error> NewToken();
// The SHA-256 of `token`, as 64 lower-case hex digits.
std::string HashToken(std::string_view token);
// The form secret of the dashboard session whose id is `sessionID`.
std::string SessionFormSecret(std::string_view sessionID);

// "read" or "run"; nullopt for any other text.
std::optional<OperatorRole> ParseRole(std::string_view name);
std::string_view RoleName(OperatorRole role);

// An operator's name: 1 to 64 of A-Z a-z 0-9 . _ @ -, and none of the names
// the trail uses for others ("fleet-token", "anonymous"); kInvalidArgument
// with the reason otherwise.
[[nodiscard]] std::expected<void, Error> CheckOperatorName(std::string_view name);

// Issues a token of `kind` for `name` into `store` and returns it (the only
// time it is seen). kFailedPrecondition when `name` has a live token of that
// kind already; kInvalidArgument for a name that cannot have one.
[[nodiscard]] std::expected<std::string, Error> IssueToken(Store& store, TokenKind kind,
                                                           const std::string& name,
                                                           OperatorRole role,
                                                           Clock::time_point now);

}  // namespace vantu::server
