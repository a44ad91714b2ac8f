// The real agent binary against a backend that misbehaves: connections reset
// mid-answer, truncated and dribbled bodies, a huge poll body, garbage and
// deep nesting, redirect loops, a result endpoint that never answers. In
// every case the agent logs the failure, keeps reporting every second and
// polling every five, and exits 0 on SIGTERM.
#include "faults/hostile_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "support/captured_log.h"
#include "support/run_binary.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTU_SANITIZED_ALLOCATOR 1
#endif

namespace vantu::testsupport {
namespace {

using namespace std::chrono_literals;
using Connection = RawTcpServer::Connection;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kHost = "h1";

std::string Message(const std::string& line) { return testsupport::LogMessage(line); }

// The agent at a one-second interval against `backend`.
class Agent {
 public:
  explicit Agent(HostileBackend& backend)
      : backend_(backend),
        bin_({VANTU_AGENT_BINARY, "-server", backend.BaseUrl(), "-interval", "1", "-hostname",
              kHost}) {}

  // The message of the next line containing `text`; fails the test on timeout.
  std::string WaitForMessage(std::string_view text, std::chrono::milliseconds timeout = 30s) {
    auto line = bin_.WaitForLine(text, timeout);
    EXPECT_TRUE(line.has_value()) << "no line with \"" << text << "\"; output so far:\n"
                                  << Output();
    return line ? Message(*line) : std::string();
  }

  // The schedule survived: three more reports arrive, the worker polls again,
  // and no two reports were more than three intervals apart (a report cycle
  // may be slowed, never blocked, by the worker's troubles).
  void ExpectScheduleKept() {
    int reports = backend_.Count(&Exchange::IsReport);
    int polls = backend_.Count(&Exchange::IsPoll);
    EXPECT_TRUE(backend_.WaitFor(&Exchange::IsReport, reports + 3, 20s)) << "reports stopped";
    EXPECT_TRUE(backend_.WaitFor(&Exchange::IsPoll, polls + 1, 20s)) << "polls stopped";
    auto times = backend_.Times(&Exchange::IsReport);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_LT(times[i] - times[i - 1], 3s) << "between report " << i << " and " << i + 1;
    }
  }

  // SIGTERM ends it with status 0 and nothing on standard error (a sanitizer
  // report would land there).
  RunResult StopCleanly() {
    bin_.Signal(SIGTERM);
    RunResult r = bin_.Wait(20s);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timedOut ? " (timed out)" : "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("收到退出信号，Agent 正在关闭..."));
    return r;
  }

  pid_t pid() const { return bin_.pid(); }

  std::string PollURL() const {
    return backend_.BaseUrl() + "/api/v1/agent/tasks/poll?hostname=" + kHost;
  }
  std::string ReportURL() const { return backend_.BaseUrl() + "/api/v1/agent/report"; }

 private:
  std::string Output() {
    RunResult r = bin_.Wait(0ms);
    return r.out + r.err;
  }

  HostileBackend& backend_;
  RunningBinary bin_;
};

// ---- the poll fails in transport: the first poll only, later ones are healthy.

struct TransportCase {
  std::string name;
  std::function<bool(Connection&)> answer;  // answers the first poll
  std::string expectedPrefix;               // the failure line up to the quoted URL
  std::string causeRegex;                   // the rest of the line
  std::string quotedPath = {};              // the path in the quoted URL when not the poll's
  friend void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }
};

class PollTransportFault : public ::testing::TestWithParam<TransportCase> {};

TEST_P(PollTransportFault, LogsOnceAndKeepsSchedule) {
  const TransportCase& tc = GetParam();
  HostileBackend backend([&](Connection& c, const Exchange& e) -> std::optional<bool> {
    bool hostile = (e.IsPoll() && e.sequence == 1) || e.target == "/loop";
    return hostile ? std::optional<bool>(tc.answer(c)) : std::nullopt;
  });
  Agent agent(backend);
  std::string line = agent.WaitForMessage("任务轮询失败");
  std::string url = tc.quotedPath.empty() ? agent.PollURL() : backend.BaseUrl() + tc.quotedPath;
  std::string prefix = tc.expectedPrefix + "\"" + url + "\": ";
  EXPECT_THAT(line, StartsWith(prefix));
  if (line.starts_with(prefix)) {
    EXPECT_THAT(line.substr(prefix.size()), MatchesRegex(tc.causeRegex));
  }
  agent.ExpectScheduleKept();
  RunResult r = agent.StopCleanly();
  // One failed poll, one line: the healthy polls after it log nothing.
  size_t failures = 0;
  for (size_t at = r.out.find("任务轮询失败"); at != std::string::npos;
       at = r.out.find("任务轮询失败", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PollTransportFault,
    ::testing::Values(
        TransportCase{"ResetMidBody",
                      [](Connection& c) {
                        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n[{\"task_id\":\"t");
                        c.Reset();
                        return false;
                      },
                      "任务轮询失败: 读取轮询响应失败: Get ", ".*[Rr]eset by peer.*"},
        TransportCase{"TruncatedBody",
                      [](Connection& c) {
                        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n[{\"task_id\":\"t");
                        return false;  // orderly close, 187 bytes short
                      },
                      "任务轮询失败: 读取轮询响应失败: Get ", ".*bytes remaining.*"},
        TransportCase{"ResetBeforeAnswer",
                      [](Connection& c) {
                        c.Reset();
                        return false;
                      },
                      "任务轮询失败: 轮询请求失败: Get ", ".+"},
        TransportCase{"GarbageStatusLine",
                      [](Connection& c) {
                        c.Write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
                        return false;
                      },
                      "任务轮询失败: 轮询请求失败: Get ", ".+"},
        TransportCase{"RedirectLoop",
                      [](Connection& c) {
                        // The first poll goes to /loop, which redirects to itself;
                        // the error names the last URL.
                        return Answer(c, "302 Found", {}, "Location: /loop\r\n");
                      },
                      "任务轮询失败: 轮询请求失败: Get ", ".*10.*redirect.*", "/loop"}),
    [](const auto& param) { return param.param.name; });

// Every report attempt is redirected to itself until the client gives up;
// 307 keeps the method and the body on each hop.
TEST(RedirectLoop, ReportAttemptsFailAndCycleEnds) {
  HostileBackend backend([](Connection& c, const Exchange& e) -> std::optional<bool> {
    if (e.IsReport())
      return Answer(c, "307 Temporary Redirect", {}, "Location: /api/v1/agent/report\r\n");
    return std::nullopt;
  });
  Agent agent(backend);
  std::string first = agent.WaitForMessage("上报请求失败（第1次）");
  std::string prefix = "上报请求失败（第1次）: Post \"" + agent.ReportURL() + "\": ";
  EXPECT_THAT(first, StartsWith(prefix));
  EXPECT_THAT(first, MatchesRegex(".*10.*redirect.*"));
  EXPECT_THAT(agent.WaitForMessage("上报请求失败（第3次）"),
              StartsWith("上报请求失败（第3次）: Post \""));
  std::string failed = agent.WaitForMessage("上报失败: ");
  EXPECT_EQ(failed.substr(failed.find(": ") + 2), first.substr(first.find(": ") + 2));
  // The next cycle starts at once (its tick fell due during the pauses).
  EXPECT_TRUE(backend.WaitFor(&Exchange::IsPoll, 2, 20s));
  agent.StopCleanly();
}

// ---- the poll body arrives whole but is garbage.

struct GarbageCase {
  std::string name;
  std::string body;
  friend void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }
};

class PollGarbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(PollGarbage, DecodeFailureIsLogged) {
  const GarbageCase& tc = GetParam();
  HostileBackend backend([&](Connection& c, const Exchange& e) -> std::optional<bool> {
    if (!e.IsPoll() || e.sequence != 1) return std::nullopt;
    return Answer(c, "200 OK", tc.body, "Content-Type: application/json\r\n");
  });
  Agent agent(backend);
  EXPECT_THAT(agent.WaitForMessage("任务轮询失败"), StartsWith("任务轮询失败: 解析轮询响应失败: "));
  agent.ExpectScheduleKept();
  RunResult r = agent.StopCleanly();
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("拉取到")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PollGarbage,
    ::testing::Values(
        GarbageCase{"InvalidUTF8", "\xff\xfe[]"}, GarbageCase{"NulBytes", std::string("[\0]", 3)},
        GarbageCase{"DeepArrays", std::string(200000, '[') + std::string(200000, ']')},
        GarbageCase{"DeepObjectsUnclosed",
                    [] {
                      std::string s;
                      for (int i = 0; i < 100000; ++i) s += "{\"data\":";
                      return s;
                    }()},
        GarbageCase{"DeepInsideTask", "[{\"task_id\":\"d\",\"extra\":" + std::string(100000, '[') +
                                          std::string(100000, ']') + "}]"},
        GarbageCase{"CutShort", R"({"code":0,"data":[{"task_id":"t1","type":"comm)"},
        GarbageCase{"HTMLPage", "<html><body>502 Bad Gateway</body></html>"}),
    [](const auto& param) { return param.param.name; });

// ---- bodies that are awkward but valid: the tasks in them run.

// Runs the single task the first poll hands out and returns the result the
// backend received, as JSON.
nlohmann::json RunOneTask(const std::string& pollBody, const std::string& taskID) {
  HostileBackend backend([&](Connection& c, const Exchange& e) -> std::optional<bool> {
    if (!e.IsPoll() || e.sequence != 1) return std::nullopt;
    return Answer(c, "200 OK", pollBody, "Content-Type: application/json\r\n");
  });
  Agent agent(backend);
  EXPECT_EQ(agent.WaitForMessage("拉取到"), "拉取到 1 个待执行任务");
  EXPECT_EQ(agent.WaitForMessage("结果回传"), "任务 " + taskID + " 结果回传成功 status=success");
  agent.ExpectScheduleKept();
  agent.StopCleanly();
  for (const auto& e : backend.Exchanges()) {
    if (e.IsResult()) return nlohmann::json::parse(e.Body());
  }
  ADD_FAILURE() << "no result arrived";
  return {};
}

TEST(PollBody, FiftyMegabytesAroundOneTask) {
  std::string body = R"({"code":0,"message":")" + std::string(50 << 20, 'x') +
                     R"(","data":[{"task_id":"big","type":"command","command":"echo ok"}]})";
  nlohmann::json result = RunOneTask(body, "big");
  EXPECT_EQ(result.value("result", ""), "ok\n");
}

TEST(PollBody, InvalidUTF8InsideStringsReadsAsReplacement) {
  // The command prints the decoded text back, so the result shows what the
  // decoder made of the bytes \xff and \xc3 (a lead byte without its tail).
  nlohmann::json result = RunOneTask(
      "[{\"task_id\":\"u1\",\"type\":\"command\",\"command\":\"printf '%s' 'a\xff"
      "b\xc3'\"}]",
      "u1");
  EXPECT_EQ(result.value("result", ""),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// ---- the poll answer never ends: it is refused at the cap, and the next
// poll works.

// The peak resident size (VmHWM) of process `pid` in bytes; -1 when unknown.
long PeakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(PollBody, EndlessAnswerIsRefusedAtTheCap) {
  const std::string piece(1 << 20, ' ');
  const std::string frame = "100000\r\n" + piece + "\r\n";
  HostileBackend backend([&](Connection& c, const Exchange& e) -> std::optional<bool> {
    if (!e.IsPoll() || e.sequence > 2) return std::nullopt;
    if (e.sequence == 2) {
      return Answer(c, "200 OK", R"([{"task_id":"next","type":"command","command":"echo ok"}])");
    }
    // Blanks in chunks, until the agent hangs up.
    if (c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n")) {
      while (c.Write(frame)) {
      }
    }
    return false;
  });
  Agent agent(backend);
  EXPECT_EQ(agent.WaitForMessage("任务轮询失败"),
            "任务轮询失败: 读取轮询响应失败: Get \"" + agent.PollURL() +
                "\": response body larger than 67108864 bytes");
  const long peak = PeakResidentBytes(agent.pid());
  EXPECT_EQ(agent.WaitForMessage("拉取到"), "拉取到 1 个待执行任务");
  EXPECT_EQ(agent.WaitForMessage("结果回传"), "任务 next 结果回传成功 status=success");
  agent.StopCleanly();
#ifdef VANTU_SANITIZED_ALLOCATOR
  (void)peak;  // the sanitizer's allocator and shadow memory add their own
#else
  // Under an emulator the figure is the emulator's, its own memory included.
  if (Emulator().empty()) {
    constexpr long kCap = 64l << 20;  // the poll answer's documented cap
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kCap + (16l << 20));
  }
#endif
}

// ---- the poll dribbles one body byte a second: the 10 s limit ends it.

TEST(SlowBackend, DribblingPollEndsAtTheTimeLimit) {
  HostileBackend backend([](Connection& c, const Exchange& e) -> std::optional<bool> {
    if (!e.IsPoll() || e.sequence != 1) return std::nullopt;
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) return false;
    for (int i = 0; i < 100; ++i) {
      if (!c.Pause(1s) || !c.Write("[")) return false;
    }
    return false;
  });
  Agent agent(backend);
  std::string line = agent.WaitForMessage("任务轮询失败", 40s);
  auto failedAt = Clock::now();
  EXPECT_THAT(line,
              StartsWith("任务轮询失败: 读取轮询响应失败: Get \"" + agent.PollURL() + "\": "));
  EXPECT_THAT(line, HasSubstr("timed out"));
  auto polls = backend.Times(&Exchange::IsPoll);
  ASSERT_FALSE(polls.empty());
  // Bytes kept coming, yet the limit on the whole request held.
  EXPECT_GE(failedAt - polls[0], 9s);
  EXPECT_LT(failedAt - polls[0], 20s);
  // The main thread reported all along, on the pool the slow poll also uses.
  int reportsMeanwhile = 0;
  for (auto t : backend.Times(&Exchange::IsReport))
    reportsMeanwhile += (t > polls[0] && t < failedAt) ? 1 : 0;
  EXPECT_GE(reportsMeanwhile, 5);
  agent.ExpectScheduleKept();
  agent.StopCleanly();
}

// ---- the result endpoint never answers.

TEST(SlowBackend, HangingResultEndpointFailsAfterTheLimit) {
  HostileBackend backend([](Connection& c, const Exchange& e) -> std::optional<bool> {
    if (e.IsPoll() && e.sequence == 1) {
      return Answer(c, "200 OK", R"([{"task_id":"t1","type":"command","command":"echo hi"}])");
    }
    if (e.IsResult()) {
      c.WaitClosed();  // read nothing more, answer nothing, until the agent gives up
      return false;
    }
    return std::nullopt;
  });
  Agent agent(backend);
  EXPECT_EQ(agent.WaitForMessage("拉取到"), "拉取到 1 个待执行任务");
  std::string line = agent.WaitForMessage("结果回传", 40s);
  auto failedAt = Clock::now();
  EXPECT_THAT(line, StartsWith("任务 t1 结果回传失败: 回传请求失败: Post \"" + backend.BaseUrl() +
                               "/api/v1/agent/tasks/t1/result\": "));
  EXPECT_THAT(line, HasSubstr("timed out"));
  auto results = backend.Times(&Exchange::IsResult);
  ASSERT_EQ(results.size(), 1u);  // no retry
  EXPECT_GE(failedAt - results[0], 9s);
  int reportsMeanwhile = 0;
  for (auto t : backend.Times(&Exchange::IsReport))
    reportsMeanwhile += (t > results[0] && t < failedAt) ? 1 : 0;
  EXPECT_GE(reportsMeanwhile, 5);
  agent.ExpectScheduleKept();
  agent.StopCleanly();
}

// ---- the report endpoint misbehaves.

TEST(ReportFault, ResetEveryAttemptThenNextCycle) {
  HostileBackend backend([](Connection& c, const Exchange& e) -> std::optional<bool> {
    if (!e.IsReport()) return std::nullopt;
    c.Write("HTTP/1.1 200 OK\r\nCon");
    c.Reset();
    return false;
  });
  Agent agent(backend);
  std::string prefix = "Post \"" + agent.ReportURL() + "\": ";
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string head = "上报请求失败（第" + std::to_string(attempt) + "次）: ";
    last = agent.WaitForMessage(head);
    EXPECT_THAT(last, StartsWith(head + prefix));
  }
  std::string failed = agent.WaitForMessage("上报失败: ");
  EXPECT_EQ(failed.substr(failed.find(": ") + 2), last.substr(last.find(": ") + 2));
  // The first cycle took its 6 s of pauses; the second starts right after.
  int reports = backend.Count(&Exchange::IsReport);
  EXPECT_TRUE(backend.WaitFor(&Exchange::IsReport, reports + 1, 10s));
  agent.StopCleanly();
}

TEST(ReportFault, TruncatedSuccessAnswerStillCountsAsDelivered) {
  // The backend took the report and said 200; the body it then cut short is
  // discarded anyway.
  HostileBackend backend([](Connection& c, const Exchange& e) -> std::optional<bool> {
    if (!e.IsReport()) return std::nullopt;
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"co");
    return false;
  });
  Agent agent(backend);
  EXPECT_THAT(agent.WaitForMessage("上报"), StartsWith("上报成功: cpu="));
  agent.ExpectScheduleKept();
  RunResult r = agent.StopCleanly();
  // No attempt failed; only the shutdown may cut the last one short.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("context canceled")) continue;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("上报请求失败")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("上报响应异常")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("上报失败")));
  }
}

}  // namespace
}  // namespace vantu::testsupport
