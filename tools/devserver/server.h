// server.h: the development backend's HTTP front: the agent's three endpoints,
// the operator API and the dashboard over one Store.
//
//   Server server({.Token = "s3cret"});
//   auto port = server.Bind("127.0.0.1", 0);   // 0 picks a free port
//   std::thread t([&] { server.Serve(); });
//   ...
//   server.Stop(); t.join();
//
// Agent endpoints (a bearer token is required on each when Token is set):
//   POST /api/v1/agent/report                 a report; 200 {"code":0,"message":"ok"}
//   GET  /api/v1/agent/tasks/poll?hostname=h  204, or 200 with the pending tasks
//   POST /api/v1/agent/tasks/{id}/result      a result; 200, 404 for an unknown id
// Operator API and dashboard (with Token set they take the same token, as a
// bearer token or as the password of HTTP basic authentication):
//   POST /api/v1/tasks   {"hostname","type","command","timeout"} -> 201 {"task_id"}
//   GET  /api/v1/tasks, /api/v1/tasks/{id}, /api/v1/hosts
//   GET  /               the dashboard
//   POST /ui/tasks       the dashboard's form; 303 to /
// Bodies that do not decode get 400 with {"error": reason} and change
// nothing; bodies over MaxBodyBytes get 413; unknown paths 404. A handler
// failure is answered 500; the server keeps running.
//
// Thread-safe: Stop() may be called from any thread; handlers run on the
// server's own pool.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "store.h"

namespace vantu::devserver {

struct ServerOptions {
  std::string Token{};  // empty: nothing is checked
  size_t HistoryLimit = Store::kDefaultHistory;
  size_t MaxBodyBytes = 8 * 1024 * 1024;
  // Receives one line per answered request ("POST /api/v1/agent/report 200
  // 27B 127.0.0.1"); may be empty.
  std::function<void(std::string_view line)> Log{};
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
  // Serves until Stop(); call after a successful Bind(). Blocks.
  void Serve();
  void Stop();

  Store& store() { return store_; }

 private:
  void routes();
  bool agentAuthorized(const httplib::Request& req, httplib::Response& res) const;
  bool operatorAuthorized(const httplib::Request& req, httplib::Response& res) const;
  void renderDashboard(httplib::Response& res, std::string notice) const;

  ServerOptions options_;
  Store store_;
  std::string csrfToken_;
  std::string basicExpected_;
  httplib::Server http_;
};

// Compares in time that depends only on `expected`'s length.
bool ConstantTimeEquals(std::string_view presented, std::string_view expected);

}  // namespace vantu::devserver
