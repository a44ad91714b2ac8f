// connection.h: httplib's server with two pieces of connection handling a
// production server has and httplib 0.11 lacks.
//
// - A deadline for a request's head as a whole. httplib bounds each read of
//   the request line and headers (5 s), not their sum, so a client sending one
//   header line every few seconds holds a handler thread for as long as it
//   likes; a few dozen such clients hold them all. Here the request line and
//   headers must arrive within HeadTimeout of the request's first byte, or
//   the connection ends.
// - A lingering close. A connection closed with request bytes still unread
//   (a body refused before it was read) is reset by the kernel, and a client
//   still sending its body (one that does not wait for "100 Continue") gets
//   "connection reset" in place of the answer. Here such a connection first
//   shuts down its write side, so the answer is followed by a clean end of
//   stream, then reads and discards what the client still sends until it
//   ends its side, is silent for LingerGap, or LingerTime passed, as nginx's
//   lingering close does; only then is the socket closed.
//
// Everything else (keep-alive count and timeout, read and write timeouts,
// routing) is httplib's own. Thread-safe as httplib::Server is.
#pragma once

#include <httplib.h>

#include <chrono>

namespace vantu::server {

struct ConnectionLimits {
  std::chrono::milliseconds HeadTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds LingerTime{std::chrono::seconds(5)};
  std::chrono::milliseconds LingerGap{std::chrono::seconds(1)};
};

class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(ConnectionLimits limits) : limits_(limits) {}

 private:
  // Serves one accepted connection to its end and closes it; httplib's
  // accept loop calls it on a handler thread.
  bool process_and_close_socket(socket_t sock) override;
  // Waits up to the keep-alive timeout for the next request's first byte;
  // false when none comes or the server stops.
  bool awaitRequest(socket_t sock) const;
  void lingeringClose(socket_t sock) const;

  ConnectionLimits limits_;
};

}  // namespace vantu::server
