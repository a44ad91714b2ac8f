// server.h: vantu-server's HTTP front: the agent's three endpoints, the
// operator API, the dashboard and /metrics over one Store, served by
// HttpServer (http_server.h).
//
//   Server server({.Token = "s3cret"});
//   auto port = server.Bind("127.0.0.1", 0);   // 0 picks a free port
//   std::thread t([&] { server.Serve(); });
//   ...
//   server.Stop(); t.join();
//
// Agent endpoints (a bearer token is required on each when Token is set):
//   POST /api/v1/agent/report                 a report; 200 {"code":0,"message":"ok"};
//                                             503 when it names a new host and
//                                             the store keeps its most hosts
//   GET  /api/v1/agent/tasks/poll?hostname=h  204, or 200 with the pending tasks
//   POST /api/v1/agent/tasks/{id}/result      a result; 200, 404 for an unknown
//                                             id, 409 unless it is dispatched, 400
//                                             for a status other than success,
//                                             failed, timeout; 413
//                                             over MaxResultBytes, which also
//                                             marks the task failed
// Host names are at most 253 bytes; a longer one is a 400. Who may call
// what is auth.h's: a host's own token acts for its host name only (403 for
// another's name or task), an operator's token is no agent's (403).
// Operator API, metrics and dashboard (with Token set they take the same
// token, as a bearer token or as the password of HTTP basic authentication;
// an operator's token likewise, or the session of the dashboard's login; a
// host's token is 403, an operator with the read role gets 403 for what
// changes tasks):
//   POST   /api/v1/tasks   {"hostname","type","command","timeout"} -> 201 {"task_id"};
//                          a signed task's "nonce","expires","signature" are
//                          kept and handed on in the poll as they came
//   GET    /api/v1/tasks, /api/v1/tasks/{id}, /api/v1/hosts
//   DELETE /api/v1/tasks/{id}  cancels a pending task: 204; 409 once it was
//                              dispatched (or done), 404 for an unknown id
//   POST   /api/v1/tasks/{id}/requeue  queues a lost task again: 201 {"task_id"}
//                              of the new task; 409 unless it is lost (and
//                              not queued again already), 404 for an unknown id
//   GET    /metrics        every host's latest report for Prometheus
//   GET    /               the dashboard; /?notice=<id> shows the outcome of a
//                          form that failed, with what was typed, and does
//                          not reload itself
//   GET    /login, POST /login, POST /logout   the dashboard's login form, a
//                          session started for an operator's token (303 to
//                          / with its cookie), and its end
//   POST   /ui/tasks, /ui/tasks/{id}/cancel   the dashboard's forms: 303 to /
//                          when done, to /?notice=<id> when refused (403 for
//                          a form of another page)
// Bodies that do not decode get 400 with {"error": reason} and change
// nothing; unknown paths 404. A body over MaxBodyBytes (MaxResultBytes for a
// result) gets 413 whatever its framing, before it is decoded: a declared
// length is refused before any of the body is read, a chunked body as soon
// as it passes the limit; the connection is then closed after a lingering
// close (http_server.h). Two different Content-Length headers are a 400. A
// handler failure is answered 500, a store that cannot be reached 503; the
// server keeps running.
//
// Thread-safe: Stop() may be called from any thread. Connections live on the
// thread that calls Serve(); handlers run on HttpServer's workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "dashboard.h"
#include "http_server.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "process_metrics.h"
#include "store.h"

namespace vantu::server {

struct ServerOptions {
  // What the server keeps (store.h); required.
  std::shared_ptr<Store> Storage{};
  std::string Token{};  // empty: nothing is checked
  size_t MaxBodyBytes = 8 * 1024 * 1024;
  // A task result's body; one over it marks the task failed.
  size_t MaxResultBytes = 256 * 1024 * 1024;
  // /metrics leaves out a host whose last report (or poll) is older.
  std::chrono::seconds MetricsStaleAfter{300};
  ConnectionLimits Connections{};
  // The wall clock of every stored time; empty: the system clock.
  std::function<Clock::time_point()> Now{};
  // Receives one line per answered request ("POST /api/v1/agent/report 200
  // 27B 127.0.0.1"); may be empty.
  std::function<void(std::string_view line)> Log{};
  // The `process` label of this process's own counters in /metrics
  // (process_metrics.h); empty: "<host name>:<pid>".
  std::string ProcessName{};
  // Proxies whose X-Forwarded-For names the client in the task trail
  // (auth.h).
  std::vector<std::string> TrustedProxies{};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port; port 0 picks a free one. Returns the bound
  // port, or kUnavailable when the address cannot be bound.
  [[nodiscard]] std::expected<int, Error> Bind(const std::string& host, int port);
  // Serves until Stop(); call after a successful Bind(). Blocks; returns at
  // once when Stop() came first.
  void Serve();
  void Stop();

  Store& store() { return *store_; }

 private:
  using Params = std::multimap<std::string, std::string>;
  using Handler = std::function<void(HttpRequest&, HttpResponse&)>;

  // A form's outcome, kept for the page a refused form is sent to.
  struct Notice {
    std::string Text;
    std::optional<TaskForm> Form;
    Clock::time_point At;
  };

  // One route: a method and a path whose "*" segments match any one
  // non-empty segment (the request's Params).
  struct RouteEntry {
    std::string Method;
    std::string Pattern;
    std::string Name;  // "METHOD pattern", as /metrics names it
    HttpRoute Route;
  };

  Clock::time_point now() const;
  void routes();
  void add(std::string method, std::string pattern, Handler handler, size_t bodyLimit = 0,
           std::function<std::string(const HttpRequest&)> tooLarge = {});
  // The route of a request's head, the 404 route when none matches; sets
  // the request's Route to its name ("other" for none).
  const HttpRoute* route(HttpRequest& req) const;
  // ---- Who may do what (server_auth.cc) ----
  enum class Need { kRead, kRun };
  // The principal of an agent request; nullopt after answering 401 (no or a
  // wrong token), 403 (an operator's token) or 503.
  std::optional<Principal> agentPrincipal(const HttpRequest& req, HttpResponse& res) const;
  // The principal of an operator request that may do `need`; nullopt after
  // answering 401, 403 (a host's token, or the read role for kRun) or 503.
  // `loginPage`: a 401 shows the login form when tokens were issued.
  std::optional<Principal> operatorPrincipal(const HttpRequest& req, HttpResponse& res, Need need,
                                             bool loginPage = false) const;
  // True when `who` may post results for task `taskID`: the task's own
  // host's token, or one for every host; answers 403 otherwise (an unknown
  // task is left to the store's 404).
  bool taskOfAgent(const Principal& who, const std::string& taskID, HttpResponse& res) const;
  // The trail's actor of a request.
  Actor actorOf(const Principal& who, const HttpRequest& req) const;
  // The secret the dashboard's forms carry for `who`.
  std::string formSecret(const Principal& who) const;
  // True when the form carries `who`'s form secret (and, for a session,
  // comes from a page of this server); answers 403 otherwise.
  bool formFromThisPage(const Principal& who, const HttpRequest& req, const Params& form,
                        HttpResponse& res) const;
  // The login form, the session it starts and its end.
  void authRoutes();
  void renderDashboard(const HttpRequest& req, HttpResponse& res, const Notice* notice,
                       const Principal& who) const;
  // Answers a form POST with 303 to a page that shows `text` (and `form`,
  // filled in as it was sent).
  void redirectWithNotice(HttpResponse& res, std::string text,
                          std::optional<TaskForm> form = std::nullopt);

  // A poll's tasks from its claim until the answer was written and the claim
  // committed, or released: a result for one of them, a read of it or its
  // cancellation waits for that, so that an agent quick to answer never
  // finds its task still pending, nor an operator who saw it dispatched.
  void beginHandout(const Claim& claim) EXCLUDES(handoutMu_);
  void endHandout(const Claim& claim) EXCLUDES(handoutMu_);
  void awaitHandout(const std::string& taskID) const EXCLUDES(handoutMu_);

  ServerOptions options_;
  std::shared_ptr<Store> store_;
  Authenticator auth_;
  mutable Mutex handoutMu_;
  mutable CondVar handoutDone_;
  std::multiset<std::string> handingOut_ GUARDED_BY(handoutMu_);
  std::string csrfToken_;
  mutable Mutex noticesMu_;
  std::map<std::string, Notice> notices_ GUARDED_BY(noticesMu_);  // by id; a few, for a few minutes
  std::vector<RouteEntry> routes_;  // written before serving, read-only after
  ProcessMetrics processMetrics_;
  HttpRoute notFound_;
  HttpServer http_;
};

// Compares in time that depends only on `expected`'s length.
bool ConstantTimeEquals(std::string_view presented, std::string_view expected);

// Form and query text (a=1&b=x+y%21) decoded: '+' is a space, %XX a byte.
std::multimap<std::string, std::string> ParseForm(std::string_view text);
// The first value of `key`; empty when there is none.
std::string FormValue(const std::multimap<std::string, std::string>& params,
                      const std::string& key);

}  // namespace vantu::server
