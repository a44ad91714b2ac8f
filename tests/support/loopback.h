// loopback.h: sockets on 127.0.0.1 with an ephemeral port, for the tests.
//
// A port here stays bound for as long as the test holds its socket, so that
// no test running beside it (ctest -j) is given the same port meanwhile: a
// port is never looked up, closed and named again.
//
//   ReservedPort nowhere;  // connections to nowhere.BaseUrl() are refused
//   int port = 0;
//   int fd = ListenOnLoopback(&port);  // serve connections by hand
#pragma once

#include <string>

namespace vantu::testsupport {

// A socket bound to an ephemeral port of 127.0.0.1 (close-on-exec, *port set
// to its port), listening with `backlog` when `listen`, with SO_REUSEADDR
// when `reuseAddr`. Returns -1, after a test failure naming the cause, when
// it cannot.
int BindLoopback(int* port, bool listen, int backlog = 16, bool reuseAddr = false);

// A socket listening on an ephemeral port of 127.0.0.1, for tests that serve
// connections by hand: BindLoopback(port, true, backlog).
int ListenOnLoopback(int* port, int backlog = 16);

// A port of 127.0.0.1 held, for the life of the object, by a socket bound to
// it that does not listen: a connection to it is refused.
class ReservedPort {
 public:
  enum class Use {
    kRefused,
    // Bound with SO_REUSEADDR, for a server the test starts as a program
    // that must be told its port: one that binds with SO_REUSEADDR too (Go's
    // net package, so Prometheus; PostgreSQL) takes it over and listens on
    // it, while no other socket is given the port.
    kForServer,
  };
  explicit ReservedPort(Use use = Use::kRefused);
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vantu::testsupport
