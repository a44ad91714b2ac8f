#include "platform/http/http_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/notification.h"
#include "support/raw_tcp_server.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantu::testsupport::Notification;
using vantu::testsupport::RawTcpServer;
using vantu::testsupport::TestServer;
using namespace std::chrono_literals;

// Keeps a body whole, as the short answers of these tests are.
constexpr BodyLimit kKeepAll{.success = 1 << 20, .other = 1 << 20};

// What a server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  int remotePort = 0;
};

// Records every request; answers with `status` and `body`.
class RecordingServer {
 public:
  explicit RecordingServer(int status = 200, const std::string& body = "ok") {
    auto handler = [this, status, body](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.path, req.body, {}, req.remote_port};
      for (const auto& [name, value] : req.headers) {
        // cpp-httplib adds these itself; they are not on the wire.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
          continue;
        }
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[lower] = value;
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      res.status = status;
      res.set_content(body, "text/plain");
    };
    server_.http().Get(".*", handler);
    server_.http().Post(".*", handler);
    server_.http().Put(".*", handler);
    server_.http().Delete(".*", handler);
    server_.http().set_keep_alive_max_count(1000);
    server_.Start();
  }
  std::string Url(std::string_view path) const { return server_.BaseUrl() + std::string(path); }
  int port() const { return server_.port(); }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  TestServer server_;
};

Request MakeRequest(std::string method, std::string url, std::optional<std::string> body = {},
                    std::vector<Header> headers = {}, const Context& ctx = Context::Background()) {
  auto req = NewRequest(ctx, std::move(method), std::move(url), std::move(body));
  EXPECT_TRUE(req.has_value()) << req.error().Message();
  req->headers = std::move(headers);
  return *req;
}

// A server that accepts connections and never answers.
RawTcpServer::Handler Hang() {
  return [](RawTcpServer::Connection& c) { c.WaitClosed(); };
}

std::string Keys(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + ",";
  return out;
}

TEST(HttpClientTest, SendsExactlyTheRequestHeadersAndBody) {
  RecordingServer server;
  Client client(std::make_shared<Pool>());
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    std::vector<Header> headers;
    std::string wantHeaderNames;  // sorted, lower case
  };
  const std::string bigBody(2 << 20, 'x');  // curl would ask for 100-continue
  const std::vector<Case> cases = {
      {"report POST",
       "POST",
       std::string(R"({"a":1})"),
       {{"Content-Type", "application/json"},
        {"Authorization", "Bearer tok"},
        {"User-Agent", "vantu-agent/1.0"}},
       "authorization,content-length,content-type,host,user-agent,"},
      {"POST without a body has Content-Length 0",
       "POST",
       std::nullopt,
       {},
       "content-length,host,"},
      {"GET carries no body headers", "GET", std::nullopt, {}, "host,"},
      {"GET with Accept", "GET", std::nullopt, {{"Accept", "application/json"}}, "accept,host,"},
      {"big body without Expect", "POST", bigBody, {}, "content-length,host,"},
      {"PUT with body", "PUT", std::string("p"), {}, "content-length,host,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res =
        client.Do(MakeRequest(c.method, server.Url("/api/x?q=1"), c.body, c.headers), kKeepAll);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    EXPECT_FALSE(res->bodyError.has_value());
    Seen seen = server.Last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, "/api/x");
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(Keys(seen.headers), c.wantHeaderNames);
    for (const Header& h : c.headers) {
      std::string lower = h.name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(seen.headers[lower], h.value) << h.name;
    }
    if (seen.headers.contains("content-length")) {
      EXPECT_EQ(seen.headers["content-length"], std::to_string(c.body.value_or("").size()));
    }
    EXPECT_EQ(seen.headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  }
}

TEST(HttpClientTest, RequestOnTheWire) {
  RawTcpServer server([](RawTcpServer::Connection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  auto res =
      Client().Do(MakeRequest("POST", server.BaseUrl() + "/api/v1/agent/report", R"({"a":1})",
                              {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer"},
                               {"X-Empty", ""},
                               {"User-Agent", "vantu-agent/1.0"}}));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 204);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "POST /api/v1/agent/report HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Content-Type: application/json\r\n"
                "Authorization: Bearer\r\n"
                "X-Empty:\r\n"
                "User-Agent: vantu-agent/1.0\r\n"
                "Content-Length: 7\r\n"
                "\r\n"
                R"({"a":1})");
}

// A body handed out at most `piece` bytes at a time.
class PieceSource : public BodySource {
 public:
  PieceSource(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}
  uint64_t Size() const override { return text_.size(); }
  size_t Read(char* out, size_t cap) override {
    size_t n = std::min({cap, piece_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, out);
    pos_ += n;
    return n;
  }
  void Rewind() override {
    pos_ = 0;
    ++rewinds;
  }
  int rewinds = 0;

 private:
  std::string text_;
  size_t piece_;
  size_t pos_ = 0;
};

TEST(HttpClientTest, StreamedBodyIsSentWholeAlsoAfterA307AndOnASecondCall) {
  TestServer server;
  std::mutex mu;
  std::vector<Seen> seen;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back({req.method,
                    req.path,
                    req.body,
                    {{"content-length", req.get_header_value("Content-Length")},
                     {"expect", req.get_header_value("Expect")},
                     {"transfer-encoding", req.get_header_value("Transfer-Encoding")}},
                    req.remote_port});
  };
  server.http().Post("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect("/here", 307);
  });
  server.http().Post("/here", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("stored", "text/plain");
  });
  server.Start();

  std::string text;
  for (size_t i = 0; text.size() < (3u << 20) + 17; ++i)
    text.push_back(static_cast<char>(i * 31 + i / 7));
  auto source = std::make_shared<PieceSource>(text, 1000);
  Request request = MakeRequest("POST", server.BaseUrl() + "/moved", std::nullopt,
                                {{"Content-Type", "application/octet-stream"}});
  request.bodySource = source;
  Client client(std::make_shared<Pool>());
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto res = client.Do(request, kKeepAll);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "stored");
  }
  ASSERT_EQ(seen.size(), 4u);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.method, "POST");
    EXPECT_TRUE(s.body == text) << s.body.size() << " of " << text.size() << " bytes";
    EXPECT_EQ(s.headers.at("content-length"), std::to_string(text.size()));
    EXPECT_EQ(s.headers.at("expect"), "");
    EXPECT_EQ(s.headers.at("transfer-encoding"), "");
  }
  EXPECT_EQ(seen[1].path, "/here");
  EXPECT_GE(source->rewinds, 4);  // before each call and for each redirect
}

// A TLS server on loopback with a self-signed certificate for 127.0.0.1,
// which no client here trusts; GET /x answers "secret".
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() {
    const std::string cert = (dir_.path() / "cert.pem").string();
    const std::string key = (dir_.path() / "key.pem").string();
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid()) return;
    server_->Get("/x", [this](const httplib::Request&, httplib::Response& res) {
      served_.fetch_add(1);
      res.set_content("secret", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~UntrustedTlsServer() {
    if (!serving_.joinable()) return;
    server_->stop();
    serving_.join();
  }
  bool ok() const { return serving_.joinable(); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int served() const { return served_.load(); }

 private:
  vantu::testsupport::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::atomic<int> served_{0};
  int port_ = 0;
  std::thread serving_;
};

TEST(HttpClientTest, TlsPeerIsVerified) {
  UntrustedTlsServer server;
  if (!server.ok()) GTEST_SKIP() << "openssl cannot make a certificate";
  const std::string url = server.Url();
  auto res = Client(std::make_shared<Pool>(), 3s).Do(MakeRequest("GET", url));
  ASSERT_FALSE(res.has_value()) << res->body;
  EXPECT_THAT(res.error().Message(), StartsWith("Get \"" + url + "\": SSL certificate problem"));
  EXPECT_EQ(res.error().Code(), ErrorCode::kUnavailable);
  EXPECT_EQ(server.served(), 0);
}

// libcurl starts OpenSSL at the first TLS connection, not at its global
// initialisation; here several threads make the process's first TLS
// connection at the same moment (as the report and the poll can). Each gets
// through the handshake to the verification of the peer, and the sanitizer
// runs see no race in the start-up.
TEST(HttpClientTest, FirstTlsConnectionsOnSeveralThreadsAtOnce) {
  UntrustedTlsServer server;
  if (!server.ok()) GTEST_SKIP() << "openssl cannot make a certificate";
  const std::string url = server.Url();
  auto pool = std::make_shared<Pool>();
  constexpr int kThreads = 6;
  std::latch start(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client client(pool, 10s);
      start.arrive_and_wait();
      auto res = client.Do(MakeRequest("GET", url));
      errors[static_cast<size_t>(t)] =
          res ? "answered " + std::to_string(res->status) : res.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) {
    EXPECT_THAT(e, StartsWith("Get \"" + url + "\": SSL certificate problem"));
  }
  EXPECT_EQ(server.served(), 0);
}

TEST(HttpClientTest, TwoClientsOnOnePoolReuseOneConnection) {
  RecordingServer server;
  auto pool = std::make_shared<Pool>();
  Client reporter(pool), tasks(pool);
  ASSERT_TRUE(reporter.Do(MakeRequest("POST", server.Url("/report"), "{}")).has_value());
  ASSERT_TRUE(tasks.Do(MakeRequest("GET", server.Url("/poll"))).has_value());
  ASSERT_TRUE(reporter.Do(MakeRequest("POST", server.Url("/report"), "{}")).has_value());
  auto all = server.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].remotePort, all[1].remotePort);
  EXPECT_EQ(all[1].remotePort, all[2].remotePort);
}

// A backend (or a proxy in front of it) that closes the connection of every
// poll, while the reports' stays open: the reports, on a thread of their
// own, go on over their one connection, never over the poll's empty handle.
TEST(HttpClientTest, ThreadKeepsItsConnectionWhenAnotherThreadsAreClosed) {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> seen;  // request line, peer port
  RawTcpServer server([&](RawTcpServer::Connection& c) {
    for (;;) {
      std::string request = c.ReadRequest();
      if (request.empty()) return;
      const std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard lock(mu);
        seen.emplace_back(line, c.PeerPort());
      }
      if (line.starts_with("GET /poll")) {
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
        return;
      }
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
    }
  });
  auto pool = std::make_shared<Pool>();
  constexpr int kRounds = 10;
  std::vector<Notification> pollDue(kRounds), polled(kRounds);
  std::vector<std::string> pollErrors(kRounds);
  std::thread worker([&] {
    Client tasks(pool);
    for (int i = 0; i < kRounds; ++i) {
      if (!pollDue[i].WaitFor(10s)) return;
      auto res = tasks.Do(MakeRequest("GET", server.BaseUrl() + "/poll"));
      pollErrors[i] = res ? "" : res.error().Message();
      polled[i].Notify();
    }
  });
  Client reporter(pool);
  for (int i = 0; i < kRounds; ++i) {
    auto res = reporter.Do(MakeRequest("POST", server.BaseUrl() + "/report", "{}"));
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    // The poll returns its handle after the report did.
    pollDue[i].Notify();
    EXPECT_TRUE(polled[i].WaitFor(10s));
    EXPECT_EQ(pollErrors[i], "");
  }
  worker.join();
  std::set<int> reportPorts;
  int polls = 0;
  std::lock_guard lock(mu);
  for (const auto& [line, port] : seen) {
    if (line.starts_with("POST /report")) reportPorts.insert(port);
    if (line.starts_with("GET /poll")) ++polls;
  }
  EXPECT_EQ(polls, kRounds);
  EXPECT_EQ(reportPorts.size(), 1u)
      << "the " << kRounds << " reports used " << reportPorts.size() << " connections";
}

TEST(HttpClientTest, ConcurrentCallersShareThePoolSafely) {
  RecordingServer server;
  auto pool = std::make_shared<Pool>();
  constexpr int kThreads = 4, kRequests = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client client(pool);
      for (int i = 0; i < kRequests; ++i) {
        auto res = client.Do(MakeRequest(t % 2 ? "GET" : "POST", server.Url("/c"),
                                         t % 2 ? std::nullopt : std::optional<std::string>("b")),
                             kKeepAll);
        if (res && res->status == 200 && res->body == "ok") ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kRequests);
  // Connections are kept and reused: far fewer than one per request.
  std::set<int> ports;
  for (const Seen& s : server.All()) ports.insert(s.remotePort);
  EXPECT_LE(ports.size(), 2u * kThreads);
}

// A cancel may land at any point of a call, including while it returns and
// releases its state; each call ends either with its answer or with
// "context canceled", and nothing it owned is touched after it is gone (the
// sanitizer runs report such a touch).
TEST(HttpClientTest, CancelAtRandomPointsOfShortTransfers) {
  RecordingServer server;
  auto pool = std::make_shared<Pool>();
  Client client(pool);
  std::mt19937 random(20261220);
  constexpr int kTransfers = 300;
  int answered = 0, cancelled = 0;
  for (int i = 0; i < kTransfers; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    const auto delay = std::chrono::microseconds(random() % 1500);
    std::thread canceller([delay, cancelFn = cancel] {
      std::this_thread::sleep_for(delay);
      cancelFn();
    });
    auto res = client.Do(MakeRequest("POST", server.Url("/c"), "b", {}, ctx), kKeepAll);
    canceller.join();
    if (res) {
      EXPECT_EQ(res->status, 200);
      if (res->bodyError) {
        EXPECT_TRUE(res->bodyError->Is(Canceled())) << res->bodyError->Message();
      } else {
        EXPECT_EQ(res->body, "ok");
      }
      ++answered;
    } else {
      EXPECT_TRUE(res.error().Is(Canceled())) << res.error().Message();
      ++cancelled;
    }
  }
  EXPECT_EQ(answered + cancelled, kTransfers);
  // The pool is still sound after all of it.
  auto last = client.Do(MakeRequest("GET", server.Url("/c")), kKeepAll);
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ(last->body, "ok");
}

TEST(HttpClientTest, RefusedConnection) {
  testsupport::ReservedPort refusing;
  std::string url = refusing.BaseUrl() + "/x";
  auto res = Client().Do(MakeRequest("POST", url, "{}"));
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(res.error().Message(), HasSubstr("Couldn't connect to server"));
  EXPECT_EQ(res.error().Code(), ErrorCode::kUnavailable);
}

TEST(HttpClientTest, CancellationAbortsARequestInFlight) {
  Notification requestRead;
  RawTcpServer server([&](RawTcpServer::Connection& c) {
    c.ReadRequest();
    requestRead.Notify();
    c.WaitClosed();
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::string url = server.BaseUrl() + "/api/v1/agent/tasks/poll";
  std::chrono::steady_clock::time_point cancelledAt{};
  std::thread canceller([&, cancelFn = cancel] {
    // Well after curl's own short connect-phase timers, so that only the
    // wake-up can end its wait early.
    EXPECT_TRUE(requestRead.WaitFor(5s));
    std::this_thread::sleep_for(500ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancelFn();
  });
  auto res = Client().Do(MakeRequest("GET", url, {}, {}, ctx));
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "Get \"" + url + "\": context canceled");
  EXPECT_TRUE(res.error().Is(Canceled()));
  EXPECT_EQ(res.error().Code(), ErrorCode::kCancelled);
  EXPECT_LT(returnedAt - cancelledAt, 1s);
}

TEST(HttpClientTest, ContextDeadlineEndsTheRequest) {
  RawTcpServer server(Hang());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto res = Client().Do(MakeRequest("GET", server.BaseUrl() + "/x", {}, {}, ctx));
  cancel();
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("/x\": context deadline exceeded"));
  EXPECT_TRUE(res.error().Is(DeadlineExceeded()));
  EXPECT_EQ(res.error().Code(), ErrorCode::kDeadlineExceeded);
}

TEST(HttpClientTest, EndedContextFailsWithoutConnecting) {
  RawTcpServer server(Hang());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto res = Client().Do(MakeRequest("POST", server.BaseUrl() + "/x", "{}", {}, ctx));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(Canceled()));
  EXPECT_THAT(res.error().Message(), HasSubstr("/x\": context canceled"));
  EXPECT_FALSE(server.WaitAccepted(1, 200ms));
}

TEST(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  EXPECT_EQ(Client().Timeout(), 10s);
  struct Case {
    std::string name;
    RawTcpServer::Handler handler;
    bool wantResponse;  // the status arrived before the limit
  };
  const std::vector<Case> cases = {
      {"no answer", Hang(), false},
      {"body dribbles",
       [](RawTcpServer::Connection& c) {
         c.ReadRequest();
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
         while (c.Write("x") && c.Pause(50ms)) {
         }
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTcpServer server(c.handler);
    auto start = std::chrono::steady_clock::now();
    auto res =
        Client(DefaultPool(), 300ms).Do(MakeRequest("GET", server.BaseUrl() + "/x"), kKeepAll);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
    const Error* err = nullptr;
    if (c.wantResponse) {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->status, 200);
      ASSERT_TRUE(res->bodyError.has_value());
      EXPECT_THAT(res->body, StartsWith("x"));
      err = &*res->bodyError;
    } else {
      ASSERT_FALSE(res.has_value());
      err = &res.error();
    }
    EXPECT_EQ(err->Code(), ErrorCode::kDeadlineExceeded);
    EXPECT_THAT(err->Message(), StartsWith("Get \"" + server.BaseUrl() + "/x\": "));
    EXPECT_THAT(err->Message(), HasSubstr("timed out"));
  }
}

TEST(HttpClientTest, BodyLimitKeepsDropsOrRefuses) {
  const std::string body(1000, 'b');
  RecordingServer server(200, body);
  RecordingServer failing(503, body);
  auto pool = std::make_shared<Pool>();
  Client client(pool);
  struct Case {
    std::string name;
    const RecordingServer* server;
    BodyLimit limit;
    size_t wantSize;
    bool wantTruncated;
    bool wantRefused;
  };
  const std::vector<Case> cases = {
      {"part kept", &server, {.success = 100, .other = 5000}, 100, true, false},
      {"all kept", &server, {.success = 1000}, 1000, false, false},
      {"nothing kept", &server, {}, 0, true, false},
      {"error answer, part kept", &failing, {.success = 5000, .other = 10}, 10, true, false},
      {"refused past the limit",
       &server,
       {.success = 999, .refuseLongerSuccess = true},
       0,
       true,
       true},
      {"not refused at the limit",
       &server,
       {.success = 1000, .refuseLongerSuccess = true},
       1000,
       false,
       false},
      {"error answers are never refused",
       &failing,
       {.success = 10, .other = 10, .refuseLongerSuccess = true},
       10,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.server->Url("/big");
    auto res = client.Do(MakeRequest("GET", url), c.limit);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->body, body.substr(0, c.wantSize));
    EXPECT_EQ(res->bodyTruncated, c.wantTruncated);
    if (c.wantRefused) {
      ASSERT_TRUE(res->bodyError.has_value());
      EXPECT_EQ(res->bodyError->Message(),
                "Get \"" + url + "\": response body larger than 999 bytes");
      EXPECT_EQ(res->bodyError->Code(), ErrorCode::kFailedPrecondition);
    } else {
      EXPECT_FALSE(res->bodyError.has_value()) << res->bodyError->Message();
    }
  }
  // A short dropped rest is read, so the connection stays usable; the
  // refused body (announced by its Content-Length, so cut before reading
  // it) closed its connection.
  auto all = server.All();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].remotePort, all[1].remotePort);
  EXPECT_EQ(all[1].remotePort, all[2].remotePort);
  EXPECT_NE(all[3].remotePort, all[4].remotePort);
}

// A body that never ends is cut where the limit says, not read until the
// time limit; the connection it came on is closed, and the next request
// takes a fresh one.
TEST(HttpClientTest, EndlessBodyIsCutAtTheLimit) {
  constexpr size_t kCap = 1 << 20;
  constexpr BodyLimit kPollLike{.success = kCap, .other = 512, .refuseLongerSuccess = true};
  struct Case {
    std::string name;
    std::string head;  // the answer's head; a chunked body that never ends follows
    BodyLimit limit;
    int wantStatus;         // 0: the call fails
    size_t wantSize;        // of the body kept
    std::string wantCause;  // of the error, after `Get "URL": `; empty for none
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string tooLong = "response body larger than 1048576 bytes";
  const std::vector<Case> cases = {
      {"2xx over a refusing limit", "HTTP/1.1 200 OK\r\n" + chunked, kPollLike, 200, kCap, tooLong},
      {"2xx whose length says it is over", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
       kPollLike, 200, 0, tooLong},
      {"2xx kept in part", "HTTP/1.1 200 OK\r\n" + chunked, {.success = 100}, 200, 100, ""},
      {"error status", "HTTP/1.1 500 Internal Server Error\r\n" + chunked, kPollLike, 500, 512, ""},
      {"error status, nothing kept", "HTTP/1.1 502 Bad Gateway\r\n" + chunked, {}, 502, 0, ""},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n" + chunked, kPollLike, 0, 0,
       "redirect response body larger than 65536 bytes"},
  };
  const std::string piece(16 * 1024, 'z');
  const std::string frame = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connections{0};
    std::atomic<bool> endlessEnded{false};
    RawTcpServer server([&](RawTcpServer::Connection& conn) {
      conn.ReadRequest();
      if (connections.fetch_add(1) > 0) {
        conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
        conn.WaitClosed();
        return;
      }
      // Until the client closes the connection (or the server stops).
      if (conn.Write(c.head)) {
        while (conn.Write(frame)) {
        }
      }
      endlessEnded = true;
    });
    auto pool = std::make_shared<Pool>();
    const std::string url = server.BaseUrl() + "/poll";
    auto res = Client(pool, 60s).Do(MakeRequest("GET", url), c.limit);
    const Error* err = !res.has_value() ? &res.error()
                       : res->bodyError ? &*res->bodyError
                                        : nullptr;
    if (c.wantStatus == 0) {
      EXPECT_FALSE(res.has_value());
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->status, c.wantStatus);
      EXPECT_EQ(res->body.size(), c.wantSize);
      EXPECT_TRUE(res->bodyTruncated);
    }
    if (c.wantCause.empty()) {
      EXPECT_EQ(err, nullptr) << err->Message();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Message(), "Get \"" + url + "\": " + c.wantCause);
    }
    // The client closed the cut connection: the endless writer saw it go.
    EXPECT_TRUE(server.WaitFinished(1, 30s));
    EXPECT_TRUE(endlessEnded.load());
    auto next = Client(pool).Do(MakeRequest("GET", url), kKeepAll);
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(server.Accepted(), 2);
  }
}

TEST(HttpClientTest, BrokenAnswers) {
  struct Case {
    std::string name;
    std::string answer;  // sent after reading the request, then a reset
    bool wantResponse;
    int wantStatus;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"reset mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, 200,
       "0123456789"},
      {"reset mid-body of an error status", "HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\nhalf",
       true, 500, "half"},
      {"reset in the headers", "HTTP/1.1 200 OK\r\nContent-Len", false, 0, ""},
      {"reset before any answer", "", false, 0, ""},
      {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTcpServer server([&](RawTcpServer::Connection& conn) {
      conn.ReadRequest();
      conn.Write(c.answer);
      conn.Pause(50ms);  // lets the bytes arrive before the reset
      conn.Reset();
    });
    std::string url = server.BaseUrl() + "/api/v1/agent/report";
    auto res = Client().Do(MakeRequest("POST", url, "{}"), kKeepAll);
    const Error* err = nullptr;
    if (c.wantResponse) {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->status, c.wantStatus);
      EXPECT_EQ(res->body, c.wantBody);
      ASSERT_TRUE(res->bodyError.has_value());
      err = &*res->bodyError;
    } else {
      ASSERT_FALSE(res.has_value()) << res->status;
      err = &res.error();
    }
    EXPECT_THAT(err->Message(), StartsWith("Post \"" + url + "\": "));
    EXPECT_EQ(err->Code(), ErrorCode::kUnavailable);
  }
}

TEST(HttpClientTest, CancellationDuringTheBodyIsABodyError) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RawTcpServer server([&, cancelFn = cancel](RawTcpServer::Connection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
    c.Pause(100ms);
    cancelFn();
    c.WaitClosed();
  });
  auto res = Client().Do(MakeRequest("GET", server.BaseUrl() + "/x", {}, {}, ctx), kKeepAll);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "part");
  ASSERT_TRUE(res->bodyError.has_value());
  EXPECT_TRUE(res->bodyError->Is(Canceled()));
  EXPECT_EQ(res->bodyError->Message(), "Get \"" + server.BaseUrl() + "/x\": context canceled");
}

// Redirects: /hop/N redirects to /hop/N-1, /hop/0 answers; /loop redirects to
// itself; /nolocation is a 302 without Location; /away redirects to `away`.
class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& http = server_.http();
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method,
                       req.path,
                       req.body,
                       {{"authorization", req.get_header_value("Authorization")}},
                       req.remote_port});
    };
    auto hop = [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1), 302);
      }
    };
    http.Get(R"(/hop/(\d+))", hop);
    http.Post(R"(/hop/(\d+))", hop);
    http.Get("/loop", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect("/loop", 302);
    });
    http.Get("/nolocation", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 302;
      res.set_content("moved somewhere", "text/plain");
    });
    http.Get("/away", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect(away_, 307);
    });
    http.Get("/ftp", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect("ftp://127.0.0.1/file", 302);
    });
    server_.Start();
  }
  std::string Url(std::string_view path) { return server_.BaseUrl() + std::string(path); }
  std::vector<Seen> Seen_() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  TestServer server_;
  // Destroyed before the server, which then need not wait out its keep-alive.
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  std::string away_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(RedirectTest, FollowsUpToTenRedirects) {
  auto res = Client(pool_).Do(MakeRequest("GET", Url("/hop/10")), kKeepAll);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "arrived");

  auto tooMany = Client(pool_).Do(MakeRequest("GET", Url("/hop/11")));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_THAT(tooMany.error().Message(), HasSubstr("Maximum (10) redirects followed"));
  EXPECT_EQ(tooMany.error().Code(), ErrorCode::kUnavailable);

  auto loop = Client(pool_).Do(MakeRequest("GET", Url("/loop")));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Message(),
            "Get \"" + Url("/loop") + "\": Maximum (10) redirects followed");

  // A POST turned into a GET by the first 302 still reads as the caller's POST.
  auto postLoop = Client(pool_).Do(MakeRequest("POST", Url("/hop/11"), "{}"));
  ASSERT_FALSE(postLoop.has_value());
  EXPECT_EQ(postLoop.error().Message(),
            "Post \"" + Url("/hop/1") + "\": Maximum (10) redirects followed");
}

TEST_F(RedirectTest, PostBecomesGetOn302) {
  auto res = Client(pool_).Do(MakeRequest("POST", Url("/hop/1"), "{}"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  auto seen = Seen_();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
}

TEST_F(RedirectTest, UnfollowedRedirectIsAResponse) {
  auto res = Client(pool_).Do(MakeRequest("GET", Url("/nolocation")), kKeepAll);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "moved somewhere");
}

TEST_F(RedirectTest, OnlyHttpAndHttpsAreFollowed) {
  auto res = Client(pool_).Do(MakeRequest("GET", Url("/ftp")));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(),
            "Get \"ftp://127.0.0.1/file\": Protocol \"ftp\" not supported or disabled in libcurl");
  EXPECT_EQ(res.error().Code(), ErrorCode::kUnavailable);
  EXPECT_EQ(seen_.size(), 1u);
}

// Whether curl knows a scheme or not, a redirect to anything but http and
// https fails the same way, naming the target.
TEST_F(RedirectTest, OtherSchemesReadAsRefused) {
  struct Case {
    std::string location;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"FILE:///etc/passwd",
       "Get \"file:///etc/passwd\": Protocol \"file\" not supported or disabled in libcurl"},
      {"gopher://127.0.0.1:7/x y",
       "Get \"gopher://127.0.0.1:7/x%20y\": Protocol \"gopher\" not supported or disabled in "
       "libcurl"},
      {"sftp://u@127.0.0.1/",
       "Get \"sftp://u@127.0.0.1/\": Protocol \"sftp\" not supported or disabled in libcurl"},
      // A scheme curl has never heard of: the target cannot even be parsed.
      {"vantu://127.0.0.1/",
       "Get \"" + Url("/away") +
           "\": The redirect target URL could not be parsed: Unsupported URL scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    away_ = c.location;
    size_t before = Seen_().size();
    auto res = Client(pool_).Do(MakeRequest("GET", Url("/away")));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), c.want);
    EXPECT_EQ(res.error().Code(), ErrorCode::kUnavailable);
    EXPECT_EQ(Seen_().size(), before + 1);
  }
}

TEST_F(RedirectTest, AuthorizationStaysWithItsHost) {
  RecordingServer other;
  Client client(std::make_shared<Pool>());
  struct Case {
    std::string name;
    std::string target;
    bool wantAuthorization;
  };
  const std::vector<Case> cases = {
      {"same host and port", Url("/hop/0"), true},
      // localhost is the same machine but another host name.
      {"another host name", "http://localhost:" + std::to_string(other.port()) + "/landing", false},
      // curl also treats another port of the same host as another origin.
      {"another port", other.Url("/landing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    away_ = c.target;
    size_t before = other.All().size();
    auto res =
        client.Do(MakeRequest("GET", Url("/away"), {}, {{"Authorization", "Bearer s3cret"}}));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    ASSERT_EQ(res->status, 200);
    std::string got;
    if (c.target.starts_with(Url(""))) {
      got = Seen_().back().headers["authorization"];
    } else {
      ASSERT_EQ(other.All().size(), before + 1);
      got = other.Last().headers["authorization"];
    }
    EXPECT_EQ(got, c.wantAuthorization ? "Bearer s3cret" : "");
  }
}

// Sets and restores the proxy variables.
class ProxyEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                          "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kVars) {
      unsetenv(v);
      if (auto it = saved_.find(v); it != saved_.end()) setenv(v, it->second.c_str(), 1);
    }
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(ProxyEnvTest, ProxiesFromTheEnvironment) {
  // Each proxy answers 200 with its name after reading the request.
  auto answer = [](const std::string& name) {
    return [name](RawTcpServer::Connection& c) {
      if (c.ReadRequest().empty()) return;
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) +
              "\r\nConnection: close\r\n\r\n" + name);
    };
  };
  RawTcpServer upper(answer("upper")), lower(answer("lower"));
  RecordingServer direct(200, "direct");
  Client client(std::make_shared<Pool>(), 3s);
  const std::string loopbackUrl = direct.Url("/x");
  // The direct server through an address that is not loopback, so that only
  // the variables keep it from the proxy: a connection to 0.0.0.0 reaches
  // this host's own listeners (Linux sends it to 127.0.0.1) and never leaves
  // the machine, and no name needs resolving. Hosts named in the other
  // cases go only to the proxy (which resolves nothing either).
  const std::string thisHost = "0.0.0.0:" + std::to_string(direct.port());
  const std::string thisHostUrl = "http://" + thisHost + "/r";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;  // "upper"/"lower" expand to proxies
    std::string url;
    std::string wantBody;         // empty: the request fails
    std::string wantRequestLine;  // as the proxy sees it
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY",
       {{"HTTP_PROXY", "upper"}},
       "http://backend.example/r",
       "upper",
       "GET http://backend.example/r HTTP/1.1"},
      {"http_proxy",
       {{"http_proxy", "lower"}},
       "http://backend.example/r",
       "lower",
       "GET http://backend.example/r HTTP/1.1"},
      {"upper case first",
       {{"HTTP_PROXY", "upper"}, {"http_proxy", "lower"}},
       "http://backend.example/r",
       "upper",
       ""},
      {"empty upper case falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "lower"}},
       "http://backend.example/r",
       "lower",
       ""},
      {"https_proxy is not for http", {{"HTTPS_PROXY", "upper"}}, thisHostUrl, "direct", ""},
      {"HTTPS_PROXY tunnels",
       {{"HTTPS_PROXY", "upper"}},
       "https://backend.example/r",
       "",
       "CONNECT backend.example:443 HTTP/1.1"},
      // What the NO_PROXY cases below leave out would go to the proxy.
      {"not in NO_PROXY",
       {{"HTTP_PROXY", "upper"}, {"NO_PROXY", "other.example, 10.0.0.1"}},
       thisHostUrl,
       "upper",
       "GET " + thisHostUrl + " HTTP/1.1"},
      {"NO_PROXY",
       {{"HTTP_PROXY", "upper"}, {"NO_PROXY", "other.example, 0.0.0.0"}},
       thisHostUrl,
       "direct",
       ""},
      {"no_proxy", {{"HTTP_PROXY", "upper"}, {"no_proxy", "0.0.0.0/8"}}, thisHostUrl, "direct", ""},
      {"NO_PROXY star",
       {{"HTTP_PROXY", "upper"}, {"NO_PROXY", "a.example,*"}},
       thisHostUrl,
       "direct",
       ""},
      {"loopback address never proxied", {{"HTTP_PROXY", "upper"}}, loopbackUrl, "direct", ""},
      // Nothing listens on port 1: the request fails without the proxy.
      {"IPv6 loopback never proxied", {{"HTTP_PROXY", "upper"}}, "http://[::1]:1/x", "", ""},
      {"all of 127/8 never proxied", {{"HTTP_PROXY", "upper"}}, "http://127.0.0.2:1/x", "", ""},
      {"localhost never proxied",
       {{"HTTP_PROXY", "upper"}, {"NO_PROXY", "x.example"}},
       "http://localhost:" + std::to_string(direct.port()) + "/x",
       "direct",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : kVars) unsetenv(v);
    for (auto [name, value] : c.env) {
      if (value == "upper") value = upper.BaseUrl();
      if (value == "lower") value = lower.BaseUrl();
      setenv(name.c_str(), value.c_str(), 1);
    }
    size_t before = upper.Requests().size() + lower.Requests().size();
    auto res = client.Do(MakeRequest("GET", c.url), kKeepAll);
    if (c.wantBody.empty()) {
      EXPECT_FALSE(res.has_value() && res->bodyError == std::nullopt) << res->body;
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->body, c.wantBody);
    }
    size_t proxied = upper.Requests().size() + lower.Requests().size() - before;
    bool wantProxied = c.wantBody == "upper" || c.wantBody == "lower" || !c.wantRequestLine.empty();
    EXPECT_EQ(proxied, wantProxied ? 1u : 0u);
    if (!c.wantRequestLine.empty()) {
      auto reqs = upper.Requests();
      auto lreqs = lower.Requests();
      reqs.insert(reqs.end(), lreqs.begin(), lreqs.end());
      bool found = std::any_of(reqs.begin(), reqs.end(), [&](const std::string& r) {
        return r.starts_with(c.wantRequestLine + "\r\n");
      });
      EXPECT_TRUE(found) << c.wantRequestLine;
    }
  }
}

// A body that claims more bytes than curl can send (its sizes are signed).
class ClaimsTooMuch : public BodySource {
 public:
  uint64_t Size() const override { return (uint64_t{1} << 63) + 1; }
  size_t Read(char*, size_t) override { return 0; }
  void Rewind() override {}
};

// A value curl refuses to take fails the call before anything is sent, with
// the option named; curl refuses texts longer than 8 000 000 bytes.
TEST_F(ProxyEnvTest, RefusedSettingIsAnInternalError) {
  RawTcpServer server(Hang());
  const std::string url = server.BaseUrl() + "/x";
  auto tooLarge = MakeRequest("POST", url);
  tooLarge.bodySource = std::make_shared<ClaimsTooMuch>();
  struct Case {
    std::string name;
    Request request;
    std::string proxyVariable;  // set to a text curl refuses when not empty
    std::string wantMessage;
  };
  const std::string bad = "\": curl_easy_setopt(";
  const std::string cause = "): A libcurl function was given a bad argument";
  const std::vector<Case> cases = {
      {"body size", tooLarge, "", "Post \"" + url + bad + "CURLOPT_POSTFIELDSIZE_LARGE" + cause},
      {"proxy", MakeRequest("GET", url), "HTTP_PROXY",
       "Get \"" + url + bad + "CURLOPT_PROXY" + cause},
      {"no-proxy list", MakeRequest("GET", url), "NO_PROXY",
       "Get \"" + url + bad + "CURLOPT_NOPROXY" + cause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : kVars) unsetenv(v);
    if (!c.proxyVariable.empty()) {
      setenv(c.proxyVariable.c_str(), ("http://" + std::string(8'000'001, 'p')).c_str(), 1);
    }
    auto res = Client(std::make_shared<Pool>(), 2s).Do(c.request);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), c.wantMessage);
    EXPECT_EQ(res.error().Code(), ErrorCode::kInternal);
  }
  EXPECT_FALSE(server.WaitAccepted(1, 100ms));
}

TEST(NewRequestTest, ChecksTheUrlAndMethod) {
  struct Case {
    std::string method;
    std::string url;
    std::string wantError;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"POST", "http://127.0.0.1:8080/api/v1/agent/report", ""},
      {"GET", "https://backend.example/api?x=1", ""},
      {"GET", "HTTP://Backend.Example:80", ""},
      {"", "http://a/", ""},
      {"GET", "ftp://files.example/x", ""},  // refused by Do
      {"GET", "127.0.0.1:8080/x", R"(parse "127.0.0.1:8080/x": )"},
      {"GET", "", R"(parse "": )"},
      {"GET", "http://", R"(parse "http://": No host part in the URL)"},
      {"GET", "http:///x", R"(parse "http:///x": No host part in the URL)"},
      {"GET", "http:/x", R"(parse "http:/x": No host part in the URL)"},
      {"GET", "http://a b/", R"(parse "http://a b/": )"},
      {"GET", "http://a/b c", R"(parse "http://a/b c": )"},
      {"GET", "http://a/b\x01", R"(parse "http://a/b\x01": )"},
      {"GET", "http://a:99999/", R"(parse "http://a:99999/": )"},
      {"G T", "http://a/", R"(invalid method "G T")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto req = NewRequest(Context::Background(), c.method, c.url, std::nullopt);
    if (c.wantError.empty()) {
      ASSERT_TRUE(req.has_value()) << req.error().Message();
      EXPECT_EQ(req->url, c.url);
      EXPECT_EQ(req->method, c.method.empty() ? "GET" : c.method);
    } else {
      ASSERT_FALSE(req.has_value());
      EXPECT_THAT(req.error().Message(), StartsWith(c.wantError));
      EXPECT_GT(req.error().Message().size(), c.wantError.size() - 1);
      EXPECT_EQ(req.error().Code(), ErrorCode::kInvalidArgument);
    }
  }
}

TEST(HttpClientTest, RefusesWhatCannotBeSent) {
  RawTcpServer server(Hang());
  struct Case {
    std::string name;
    Request request;
    std::string wantMessage;
  };
  const std::string url = server.BaseUrl() + "/x";
  const std::vector<Case> cases = {
      {"ftp", MakeRequest("GET", "ftp://127.0.0.1/x"),
       R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"header injection",
       MakeRequest("POST", url, "{}", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}),
       "Post \"" + url + "\": invalid header field value for \"Authorization\""},
      {"bad header name", MakeRequest("GET", url, {}, {{"Bad Name", "v"}}),
       "Get \"" + url + "\": invalid header field name \"Bad Name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Client().Do(c.request);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), c.wantMessage);
    EXPECT_EQ(res.error().Code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_FALSE(server.WaitAccepted(1, 100ms));
}

TEST(HttpClientTest, UrlIsQuotedInErrors) {
  testsupport::ReservedPort refusing;
  const int port = refusing.port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a\"b%w";
  auto res = Client().Do(MakeRequest("GET", url));
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(),
              StartsWith("Get \"http://127.0.0.1:" + std::to_string(port) + "/a\\\"b%w\": "));
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Descriptors of network sockets that a child process would inherit.
std::vector<std::string> InheritableSockets() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    // Only network sockets: curl's own wake-up socket pair (AF_UNIX) is made
    // without close-on-exec and out of reach.
    int domain = 0;
    socklen_t len = sizeof domain;
    int fd = std::stoi(e.path().filename().string());
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain == AF_UNIX) continue;
    if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

// Failures that curl words as something else read as what they are.
TEST(HttpClientTest, OversizedHeaderLineNamesItself) {
  for (size_t size : {size_t{200} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    RawTcpServer server([size](RawTcpServer::Connection& c) {
      c.ReadRequest();
      c.Write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(size, 'a') +
              "\r\nContent-Length: 0\r\n\r\n");
      c.WaitClosed();
    });
    const std::string url = server.BaseUrl() + "/api/v1/agent/tasks/poll";
    auto res = Client(std::make_shared<Pool>()).Do(MakeRequest("GET", url));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), "Get \"" + url + "\": response header too large");
    EXPECT_EQ(res.error().Code(), ErrorCode::kUnavailable);
  }
}

TEST(HttpClientTest, OutOfDescriptorsNamesTheSocketCall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // UndefinedBehaviorSanitizer checks types through a pipe it cannot open
  // without descriptors, and reports every such check as a bad object.
  GTEST_SKIP() << "sanitized binary";
#endif
  RawTcpServer server([](RawTcpServer::Connection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  const std::string url = server.BaseUrl() + "/api/v1/agent/report";
  Client client(std::make_shared<Pool>());
  // The pool's handle exists; its connection is closed after the answer.
  ASSERT_TRUE(client.Do(MakeRequest("POST", url, "{}")).has_value());
  ASSERT_TRUE(server.WaitFinished(1, 5s));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto res = client.Do(MakeRequest("POST", url, "{}"));
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "Post \"" + url + "\": socket: too many open files");
  EXPECT_EQ(res.error().Code(), ErrorCode::kUnavailable);
  // And the next request, with descriptors to spare, goes through.
  EXPECT_TRUE(client.Do(MakeRequest("POST", url, "{}")).has_value());
}

TEST(HttpClientTest, SocketsAreNotInheritedByChildren) {
  RawTcpServer server(Hang());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::string> inheritable;
  std::thread watcher([&, cancelFn = cancel] {
    if (server.WaitAccepted(1, 5s)) inheritable = InheritableSockets();
    cancelFn();
  });
  (void)Client(std::make_shared<Pool>())
      .Do(MakeRequest("GET", server.BaseUrl() + "/x", {}, {}, ctx));
  watcher.join();
  EXPECT_THAT(inheritable, ::testing::IsEmpty());
}

TEST(HttpClientTest, FailuresLeaveNoDescriptorsBehind) {
  testsupport::ReservedPort refusing;
  const int closed = refusing.port();
  RawTcpServer hang(Hang());
  RawTcpServer reset([](RawTcpServer::Connection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nxx");
    c.Reset();
  });
  RecordingServer failing(503, "busy");
  auto pool = std::make_shared<Pool>();
  Client client(pool, 100ms);
  auto round = [&] {
    (void)client.Do(MakeRequest("POST", "http://127.0.0.1:" + std::to_string(closed) + "/x", "{}"));
    (void)client.Do(MakeRequest("POST", hang.BaseUrl() + "/x", "{}"));
    (void)client.Do(MakeRequest("POST", reset.BaseUrl() + "/x", "{}"));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    (void)client.Do(MakeRequest("POST", hang.BaseUrl() + "/x", "{}", {}, ctx));
    cancel();
    (void)client.Do(MakeRequest("POST", failing.Url("/x"), "{}"));
  };
  round();  // the pool's handles and the kept-alive connection exist from here on
  // The servers' own descriptors count too: let their side settle first.
  ASSERT_TRUE(hang.WaitFinished(2, 5s));
  ASSERT_TRUE(reset.WaitFinished(1, 5s));
  const size_t before = OpenDescriptors();
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) round();
  ASSERT_TRUE(hang.WaitFinished(2 * (kRounds + 1), 5s));
  ASSERT_TRUE(reset.WaitFinished(kRounds + 1, 5s));
  const size_t after = OpenDescriptors();
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vantu::http
