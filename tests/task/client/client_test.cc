#include "task/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/raw_tcp_server.h"
#include "support/test_server.h"
#include "task/client/task_fixtures.h"

namespace vantu::task {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// The client against a loopback backend.

struct Seen {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // as received, minus the server's own
  std::string body;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One request per connection, so stopping the server never waits for an
    // idle keep-alive connection to time out.
    server_.http().set_keep_alive_max_count(1);
    server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      answer(req, res);
    });
    server_.http().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      answer(req, res);
    });
    server_.Start();
  }

  void record(const httplib::Request& req) {
    Seen s{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      s.headers.emplace(name, value);
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }

  void answer(const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = status_;
    if (!body_.empty()) res.set_content(body_, "application/json");
  }

  void respond(int status, std::string body = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  Client client(std::string token = "", std::string hostname = "web 01") {
    return Client(server_.BaseUrl() + "///", std::move(token), std::move(hostname), http::Client());
  }

  vantu::testsupport::TestServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Seen> seen_;
};

TEST_F(ClientTest, PollBothShapes) {
  for (const std::string& body : {kEnvelope, kBareArray}) {
    SCOPED_TRACE(body);
    respond(200, body);
    auto tasks = client().Poll(Context::Background());
    ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
    EXPECT_EQ(*tasks, std::vector<Task>{kUptime});
  }
  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/agent/tasks/poll?hostname=web+01");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(ClientTest, PollWithoutTasks) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{204, ""},         {200, ""},     {200, "\n"},
                        {200, "  \r\n\t"}, {201, "null"}, {200, R"({"code":0,"data":[]})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    respond(c.status, c.body);
    auto tasks = client().Poll(Context::Background());
    ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
    EXPECT_TRUE(tasks->empty());
  }
}

TEST_F(ClientTest, PollBadStatusShowsAtMost512BytesOfTheBody) {
  // The cut may fall inside a character: the bytes are shown as they came.
  std::string page =
      "<html><body>" + std::string(497, 'x') + "服务器内部错误" + std::string(5000, 'y');
  respond(500, page);
  auto tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().Message(), "轮询响应异常: HTTP 500, body=" + page.substr(0, 512));

  respond(404, "not found");
  tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().Message(), "轮询响应异常: HTTP 404, body=not found");

  respond(302);
  tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().Message(), "轮询响应异常: HTTP 302, body=");
}

TEST_F(ClientTest, PollBodyOverTheCapIsRefused) {
  // Blanks decode as no tasks, so only the length decides.
  respond(200, std::string(Client::kMaxPollBodyBytes, ' '));
  auto tasks = client().Poll(Context::Background());
  ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
  EXPECT_TRUE(tasks->empty());

  respond(200, std::string(Client::kMaxPollBodyBytes + 1, ' '));
  tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().Message(),
            "读取轮询响应失败: Get \"" + server_.BaseUrl() +
                "/api/v1/agent/tasks/poll?hostname=web+01\": response body larger than "
                "67108864 bytes");
}

TEST_F(ClientTest, PollBodyThatDoesNotDecode) {
  respond(
      200,
      R"({"code":"0","data":[{"task_id":"t1","type":"command","command":"uptime","timeout":30}]})");
  auto tasks = client().Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().Message(),
            "解析轮询响应失败: code: expected a 64-bit integer, got a string");
}

TEST_F(ClientTest, Headers) {
  struct Case {
    std::string token;
    bool withAuthorization;
  };
  for (const Case& c : {Case{"", false}, Case{"s3cret", true}}) {
    SCOPED_TRACE(c.token);
    respond(200);
    Client cl = client(c.token);
    ASSERT_TRUE(cl.Poll(Context::Background()).has_value());
    ASSERT_TRUE(cl.Submit(Context::Background(), {"t1", 0, "ok", "success"}).has_value());
    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    for (const Seen& s : requests) {
      SCOPED_TRACE(s.method);
      std::multimap<std::string, std::string> want = {
          {"Host", "127.0.0.1:" + std::to_string(server_.port())},
          {"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"User-Agent", "vantu-agent/1.0"},
      };
      if (c.withAuthorization) want.emplace("Authorization", "Bearer s3cret");
      if (s.method == "POST") want.emplace("Content-Length", std::to_string(s.body.size()));
      EXPECT_EQ(s.headers, want);
    }
    std::lock_guard lock(mu_);
    seen_.clear();
  }
}

TEST_F(ClientTest, SubmitPathAndBody) {
  respond(200, "ignored");
  struct Case {
    Result result;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {{"t1", -1, "任务执行超时（2s），已输出:\n", "timeout"},
       "/api/v1/agent/tasks/t1/result",
       R"({"task_id":"t1","exit_code":-1,"result":"任务执行超时（2s），已输出:\n","status":"timeout"})"},
      {{"42", 0, "", "success"},
       "/api/v1/agent/tasks/42/result",
       R"({"task_id":"42","exit_code":0,"result":"","status":"success"})"},
      {{"a/b c", 3, "<a&b>\x01\xff", "failed"},
       "/api/v1/agent/tasks/a%2Fb%20c/result",
       R"({"task_id":"a/b c","exit_code":3,"result":"\u003ca\u0026b\u003e\u0001\ufffd","status":"failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto sent = client().Submit(Context::Background(), c.result);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto requests = seen();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_EQ(requests.back().body, c.body);
  }
}

TEST_F(ClientTest, SubmitSendsTheWritersBytesForALargeResult) {
  // The body is written while it is sent; it must be what the JSON writer
  // makes of the result, byte for byte, wherever the upload's pieces fall.
  respond(200);
  std::string output;
  const std::string pieces[] = {std::string("\0\0\0", 3), "plain text ",
                                "中文\xe2\x80\xa8",       "<&>\"\\\n\t",
                                "\xff\xe4\xb8",           "\x01\x1f"};
  for (size_t i = 0; output.size() < (3u << 20); ++i) output += pieces[(i * 7 + i / 3) % 6];
  const Result result{"big/1", 0, output, "success"};
  auto want = EncodeResult(result);
  ASSERT_TRUE(want.has_value());
  auto sent = client().Submit(Context::Background(), result);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/agent/tasks/big%2F1/result");
  EXPECT_EQ(requests[0].headers.find("Content-Length")->second, std::to_string(want->size()));
  EXPECT_TRUE(requests[0].body == *want)
      << "sent " << requests[0].body.size() << " bytes, the writer " << want->size();
}

TEST_F(ClientTest, SubmitStatus) {
  for (int status : {200, 201, 204, 299}) {
    SCOPED_TRACE(status);
    respond(status, status == 204 ? "" : std::string(100000, 'z'));
    EXPECT_TRUE(client().Submit(Context::Background(), {"t1", 0, "", "success"}).has_value());
  }
  for (int status : {500, 404, 302, 429}) {
    SCOPED_TRACE(status);
    respond(status, "oops");
    auto sent = client().Submit(Context::Background(), {"t1", 0, "", "success"});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Message(), "回传响应异常: HTTP " + std::to_string(status));
  }
  EXPECT_EQ(seen().size(), 8u);  // no retries
}

TEST_F(ClientTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto tasks = client().Poll(ctx);
  ASSERT_FALSE(tasks.has_value());
  EXPECT_TRUE(tasks.error().Is(Canceled()));
  EXPECT_EQ(tasks.error().Message(), "context canceled");
  auto sent = client().Submit(ctx, {"t1", 0, "", "success"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(Canceled()));
  EXPECT_TRUE(seen().empty());
}

TEST_F(ClientTest, BadServerAddress) {
  // Every trailing "/" goes, leaving "http:" and a URL without a host.
  Client cl = Client("http:///", "", "h", http::Client());
  auto tasks = cl.Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_THAT(tasks.error().Message(),
              StartsWith("构造轮询请求失败: parse \"http:/api/v1/agent/tasks/poll?hostname=h\": "));
  auto sent = cl.Submit(Context::Background(), {"t1", 0, "", "success"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().Message(),
              StartsWith("构造回传请求失败: parse \"http:/api/v1/agent/tasks/t1/result\": "));
}

TEST(ClientTransportTest, RefusedConnection) {
  int port;
  {
    vantu::testsupport::TestServer gone;
    gone.Start();
    port = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Client cl = Client(base, "tok", "web 01", http::Client());
  auto tasks = cl.Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_THAT(tasks.error().Message(), StartsWith("轮询请求失败: Get \"" + base +
                                                  "/api/v1/agent/tasks/poll?hostname=web+01\": "));
  auto sent = cl.Submit(Context::Background(), {"a/b", 0, "", "success"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().Message(),
              StartsWith("回传请求失败: Post \"" + base + "/api/v1/agent/tasks/a%2Fb/result\": "));
}

TEST(ClientTransportTest, DotSegmentIdsKeepTheirPath) {
  // The request line carries the path exactly as escaped: "." and ".." are
  // not removed as dot segments, which would post to another endpoint.
  vantu::testsupport::RawTcpServer server([](vantu::testsupport::RawTcpServer::Connection& c) {
    while (!c.ReadRequest().empty()) {
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
    }
  });
  Client cl = Client(server.BaseUrl(), "", "h", http::Client());
  struct Case {
    std::string id;
    std::string requestLine;
  };
  const Case cases[] = {
      {".", "POST /api/v1/agent/tasks/./result HTTP/1.1"},
      {"..", "POST /api/v1/agent/tasks/../result HTTP/1.1"},
      {"a/../b", "POST /api/v1/agent/tasks/a%2F..%2Fb/result HTTP/1.1"},
      {"%2e%2e", "POST /api/v1/agent/tasks/%252e%252e/result HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    size_t before = server.Requests().size();
    auto sent = cl.Submit(Context::Background(), {c.id, 0, "", "success"});
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().substr(0, requests.back().find("\r\n")), c.requestLine);
  }
}

// Both requests go through the HTTP client the caller gave, with its time
// limit.
TEST(ClientTransportTest, UsesTheGivenHttpClient) {
  vantu::testsupport::RawTcpServer server(
      [](vantu::testsupport::RawTcpServer::Connection& c) { c.WaitClosed(); });
  Client cl = Client(server.BaseUrl(), "", "h",
                     http::Client(std::make_shared<http::Pool>(), std::chrono::milliseconds(100)));
  auto tasks = cl.Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_THAT(tasks.error().Message(), StartsWith("轮询请求失败: "));
  EXPECT_EQ(tasks.error().Code(), ErrorCode::kDeadlineExceeded);
  auto sent = cl.Submit(Context::Background(), {"t1", 0, "", "success"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().Message(), StartsWith("回传请求失败: "));
  EXPECT_EQ(sent.error().Code(), ErrorCode::kDeadlineExceeded);
}

// A result answer whose body never ends is cut, not read until the time
// limit: its status is all that counts.
TEST(ClientTransportTest, EndlessResultAnswerIsCut) {
  const std::string frame = "4000\r\n" + std::string(0x4000, 'z') + "\r\n";
  std::atomic<size_t> written{0};
  vantu::testsupport::RawTcpServer server([&](vantu::testsupport::RawTcpServer::Connection& c) {
    c.ReadRequest();
    if (!c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    while (c.Write(frame)) written += frame.size();
  });
  Client cl = Client(server.BaseUrl(), "", "h",
                     http::Client(http::DefaultPool(), std::chrono::seconds(60)));
  auto sent = cl.Submit(Context::Background(), {"t1", 0, "ok\n", "success"});
  EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  ASSERT_TRUE(server.WaitFinished(1, std::chrono::seconds(30)));
  EXPECT_LT(written.load(), 16u << 20);
}

TEST(ClientTransportTest, BodyCutShort) {
  vantu::testsupport::RawTcpServer server([](vantu::testsupport::RawTcpServer::Connection& c) {
    c.ReadRequest();
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        "1000\r\n\r\n[{\"task_id\"");
    c.Reset();
  });
  Client cl = Client(server.BaseUrl(), "", "h", http::Client());
  auto tasks = cl.Poll(Context::Background());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_THAT(tasks.error().Message(), StartsWith("读取轮询响应失败: "));
}

}  // namespace
}  // namespace vantu::task
