#include "auth.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "codec.h"
#include "dashboard.h"
#include "platform/text.h"
#include "server.h"
#include "tokens.h"

namespace vantu::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string Principal::ActorName() const {
  switch (Kind) {
    case PrincipalKind::kAnonymous:
      return std::string(kAnonymousActor);
    case PrincipalKind::kFleet:
      return std::string(kFleetTokenActor);
    case PrincipalKind::kHost:
      return std::string(kHostActorPrefix) + Name;
    case PrincipalKind::kOperator:
      return Name;
  }
  return "";
}

bool Principal::IsAgentFor(std::string_view hostname) const {
  return Kind == PrincipalKind::kAnonymous || Kind == PrincipalKind::kFleet ||
         (Kind == PrincipalKind::kHost && Name == hostname);
}

bool Principal::CanRun() const {
  return Kind == PrincipalKind::kAnonymous || Kind == PrincipalKind::kFleet ||
         (Kind == PrincipalKind::kOperator && Role == OperatorRole::kRun);
}

Authenticator::Authenticator(AuthOptions options) : options_(std::move(options)) {}

std::expected<bool, Error> Authenticator::Required() const {
  if (HasFleetToken() || tokensIssued_.load(std::memory_order_relaxed)) return true;
  // Without any token the store is asked at most once a second: a token
  // issued meanwhile is asked for from then on.
  int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  if (at - noTokensAt_.load(std::memory_order_relaxed) < 1000) return false;
  auto any = options_.Storage->AnyTokens();
  if (!any) return std::unexpected(any.error());
  if (*any) {
    tokensIssued_.store(true, std::memory_order_relaxed);
  } else {
    noTokensAt_.store(at, std::memory_order_relaxed);
  }
  return *any;
}

std::expected<std::optional<Principal>, AuthFailure> Authenticator::fromToken(
    std::string_view token) const {
  if (HasFleetToken() && ConstantTimeEquals(token, options_.FleetToken)) {
    return Principal{.Kind = PrincipalKind::kFleet, .Name = {}};
  }
  if (token.empty()) return std::nullopt;
  // The hash is compared by the store's index: what a lookup's time could
  // tell is about the hash, not the token.
  auto found = options_.Storage->FindToken(HashToken(token));
  if (!found) return std::unexpected(AuthFailure::kStoreFailed);
  if (!*found) return std::nullopt;
  tokensIssued_.store(true, std::memory_order_relaxed);
  const TokenRecord& t = **found;
  return Principal{
      .Kind = t.Kind == TokenKind::kHost ? PrincipalKind::kHost : PrincipalKind::kOperator,
      .Name = t.Name,
      .Role = t.Role};
}

std::expected<Principal, AuthFailure> Authenticator::Identify(const HttpRequest& req,
                                                              bool operatorWays,
                                                              Clock::time_point now) const {
  std::string header = req.Header("Authorization");
  std::optional<std::string> presented;
  if (header.starts_with("Bearer ")) {
    presented = header.substr(7);
  } else if (operatorWays && startsWithNoCase(header, "Basic ")) {
    // Any user name; the token is the password.
    auto decoded = DecodeBase64(std::string_view(header).substr(6));
    if (decoded) {
      if (auto colon = decoded->find(':'); colon != std::string::npos) {
        presented = decoded->substr(colon + 1);
      }
    }
  }
  if (presented) {
    auto principal = fromToken(*presented);
    if (!principal) return std::unexpected(principal.error());
    if (*principal) return **principal;
  } else if (operatorWays && header.empty()) {
    if (std::string id = CookieValue(req, kSessionCookie); !id.empty()) {
      auto session = options_.Storage->FindSession(HashToken(id), now);
      if (!session) return std::unexpected(AuthFailure::kStoreFailed);
      if (*session) {
        return Principal{.Kind = PrincipalKind::kOperator,
                         .Name = (*session)->Name,
                         .Role = (*session)->Role,
                         .SessionID = id};
      }
    }
  }
  auto required = Required();
  if (!required) return std::unexpected(AuthFailure::kStoreFailed);
  if (*required) return std::unexpected(AuthFailure::kUnauthorized);
  return Principal{};
}

bool Authenticator::trusted(std::string_view address) const {
  return std::ranges::find(options_.TrustedProxies, address) != options_.TrustedProxies.end();
}

std::string Authenticator::ClientAddress(const HttpRequest& req) const {
  if (!trusted(req.RemoteAddr)) return req.RemoteAddr;
  std::vector<std::string_view> hops;
  std::vector<std::string> headers;
  for (size_t i = 0, n = req.HeaderCount("X-Forwarded-For"); i < n; ++i) {
    headers.push_back(req.Header("X-Forwarded-For", i));
  }
  for (const std::string& h : headers) {
    std::string_view rest = h;
    while (true) {
      size_t comma = rest.find(',');
      hops.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // From the nearest hop back: each trusted proxy vouches for the one before.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!isAddress(*it)) return req.RemoteAddr;
    if (!trusted(*it)) return std::string(*it);
  }
  return hops.empty() ? req.RemoteAddr : std::string(hops.front());
}

bool Authenticator::OverTLS(const HttpRequest& req) const {
  return trusted(req.RemoteAddr) &&
         EqualsIgnoringAsciiCase(trim(req.Header("X-Forwarded-Proto")), "https");
}

std::string CookieValue(const HttpRequest& req, std::string_view name) {
  for (size_t i = 0, n = req.HeaderCount("Cookie"); i < n; ++i) {
    std::string header = req.Header("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      if (size_t eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return "";
}

std::string RenderLoginPage(std::string_view notice) {
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>vantu-server: log in</title><style>"
      "body{font-family:system-ui,sans-serif;margin:3em auto;max-width:28em;padding:0 1em}"
      "input{font:inherit;width:100%;box-sizing:border-box;margin:.3em 0 1em}"
      ".notice{color:#a00}</style></head><body><h1>vantu-server</h1>";
  if (!notice.empty()) {
    out += fmt::format("<p class=\"notice\">{}</p>", EscapeHTML(notice));
  }
  out +=
      "<form method=\"post\" action=\"/login\"><label for=\"token\">Operator token</label>"
      "<input id=\"token\" name=\"token\" type=\"password\" autocomplete=\"current-password\" "
      "required autofocus><button type=\"submit\">Log in</button></form>"
      "<p>An operator token comes from <code>vantu-server token add-operator NAME -role "
      "read|run</code>.</p></body></html>\n";
  return out;
}

}  // namespace vantu::server
