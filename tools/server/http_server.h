// http_server.h: the server's HTTP/1.1 connections, event-driven on
// Boost.Beast over Asio.
//
// One event-loop thread (the one that calls Serve()) owns every connection:
// accepting, reading heads and bodies, writing answers, timers. An idle
// kept-alive connection is a socket and a small record on that loop; it costs
// no thread, and its read buffer is given back between requests. Handlers,
// which call the store, run on a small pool of worker threads, so a slow
// store call never holds the loop; the loop gets the answer back and writes
// it.
//
// What every connection gets on this path, whatever the route:
// - the request line and headers must arrive within HeadTimeout of the
//   request's first byte, and be at most MaxHeadBytes (431 beyond); a head
//   that is malformed, too slow or too large ends the connection;
// - an idle kept-alive connection is closed after KeepAliveTimeout;
// - the route (chosen from the head alone) sets the body limit: a declared
//   Content-Length over it is refused with 413 before any body byte is read
//   (and before "100 Continue", which is sent only for a body that will be
//   read), a chunked body as soon as a chunk would pass it; two different
//   Content-Length values, a length that is not a number, or a
//   Transfer-Encoding other than chunked are a 400;
// - an answer that leaves request bytes unread closes the connection with a
//   lingering close: the write side is shut down first, then what the client
//   still sends is read and discarded until it ends its side, is silent for
//   LingerGap, or LingerTime passed, so that a client still sending its body
//   reads the answer instead of a reset;
// - each body read and each write must make progress within IOTimeout;
// - TCP_NODELAY on every connection, so answers never wait for the client's
//   delayed ACK;
// - at most MaxConnections at a time: beyond them the server stops
//   accepting until one ends (new ones wait in the kernel's backlog).
//
// An answer may carry OnWritten and OnAbandoned: exactly one of them runs,
// on a thread of their own (never queued behind handlers), once the whole
// answer was written to the socket, or once it
// was not (the client ended its side or reset the connection before the
// answer went out, or the write failed). This is what commits a poll's
// tasks only once they were written.
//
// Thread-safe: Stop() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace vantu::server {

struct ConnectionLimits {
  std::chrono::milliseconds HeadTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds KeepAliveTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds IOTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds LingerTime{std::chrono::seconds(5)};
  std::chrono::milliseconds LingerGap{std::chrono::seconds(1)};
  size_t MaxHeadBytes = 64 * 1024;
  // 0: the process's descriptor limit less 64 for everything else.
  size_t MaxConnections = 0;
  size_t Workers = 4;
};

struct HttpRequest {
  std::string Method;
  std::string Target;  // as sent: path and query, undecoded
  std::string Path;    // the target up to '?'
  std::string Query;   // after '?', undecoded; empty without one
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order sent
  std::vector<std::string> Params;                           // the route's captures
  std::string_view Route;  // the name the router gave its route; empty before routing
  std::string Body;
  std::string RemoteAddr;

  // The index-th value of a header (names compared without case), empty
  // when there is none.
  std::string Header(std::string_view name, size_t index = 0) const;
  size_t HeaderCount(std::string_view name) const;
};

struct HttpResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  bool Close = false;  // end the connection after this answer
  std::function<void()> OnWritten;
  std::function<void()> OnAbandoned;
};

// What the server does with a request, chosen from its head.
struct HttpRoute {
  size_t BodyLimit = 0;
  // Runs on a worker with the whole body read.
  std::function<void(HttpRequest&, HttpResponse&)> Handle;
  // Runs on a worker for a body over BodyLimit; returns the 413's reason.
  // May be empty.
  std::function<std::string(const HttpRequest&)> TooLarge;
};

struct HttpServerOptions {
  ConnectionLimits Limits{};
  // Picks the route from the request's method and path and fills in its
  // Params; runs on the event loop, so it must not block. Never null.
  std::function<const HttpRoute*(HttpRequest&)> Route;
  // The answer to a request the server refuses itself (413, 400, 431): the
  // status and a short reason.
  std::function<HttpResponse(int status, std::string_view reason)> Refusal;
  // Called on the event loop after each answer went out (or failed to).
  std::function<void(const HttpRequest&, const HttpResponse&, size_t bodyBytes)> Log;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; port 0 picks a free one. Returns the bound port, or
  // kUnavailable ("listen 127.0.0.1:80: Address already in use").
  [[nodiscard]] std::expected<int, Error> Bind(const std::string& host, int port);
  // Runs the event loop until Stop(); returns at once when Stop() came first.
  void Serve();
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantu::server
