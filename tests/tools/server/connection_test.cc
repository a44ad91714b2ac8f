// The server's connections as a client sees them on the wire: body limits
// under every framing, heads with a deadline, idle connections that hold no
// thread, answers that do not wait for delayed ACKs, and a port that cannot
// be shared.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "in_process_server.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::InProcessServer;
using vantu::testsupport::TempStore;
using namespace std::chrono_literals;

// The server gives up on a silent body or reader after 5 s; every answer
// here must come well before that.
constexpr auto kAnswerWithin = 3s;
constexpr size_t kLimit = 8 * 1024 * 1024;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// A client on a raw socket that streams its request from a thread of its own
// while the test reads the answer, as a client uploading a large body does.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~RawClient() {
    if (reset_) {
      linger abort{1, 0};  // close() sends a reset instead of an end of stream
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      if (writer_.joinable()) writer_.join();
      close(fd_);
      return;
    }
    shutdown(fd_, SHUT_RDWR);  // wakes a writer blocked on a full socket
    if (writer_.joinable()) writer_.join();
    close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends `bytes` in the background, stopping at the first error (the server
  // may close before all of it went out).
  void Send(std::string bytes) {
    if (writer_.joinable()) writer_.join();
    sendError_ = 0;
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          sendError_ = n < 0 ? errno : EPIPE;
          return;
        }
        off += static_cast<size_t>(n);
      }
    });
  }

  // The connection ends with a reset when the client goes.
  void ResetOnClose() { reset_ = true; }

  // Waits until the last Send ended; 0 when all of it went out, else the
  // error that stopped it.
  int SendResult() {
    if (writer_.joinable()) writer_.join();
    return sendError_;
  }

  // One answer: its head and as many body bytes as its Content-Length says,
  // or without one (an answer with "Connection: close" may leave it out) all
  // bytes to the end of the connection; nullopt when it did not arrive within
  // `timeout`.
  std::optional<Answer> ReadAnswer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Answer a;
    a.head = buffer_.substr(0, headEnd + 2);
    a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
    size_t length = 0;
    const std::string lowerHead = lower(a.head);
    if (auto at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(a.head.c_str() + at + 17, nullptr, 10);
    } else if (lowerHead.find("\r\nconnection: close\r\n") != std::string::npos) {
      while (!closed_) {
        if (!fill(deadline) && !closed_) return std::nullopt;
      }
      length = buffer_.size() - headEnd - 4;
    }
    while (buffer_.size() < headEnd + 4 + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    a.body = buffer_.substr(headEnd + 4, length);
    buffer_.erase(0, headEnd + 4 + length);
    return a;
  }

  // True when the server ends the connection (end of stream or reset) within
  // `timeout` without sending anything more.
  bool ClosedByServer(std::chrono::milliseconds timeout) {
    if (closed_) return buffer_.empty();
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::thread writer_;
  int sendError_ = 0;  // written by writer_, read after it is joined
  std::string buffer_;
  bool closed_ = false;  // the server ended the connection
  bool reset_ = false;
};

// A task body of exactly `bytes` bytes.
std::string taskOfSize(size_t bytes) {
  std::string head = R"({"hostname":"h","type":"command","command":")";
  std::string tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// `payload` in 64 KiB chunks, with the last chunk and the empty trailer when
// `finish`.
std::string chunked(const std::string& payload, bool finish) {
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  for (size_t off = 0; off < payload.size(); off += kChunk) {
    size_t n = std::min(kChunk, payload.size() - off);
    out += fmt::format("{:x}\r\n", n) + payload.substr(off, n) + "\r\n";
  }
  if (finish) out += "0\r\n\r\n";
  return out;
}

std::string head(const std::string& requestLine, const std::string& headers) {
  return requestLine + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
         "\r\n";
}

struct LimitCase {
  const char* name;
  std::string request;  // all that the client sends
  int status;
};

// Names the case only: its request can be 20 MB.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class BodyLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BodyLimitTest, RefusedBeforeItIsReadToItsEndAndTheConnectionCloses) {
  InProcessServer server;  // the default limit, 8 MiB
  RawClient client(server.port());
  client.Send(GetParam().request);
  auto answer = client.ReadAnswer(kAnswerWithin);
  ASSERT_TRUE(answer) << "no answer within " << kAnswerWithin.count() << " s";
  EXPECT_EQ(answer->status, GetParam().status) << answer->head << answer->body;
  EXPECT_THAT(answer->head, Not(HasSubstr("100 Continue")))
      << "the client was not asked for the body";
  EXPECT_THAT(answer->head, HasSubstr("Connection: close"));
  EXPECT_TRUE(client.ClosedByServer(kAnswerWithin)) << "the rest of the body is not read";
  EXPECT_TRUE(server.store().RecentTasks(10)->empty());
  EXPECT_TRUE(server.store().Hosts()->empty());
}

INSTANTIATE_TEST_SUITE_P(
    VantuServer, BodyLimitTest,
    ::testing::Values(
        LimitCase{"ChunkedJustOver",
                  head("POST /api/v1/tasks HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                      chunked(taskOfSize(9'000'064), true),
                  413},
        LimitCase{"ChunkedTwentyMegabytes",
                  head("POST /api/v1/tasks HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                      chunked(taskOfSize(20'000'000), true),
                  413},
        // The client is still sending: the answer comes as the limit is passed.
        LimitCase{"ChunkedNeverEnding",
                  head("POST /api/v1/agent/report HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                      chunked(std::string(kLimit + 64 * 1024, ' '), false),
                  413},
        LimitCase{"ChunkedToAnUnknownPath",
                  head("PUT /nope HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                      chunked(std::string(kLimit + 1, ' '), true),
                  413},
        // Only the head is sent: the declared length is enough.
        LimitCase{"Declared",
                  head("POST /api/v1/agent/report HTTP/1.1", "Content-Length: 20000000\r\n"), 413},
        LimitCase{"DeclaredWithExpect",
                  head("POST /api/v1/tasks HTTP/1.1",
                       "Content-Length: 20000000\r\nExpect: 100-continue\r\n"),
                  413},
        LimitCase{"DeclaredNotANumber",
                  head("POST /api/v1/tasks HTTP/1.1", "Content-Length: 12abc\r\n"), 400},
        // A body that reads as a task at either length: which one the server
        // took would be a guess.
        LimitCase{
            "DeclaredTwiceDifferently",
            head("POST /api/v1/tasks HTTP/1.1", "Content-Length: 44\r\nContent-Length: 46\r\n") +
                R"({"hostname":"h","command":"id","timeout":1})" + "  ",
            400}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(VantuServer, ChunkedBodyUpToTheLimitIsAcceptedAndTheConnectionKept) {
  InProcessServer server;
  RawClient client(server.port());
  client.Send(head("POST /api/v1/tasks HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
              chunked(taskOfSize(kLimit), true));
  auto queued = client.ReadAnswer(10s);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 201) << queued->body;
  client.Send("GET /api/v1/tasks/t-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto task = client.ReadAnswer(10s);
  ASSERT_TRUE(task) << "the next request on the connection is answered";
  EXPECT_EQ(task->status, 200);
  EXPECT_EQ(json::parse(task->body)["command"].get<std::string>().size(), kLimit - 46);
}

TEST(VantuServer, SameContentLengthTwiceIsOneLength) {
  InProcessServer server;
  RawClient client(server.port());
  std::string task = R"({"hostname":"h","command":"id"})";
  client.Send(head("POST /api/v1/tasks HTTP/1.1", fmt::format("Content-Length: {0}\r\n"
                                                              "Content-Length: {0}\r\n",
                                                              task.size())) +
              task);
  auto answer = client.ReadAnswer(kAnswerWithin);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201) << answer->body;
}

// A client that sends its whole body before it reads (Python's urllib, curl
// without "Expect: 100-continue") gets the refusal, not a reset connection.
TEST(VantuServer, RefusedBodyIsDrainedSoTheClientThatSendsItAllReadsTheAnswer) {
  InProcessServer server;
  for (const char* path : {"/api/v1/agent/report", "/api/v1/tasks"}) {
    SCOPED_TRACE(path);
    RawClient client(server.port());
    std::string body(20'000'000, ' ');
    client.Send(head(fmt::format("POST {} HTTP/1.1", path),
                     fmt::format("Content-Length: {}\r\n", body.size())) +
                body);
    EXPECT_EQ(client.SendResult(), 0) << "the send failed: " << std::strerror(client.SendResult());
    auto answer = client.ReadAnswer(kAnswerWithin);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->status, 413);
    EXPECT_TRUE(client.ClosedByServer(kAnswerWithin));
  }
}

// Slow clients, each sending one header line at a time, once held every
// handler thread for as long as they went on; their heads have a deadline as
// a whole, and they hold no thread meanwhile.
TEST(VantuServer, SlowHeadersDoNotHoldTheServer) {
  InProcessServer server({.Connections = {.HeadTimeout = 1s}});
  constexpr int kSlowClients = 40;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    slow.back()->Send("GET /api/v1/hosts HTTP/1.1\r\n");
  }
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    // A header line from each every 300 ms, for at most 20 s.
    for (int round = 0; round < 66 && !done; ++round) {
      std::this_thread::sleep_for(300ms);
      for (auto& c : slow) c->Send("X-Slow: " + std::to_string(round) + "\r\n");
    }
  });
  auto c = server.Client();
  c.set_read_timeout(8, 0);
  auto start = std::chrono::steady_clock::now();
  auto r = c.Get("/api/v1/hosts");
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  dripper.join();
  ASSERT_TRUE(r) << "no answer while the slow clients go on: " << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(took, 8s);
  for (auto& client : slow) {
    EXPECT_TRUE(client->ClosedByServer(5s)) << "a head that took too long ends its connection";
  }
}

// Agents keep their connections open between requests. Each of these once
// held one of 32 handler threads until its keep-alive ran out, and every
// other request waited for one to end.
TEST(VantuServer, IdleKeptAliveConnectionsHoldNoThreadAndStayOpen) {
  InProcessServer server;
  constexpr int kIdle = 200;
  const std::string request = "GET /api/v1/hosts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    idle.back()->Send(request);
    auto answer = idle.back()->ReadAnswer(kAnswerWithin);
    ASSERT_TRUE(answer) << "connection " << i << " was not served while " << i
                        << " others are open";
    ASSERT_EQ(answer->status, 200);
  }
  auto c = server.Client();
  auto r = c.Get("/api/v1/hosts");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  for (int i = 0; i < kIdle; ++i) {
    idle[i]->Send(request);
    auto again = idle[i]->ReadAnswer(kAnswerWithin);
    ASSERT_TRUE(again) << "connection " << i << " was closed while idle";
    EXPECT_EQ(again->status, 200);
  }
}

// The server's clock, as a poll handler reads it before it claims the
// host's tasks: while armed, it waits there until the test opens it.
class ClockGate {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    entered_ = false;
  }
  void Pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !armed_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool entered_ = false;
};

std::optional<TaskState> taskState(Store& store, const std::string& id) {
  auto task = store.Task(id);
  if (!task || !*task) return std::nullopt;
  return (*task)->State;
}

// Tries `done` every 10 ms until it holds, for at most 10 s.
template <typename F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

// An agent that gave up on its poll (its 10 s limit) before the answer was
// written once had the answer's tasks marked dispatched for good.
TEST(VantuServer, PollAnswerIsCommittedOnlyOnceItWasWritten) {
  ClockGate gate;
  InProcessServer server({.Now = [&gate] {
    gate.Pass();
    return Clock::now();
  }});
  auto c = server.Client();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the client resets the connection" : "the client closes it");
    auto queued = server.store().QueueTask({"web-01", "command", "uptime", 0}, Clock::now());
    ASSERT_TRUE(queued);
    std::string id = *queued;
    gate.Arm();
    {
      RawClient gone(server.port());
      gone.Send("GET /api/v1/agent/tasks/poll?hostname=web-01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_EQ(gone.SendResult(), 0);
      gate.WaitEntered();  // the handler runs
      if (reset) gone.ResetOnClose();
    }  // closed before the answer is ready
    gate.Open();
    // The claim is released once the write was found impossible; the next
    // poll gets the task, and its answer, written, commits it.
    std::string answered;
    EXPECT_TRUE(eventually([&] {
      auto r = c.Get("/api/v1/agent/tasks/poll?hostname=web-01");
      if (r && r->status == 200) answered = r->body;
      return !answered.empty();
    })) << "the task of the unwritten answer was never handed out again";
    EXPECT_THAT(answered, HasSubstr(id));
    EXPECT_TRUE(
        eventually([&] { return taskState(server.store(), id) == TaskState::kDispatched; }));
  }
}

TEST(VantuServer, ConnectionsOverTheLimitWaitUntilOneEnds) {
  InProcessServer server({.Connections = {.MaxConnections = 2}});
  const std::string request = "GET /api/v1/hosts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto first = std::make_unique<RawClient>(server.port());
  RawClient second(server.port());
  for (RawClient* c : {first.get(), &second}) {
    c->Send(request);
    auto answer = c->ReadAnswer(kAnswerWithin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  RawClient third(server.port());  // connected: it waits in the backlog
  third.Send(request);
  EXPECT_FALSE(third.ReadAnswer(500ms)) << "a third connection was served beside two";
  first.reset();
  auto answer = third.ReadAnswer(kAnswerWithin);
  ASSERT_TRUE(answer) << "the waiting connection is served once another ends";
  EXPECT_EQ(answer->status, 200);
}

TEST(VantuServer, BodylessDeleteIsAnsweredAtOnce) {
  // What `curl -X DELETE` sends: no Content-Length, no body.
  InProcessServer server;
  std::string id = *server.store().QueueTask({"h", "command", "true", 0}, Clock::now());
  RawClient client(server.port());
  client.Send("DELETE /api/v1/tasks/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto answer = client.ReadAnswer(kAnswerWithin);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
}

TEST(VantuServer, AnswersOnAKeptAliveConnectionDoNotWaitForDelayedACKs) {
  InProcessServer server;
  auto c = server.Client();
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);  // the client's own writes are not what is measured
  std::string report = R"({"hostname":"web-01","cpu":{"usage_percent":12.5}})";
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = c.Post("/api/v1/agent/report", report, "application/json");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // A held-back body costs the ~40 ms of the client's delayed ACK each time.
  EXPECT_LT(sorted[sorted.size() / 2], 20.0)
      << "round trips (ms): " << ::testing::PrintToString(ms);
  EXPECT_EQ((*server.store().Hosts())[0].ReportsReceived, 20u);
}

TEST(VantuServer, SecondServerCannotShareThePort) {
  InProcessServer first;
  TempStore store;
  Server second({.Storage = store.Shared()});
  auto bound = second.Bind("127.0.0.1", first.port());
  ASSERT_FALSE(bound) << "bound to " << *bound << ", the port of another server";
  EXPECT_EQ(bound.error().Code(), ErrorCode::kUnavailable);
  EXPECT_THAT(bound.error().Message(), HasSubstr("address already in use"));
}

}  // namespace
}  // namespace vantu::server
