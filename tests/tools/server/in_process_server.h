// in_process_server.h: a server Server on an ephemeral loopback port,
// serving on its own thread for the life of the object, with a client to it;
// over a SQLite store of its own in a temporary directory unless the options
// give one.
#pragma once

#include <httplib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "server.h"
#include "store_fixture.h"

namespace vantu::testsupport {

class InProcessServer {
 public:
  explicit InProcessServer(server::ServerOptions options = {},
                           server::StoreOptions storeOptions = {})
      : store_(std::make_unique<TempStore>(std::move(storeOptions))),
        server_(std::make_unique<server::Server>(withStore(std::move(options), *store_))) {
    auto port = server_->Bind("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().Message());
    port_ = *port;
    // The socket listens from Bind on, so requests made before the accept
    // loop runs wait in the backlog.
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~InProcessServer() {
    server_->Stop();
    thread_.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  server::Store& store() { return server_->store(); }
  // The store it made, for another server on the same database (as a second
  // process would be); of no use when the options gave one.
  std::shared_ptr<server::Store> Storage() const { return store_->Shared(); }
  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

 private:
  static server::ServerOptions withStore(server::ServerOptions options, const TempStore& store) {
    if (!options.Storage) options.Storage = store.Shared();
    return options;
  }

  std::unique_ptr<TempStore> store_;
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vantu::testsupport
