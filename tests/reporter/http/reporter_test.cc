#include "reporter/http/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/notification.h"
#include "support/raw_tcp_server.h"
#include "support/test_server.h"

namespace vantu::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::CapturedLog;
using testsupport::FakeClock;
using Pauses = std::vector<Clock::Duration>;

model::Report sampleReport() {
  model::Report r;
  r.hostname = "web-01";
  r.timestamp = "2024-05-01T08:30:00Z";
  return r;
}

constexpr char kEmptyReportJSON[] =
    R"({"hostname":"web-01","timestamp":"2024-05-01T08:30:00Z","cpu":{"usage_percent":0,"core_count":0,"load1":0,"load5":0,"load15":0},"memory":{"total_gb":0,"used_gb":0,"cached_gb":0,"usage_percent":0},"disks":null,"ports":null})";

TEST(NormalizeServerTest, StripsEveryTrailingSlash) {
  EXPECT_EQ(NormalizeServer("http://h:1//"), "http://h:1");
  EXPECT_EQ(NormalizeServer("http://h:1"), "http://h:1");
  EXPECT_EQ(NormalizeServer("///"), "");
}

TEST(ReporterTest, SendsTheExactRequest) {
  testsupport::TestServer server;
  std::mutex mu;
  httplib::Request seen;
  server.http().Post("/api/v1/agent/report",
                     [&](const httplib::Request& req, httplib::Response& res) {
                       std::lock_guard lock(mu);
                       seen = req;
                       res.status = 201;
                     });
  server.Start();
  CapturedLog log;
  Reporter r(server.BaseUrl() + "//", "secret-token", log.logger());
  ASSERT_TRUE(r.Send(Context::Background(), sampleReport()).has_value());

  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v1/agent/report");
  EXPECT_EQ(seen.body, kEmptyReportJSON);
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer secret-token");
  EXPECT_EQ(seen.get_header_value("User-Agent"), "vantu-agent/1.0");
  EXPECT_EQ(seen.get_header_value("Content-Length"), std::to_string(seen.body.size()));
  EXPECT_FALSE(seen.has_header("Accept"));
  EXPECT_FALSE(seen.has_header("Expect"));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ReporterTest, EmptyTokenSendsBearerAlone) {
  testsupport::TestServer server;
  std::string auth = "unset";
  server.http().Post("/api/v1/agent/report", [&](const httplib::Request& req, httplib::Response&) {
    auth = req.get_header_value("Authorization");
  });
  server.Start();
  CapturedLog log;
  Reporter r(server.BaseUrl(), "", log.logger());
  ASSERT_TRUE(r.Send(Context::Background(), sampleReport()).has_value());
  EXPECT_EQ(auth, "Bearer");
}

struct StatusCase {
  const char* name;
  std::vector<int> statuses;  // answers in order; the last repeats
  bool ok;
  std::vector<std::string> lines;
  int attempts;
  std::string error;
  Pauses pauses;
};

TEST(ReporterTest, RetryPolicyByStatus) {
  const StatusCase cases[] = {
      {"201 once", {201}, true, {}, 1, "", {}},
      {"400 is final", {400}, false, {}, 1, "上报失败，后端返回 HTTP 400", {}},
      {"404 is final", {404}, false, {}, 1, "上报失败，后端返回 HTTP 404", {}},
      {"503 then 200", {503, 200}, true, {"上报响应异常（第1次）: HTTP 503"}, 2, "", {1s}},
      {"429 always",
       {429},
       false,
       {"上报响应异常（第1次）: HTTP 429", "上报响应异常（第2次）: HTTP 429",
        "上报响应异常（第3次）: HTTP 429"},
       3,
       "上报失败，后端返回 HTTP 429",
       {1s, 2s, 3s}},
      {"500 then 400",
       {500, 400},
       false,
       {"上报响应异常（第1次）: HTTP 500"},
       2,
       "上报失败，后端返回 HTTP 400",
       {1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestServer server;
    std::atomic<int> calls = 0;
    server.http().Post("/api/v1/agent/report",
                       [&](const httplib::Request&, httplib::Response& res) {
                         size_t i = static_cast<size_t>(calls++);
                         res.status = c.statuses[std::min(i, c.statuses.size() - 1)];
                       });
    server.Start();
    CapturedLog log;
    FakeClock clock;
    Reporter r(server.BaseUrl(), "t", log.logger(), http::Client(), clock);
    auto sent = r.Send(Context::Background(), sampleReport());
    EXPECT_EQ(sent.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().Message(), c.error);
    }
    EXPECT_EQ(calls.load(), c.attempts);
    EXPECT_EQ(log.Lines(), c.lines);
    EXPECT_EQ(clock.Pauses(), c.pauses);
  }
}

TEST(ReporterTest, PausesGrowOneSecondPerAttempt) {
  testsupport::TestServer server;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::mutex mu;
  server.http().Post("/api/v1/agent/report", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    arrivals.push_back(std::chrono::steady_clock::now());
    res.status = arrivals.size() < 3 ? 503 : 200;
  });
  server.Start();
  CapturedLog log;
  Reporter r(server.BaseUrl(), "t", log.logger());
  ASSERT_TRUE(r.Send(Context::Background(), sampleReport()).has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 3u);
  auto first = arrivals[1] - arrivals[0];
  auto second = arrivals[2] - arrivals[1];
  EXPECT_GE(first, 950ms);
  EXPECT_LT(first, 1900ms);
  EXPECT_GE(second, 1950ms);
  EXPECT_LT(second, 2900ms);
}

TEST(ReporterTest, UnreachableBackendLogsEachAttemptAndReturnsLastError) {
  testsupport::ReservedPort refusing;
  CapturedLog log;
  std::string base = refusing.BaseUrl();
  FakeClock clock;
  Reporter r(base, "t", log.logger(), http::Client(), clock);
  auto sent = r.Send(Context::Background(), sampleReport());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(clock.Pauses(), (Pauses{1s, 2s, 3s}));  // the third attempt's pause too
  std::string prefix = "Post \"" + base + "/api/v1/agent/report\": ";
  EXPECT_THAT(sent.error().Message(), StartsWith(prefix));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 2; ++i) {  // curl's text names its own timing, so only the form is fixed
    EXPECT_THAT(lines[static_cast<size_t>(i)],
                StartsWith(fmt::format("上报请求失败（第{}次）: {}", i + 1, prefix)));
  }
  // The third attempt's error is what Send returns, unchanged.
  EXPECT_EQ(lines[2], "上报请求失败（第3次）: " + sent.error().Message());
}

TEST(ReporterTest, CancelDuringPauseReturnsContextCanceled) {
  testsupport::TestServer server;
  server.http().Post("/api/v1/agent/report",
                     [&](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  server.Start();
  CapturedLog log;
  Reporter r(server.BaseUrl(), "t", log.logger());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    log.WaitForLines(1);  // the attempt's line is written right before its pause
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto sent = r.Send(ctx, sampleReport());
  canceller.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "context canceled");
  EXPECT_TRUE(sent.error().Is(Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // the 1 s pause was cut short
}

TEST(ReporterTest, CancelDuringRequestLogsTheAttemptThenReturnsCanceled) {
  // Declared before the server, which joins its handlers when it goes.
  testsupport::Notification arrived, answered;
  testsupport::TestServer server;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  server.http().Post("/api/v1/agent/report", [&](const httplib::Request&, httplib::Response&) {
    arrived.Notify();
    // No answer before Send has returned: one that came at once after the
    // cancel could still be taken for a success.
    answered.WaitFor(20s);
  });
  server.Start();
  CapturedLog log;
  Reporter r(server.BaseUrl(), "t", log.logger());
  std::thread canceller([&, cancel = cancel] {
    arrived.WaitFor(20s);
    cancel();
  });
  auto sent = r.Send(ctx, sampleReport());
  answered.Notify();
  canceller.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(Canceled()));
  EXPECT_EQ(sent.error().Message(), "context canceled");
  std::string base = server.BaseUrl();
  EXPECT_THAT(log.Lines(), ElementsAre("上报请求失败（第1次）: Post \"" + base +
                                       "/api/v1/agent/report\": context canceled"));
}

TEST(ReporterTest, ConsecutiveSendsReuseOneConnection) {
  testsupport::TestServer server;
  std::mutex mu;
  std::set<int> remotePorts;
  // The answer's body is dropped, yet read: the connection carries the next.
  server.http().Post("/api/v1/agent/report",
                     [&](const httplib::Request& req, httplib::Response& res) {
                       std::lock_guard lock(mu);
                       remotePorts.insert(req.remote_port);
                       res.set_content(R"({"code":0,"message":"ok"})", "application/json");
                     });
  server.Start();
  CapturedLog log;
  Reporter r(server.BaseUrl(), "t", log.logger());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(r.Send(Context::Background(), sampleReport()).has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(remotePorts.size(), 1u);
}

// An answer whose body never ends is cut, not read until the time limit:
// its status is all that counts.
TEST(ReporterTest, EndlessAnswerIsCutAndItsStatusCounts) {
  const std::string frame = "4000\r\n" + std::string(0x4000, 'z') + "\r\n";
  std::atomic<size_t> written{0};
  testsupport::RawTcpServer server([&](testsupport::RawTcpServer::Connection& c) {
    c.ReadRequest();
    if (!c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    while (c.Write(frame)) written += frame.size();
  });
  CapturedLog log;
  Reporter r(server.BaseUrl(), "t", log.logger(), http::Client(http::DefaultPool(), 60s));
  auto sent = r.Send(Context::Background(), sampleReport());
  EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_TRUE(log.Lines().empty());
  // The agent hung up after a few KiB; what the socket buffers took is all
  // the server wrote.
  ASSERT_TRUE(server.WaitFinished(1, 30s));
  EXPECT_LT(written.load(), 16u << 20);
}

}  // namespace
}  // namespace vantu::reporter
