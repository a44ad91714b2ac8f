// http_client.h: the agent's HTTP client, on libcurl.
//
// One Pool holds the connections, DNS answers and TLS sessions shared by every
// Client of the process (the reporter's and the task client's), so a thread's
// consecutive requests to the backend reuse one TCP connection. A Client sends one request
// at a time per call and is safe to use from several threads at once.
//
// Each request is bound to a Context: cancelling it aborts the transfer at
// once (the transfer loop waits on curl's sockets and a wake-up, not a timer).
// A request has an overall limit (10 s by default) from connecting to the end
// of the body. TLS is verified against the system's trusted certificates;
// redirects are followed up to 10 times over http and https only, and the
// Authorization header is not sent to another host. Proxies come from
// HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy;
// loopback addresses are never proxied. Only the headers a request names are
// sent (plus Host and Content-Length): curl's default Accept and
// "Expect: 100-continue" are removed. The request line carries the URL's path
// exactly as given: "." and ".." segments are not resolved.
//
// Threads. Do runs its whole transfer on the calling thread (curl's threaded
// resolver adds one thread for each host-name lookup its DNS cache cannot
// answer, and that thread only calls getaddrinfo); the call's curl handles,
// what its callbacks record of the response and its error buffer belong to
// that thread alone. Shared between threads, and nothing else:
// - the Pool's DNS cache and TLS session cache (curl's share handle): every
//   call of every thread reads and adds entries; curl takes the Pool's lock
//   for that kind of data around each use (one Mutex for the DNS cache, one
//   for the TLS sessions, and one for the share handle's own bookkeeping,
//   taken when an easy handle is attached to it or cleaned up);
// - the Pool's idle multi handles with their kept-alive connections, listed
//   under the Pool's idle lock; a handle, and so a connection, is lent to one
//   call at a time;
// - each call's cancel flag and wake-up: the request context's callback runs
//   on the thread that ends the context (a cancel function's caller, the
//   timer thread for a deadline, the signal thread for the run context),
//   sets the flag (an atomic, no lock) and wakes the call's wait with
//   curl_multi_wakeup, which curl allows from any thread; the transfer loop
//   reads the flag after every wake. The call resets that registration, which
//   waits for a callback already running, before it lets go of its handles,
//   so a late cancel never touches a handle another call has taken.
//
// Errors read `Post "URL": cause` (method with its first letter upper-case,
// then the quoted URL); the cause is curl's own text, or "context canceled"
// (the error then Is() the context's error), or ours where curl's would
// mislead: "response header too large" for a header line over curl's
// 100 KiB (curl says "Out of memory"), and "socket: too many open files"
// (the errno of the socket call) when no socket could be had at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace vantu::http {

// The connection pool; opaque (curl_pool.h). Thread-safe.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  struct Impl;

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool, made on first use.
std::shared_ptr<Pool> DefaultPool();

struct Header {
  std::string name;
  std::string value;
};

// A request body produced while it is sent, for a body too large to build
// in memory first. Called from the thread that runs Client::Do only.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact number of bytes Read gives from the start to the end; sent as
  // the Content-Length.
  [[nodiscard]] virtual uint64_t Size() const = 0;
  // Fills `out` with up to `cap` next bytes; fewer only at the end.
  [[nodiscard]] virtual size_t Read(char* out, size_t cap) = 0;
  // Starts again from the first byte. Do calls it before each request and
  // whenever the body has to be sent again (a 307 or 308 redirect, a reused
  // connection that turned out to be closed).
  virtual void Rewind() = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<Header> headers;      // sent exactly as given, in this order
  std::optional<std::string> body;  // sent with a Content-Length when present
  // When set, the body comes from here instead of `body`.
  std::shared_ptr<BodySource> bodySource;
  Context ctx = Context::Background();
};

// The User-Agent the agent's requests to its backend carry (the client does
// not add it: callers name it among their headers). Fixed, not derived from
// the package version: the backend sees the same text from every release.
inline constexpr char kUserAgent[] = "vantu-agent/1.0";

// How much of a response body Do keeps, chosen by the caller for each
// request, so that no answer is held whole or read to its end however long
// it is. Bytes past what is kept are dropped: up to kMaxDrainBytes of them
// are read, so that a short answer leaves its connection ready for the next
// request; past that the transfer is cut (curl closes the connection) and
// Response::bodyTruncated tells. A body cut this way is not an error. The
// default keeps nothing: for an answer whose status is all that matters.
struct BodyLimit {
  // The most kept of a 2xx answer's body.
  std::size_t success = 0;
  // The most kept of any other answer's body (what the caller shows of it).
  std::size_t other = 0;
  // When set, a 2xx body longer than `success` is refused instead: the
  // transfer is cut there (at once when its Content-Length says so) and
  // Response::bodyError reads `Get "URL": response body larger than N bytes`
  // (kFailedPrecondition).
  bool refuseLongerSuccess = false;
};

// Bytes past a BodyLimit that are read and dropped before the transfer is cut.
// The body of a redirect that is followed is dropped in the same way; one
// longer than this fails the call (kUnavailable, `Get "URL": redirect
// response body larger than 65536 bytes`).
inline constexpr std::size_t kMaxDrainBytes = 64 * 1024;

// A response whose body may have failed half-way. Not an expected: a caller
// gets the status and the part of the body that arrived together with the
// error that cut it short (an error answer's text is shown even then).
struct Response {
  int status = 0;
  std::string body;  // at most what the BodyLimit keeps
  // The body was longer than what was kept; the rest was dropped.
  bool bodyTruncated = false;
  // Set when the status and headers arrived but reading the body failed
  // (connection reset, the time limit, cancellation, a refused length).
  std::optional<Error> bodyError;
};

// Checks the URL (it parses and names a host) and the method, and builds the
// request. Error kInvalidArgument, worded `parse "URL": reason` (curl's text)
// or `invalid method "M"`. A scheme other than http and https is accepted
// here and refused by Do: `Get "ftp://host/": unsupported protocol scheme "ftp"`.
[[nodiscard]] std::expected<Request, Error> NewRequest(const Context& ctx, std::string method,
                                                       std::string url,
                                                       std::optional<std::string> body = {});

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

  explicit Client(std::shared_ptr<Pool> pool = DefaultPool(),
                  std::chrono::milliseconds timeout = kDefaultTimeout);

  // Sends the request and reads the response, keeping of its body what
  // `limit` allows (see BodyLimit). Blocks until done, the time limit or the
  // request's context ends. Until the status and headers of the final
  // response (after redirects) have arrived, a failure fails the call:
  // kCancelled (or the context's own code) when the context ended it, with
  // the error Is() the context's error; kDeadlineExceeded on the time limit;
  // kUnavailable for transport failures and too many redirects;
  // kInvalidArgument for a scheme other than http/https or a header name or
  // value that cannot be sent (CR, LF and other controls); kInternal when
  // curl refuses a setting (`curl_easy_setopt(CURLOPT_NAME): cause`, for
  // instance a body Size() beyond what curl can send). After that, a
  // failure while reading the body is returned as Response::bodyError with
  // the same wording and codes, and the status and partial body are kept.
  // A context already ended fails at once, without connecting.
  [[nodiscard]] std::expected<Response, Error> Do(const Request& request,
                                                  BodyLimit limit = {}) const;

  // The overall limit of each request.
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vantu::http
