#include "server.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "codec.h"
#include "dashboard.h"
#include "fleet_view.h"
#include "metrics.h"
#include "platform/text.h"

namespace vantu::server {
namespace {

constexpr char kJSON[] = "application/json";
constexpr char kHTML[] = "text/html; charset=utf-8";
constexpr size_t kListedTasks = 100;
// GET /api/v1/hosts: hosts per page unless ?limit= says, and at most.
constexpr size_t kHostPage = 100;
constexpr size_t kMaxHostPage = 1000;
// Refused forms' notices: how many are kept and for how long.
constexpr size_t kKeptNotices = 64;
constexpr auto kNoticeLifetime = std::chrono::minutes(10);

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

void sendError(HttpResponse& res, int status, std::string_view reason) {
  res.Status = status;
  res.ContentType = kJSON;
  res.Body = EncodeError(reason);
}

void sendJSON(HttpResponse& res, std::string body, int status = 200) {
  res.Status = status;
  res.ContentType = kJSON;
  res.Body = std::move(body);
}

// A store call that failed for the store's own reason: 503 when it could not
// be reached (worth a retry), 500 otherwise.
void storeFailed(HttpResponse& res, const Error& error) {
  sendError(res, error.Code() == ErrorCode::kUnavailable ? 503 : 500, error.Message());
}

// A refused task call: 404 for an unknown id, 400 for a value the store
// does not take, 409 for a task in another state, else as storeFailed.
void taskRefused(HttpResponse& res, const Error& error) {
  switch (error.Code()) {
    case ErrorCode::kNotFound:
      sendError(res, 404, error.Message());
      break;
    case ErrorCode::kInvalidArgument:
      sendError(res, 400, error.Message());
      break;
    case ErrorCode::kFailedPrecondition:
      sendError(res, 409, error.Message());
      break;
    default:
      storeFailed(res, error);
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query and form escaping undone: '+' is a space, %XX a byte; a '%' not
// followed by two hex digits stays as it is.
std::string decodeURL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::multimap<std::string, std::string> ParseForm(std::string_view text) {
  std::multimap<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace(decodeURL(key), decodeURL(value));
    }
    start = end + 1;
  }
  return out;
}

std::string FormValue(const std::multimap<std::string, std::string>& params,
                      const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

namespace {

// True when `path` matches `pattern`, whose "*" segments take any one
// non-empty segment, each appended to `params`.
bool matchPath(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  params.clear();
  while (true) {
    size_t p = pattern.find('/'), q = path.find('/');
    std::string_view ps = pattern.substr(0, p), qs = path.substr(0, q);
    if (ps == "*") {
      if (qs.empty()) return false;
      params.emplace_back(qs);
    } else if (ps != qs) {
      return false;
    }
    if (p == std::string_view::npos || q == std::string_view::npos) {
      return p == std::string_view::npos && q == std::string_view::npos;
    }
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
}

// Browsers send a textarea's line ends as CRLF; the shells on the agent want LF.
std::string normalizeLineEnds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out += fmt::format("{:02x}", rd() & 0xff);
  }
  return out;
}

// A paging parameter: `fallback` when absent, else a whole number from
// `min` to `max`; kInvalidData naming the parameter otherwise.
std::expected<size_t, Error> pageParam(const std::multimap<std::string, std::string>& query,
                                       const std::string& name, size_t min, size_t max,
                                       size_t fallback) {
  auto it = query.find(name);
  if (it == query.end()) return fallback;
  const std::string& text = it->second;
  size_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < min || v > max) {
    return std::unexpected(
        Error(ErrorCode::kInvalidData,
              fmt::format("{}: expected a whole number from {} to {}", name, min, max)));
  }
  return v;
}

// The dashboard form's time limit; empty means none (0).
std::expected<int64_t, Error> parseTimeout(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(Error(ErrorCode::kInvalidData, "time limit: too large"));
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(Error(ErrorCode::kInvalidData, "time limit: expected whole seconds"));
  }
  return v;
}

// The version a User-Agent of "vantu-agent/1.0" names; empty for any other,
// and at most 64 bytes of it.
std::string agentVersion(std::string_view userAgent) {
  constexpr std::string_view kProduct = "vantu-agent/";
  if (!userAgent.starts_with(kProduct)) {
    return "";
  }
  std::string_view version = userAgent.substr(kProduct.size());
  version = version.substr(0, std::min(version.find(' '), size_t{64}));
  return std::string(version);
}

}  // namespace

bool ConstantTimeEquals(std::string_view presented, std::string_view expected) {
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      store_(options_.Storage),
      auth_({.Storage = options_.Storage,
             .FleetToken = options_.Token,
             .TrustedProxies = options_.TrustedProxies}),
      csrfToken_(randomHex(16)),
      processMetrics_(options_.ProcessName.empty() ? DefaultProcessName() : options_.ProcessName,
                      now()),
      http_({.Limits = options_.Connections,
             .Route = [this](HttpRequest& req) { return route(req); },
             .Refusal =
                 [](int status, std::string_view reason) {
                   HttpResponse res;
                   sendError(res, status, reason);
                   return res;
                 },
             .Log =
                 [this](const HttpRequest& req, const HttpResponse& res, size_t bytes) {
                   processMetrics_.Count(req.Route.empty() ? "other" : req.Route, res.Status);
                   if (options_.Log) {
                     options_.Log(fmt::format("{} {} {} {}B {}", req.Method, req.Path, res.Status,
                                              bytes, req.RemoteAddr));
                   }
                 }}) {
  if (!store_) {
    throw std::invalid_argument("vantu-server: no store given");
  }
  routes();
}

Server::~Server() { Stop(); }

Clock::time_point Server::now() const { return options_.Now ? options_.Now() : Clock::now(); }

std::expected<int, Error> Server::Bind(const std::string& host, int port) {
  return http_.Bind(host, port);
}

void Server::Serve() { http_.Serve(); }

void Server::Stop() { http_.Stop(); }

void Server::add(std::string method, std::string pattern, Handler handler, size_t bodyLimit,
                 std::function<std::string(const HttpRequest&)> tooLarge) {
  std::string name = method + " " + pattern;
  auto timed = [this, name, handler = std::move(handler)](HttpRequest& req, HttpResponse& res) {
    auto start = std::chrono::steady_clock::now();
    handler(req, res);
    processMetrics_.Observe(name, std::chrono::steady_clock::now() - start);
  };
  routes_.push_back({std::move(method), std::move(pattern), std::move(name),
                     HttpRoute{bodyLimit == 0 ? options_.MaxBodyBytes : bodyLimit, std::move(timed),
                               std::move(tooLarge)}});
}

void Server::beginHandout(const Claim& claim) {
  MutexLock lock(handoutMu_);
  for (const TaskRecord& task : claim.Tasks) handingOut_.insert(task.TaskID);
}

void Server::endHandout(const Claim& claim) {
  {
    MutexLock lock(handoutMu_);
    for (const TaskRecord& task : claim.Tasks) {
      if (auto it = handingOut_.find(task.TaskID); it != handingOut_.end()) handingOut_.erase(it);
    }
  }
  handoutDone_.NotifyAll();
}

void Server::awaitHandout(const std::string& taskID) const {
  // An answer is written within a few seconds or abandoned; past this the
  // caller goes on with what the store says.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  MutexLock lock(handoutMu_);
  while (handingOut_.contains(taskID)) {
    if (!handoutDone_.WaitUntil(handoutMu_, deadline)) return;
  }
}

const HttpRoute* Server::route(HttpRequest& req) const {
  for (const RouteEntry& entry : routes_) {
    if (entry.Method == req.Method && matchPath(entry.Pattern, req.Path, req.Params)) {
      req.Route = entry.Name;
      return &entry.Route;
    }
  }
  req.Params.clear();
  req.Route = "other";
  return &notFound_;
}

void Server::renderDashboard(const HttpRequest& req, HttpResponse& res, const Notice* notice,
                             const Principal& who) const {
  // A page of the fleet view, as its query asks, and no more.
  auto loaded = LoadFleetView(*store_, ParseForm(req.Query), now());
  if (!loaded) {
    storeFailed(res, loaded.error());
    return;
  }
  DashboardView view = std::move(*loaded);
  view.CSRFToken = formSecret(who);
  // The address as the browser reached it; the dashboard escapes it.
  if (std::string host = req.Header("Host"); !host.empty()) {
    view.BaseURL = "http://" + host;
  }
  view.TokenRequired = auth_.Required().value_or(true);
  if (notice != nullptr) {
    view.Notice = notice->Text;
    view.Form = notice->Form;
    view.AutoReload = false;
  }
  res.Headers.emplace_back("Cache-Control", "no-store");
  res.ContentType = kHTML;
  res.Body = RenderDashboard(view);
}

void Server::redirectWithNotice(HttpResponse& res, std::string text, std::optional<TaskForm> form) {
  std::string id = randomHex(8);
  {
    MutexLock lock(noticesMu_);
    Clock::time_point at = now();
    std::erase_if(notices_, [&](const auto& entry) {
      return at - entry.second.At > kNoticeLifetime || at < entry.second.At;
    });
    while (notices_.size() >= kKeptNotices) {
      notices_.erase(
          std::min_element(notices_.begin(), notices_.end(),
                           [](const auto& a, const auto& b) { return a.second.At < b.second.At; }));
    }
    notices_[id] = Notice{std::move(text), std::move(form), at};
  }
  res.Status = 303;
  res.Headers.emplace_back("Location", "/?notice=" + id);
}

void Server::routes() {
  using Request = HttpRequest;
  using Response = HttpResponse;

  add("POST", "/api/v1/agent/report", [this](const Request& req, Response& res) {
    auto who = agentPrincipal(req, res);
    if (!who) return;
    if (!startsWithNoCase(req.Header("Content-Type"), kJSON)) {
      sendError(res, 415, "Content-Type must be application/json");
      return;
    }
    auto report = DecodeReport(req.Body);
    if (!report) {
      sendError(res, 400, report.error().Message());
      return;
    }
    if (!who->IsAgentFor(report->hostname)) {
      sendError(res, 403, "this token is not for host " + report->hostname);
      return;
    }
    auto stored = store_->AddReport(*report, {now(), agentVersion(req.Header("User-Agent"))});
    if (!stored) {
      sendError(res, 503, stored.error().Message());
      return;
    }
    sendJSON(res, R"({"code":0,"message":"ok"})");
  });

  add("GET", "/api/v1/agent/tasks/poll", [this](const Request& req, Response& res) {
    auto who = agentPrincipal(req, res);
    if (!who) return;
    std::string hostname = FormValue(ParseForm(req.Query), "hostname");
    if (auto valid = CheckHostname(hostname); !valid) {
      sendError(res, 400, valid.error().Message());
      return;
    }
    if (!who->IsAgentFor(hostname)) {
      sendError(res, 403, "this token is not for host " + hostname);
      return;
    }
    Clock::time_point at = now();
    if (auto polled = store_->RecordPoll(hostname, at); !polled) {
      sendError(res, 503, polled.error().Message());
      return;
    }
    auto claim = store_->ClaimPending(hostname, at);
    if (!claim) {
      sendError(res, 503, claim.error().Message());
      return;
    }
    if (claim->Tasks.empty()) {
      res.Status = 204;
      return;
    }
    sendJSON(res, EncodePollResponse(claim->Tasks));
    // The tasks are dispatched only once the answer is out; an agent that
    // went away gets nothing marked, and the next poll has them.
    auto held = std::make_shared<Claim>(std::move(*claim));
    held->By = actorOf(*who, req);
    beginHandout(*held);
    res.OnWritten = [this, held] {
      (void)store_->CommitClaim(*held, now());
      endHandout(*held);
    };
    res.OnAbandoned = [this, held] {
      (void)store_->ReleaseClaim(*held);
      endHandout(*held);
    };
  });

  add(
      "POST", "/api/v1/agent/tasks/*/result",
      [this](const Request& req, Response& res) {
        auto who = agentPrincipal(req, res);
        if (!who) return;
        const std::string& taskID = req.Params[0];
        awaitHandout(taskID);
        auto result = DecodeResult(req.Body, taskID);
        if (!result) {
          sendError(res, 400, result.error().Message());
          return;
        }
        if (!taskOfAgent(*who, taskID, res)) return;
        if (auto done = store_->CompleteTaskBy(taskID, *result, now(), actorOf(*who, req)); !done) {
          taskRefused(res, done.error());
          return;
        }
        sendJSON(res, R"({"code":0,"message":"ok"})");
      },
      options_.MaxResultBytes,
      [this](const Request& req) {
        // Only the task's agent may end it this way.
        HttpResponse refused;
        auto who = auth_.Identify(req, false, now());
        if (who && who->Kind != PrincipalKind::kOperator &&
            taskOfAgent(*who, req.Params[0], refused)) {
          awaitHandout(req.Params[0]);
          (void)store_->FailTooLargeBy(req.Params[0], now(), actorOf(*who, req));
        }
        return std::string(Store::kResultTooLarge);
      });

  add("POST", "/api/v1/tasks", [this](const Request& req, Response& res) {
    auto who = operatorPrincipal(req, res, Need::kRun);
    if (!who) return;
    // A JSON content type keeps other web sites' pages from queueing tasks
    // through the browser: it cannot be sent cross-origin without a preflight
    // this server never grants.
    if (!startsWithNoCase(req.Header("Content-Type"), kJSON)) {
      sendError(res, 415, "Content-Type must be application/json");
      return;
    }
    auto task = DecodeNewTask(req.Body);
    if (!task) {
      sendError(res, 400, task.error().Message());
      return;
    }
    task->QueuedBy = actorOf(*who, req);
    auto id = store_->QueueTask(*task, now());
    if (!id) {
      storeFailed(res, id.error());
      return;
    }
    sendJSON(res, fmt::format(R"({{"task_id":"{}"}})", *id), 201);
  });

  add("GET", "/api/v1/tasks", [this](const Request& req, Response& res) {
    if (!operatorPrincipal(req, res, Need::kRead)) return;
    // Narrowed by host and state, paged by the last id seen (?before=).
    auto query = ParseForm(req.Query);
    auto limit = pageParam(query, "limit", 1, kMaxHostPage, kListedTasks);
    if (!limit) {
      sendError(res, 400, limit.error().Message());
      return;
    }
    TaskQuery wanted{.Hostname = FormValue(query, "hostname"),
                     .Limit = *limit,
                     .Before = FormValue(query, "before")};
    if (std::string state = FormValue(query, "state"); !state.empty()) {
      wanted.State = ParseTaskState(state);
      if (!wanted.State) {
        sendError(res, 400, "state: must be pending, dispatched, done, cancelled or lost");
        return;
      }
    }
    auto tasks = store_->Tasks(wanted);
    if (!tasks) {
      taskRefused(res, tasks.error());
      return;
    }
    sendJSON(res, EncodeTasks(*tasks));
  });

  add("GET", "/api/v1/tasks/*", [this](const Request& req, Response& res) {
    if (!operatorPrincipal(req, res, Need::kRead)) return;
    awaitHandout(req.Params[0]);
    auto task = store_->Task(req.Params[0]);
    if (!task) {
      storeFailed(res, task.error());
      return;
    }
    if (!*task) {
      sendError(res, 404, "unknown task " + req.Params[0]);
      return;
    }
    sendJSON(res, EncodeTask(**task));
  });

  // DELETE is never sent cross-origin without a preflight either.
  add("DELETE", "/api/v1/tasks/*", [this](const Request& req, Response& res) {
    auto who = operatorPrincipal(req, res, Need::kRun);
    if (!who) return;
    awaitHandout(req.Params[0]);
    auto cancelled = store_->CancelTaskBy(req.Params[0], now(), actorOf(*who, req));
    if (!cancelled) {
      taskRefused(res, cancelled.error());
      return;
    }
    res.Status = 204;
  });

  add("POST", "/api/v1/tasks/*/requeue", [this](const Request& req, Response& res) {
    auto who = operatorPrincipal(req, res, Need::kRun);
    if (!who) return;
    auto id = store_->RequeueTaskBy(req.Params[0], now(), actorOf(*who, req));
    if (!id) {
      taskRefused(res, id.error());
      return;
    }
    sendJSON(res, fmt::format(R"({{"task_id":"{}"}})", *id), 201);
  });

  add("GET", "/api/v1/hosts", [this](const Request& req, Response& res) {
    if (!operatorPrincipal(req, res, Need::kRead)) return;
    auto query = ParseForm(req.Query);
    auto offset = pageParam(query, "offset", 0, std::numeric_limits<uint32_t>::max(), 0);
    auto limit = pageParam(query, "limit", 1, kMaxHostPage, kHostPage);
    for (const auto* bad : {&offset, &limit}) {
      if (!*bad) {
        sendError(res, 400, bad->error().Message());
        return;
      }
    }
    auto total = store_->HostCount();
    auto hosts = store_->Hosts(HostQuery{.Offset = *offset, .Limit = *limit});
    if (!total || !hosts) {
      storeFailed(res, total ? hosts.error() : total.error());
      return;
    }
    sendJSON(res, EncodeHosts(*hosts, HostPage{*total, *offset, *limit}));
  });

  add("GET", "/metrics", [this](const Request& req, Response& res) {
    if (!operatorPrincipal(req, res, Need::kRead)) return;
    // A page of hosts at a time: the fleet is never held at once, and no
    // read of the store spans it.
    constexpr size_t kMetricsPage = 1000;
    MetricsWriter writer(now(), options_.MetricsStaleAfter);
    for (size_t offset = 0;; offset += kMetricsPage) {
      auto hosts = store_->Hosts(HostQuery{.Offset = offset, .Limit = kMetricsPage});
      if (!hosts) {
        storeFailed(res, hosts.error());
        return;
      }
      writer.AddHosts(*hosts);
      if (hosts->size() < kMetricsPage) break;
    }
    auto tasks = store_->TaskCounts();
    auto finished = store_->FinishedCounts();
    auto pending = store_->PendingCounts();
    for (const Error* e : {tasks ? nullptr : &tasks.error(), finished ? nullptr : &finished.error(),
                           pending ? nullptr : &pending.error()}) {
      if (e != nullptr) {
        storeFailed(res, *e);
        return;
      }
    }
    auto hostCount = store_->HostCount();
    if (!hostCount) {
      storeFailed(res, hostCount.error());
      return;
    }
    res.ContentType = kMetricsContentType;
    res.Body = writer.Finish(*tasks, *finished, *pending);
    res.Body += RenderFleetGauges(*hostCount, *tasks);
    res.Body += processMetrics_.Render();
  });

  add("GET", "/", [this](const Request& req, Response& res) {
    auto who = operatorPrincipal(req, res, Need::kRead, true);
    if (!who) return;
    std::string id = FormValue(ParseForm(req.Query), "notice");
    std::optional<Notice> notice;
    if (!id.empty()) {
      MutexLock lock(noticesMu_);
      if (auto it = notices_.find(id); it != notices_.end()) notice = it->second;
    }
    renderDashboard(req, res, notice ? &*notice : nullptr, *who);
  });

  // Every form is answered with a redirect, so that the page the browser
  // shows, and reloads, is never the answer to a POST.
  add("POST", "/ui/tasks", [this](const Request& req, Response& res) {
    auto who = operatorPrincipal(req, res, Need::kRun);
    if (!who) return;
    Params form = ParseForm(req.Body);
    if (!formFromThisPage(*who, req, form, res)) return;
    TaskForm typed{FormValue(form, "hostname"), FormValue(form, "type"),
                   normalizeLineEnds(FormValue(form, "command")), FormValue(form, "timeout")};
    auto timeout = parseTimeout(typed.Timeout);
    std::string problem;
    if (typed.Hostname.empty()) {
      problem = "host: required";
    } else if (typed.Hostname.size() > kMaxHostnameBytes) {
      problem = fmt::format("host: longer than {} bytes", kMaxHostnameBytes);
    } else if (!IsKnownTaskType(typed.Type)) {
      problem = "type: must be command or script";
    } else if (typed.Command.empty()) {
      problem = "command: required";
    } else if (!timeout) {
      problem = timeout.error().Message();
    }
    if (!problem.empty()) {
      // A notice keeps a command only as long as the page shows one.
      if (typed.Command.size() > kShownCommandBytes) {
        problem +=
            fmt::format(" (the command, {} bytes, is not filled in again)", typed.Command.size());
        typed.Command.clear();
      }
      constexpr size_t kKeptFieldBytes = 1024;
      if (typed.Hostname.size() > kKeptFieldBytes) typed.Hostname.resize(kKeptFieldBytes);
      if (typed.Timeout.size() > kKeptFieldBytes) typed.Timeout.resize(kKeptFieldBytes);
      redirectWithNotice(res, std::move(problem), std::move(typed));
      return;
    }
    auto queued = store_->QueueTask({std::move(typed.Hostname),
                                     std::move(typed.Type),
                                     std::move(typed.Command),
                                     *timeout,
                                     {},
                                     actorOf(*who, req)},
                                    now());
    if (!queued) {
      redirectWithNotice(res, fmt::format("not queued: {}", queued.error().Message()));
      return;
    }
    res.Status = 303;
    res.Headers.emplace_back("Location", "/");
  });

  add("POST", "/ui/tasks/*/cancel", [this](const Request& req, Response& res) {
    auto who = operatorPrincipal(req, res, Need::kRun);
    if (!who) return;
    if (!formFromThisPage(*who, req, ParseForm(req.Body), res)) return;
    const std::string& id = req.Params[0];
    awaitHandout(id);
    auto cancelled = store_->CancelTaskBy(id, now(), actorOf(*who, req));
    if (!cancelled) {
      redirectWithNotice(res, fmt::format("not cancelled: {}", cancelled.error().Message()));
      return;
    }
    res.Status = 303;
    res.Headers.emplace_back("Location", "/");
  });

  authRoutes();

  // Anything else, its body bounded too before the 404.
  notFound_ = HttpRoute{options_.MaxBodyBytes,
                        [](const Request&, Response& res) { sendError(res, 404, "not found"); },
                        {}};
}

}  // namespace vantu::server
