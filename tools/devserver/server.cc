#include "server.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <random>

#include "codec.h"
#include "dashboard.h"

namespace vantu::devserver {
namespace {

constexpr char kJSON[] = "application/json";
constexpr char kHTML[] = "text/html; charset=utf-8";
constexpr size_t kDashboardTasks = 20;
constexpr size_t kListedTasks = 100;
constexpr size_t kHandlerThreads = 32;

void sendError(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(EncodeError(reason), kJSON);
}

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out += fmt::format("{:02x}", rd() & 0xff);
  }
  return out;
}

// Standard base64 without line breaks; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') {
    in.remove_suffix(1);
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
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

std::expected<int64_t, std::string> parseTimeout(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected("time limit: expected whole seconds");
  }
  return v;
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
    : options_(std::move(options)), store_(options_.HistoryLimit), csrfToken_(randomHex(16)) {
  http_.new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
  http_.set_payload_max_length(options_.MaxBodyBytes);
  routes();
}

Server::~Server() { Stop(); }

std::expected<int, Error> Server::Bind(const std::string& host, int port) {
  errno = 0;
  int bound = port == 0 ? http_.bind_to_any_port(host) : (http_.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::string cause = errno != 0 ? ErrnoText(errno) : std::string("cannot bind");
    return std::unexpected(Error(ErrorCode::kUnavailable, fmt::format("listen {}:{}: {}", host, port, cause)));
  }
  return bound;
}

void Server::Serve() { http_.listen_after_bind(); }

void Server::Stop() { http_.stop(); }

bool Server::agentAuthorized(const httplib::Request& req, httplib::Response& res) const {
  if (options_.Token.empty()) {
    return true;
  }
  if (ConstantTimeEquals(req.get_header_value("Authorization"), "Bearer " + options_.Token)) {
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
    auto decoded = decodeBase64(std::string_view(header).substr(6));
    if (decoded) {
      auto colon = decoded->find(':');
      std::string_view password =
          colon == std::string::npos ? std::string_view() : std::string_view(*decoded).substr(colon + 1);
      if (colon != std::string::npos && ConstantTimeEquals(password, options_.Token)) {
        return true;
      }
    }
  }
  res.set_header("WWW-Authenticate", "Basic realm=\"vantu-devserver\", charset=\"UTF-8\"");
  sendError(res, 401, "missing or wrong token");
  return false;
}

void Server::renderDashboard(httplib::Response& res, std::string notice) const {
  DashboardView view{store_.Hosts(), store_.RecentTasks(kDashboardTasks), Clock::now(), csrfToken_,
                     std::move(notice)};
  res.set_header("Cache-Control", "no-store");
  res.set_content(RenderDashboard(view), kHTML);
}

void Server::routes() {
  using httplib::Request;
  using httplib::Response;

  http_.Post("/api/v1/agent/report", [this](const Request& req, Response& res) {
    if (!agentAuthorized(req, res)) return;
    auto report = DecodeReport(req.body);
    if (!report) {
      sendError(res, 400, report.error().Message());
      return;
    }
    store_.AddReport(std::move(*report), Clock::now());
    res.set_content(R"({"code":0,"message":"ok"})", kJSON);
  });

  http_.Get("/api/v1/agent/tasks/poll", [this](const Request& req, Response& res) {
    if (!agentAuthorized(req, res)) return;
    std::string hostname = formValue(parseForm(rawQuery(req)), "hostname");
    if (hostname.empty()) {
      sendError(res, 400, "hostname: required");
      return;
    }
    auto tasks = store_.TakePending(hostname, Clock::now());
    if (tasks.empty()) {
      res.status = 204;
      return;
    }
    res.set_content(EncodePollResponse(tasks), kJSON);
  });

  http_.Post(R"(/api/v1/agent/tasks/([^/]+)/result)", [this](const Request& req, Response& res) {
    if (!agentAuthorized(req, res)) return;
    std::string taskID = req.matches[1];
    auto result = DecodeResult(req.body, taskID);
    if (!result) {
      sendError(res, 400, result.error().Message());
      return;
    }
    if (auto done = store_.CompleteTask(taskID, std::move(*result), Clock::now()); !done) {
      sendError(res, 404, done.error().Message());
      return;
    }
    res.set_content(R"({"code":0,"message":"ok"})", kJSON);
  });

  http_.Post("/api/v1/tasks", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    // A JSON content type keeps other web sites' pages from queueing tasks
    // through the browser: it cannot be sent cross-origin without a preflight
    // this server never grants.
    if (!startsWithNoCase(req.get_header_value("Content-Type"), kJSON)) {
      sendError(res, 415, "Content-Type must be application/json");
      return;
    }
    auto task = DecodeNewTask(req.body);
    if (!task) {
      sendError(res, 400, task.error().Message());
      return;
    }
    std::string id = store_.QueueTask(std::move(*task), Clock::now());
    res.status = 201;
    res.set_content(fmt::format(R"({{"task_id":"{}"}})", id), kJSON);
  });

  http_.Get("/api/v1/tasks", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    res.set_content(EncodeTasks(store_.RecentTasks(kListedTasks)), kJSON);
  });

  http_.Get(R"(/api/v1/tasks/([^/]+))", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    auto task = store_.Task(req.matches[1]);
    if (!task) {
      sendError(res, 404, "unknown task " + std::string(req.matches[1]));
      return;
    }
    res.set_content(EncodeTask(*task), kJSON);
  });

  http_.Get("/api/v1/hosts", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    res.set_content(EncodeHosts(store_.Hosts()), kJSON);
  });

  http_.Get("/", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    renderDashboard(res, "");
  });

  http_.Post("/ui/tasks", [this](const Request& req, Response& res) {
    if (!operatorAuthorized(req, res)) return;
    // The form carries a token only this server's own page knows, so a page
    // of another site cannot post it on the operator's behalf.
    httplib::Params form = parseForm(req.body);
    if (!ConstantTimeEquals(formValue(form, "csrf"), csrfToken_)) {
      res.status = 403;
      res.set_content("stale or foreign form; reload the dashboard and try again\n", "text/plain");
      return;
    }
    NewTask task{formValue(form, "hostname"), formValue(form, "type"), formValue(form, "command"), 0};
    auto timeout = parseTimeout(formValue(form, "timeout"));
    std::string problem;
    if (task.Hostname.empty()) {
      problem = "host: required";
    } else if (!IsKnownTaskType(task.Type)) {
      problem = "type: must be command or script";
    } else if (task.Command.empty()) {
      problem = "command: required";
    } else if (!timeout) {
      problem = timeout.error();
    }
    if (!problem.empty()) {
      res.status = 400;
      renderDashboard(res, problem);
      return;
    }
    task.Timeout = *timeout;
    store_.QueueTask(std::move(task), Clock::now());
    res.status = 303;
    res.set_header("Location", "/");
  });

  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    switch (res.status) {
      case 404:
        sendError(res, 404, "not found");
        break;
      case 413:
        sendError(res, 413, "body too large");
        break;
      default:
        sendError(res, res.status, fmt::format("HTTP {}", res.status));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  http_.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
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
      options_.Log(fmt::format("{} {} {} {}B {}", req.method, req.path, res.status, res.body.size(),
                               req.remote_addr));
    }
  });
}

}  // namespace vantu::devserver
