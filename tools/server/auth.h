// auth.h: who a request comes from, and from where.
//
// A request presents at most one credential: a bearer token (the agent's
// way, and curl's), an operator token or the shared token as the password of
// HTTP basic authentication (a browser's prompt), or the session cookie of
// the dashboard's login. The shared fleet token (-token) is compared in
// constant time and is everyone at once: every host, and an operator with
// the run role. Any other token is looked up by its hash in the store
// (tokens.h): a host's token is that host only, an operator's has its role.
// Without a shared token, and before any token was ever issued, nothing is
// asked for (the development default): every request is "anonymous", with
// every right.
//
// Thread-safe; Identify blocks on the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"
#include "store.h"

namespace vantu::server {

// The dashboard session's cookie.
inline constexpr std::string_view kSessionCookie = "vantu_session";
// How long a dashboard session lasts from its login.
inline constexpr std::chrono::hours kSessionLifetime{12};

enum class PrincipalKind { kAnonymous, kFleet, kHost, kOperator };

struct Principal {
  PrincipalKind Kind = PrincipalKind::kAnonymous;
  std::string Name;  // the host's or the operator's name
  OperatorRole Role = OperatorRole::kRun;
  std::string SessionID{};  // set when a session cookie made it

  // The name the trail records: "anonymous", "fleet-token", "host:NAME", or
  // the operator's name.
  std::string ActorName() const;
  // May act for `hostname` as its agent.
  bool IsAgentFor(std::string_view hostname) const;
  // May queue, cancel and requeue tasks.
  bool CanRun() const;
};

// Why Identify found no principal: no credential, or a wrong one (401), or
// the store could not say (503).
enum class AuthFailure { kUnauthorized, kStoreFailed };

struct AuthOptions {
  std::shared_ptr<Store> Storage{};
  std::string FleetToken{};  // empty: none
  // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed: exact
  // addresses as the server sees them ("127.0.0.1", "::1").
  std::vector<std::string> TrustedProxies{};
};

class Authenticator {
 public:
  explicit Authenticator(AuthOptions options);

  // The principal `req` presents. A bearer token always; basic
  // authentication and the session cookie only when `operatorWays` (an
  // agent presents neither).
  [[nodiscard]] std::expected<Principal, AuthFailure> Identify(const HttpRequest& req,
                                                               bool operatorWays,
                                                               Clock::time_point now) const;
  // True once a token is asked for: a shared token, or any token ever
  // issued (read from the store until then, at most once a second).
  [[nodiscard]] std::expected<bool, Error> Required() const;
  bool HasFleetToken() const { return !options_.FleetToken.empty(); }

  // The client's address: the peer's, or, when the peer is a trusted proxy,
  // the last address of X-Forwarded-For before it that is not one (the
  // peer's when that header is missing or not an address list).
  std::string ClientAddress(const HttpRequest& req) const;
  // True when a trusted proxy says the client came over TLS
  // (X-Forwarded-Proto: https).
  bool OverTLS(const HttpRequest& req) const;

 private:
  bool trusted(std::string_view address) const;
  std::expected<std::optional<Principal>, AuthFailure> fromToken(std::string_view token) const;

  AuthOptions options_;
  mutable std::atomic<bool> tokensIssued_{false};  // once true, stays so
  // When the store last said there were no tokens (steady milliseconds).
  mutable std::atomic<int64_t> noTokensAt_{INT64_MIN / 2};
};

// The value of cookie `name` in the request's Cookie headers; empty when
// there is none.
std::string CookieValue(const HttpRequest& req, std::string_view name);

// The dashboard's login page: a form for an operator token, with `notice`
// above it when not empty.
std::string RenderLoginPage(std::string_view notice);

}  // namespace vantu::server
