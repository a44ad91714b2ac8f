#include "server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "codec.h"
#include "dashboard.h"
#include "metrics.h"
#include "platform/text.h"

namespace vantu::server {
namespace {

constexpr char kJSON[] = "application/json";
constexpr char kHTML[] = "text/html; charset=utf-8";
constexpr size_t kDashboardTasks = 20;
constexpr size_t kDashboardCharts = 10;  // the hosts the dashboard shows
constexpr size_t kListedTasks = 100;
constexpr size_t kHandlerThreads = 32;
// Refused forms' notices: how many are kept and for how long.
constexpr size_t kKeptNotices = 64;
constexpr auto kNoticeLifetime = std::chrono::minutes(10);
const std::regex kResultPath(R"(/api/v1/agent/tasks/([^/]+)/result)");

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

void sendError(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(EncodeError(reason), kJSON);
}

constexpr char kTooLarge[] = "body too large";

// A store call that failed for the store's own reason: 503 when it could not
// be reached (worth a retry), 500 otherwise.
void storeFailed(httplib::Response& res, const Error& error) {
  sendError(res, error.Code() == ErrorCode::kUnavailable ? 503 : 500, error.Message());
}

// A refused task call: 404 for an unknown id, 400 for a value the store
// does not take, 409 for a task in another state, else as storeFailed.
void taskRefused(httplib::Response& res, const Error& error) {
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

// Why a request's body is not taken: the status and {"error"} reason of the
// answer. Not an Error: the outcome is an HTTP answer, and its status (400,
// 413, 415) is what the client needs.
struct Refusal {
  int status;
  std::string reason;
};

// Answers the refusal with a JSON error and closes the connection once the
// answer is out, so what is left of the request body is never read. httplib
// closes a connection whose content provider reports failure; this one does
// so only after it wrote the whole answer.
void answerAndClose(httplib::Response& res, const Refusal& refusal) {
  auto body = std::make_shared<std::string>(EncodeError(refusal.reason));
  res.status = refusal.status;
  res.set_header("Connection", "close");
  res.set_content_provider(body->size(), kJSON,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

// Refuses a request whose declared Content-Length is over `limit`, not a
// decimal number, or given twice with different values, before any of its
// body is read; a request without one passes.
std::expected<void, Refusal> checkDeclaredLength(const httplib::Request& req, size_t limit) {
  size_t count = req.get_header_value_count("Content-Length");
  if (count == 0) {
    return {};
  }
  std::string text = req.get_header_value("Content-Length");
  for (size_t i = 1; i < count; ++i) {
    if (req.get_header_value("Content-Length", i) != text) {
      return std::unexpected(Refusal{400, "Content-Length: conflicting values"});
    }
  }
  int64_t length = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || ptr != text.data() + text.size() || length < 0) {
    return std::unexpected(Refusal{400, "Content-Length: not a number"});
  }
  if (static_cast<uint64_t>(length) > limit) {
    return std::unexpected(Refusal{413, kTooLarge});
  }
  return {};
}

// Reads the body as it arrives, at most `limit` bytes; refused when it is
// too large, malformed or multipart, or its framing is not understood.
std::expected<std::string, Refusal> readBody(const httplib::Request& req,
                                             const httplib::ContentReader& reader, size_t limit) {
  std::string body;
  bool chunked = req.has_header("Transfer-Encoding");
  if (chunked && !startsWithNoCase(req.get_header_value("Transfer-Encoding"), "chunked")) {
    return std::unexpected(Refusal{400, "Transfer-Encoding: only chunked is understood"});
  }
  if (!chunked && !req.has_header("Content-Length")) {
    return body;  // a request without either has no body
  }
  if (req.is_multipart_form_data()) {
    return std::unexpected(Refusal{415, "multipart bodies are not accepted"});
  }
  // The declared length was checked before routing; this bounds the rest
  // (chunked bodies, decompressed ones) as it arrives.
  bool tooLarge = false;
  bool complete = reader([&](const char* data, size_t length) {
    if (length > limit - body.size()) {
      tooLarge = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (tooLarge) {
    return std::unexpected(Refusal{413, kTooLarge});
  }
  if (!complete) {
    return std::unexpected(Refusal{400, "incomplete or malformed body"});
  }
  return body;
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

// Form and query text (a=1&b=x+y%21): '+' is a space, %XX a byte. httplib's
// own parsing keeps '+', which browsers and the agent use for spaces.
httplib::Params parseForm(std::string_view text) {
  httplib::Params out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key(pair.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      out.emplace(httplib::detail::decode_url(key, true), httplib::detail::decode_url(value, true));
    }
    start = end + 1;
  }
  return out;
}

std::string formValue(const httplib::Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// The query of a request's raw target, undecoded.
std::string_view rawQuery(const httplib::Request& req) {
  std::string_view target = req.target;
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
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
      csrfToken_(randomHex(16)),
      http_(options_.Connections) {
  if (!store_) {
    throw std::invalid_argument("vantu-server: no store given");
  }
  http_.new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
  // Each route bounds its own body; httplib's bound is only the largest.
  http_.set_payload_max_length(std::max(options_.MaxBodyBytes, options_.MaxResultBytes));
  // Set on the listening socket, both options carry over to every accepted
  // one. TCP_NODELAY: httplib writes an answer's head and body separately, and
  // Nagle's algorithm would hold the body back until the client's delayed
  // ACK of the head, about 40 ms on every request of a kept-alive connection.
  // SO_REUSEADDR without httplib's default SO_REUSEPORT: a second server on
  // a taken port fails to bind instead of sharing the port with the first.
  http_.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // A body whose declared length is over the limit is refused before it is
  // read: at once, or instead of "100 Continue" when the client waits for one.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuseDeclaredLength(req, res) ? httplib::Server::HandlerResponse::Handled
                                          : httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        return refuseDeclaredLength(req, res) ? res.status : 100;
      });
  routes();
}

Server::~Server() { Stop(); }

Clock::time_point Server::now() const { return options_.Now ? options_.Now() : Clock::now(); }

bool Server::refuseDeclaredLength(const httplib::Request& req, httplib::Response& res) {
  std::smatch result;
  bool isResult = req.method == "POST" && std::regex_match(req.path, result, kResultPath);
  auto length =
      checkDeclaredLength(req, isResult ? options_.MaxResultBytes : options_.MaxBodyBytes);
  if (length) {
    return false;
  }
  Refusal refusal = length.error();
  if (isResult && refusal.status == 413) {
    refusal.reason = Store::kResultTooLarge;
    // Only the agent may end its task this way.
    if (tokenMatches(req)) {
      (void)store_->FailTooLarge(result[1], now());
    }
  }
  answerAndClose(res, refusal);
  return true;
}

bool Server::tokenMatches(const httplib::Request& req) const {
  return options_.Token.empty() ||
         ConstantTimeEquals(req.get_header_value("Authorization"), "Bearer " + options_.Token);
}

std::expected<int, Error> Server::Bind(const std::string& host, int port) {
  errno = 0;
  int bound =
      port == 0 ? http_.bind_to_any_port(host) : (http_.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::string cause = errno != 0 ? ErrnoText(errno) : std::string("cannot bind");
    return std::unexpected(
        Error(ErrorCode::kUnavailable, fmt::format("listen {}:{}: {}", host, port, cause)));
  }
  return bound;
}

void Server::Serve() {
  serving_ = true;
  if (!stopRequested_) {
    http_.listen_after_bind();
  }
  serving_ = false;
}

void Server::Stop() {
  stopRequested_ = true;
  // httplib ignores a stop that comes before its accept loop marked itself
  // running; Serve() either sees the request or is about to be running.
  while (serving_ && !http_.is_running()) {
    std::this_thread::yield();
  }
  http_.stop();
}

bool Server::agentAuthorized(const httplib::Request& req, httplib::Response& res) const {
  if (tokenMatches(req)) {
    return true;
  }
  res.set_header("WWW-Authenticate", "Bearer");
  sendError(res, 401, "missing or wrong bearer token");
  return false;
}

bool Server::operatorAuthorized(const httplib::Request& req, httplib::Response& res) const {
  if (options_.Token.empty()) {
    return true;
  }
  std::string header = req.get_header_value("Authorization");
  if (ConstantTimeEquals(header, "Bearer " + options_.Token)) {
    return true;
  }
  if (startsWithNoCase(header, "Basic ")) {
    // Any user name; the token is the password.
    auto decoded = DecodeBase64(std::string_view(header).substr(6));
    if (decoded) {
      auto colon = decoded->find(':');
      std::string_view password = colon == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(*decoded).substr(colon + 1);
      if (colon != std::string::npos && ConstantTimeEquals(password, options_.Token)) {
        return true;
      }
    }
  }
  res.set_header("WWW-Authenticate", "Basic realm=\"vantu-server\", charset=\"UTF-8\"");
  sendError(res, 401, "missing or wrong token");
  return false;
}

bool Server::formFromThisPage(const httplib::Params& form, httplib::Response& res) const {
  // The dashboard's forms carry a secret only this server's own page knows,
  // so a page of another site cannot post them on the operator's behalf.
  if (ConstantTimeEquals(formValue(form, "csrf"), csrfToken_)) {
    return true;
  }
  res.status = 403;
  res.set_content("stale or foreign form; reload the dashboard and try again\n", "text/plain");
  return false;
}

void Server::withBody(const std::string& method, const std::string& pattern, BodyHandler handler,
                      size_t limit, TooLargeHandler tooLarge) {
  auto wrapped = [handler = std::move(handler), limit, tooLarge = std::move(tooLarge)](
                     const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
    auto body = readBody(req, reader, limit);
    if (!body) {
      Refusal refusal = body.error();
      if (refusal.status == 413 && tooLarge) {
        refusal.reason = tooLarge(req);
      }
      answerAndClose(res, refusal);
      return;
    }
    handler(req, *body, res);
  };
  if (method == "POST") {
    http_.Post(pattern, std::move(wrapped));
  } else if (method == "PUT") {
    http_.Put(pattern, std::move(wrapped));
  } else if (method == "PATCH") {
    http_.Patch(pattern, std::move(wrapped));
  } else {
    http_.Delete(pattern, std::move(wrapped));
  }
}

void Server::renderDashboard(const httplib::Request& req, httplib::Response& res,
                             const Notice* notice) const {
  auto hosts = store_->Hosts();
  auto tasks = store_->RecentTasks(kDashboardTasks);
  if (!hosts || !tasks) {
    storeFailed(res, hosts ? tasks.error() : hosts.error());
    return;
  }
  // The charts of the hosts the page shows.
  for (size_t i = 0; i < hosts->size() && i < kDashboardCharts; ++i) {
    auto host = store_->Host((*hosts)[i].Hostname);
    if (host && *host) (*hosts)[i].History = std::move((*host)->History);
  }
  DashboardView view{std::move(*hosts), std::move(*tasks), now(), csrfToken_};
  // The address as the browser reached it; the dashboard escapes it.
  if (std::string host = req.get_header_value("Host"); !host.empty()) {
    view.BaseURL = "http://" + host;
  }
  view.TokenRequired = !options_.Token.empty();
  if (notice != nullptr) {
    view.Notice = notice->Text;
    view.Form = notice->Form;
    view.AutoReload = false;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(RenderDashboard(view), kHTML);
}

void Server::redirectWithNotice(httplib::Response& res, std::string text,
                                std::optional<TaskForm> form) {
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
  res.status = 303;
  res.set_header("Location", "/?notice=" + id);
}

void Server::routes() {
  using httplib::Request;
  using httplib::Response;

  withBody(
      "POST", "/api/v1/agent/report",
      [this](const Request& req, const std::string& body, Response& res) {
        if (!agentAuthorized(req, res)) return;
        auto report = DecodeReport(body);
        if (!report) {
          sendError(res, 400, report.error().Message());
          return;
        }
        auto stored =
            store_->AddReport(*report, {now(), agentVersion(req.get_header_value("User-Agent"))});
        if (!stored) {
          sendError(res, 503, stored.error().Message());
          return;
        }
        res.set_content(R"({"code":0,"message":"ok"})", kJSON);
      },
      options_.MaxBodyBytes);

  http_.Get("/api/v1/agent/tasks/poll", [this](const Request& req, Response& res) {
    if (!agentAuthorized(req, res)) return;
    std::string hostname = formValue(parseForm(rawQuery(req)), "hostname");
    if (auto valid = CheckHostname(hostname); !valid) {
      sendError(res, 400, valid.error().Message());
      return;
    }
    auto tasks = store_->TakePending(hostname, now());
    if (!tasks) {
      sendError(res, 503, tasks.error().Message());
      return;
    }
    if (tasks->empty()) {
      res.status = 204;
      return;
    }
    res.set_content(EncodePollResponse(*tasks), kJSON);
  });

  withBody(
      "POST", R"(/api/v1/agent/tasks/([^/]+)/result)",
      [this](const Request& req, const std::string& body, Response& res) {
        if (!agentAuthorized(req, res)) return;
        std::string taskID = req.matches[1];
        auto result = DecodeResult(body, taskID);
        if (!result) {
          sendError(res, 400, result.error().Message());
          return;
        }
        if (auto done = store_->CompleteTask(taskID, *result, now()); !done) {
          taskRefused(res, done.error());
          return;
        }
        res.set_content(R"({"code":0,"message":"ok"})", kJSON);
      },
      options_.MaxResultBytes,
      [this](const Request& req) {
        if (tokenMatches(req)) (void)store_->FailTooLarge(req.matches[1], now());
        return std::string(Store::kResultTooLarge);
      });

  withBody(
      "POST", "/api/v1/tasks",
      [this](const Request& req, const std::string& body, Response& res) {
        if (!operatorAuthorized(req, res)) return;
        // A JSON content type keeps other web sites' pages from queueing tasks
        // through the browser: it cannot be sent cross-origin without a preflight
        // this server never grants.
        if (!startsWithNoCase(req.get_header_value("Content-Type"), kJSON)) {
          sendError(res, 415, "Content-Type must be application/json");
          return;
        }
        auto task = DecodeNewTask(body);
        if (!task) {
          sendError(res, 400, task.error().Message());
          return;
        }
        auto id = store_->QueueTask(*task, now());
        if (!id) {
          storeFailed(res, id.error());
          return;
        }
        res.status = 201;
        res.set_content(fmt::format(R"({{"task_id":"{}"}})", *id), kJSON);
      },
      options_.MaxBodyBytes);

  http_.Get("/api/v1/tasks", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    auto tasks = store_->RecentTasks(kListedTasks);
    if (!tasks) {
      storeFailed(res, tasks.error());
      return;
    }
    res.set_content(EncodeTasks(*tasks), kJSON);
  });

  http_.Get(R"(/api/v1/tasks/([^/]+))", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    auto task = store_->Task(req.matches[1]);
    if (!task) {
      storeFailed(res, task.error());
      return;
    }
    if (!*task) {
      sendError(res, 404, "unknown task " + std::string(req.matches[1]));
      return;
    }
    res.set_content(EncodeTask(**task), kJSON);
  });

  // DELETE is never sent cross-origin without a preflight either.
  withBody(
      "DELETE", R"(/api/v1/tasks/([^/]+))",
      [this](const Request& req, const std::string&, Response& res) {
        if (!operatorAuthorized(req, res)) return;
        auto cancelled = store_->CancelTask(req.matches[1], now());
        if (!cancelled) {
          taskRefused(res, cancelled.error());
          return;
        }
        res.status = 204;
      },
      options_.MaxBodyBytes);

  withBody(
      "POST", R"(/api/v1/tasks/([^/]+)/requeue)",
      [this](const Request& req, const std::string&, Response& res) {
        if (!operatorAuthorized(req, res)) return;
        auto id = store_->RequeueTask(req.matches[1], now());
        if (!id) {
          taskRefused(res, id.error());
          return;
        }
        res.status = 201;
        res.set_content(fmt::format(R"({{"task_id":"{}"}})", *id), kJSON);
      },
      options_.MaxBodyBytes);

  http_.Get("/api/v1/hosts", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    auto hosts = store_->Hosts();
    if (!hosts) {
      storeFailed(res, hosts.error());
      return;
    }
    res.set_content(EncodeHosts(*hosts), kJSON);
  });

  http_.Get("/metrics", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    auto hosts = store_->Hosts();
    auto tasks = store_->TaskCounts();
    auto finished = store_->FinishedCounts();
    auto pending = store_->PendingCounts();
    for (const Error* e :
         {hosts ? nullptr : &hosts.error(), tasks ? nullptr : &tasks.error(),
          finished ? nullptr : &finished.error(), pending ? nullptr : &pending.error()}) {
      if (e != nullptr) {
        storeFailed(res, *e);
        return;
      }
    }
    res.set_content(RenderMetrics({.Hosts = std::move(*hosts),
                                   .Tasks = std::move(*tasks),
                                   .Now = now(),
                                   .StaleAfter = options_.MetricsStaleAfter,
                                   .Finished = std::move(*finished),
                                   .Pending = std::move(*pending)}),
                    kMetricsContentType);
  });

  http_.Get("/", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    std::string id = formValue(parseForm(rawQuery(req)), "notice");
    std::optional<Notice> notice;
    if (!id.empty()) {
      MutexLock lock(noticesMu_);
      if (auto it = notices_.find(id); it != notices_.end()) notice = it->second;
    }
    renderDashboard(req, res, notice ? &*notice : nullptr);
  });

  // Every form is answered with a redirect, so that the page the browser
  // shows, and reloads, is never the answer to a POST.
  withBody(
      "POST", "/ui/tasks",
      [this](const Request& req, const std::string& body, Response& res) {
        if (!operatorAuthorized(req, res)) return;
        httplib::Params form = parseForm(body);
        if (!formFromThisPage(form, res)) return;
        TaskForm typed{formValue(form, "hostname"), formValue(form, "type"),
                       normalizeLineEnds(formValue(form, "command")), formValue(form, "timeout")};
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
            problem += fmt::format(" (the command, {} bytes, is not filled in again)",
                                   typed.Command.size());
            typed.Command.clear();
          }
          constexpr size_t kKeptFieldBytes = 1024;
          if (typed.Hostname.size() > kKeptFieldBytes) typed.Hostname.resize(kKeptFieldBytes);
          if (typed.Timeout.size() > kKeptFieldBytes) typed.Timeout.resize(kKeptFieldBytes);
          redirectWithNotice(res, std::move(problem), std::move(typed));
          return;
        }
        auto queued = store_->QueueTask(
            {std::move(typed.Hostname), std::move(typed.Type), std::move(typed.Command), *timeout},
            now());
        if (!queued) {
          redirectWithNotice(res, fmt::format("not queued: {}", queued.error().Message()));
          return;
        }
        res.status = 303;
        res.set_header("Location", "/");
      },
      options_.MaxBodyBytes);

  withBody(
      "POST", R"(/ui/tasks/([^/]+)/cancel)",
      [this](const Request& req, const std::string& body, Response& res) {
        if (!operatorAuthorized(req, res)) return;
        if (!formFromThisPage(parseForm(body), res)) return;
        std::string id = req.matches[1];
        auto cancelled = store_->CancelTask(id, now());
        if (!cancelled) {
          redirectWithNotice(res, fmt::format("not cancelled: {}", cancelled.error().Message()));
          return;
        }
        res.status = 303;
        res.set_header("Location", "/");
      },
      options_.MaxBodyBytes);

  // Bodies sent anywhere else are bounded too before the 404.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    withBody(
        method, ".*",
        [](const Request&, const std::string&, Response& res) { sendError(res, 404, "not found"); },
        options_.MaxBodyBytes);
  }

  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty() || res.content_provider_) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    switch (res.status) {
      case 404:
        sendError(res, 404, "not found");
        break;
      case 413:
        sendError(res, 413, kTooLarge);
        break;
      default:
        sendError(res, res.status, fmt::format("HTTP {}", res.status));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  http_.set_exception_handler([](const Request&, Response& res, const std::exception_ptr& ep) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = fmt::format("internal error: {}", e.what());
    } catch (...) {
    }
    sendError(res, 500, what);
  });

  http_.set_logger([this](const Request& req, const Response& res) {
    if (options_.Log) {
      size_t sent = res.content_provider_ ? res.content_length_ : res.body.size();
      options_.Log(
          fmt::format("{} {} {} {}B {}", req.method, req.path, res.status, sent, req.remote_addr));
    }
  });
}

}  // namespace vantu::server
