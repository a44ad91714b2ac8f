#include "support/test_server.h"

#include <stdexcept>

namespace vantu::testing {

TestServer::TestServer() = default;

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The socket listens from bind on: connections made before the accept loop
  // starts wait in the backlog, so there is nothing to wait for here.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

void TestServer::Stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

}  // namespace vantu::testing
