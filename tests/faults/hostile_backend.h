// hostile_backend.h: a loopback backend for the real agent binary that
// answers chosen requests badly (resets, truncation, dribbling, hangs,
// garbage) and every other request the way a healthy backend would.
//
//   HostileBackend backend([](Connection& c, const Exchange& e) -> std::optional<bool> {
//     if (!e.IsPoll()) return std::nullopt;  // healthy answer
//     c.Reset();
//     return false;                           // connection done
//   });
//
// A route returns nullopt to let the healthy answer go out, true when it
// answered and the connection may carry the next request, false when the
// connection is finished (it is then closed). Every request is recorded with
// its arrival time, so a test can check the agent's schedule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_tcp_server.h"

namespace vantu::testsupport {

using Clock = std::chrono::steady_clock;

struct Exchange {
  std::string target;   // the request target, e.g. /api/v1/agent/report
  std::string request;  // the raw request, head and body
  Clock::time_point at;
  int sequence = 0;  // 1 for the first request of its kind (report, poll, result)

  bool IsReport() const { return target.starts_with("/api/v1/agent/report"); }
  bool IsPoll() const { return target.starts_with("/api/v1/agent/tasks/poll"); }
  bool IsResult() const { return target.starts_with("/api/v1/agent/tasks/") && !IsPoll(); }
  std::string Body() const {
    size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
  }
};

// Writes a whole HTTP/1.1 response with a Content-Length; true when sent.
inline bool Answer(RawTcpServer::Connection& c, std::string_view status, std::string_view body = {},
                   std::string_view extraHeaders = {}) {
  std::string head = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                     std::string(extraHeaders) + "\r\n";
  return c.Write(head) && c.Write(body);
}

class HostileBackend {
 public:
  using Route = std::function<std::optional<bool>(RawTcpServer::Connection&, const Exchange&)>;

  explicit HostileBackend(Route route)
      : route_(std::move(route)), server_([this](RawTcpServer::Connection& c) { serve(c); }) {}
  ~HostileBackend() { server_.Stop(); }

  std::string BaseUrl() const { return server_.BaseUrl(); }

  std::vector<Exchange> Exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  // Waits until `n` requests matching `pred` have arrived; false on timeout.
  bool WaitFor(bool (Exchange::*pred)() const, int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(pred) >= n; });
  }
  int Count(bool (Exchange::*pred)() const) {
    std::lock_guard lock(mu_);
    return countLocked(pred);
  }
  // Arrival times of the requests matching `pred`.
  std::vector<Clock::time_point> Times(bool (Exchange::*pred)() const) {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> times;
    for (const auto& e : exchanges_) {
      if ((e.*pred)()) times.push_back(e.at);
    }
    return times;
  }

 private:
  int countLocked(bool (Exchange::*pred)() const) const {
    int n = 0;
    for (const auto& e : exchanges_) n += (e.*pred)() ? 1 : 0;
    return n;
  }

  void serve(RawTcpServer::Connection& c) {
    for (;;) {
      Exchange e;
      e.request = c.ReadRequest();
      if (e.request.empty()) return;
      e.at = Clock::now();
      size_t sp = e.request.find(' ');
      size_t sp2 = e.request.find(' ', sp + 1);
      if (sp != std::string::npos && sp2 != std::string::npos)
        e.target = e.request.substr(sp + 1, sp2 - sp - 1);
      {
        std::lock_guard lock(mu_);
        for (const auto& seen : exchanges_) {
          bool same = (seen.IsReport() && e.IsReport()) || (seen.IsPoll() && e.IsPoll()) ||
                      (seen.IsResult() && e.IsResult());
          e.sequence += same ? 1 : 0;
        }
        e.sequence += 1;
        exchanges_.push_back(e);
        cv_.notify_all();
      }
      std::optional<bool> handled = route_(c, e);
      bool keep = handled ? *handled : healthy(c, e);
      if (!keep) return;
    }
  }

  static bool healthy(RawTcpServer::Connection& c, const Exchange& e) {
    if (e.IsPoll()) return Answer(c, "204 No Content");
    return Answer(c, "200 OK", R"({"code":0})", "Content-Type: application/json\r\n");
  }

  Route route_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Exchange> exchanges_;
  RawTcpServer server_;  // last: its threads use the members above
};

}  // namespace vantu::testsupport
