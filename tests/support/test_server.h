// test_server.h: a real HTTP server on 127.0.0.1 with an ephemeral port
// (cpp-httplib), running on its own thread for the life of the object.
//
//   TestServer server;
//   server.http().Post("/api/v1/agent/report", [](const auto& req, auto& res) { ... });
//   server.Start();
//   std::string base = server.BaseUrl();  // "http://127.0.0.1:PORT"
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

#include "support/loopback.h"

namespace vantu::testsupport {

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Register handlers on this before Start().
  httplib::Server& http() { return server_; }
  // Binds an ephemeral loopback port and serves on a background thread;
  // returns once the server accepts connections.
  void Start();
  void Stop();
  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vantu::testsupport
