// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include "http_server.h"
// clang-format on

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

#include "platform/text.h"

namespace vantu::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

std::string HttpRequest::Header(std::string_view name, size_t index) const {
  for (const auto& [key, value] : Headers) {
    if (EqualsIgnoringAsciiCase(key, name) && index-- == 0) return value;
  }
  return "";
}

size_t HttpRequest::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(Headers.begin(), Headers.end(), [&](const auto& h) {
    return EqualsIgnoringAsciiCase(h.first, name);
  }));
}

namespace {

constexpr char kTooLarge[] = "body too large";
constexpr size_t kLingerBuffer = 16 * 1024;

class Session;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// Why a head's Content-Length did not parse: Beast says only that it did
// not. The raw head tells values that differ from values that are no
// numbers.
std::string contentLengthProblem(std::string_view head) {
  head = head.substr(0, head.find("\r\n\r\n"));
  std::optional<std::string_view> first;
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    constexpr std::string_view kName = "content-length:";
    if (!startsWithNoCase(line, kName)) continue;
    std::string_view value = line.substr(kName.size());
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
      return "Content-Length: not a number";
    }
    if (first && *first != value) return "Content-Length: conflicting values";
    first = value;
  }
  return "Content-Length: not a number";
}

// An error of the request's bytes, not of the connection (its end, a
// timeout, a reset).
bool isParseError(const beast::error_code& ec) {
  static const auto& category = beast::error_code(http::error::end_of_stream).category();
  return ec && ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o)
      : options(std::move(o)), workers(std::max<size_t>(options.Limits.Workers, 1)) {
    maxConnections = options.Limits.MaxConnections;
    if (maxConnections == 0) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      maxConnections = limit.rlim_cur > 80 ? static_cast<size_t>(limit.rlim_cur) - 64 : 16;
    }
  }
  ~Impl() {
    workers.join();
    hooks.join();
  }

  void accept();
  void connectionEnded();

  HttpServerOptions options;
  size_t maxConnections = 0;
  std::atomic<bool> stopped{false};
  // The loop's own, touched only on its thread:
  std::unordered_set<Session*> sessions;
  bool accepting = false;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::thread_pool workers;
  // OnWritten and OnAbandoned run here, never behind handlers that may wait
  // for them.
  asio::thread_pool hooks{1};
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), idle_(stream_.get_executor()) {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = peer.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  ~Session() {
    server_.sessions.erase(this);
    server_.connectionEnded();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start() {
    server_.sessions.insert(this);
    awaitRequest();
  }

  // Ends the connection; every operation pending on it completes at once.
  void Close() {
    beast::error_code ec;
    idle_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  enum class Ending { kKeepAlive, kClose, kLinger };

  const ConnectionLimits& limits() const { return server_.options.Limits; }

  // Waits for the first byte of the next request, at most KeepAliveTimeout;
  // the connection holds no buffer meanwhile.
  void awaitRequest() {
    if (server_.stopped) return;
    if (buffer_.size() > 0) {
      readHead();
      return;
    }
    buffer_.shrink_to_fit();
    idle_.expires_after(limits().KeepAliveTimeout);
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Close();  // idle too long
    });
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->idle_.cancel();
                                  if (ec || self->server_.stopped) return;
                                  self->readHead();
                                });
  }

  void readHead() {
    request_ = HttpRequest{};
    request_.RemoteAddr = remoteAddr_;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().MaxHeadBytes));
    // No limit yet: the route's, once it is known. (Beast 1.74 compares a
    // declared length with boost::none as if it were over any limit.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(limits().HeadTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      refuse(431, "request head too large", Ending::kClose);
      return;
    }
    if (ec == http::error::bad_content_length) {
      auto data = buffer_.data();
      refuse(400,
             contentLengthProblem(
                 std::string_view(static_cast<const char*>(data.data()), data.size())),
             Ending::kClose);
      return;
    }
    if (isParseError(ec)) {
      refuse(400, fmt::format("malformed request head: {}", ec.message()), Ending::kClose);
      return;
    }
    if (ec) {
      end();  // gone, too slow, or stopping
      return;
    }
    const auto& head = parser_->get();
    request_.Method = std::string(head.method_string());
    request_.Target = std::string(head.target());
    std::string_view target = request_.Target;
    auto q = target.find('?');
    request_.Path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request_.Query = std::string(target.substr(q + 1));
    for (const auto& field : head) {
      request_.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }

    route_ = server_.options.Route(request_);
    std::string transferEncoding = request_.Header("Transfer-Encoding");
    if (!transferEncoding.empty() && !parser_->chunked()) {
      refuse(400, "Transfer-Encoding: only chunked is understood", Ending::kLinger);
      return;
    }
    bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (hasBody && startsWithNoCase(request_.Header("Content-Type"), "multipart/form-data")) {
      refuse(415, "multipart bodies are not accepted", Ending::kLinger);
      return;
    }
    if (parser_->content_length() && *parser_->content_length() > route_->BodyLimit) {
      tooLarge();
      return;
    }
    parser_->body_limit(route_->BodyLimit);
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (EqualsIgnoringAsciiCase(request_.Header("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits().IOTimeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code written, size_t) {
                          if (written) {
                            self->end();
                            return;
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(limits().IOTimeout);  // for each part, not the whole body
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBodyPart(ec); });
  }

  void onBodyPart(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      tooLarge();
      return;
    }
    if (isParseError(ec)) {
      refuse(400, "incomplete or malformed body", Ending::kLinger);
      return;
    }
    if (ec) {
      end();
      return;
    }
    if (!parser_->is_done()) {
      readBody();
      return;
    }
    request_.Body = std::move(parser_->get().body());
    dispatch();
  }

  // The route's handler, on a worker; its answer comes back to the loop.
  void dispatch() {
    keepAlive_ = parser_->keep_alive();
    parser_.reset();
    asio::post(server_.workers, [self = shared_from_this(), route = route_,
                                 request = std::move(request_),
                                 work = asio::make_work_guard(server_.io)]() mutable {
      HttpResponse response;
      try {
        route->Handle(request, response);
      } catch (const std::exception& e) {
        response = self->server_.options.Refusal(500, fmt::format("internal error: {}", e.what()));
      } catch (...) {
        response = self->server_.options.Refusal(500, "internal error");
      }
      // The session goes with the answer: it is only ever destroyed on the
      // loop.
      auto& io = self->server_.io;
      asio::post(io, [self = std::move(self), request = std::move(request),
                      response = std::move(response)]() mutable {
        self->request_ = std::move(request);
        Ending ending = response.Close ? Ending::kClose : Ending::kKeepAlive;
        self->write(std::move(response), ending);
      });
    });
  }

  // A body over the route's limit: the route may record it (on a worker),
  // then 413 and a lingering close.
  void tooLarge() {
    keepAlive_ = false;
    if (!route_->TooLarge) {
      refuse(413, kTooLarge, Ending::kLinger);
      return;
    }
    asio::post(server_.workers, [self = shared_from_this(), route = route_, request = request_,
                                 work = asio::make_work_guard(server_.io)]() mutable {
      std::string reason = route->TooLarge(request);
      auto& io = self->server_.io;
      asio::post(io, [self = std::move(self), reason = std::move(reason)] {
        self->refuse(413, reason, Ending::kLinger);
      });
    });
  }

  void refuse(int status, std::string_view reason, Ending ending) {
    keepAlive_ = false;
    parser_.reset();
    write(server_.options.Refusal(status, reason), ending);
  }

  // True when the client ended its side of the connection, or reset it,
  // before its answer went out.
  bool clientGone() {
    char c;
    ssize_t n = recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void write(HttpResponse answer, Ending ending) {
    answer_ = std::move(answer);
    if (!keepAlive_ && ending == Ending::kKeepAlive) ending = Ending::kClose;
    ending_ = ending;
    if (server_.stopped || !stream_.socket().is_open() || (answer_.OnWritten && clientGone())) {
      written(beast::error_code(asio::error::connection_aborted));
      return;
    }
    response_.emplace();
    response_->version(11);
    response_->result(static_cast<unsigned>(answer_.Status));
    for (const auto& [name, value] : answer_.Headers) response_->insert(name, value);
    if (!answer_.ContentType.empty()) {
      response_->set(http::field::content_type, answer_.ContentType);
    }
    response_->body() = std::move(answer_.Body);
    response_->keep_alive(ending == Ending::kKeepAlive);
    response_->prepare_payload();
    serializer_.emplace(*response_);
    writeSome();
  }

  void writeSome() {
    stream_.expires_after(limits().IOTimeout);  // for each part, not the whole answer
    http::async_write_some(stream_, *serializer_,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec || self->serializer_->is_done()) {
                               self->written(ec);
                               return;
                             }
                             self->writeSome();
                           });
  }

  void written(beast::error_code ec) {
    size_t bytes = response_ ? response_->body().size() : 0;
    auto hook = ec ? std::move(answer_.OnAbandoned) : std::move(answer_.OnWritten);
    if (hook) {
      asio::post(server_.hooks,
                 [hook = std::move(hook), work = asio::make_work_guard(server_.io)] { hook(); });
    }
    if (server_.options.Log) server_.options.Log(request_, answer_, bytes);
    serializer_.reset();
    response_.reset();
    answer_ = HttpResponse{};
    if (ec || server_.stopped) {
      end();
      return;
    }
    switch (ending_) {
      case Ending::kKeepAlive:
        awaitRequest();
        return;
      case Ending::kClose:
        if (buffer_.size() == 0 && stream_.socket().available(ec) == 0) {
          end();
          return;
        }
        [[fallthrough]];  // what the client sent beyond is drained
      case Ending::kLinger:
        linger();
        return;
    }
  }

  // The last answer is out; the write side ends, and the connection closes
  // once the client stops sending.
  void end() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    Close();
  }

  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    buffer_.shrink_to_fit();
    discard_ = std::make_unique<char[]>(kLingerBuffer);
    lingerUntil_ = SteadyClock::now() + limits().LingerTime;
    lingerRead();
  }

  void lingerRead() {
    auto left = lingerUntil_ - SteadyClock::now();
    if (left <= SteadyClock::duration::zero() || server_.stopped) {
      Close();
      return;
    }
    stream_.expires_after(std::min<SteadyClock::duration>(left, limits().LingerGap));
    stream_.async_read_some(asio::buffer(discard_.get(), kLingerBuffer),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) {
                                self->Close();  // the client ended its side, went silent, or reset
                                return;
                              }
                              self->lingerRead();
                            });
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  asio::steady_timer idle_;
  std::string remoteAddr_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  const HttpRoute* route_ = nullptr;
  bool keepAlive_ = false;
  Ending ending_ = Ending::kClose;
  HttpResponse answer_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::unique_ptr<char[]> discard_;
  SteadyClock::time_point lingerUntil_;
};

}  // namespace

void HttpServer::Impl::accept() {
  if (stopped || !acceptor.is_open()) return;
  if (sessions.size() >= maxConnections) {
    accepting = false;  // connectionEnded() starts again
    return;
  }
  accepting = true;
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    if (stopped) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of descriptors: the connection waits in the backlog meanwhile.
      accepting = true;
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](beast::error_code) {
        accepting = false;
        accept();
      });
      return;
    }
    if (!ec) std::make_shared<Session>(*this, std::move(socket))->Start();
    accept();
  });
}

void HttpServer::Impl::connectionEnded() {
  if (!accepting && !stopped) accept();
}

HttpServer::HttpServer(HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  Stop();
  // Whatever is still queued (the stop, answers coming back from workers)
  // runs to its end, so every session and handler is gone before the loop.
  impl_->io.restart();
  impl_->io.run();
  impl_->workers.join();
  impl_->hooks.join();
}

std::expected<int, Error> HttpServer::Bind(const std::string& host, int port) {
  auto fail = [&](const beast::error_code& ec) {
    std::string cause =
        ec.category() == asio::error::get_system_category() ? ErrnoText(ec.value()) : ec.message();
    return std::unexpected(
        Error(ErrorCode::kUnavailable, fmt::format("listen {}:{}: {}", host, port, cause)));
  };
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto endpoints = resolver.resolve(host, std::to_string(port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec) return fail(ec);
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor& a = impl_->acceptor;
  if (a.open(endpoint.protocol(), ec); ec) return fail(ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(endpoint, ec); ec) {
    beast::error_code ignored;
    a.close(ignored);
    return fail(ec);
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    beast::error_code ignored;
    a.close(ignored);
    return fail(ec);
  }
  return a.local_endpoint().port();
}

void HttpServer::Serve() {
  if (impl_->stopped) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->accept(); });
  impl_->io.run();
}

void HttpServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
    // Close() may end a session, which takes itself out of the set.
    std::vector<Session*> open(impl->sessions.begin(), impl->sessions.end());
    for (Session* s : open) s->Close();
  });
}

}  // namespace vantu::server
