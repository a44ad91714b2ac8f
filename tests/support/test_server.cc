#include "support/test_server.h"

#include <stdexcept>

namespace vantu::testsupport {

TestServer::TestServer() = default;

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  // Short keep-alive, so that stopping does not wait long for idle connections.
  server_.set_keep_alive_timeout(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket listens from bind on, but stop() only works once the accept
  // loop runs; this httplib offers no wait for that, and it takes microseconds.
  while (!server_.is_running()) std::this_thread::yield();
}

void TestServer::Stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

}  // namespace vantu::testsupport
