// The server's gate: who a request comes from, what that principal may do,
// and the dashboard's login. The rules are in server.md, "Tokens and roles".
#include <fmt/format.h>

#include "auth.h"
#include "codec.h"
#include "server.h"
#include "tokens.h"

namespace vantu::server {
namespace {

constexpr char kJSON[] = "application/json";
constexpr char kHTML[] = "text/html; charset=utf-8";

void sendError(HttpResponse& res, int status, std::string_view reason) {
  res.Status = status;
  res.ContentType = kJSON;
  res.Body = EncodeError(reason);
}

void loginPage(HttpResponse& res, int status, std::string_view notice) {
  res.Status = status;
  res.ContentType = kHTML;
  res.Headers.emplace_back("Cache-Control", "no-store");
  res.Body = RenderLoginPage(notice);
}

// True unless the request names another site as where it came from: its
// Origin (or, without one, its Referer) must be this server as the browser
// reached it (its Host), over either scheme.
bool sameOrigin(const HttpRequest& req) {
  std::string host = req.Header("Host");
  std::string origin = req.Header("Origin");
  if (origin.empty()) {
    std::string referer = req.Header("Referer");
    if (referer.empty()) return true;
    for (const char* scheme : {"http://", "https://"}) {
      std::string base = scheme + host;
      if (referer == base || referer.starts_with(base + "/")) return true;
    }
    return false;
  }
  return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
}

}  // namespace

std::optional<Principal> Server::agentPrincipal(const HttpRequest& req, HttpResponse& res) const {
  auto who = auth_.Identify(req, false, now());
  if (!who) {
    if (who.error() == AuthFailure::kStoreFailed) {
      sendError(res, 503, "the store cannot check the token");
      return std::nullopt;
    }
    res.Headers.emplace_back("WWW-Authenticate", "Bearer");
    sendError(res, 401, "missing or wrong bearer token");
    return std::nullopt;
  }
  if (who->Kind == PrincipalKind::kOperator) {
    sendError(res, 403, "an operator's token cannot act as an agent");
    return std::nullopt;
  }
  return *who;
}

std::optional<Principal> Server::operatorPrincipal(const HttpRequest& req, HttpResponse& res,
                                                   Need need, bool showLogin) const {
  auto who = auth_.Identify(req, true, now());
  if (!who) {
    if (who.error() == AuthFailure::kStoreFailed) {
      sendError(res, 503, "the store cannot check the token");
      return std::nullopt;
    }
    // The shared token is asked for by the browser's prompt, as ever; an
    // operator token by the login form (a Bearer challenge, which browsers
    // do not prompt for).
    res.Headers.emplace_back(
        "WWW-Authenticate",
        auth_.HasFleetToken() ? "Basic realm=\"vantu-server\", charset=\"UTF-8\"" : "Bearer");
    if (showLogin) {
      if (auto issued = store_->AnyTokens(); issued && *issued) {
        loginPage(res, 401,
                  CookieValue(req, kSessionCookie).empty() ? "" : "Your session has ended.");
        return std::nullopt;
      }
    }
    sendError(res, 401, "missing or wrong token");
    return std::nullopt;
  }
  if (who->Kind == PrincipalKind::kHost) {
    sendError(res, 403, "a host's token cannot use the operator API");
    return std::nullopt;
  }
  if (need == Need::kRun && !who->CanRun()) {
    sendError(res, 403,
              fmt::format("operator {} has the read role; this needs the run role", who->Name));
    return std::nullopt;
  }
  return *who;
}

bool Server::taskOfAgent(const Principal& who, const std::string& taskID, HttpResponse& res) const {
  if (who.Kind != PrincipalKind::kHost) return true;
  auto task = store_->Task(taskID);
  if (!task) {
    sendError(res, 503, task.error().Message());
    return false;
  }
  if (*task && (*task)->Hostname != who.Name) {
    sendError(res, 403, fmt::format("task {} is not for host {}", taskID, who.Name));
    return false;
  }
  return true;
}

Actor Server::actorOf(const Principal& who, const HttpRequest& req) const {
  return Actor{who.ActorName(), auth_.ClientAddress(req)};
}

std::string Server::formSecret(const Principal& who) const {
  return who.SessionID.empty() ? csrfToken_ : SessionFormSecret(who.SessionID);
}

bool Server::formFromThisPage(const Principal& who, const HttpRequest& req, const Params& form,
                              HttpResponse& res) const {
  // The dashboard's forms carry a secret only this server's own page knows,
  // so a page of another site cannot post them on the operator's behalf; a
  // session's page must also say it is this server's.
  if (ConstantTimeEquals(FormValue(form, "csrf"), formSecret(who)) &&
      (who.SessionID.empty() || sameOrigin(req))) {
    return true;
  }
  res.Status = 403;
  res.ContentType = "text/plain";
  res.Body = "stale or foreign form; reload the dashboard and try again\n";
  return false;
}

void Server::authRoutes() {
  add("GET", "/login", [](const HttpRequest&, HttpResponse& res) { loginPage(res, 200, ""); });

  // An operator token in, a session cookie out: the cookie holds a random
  // id whose hash the store maps to the token, never the token itself.
  add("POST", "/login", [this](const HttpRequest& req, HttpResponse& res) {
    if (!sameOrigin(req)) {
      sendError(res, 403, "a login form of another site");
      return;
    }
    std::string token = FormValue(ParseForm(req.Body), "token");
    auto found = token.empty() ? std::expected<std::optional<TokenRecord>, Error>(std::nullopt)
                               : store_->FindToken(HashToken(token));
    if (!found) {
      sendError(res, 503, found.error().Message());
      return;
    }
    if (!*found || (*found)->Kind != TokenKind::kOperator) {
      loginPage(res, 401, "Not an operator token.");
      return;
    }
    auto id = NewToken();
    if (!id) {
      sendError(res, 500, id.error().Message());
      return;
    }
    Clock::time_point at = now();
    if (auto added = store_->AddSession(HashToken(*id), (*found)->ID, at, at + kSessionLifetime);
        !added) {
      sendError(res, 503, added.error().Message());
      return;
    }
    res.Status = 303;
    res.Headers.emplace_back("Location", "/");
    res.Headers.emplace_back(
        "Set-Cookie",
        fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", kSessionCookie, *id,
                    std::chrono::seconds(kSessionLifetime).count(),
                    auth_.OverTLS(req) ? "; Secure" : ""));
  });

  add("POST", "/logout", [this](const HttpRequest& req, HttpResponse& res) {
    auto who = operatorPrincipal(req, res, Need::kRead);
    if (!who) return;
    if (!formFromThisPage(*who, req, ParseForm(req.Body), res)) return;
    if (!who->SessionID.empty()) {
      if (auto ended = store_->EndSession(HashToken(who->SessionID)); !ended) {
        sendError(res, 503, ended.error().Message());
        return;
      }
    }
    res.Status = 303;
    res.Headers.emplace_back("Location", "/login");
    res.Headers.emplace_back("Set-Cookie",
                             fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict{}",
                                         kSessionCookie, auth_.OverTLS(req) ? "; Secure" : ""));
  });
}

}  // namespace vantu::server
