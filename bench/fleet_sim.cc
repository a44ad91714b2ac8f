// vantu-fleet-sim: a fleet of agents in one process, for load on a backend.
//
// Each simulated host speaks the agent's protocol at the agent's rates: a
// report every 10 s (the body vantu-collect prints on this machine, with the
// host's name and the current time in it), a poll every 5 s, and for every
// task a poll hands out a result posted on the poll's connection before the
// next poll. Each host keeps its two connections alive (one for reports, one
// for polls and results, as the agent's pool does), with the agent's headers,
// its 10 s limit per request and its three attempts per report. The start
// phases are spread evenly over the intervals, so the load is steady from
// the first interval on.
//
//   vantu-fleet-sim -server http://127.0.0.1:8080 -hosts 10000 -duration 120
//   vantu-fleet-sim -server http://127.0.0.1:8080 -hosts 1000 -duration 60 -mode tasks
//
// -mode tasks queues one task per host through the operator API (at
// -tasks-at seconds, each with a time limit of -task-timeout seconds),
// measures the time until every result was accepted, and checks each task
// through the API, again every few seconds until each is done or lost (or
// -tasks-deadline passed): done once, on its own host, with the output the
// host posted; a task that a poll hands out twice, or to another host, is
// counted. An https:// server is checked against -cacert's certificates.
//
// The transfers run on libcurl's multi interface, in -procs event loops,
// each a process of its own (so each has its own descriptor limit), each
// connection with a connection cache of its own (a share handle), so that
// every host keeps its own two connections, as a fleet of agents would. With more connections than
// one source address can hold, they are spread over 127.0.0.2, 127.0.0.3, … (loopback targets) or
// the addresses of -sources.
//
// It prints a progress line every -progress seconds, then the figures (per
// endpoint requests, p50, p99, max; errors by kind; tasks; the server's
// memory with -server-pid) and, last, the same as one JSON line.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json_writer.h"
#include "platform/option_parser.h"
#include "platform/time_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using ordered_json = nlohmann::ordered_json;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMilli = 1'000'000;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vantu-fleet-sim: %s\n", message.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Latencies: a histogram of 1 % wide buckets from 1 µs to about 30 minutes,
// so that the event loops' figures merge exactly and memory stays fixed.

class Histogram {
 public:
  void Add(int64_t ns) {
    ++count_;
    max_ = std::max(max_, ns);
    ++buckets_[index(ns)];
  }
  void Merge(const Histogram& other) {
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
    for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  }
  uint64_t Count() const { return count_; }
  int64_t Max() const { return max_; }
  // [max, [index, n], ...] for the non-empty buckets, and back.
  nlohmann::json ToJson() const {
    nlohmann::json out = nlohmann::json::array({max_});
    for (size_t i = 0; i < kBuckets; ++i)
      if (buckets_[i] != 0) out.push_back({i, buckets_[i]});
    return out;
  }
  static Histogram FromJson(const nlohmann::json& in) {
    Histogram h;
    h.max_ = in.at(0).get<int64_t>();
    for (size_t k = 1; k < in.size(); ++k) {
      auto i = in[k].at(0).get<size_t>();
      auto n = in[k].at(1).get<uint64_t>();
      if (i >= kBuckets) continue;
      h.buckets_[i] += n;
      h.count_ += n;
    }
    return h;
  }
  // The upper edge of the bucket that holds quantile q (never above the
  // maximum seen); 0 without samples.
  int64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
    rank = std::clamp<uint64_t>(rank, 1, count_);
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += buckets_[i];
      if (seen >= rank) return std::min(max_, upperEdge(i));
    }
    return max_;
  }

 private:
  static constexpr size_t kBuckets = 2200;
  static size_t index(int64_t ns) {
    double us = static_cast<double>(ns) / 1e3;
    if (us < 1) return 0;
    auto i = static_cast<size_t>(std::log(us) / std::log(1.01)) + 1;
    return std::min(i, kBuckets - 1);
  }
  static int64_t upperEdge(size_t i) { return static_cast<int64_t>(std::pow(1.01, i) * 1e3); }
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  int64_t max_ = 0;
};

enum Endpoint { kReport = 0, kPoll = 1, kResult = 2, kEndpoints = 3 };
constexpr std::array<const char*, kEndpoints> kEndpointNames = {"report", "poll", "result"};

struct Stats {
  std::array<Histogram, kEndpoints> latency;
  std::array<uint64_t, kEndpoints> failed{};
  std::map<std::string, uint64_t> errors;  // "poll: timeout", "report: HTTP 503", ...
  uint64_t connectionsOpened = 0;
  uint64_t reportsLost = 0;  // three failed attempts
  uint64_t tasksReceived = 0;
  uint64_t resultsAccepted = 0;
  int64_t maxLagNs = 0;     // how late the loop started a request that was due
  uint64_t lateStarts = 0;  // requests started over 100 ms after they were due
  void Merge(const Stats& o) {
    for (int e = 0; e < kEndpoints; ++e) {
      latency[e].Merge(o.latency[e]);
      failed[e] += o.failed[e];
    }
    for (const auto& [k, v] : o.errors) errors[k] += v;
    connectionsOpened += o.connectionsOpened;
    reportsLost += o.reportsLost;
    tasksReceived += o.tasksReceived;
    resultsAccepted += o.resultsAccepted;
    maxLagNs = std::max(maxLagNs, o.maxLagNs);
    lateStarts += o.lateStarts;
  }
  nlohmann::json ToJson() const {
    nlohmann::json out;
    for (int e = 0; e < kEndpoints; ++e) {
      out["latency"].push_back(latency[e].ToJson());
      out["failed"].push_back(failed[e]);
    }
    out["errors"] = errors;
    out["counts"] = {connectionsOpened, reportsLost, tasksReceived, resultsAccepted, lateStarts};
    out["max_lag_ns"] = maxLagNs;
    return out;
  }
  static Stats FromJson(const nlohmann::json& in) {
    Stats s;
    for (int e = 0; e < kEndpoints; ++e) {
      s.latency[e] = Histogram::FromJson(in.at("latency").at(e));
      s.failed[e] = in.at("failed").at(e).get<uint64_t>();
    }
    s.errors = in.at("errors").get<std::map<std::string, uint64_t>>();
    const auto& c = in.at("counts");
    s.connectionsOpened = c.at(0);
    s.reportsLost = c.at(1);
    s.tasksReceived = c.at(2);
    s.resultsAccepted = c.at(3);
    s.lateStarts = c.at(4);
    s.maxLagNs = in.at("max_lag_ns");
    return s;
  }
};

// One task as a host saw it: when a poll handed it out, and its result's answer.
struct TaskSeen {
  std::string id;
  std::string host;  // the host whose poll it came to
  int64_t receivedNs = 0;
  int64_t resultNs = 0;   // when the result's answer came; 0 before
  long resultStatus = 0;  // HTTP status of the result, 0 for no answer
};

// What the event loops, each a process of its own, and the main process
// share: in a shared anonymous mapping made before they fork.
struct Shared {
  std::atomic<int64_t> stopAt{INT64_MAX};  // when the loops stop starting requests
  std::atomic<uint64_t> done{0};           // requests answered or failed
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> accepted{0};    // results accepted
  std::atomic<int64_t> windowLagNs{0};  // the loops' worst lateness since the last progress line
};
static_assert(std::atomic<int64_t>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

// ---------------------------------------------------------------------------
// Settings and the report body.

struct Settings {
  std::vector<std::string> servers;  // base URLs, no trailing '/'
  std::string api;                   // operator API base URL
  std::string prefix;
  int64_t first = 1;
  int64_t hosts = 0;
  int64_t durationS = 0;
  int64_t reportIntervalMs = 0;
  int64_t pollIntervalMs = 0;
  int64_t requestTimeoutMs = 10'000;
  int64_t taskMs = 0;
  std::string token;
  std::vector<std::string> sources;  // local addresses to bind, empty for the kernel's choice
  int64_t connsPerSource = 0;
  int64_t procs = 0;
  std::string mode;
  int64_t tasksAtS = 0;
  int64_t tasksDeadlineS = 0;
  int64_t apiConns = 0;
  int64_t serverPid = 0;
  int64_t progressS = 0;
  int64_t taskTimeoutS = 30;
  std::string caCert;  // for https:// servers: the certificates to trust
};

// The report vantu-collect printed, cut around its host name and timestamp:
// head + name + middle + timestamp + tail.
struct ReportTemplate {
  std::string head;    // {"hostname":"
  std::string middle;  // ","timestamp":"
  std::string tail;    // "... to the end
  std::string Render(std::string_view host, std::string_view timestamp) const {
    std::string out;
    out.reserve(head.size() + host.size() + middle.size() + timestamp.size() + tail.size());
    out.append(head).append(host).append(middle).append(timestamp).append(tail);
    return out;
  }
};

std::string runCollect(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe: " + std::string(std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) die("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(path.c_str(), path.c_str(), "-window", "200ms", static_cast<char*>(nullptr));
    std::fprintf(stderr, "vantu-fleet-sim: cannot run %s: %s\n", path.c_str(),
                 std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A section that failed still gives a report in the agent's form (exit 1).
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1 || out.empty())
    die(path + " gave no report (exit status " + std::to_string(status) + ")");
  return out;
}

ReportTemplate makeTemplate(std::string body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (!nlohmann::json::accept(body)) die("the report is not JSON: " + body.substr(0, 200));
  const std::string head = R"({"hostname":")";
  const std::string middle = R"(","timestamp":")";
  if (!body.starts_with(head))
    die("the report does not start with the host name: " + body.substr(0, 80));
  size_t nameEnd = body.find('"', head.size());
  // A name with escapes in it would end at an escaped quote; the kernel's
  // names have none, and a report whose name does is refused here.
  if (nameEnd == std::string::npos || body.find('\\', head.size()) < nameEnd ||
      body.compare(nameEnd, middle.size(), middle) != 0) {
    die("the report's host name is not followed by its timestamp");
  }
  size_t tsStart = nameEnd + middle.size();
  if (body.size() < tsStart + 21 || body[tsStart + 20] != '"')
    die("the report's timestamp is not of the form 2024-05-01T08:30:00Z");
  return ReportTemplate{head, middle, body.substr(tsStart + 20)};
}

// ---------------------------------------------------------------------------
// Escaping as the agent does it.

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  static constexpr std::string_view keep = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What a task "prints": `echo TEXT` prints TEXT and a line feed, anything
// else prints nothing; every task succeeds.
std::string taskOutput(const std::string& command) {
  if (command.starts_with("echo ")) return command.substr(5) + "\n";
  return "";
}

std::string resultBody(const std::string& taskId, const std::string& output) {
  std::string body = R"({"task_id":)";
  vantu::json::AppendQuoted(body, taskId);
  body += R"(,"exit_code":0,"result":)";
  vantu::json::AppendQuoted(body, output);
  body += R"(,"status":"success"})";
  return body;
}

std::string curlErrorKind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_CONNECT:
      return "connect failed";
    case CURLE_SEND_ERROR:
      return "send failed";
    case CURLE_RECV_ERROR:
      return "receive failed";
    case CURLE_GOT_NOTHING:
      return "empty answer";
    case CURLE_WRITE_ERROR:
      return "answer over the cap";
    case CURLE_PARTIAL_FILE:
      return "answer cut short";
    case CURLE_INTERFACE_FAILED:
      return "bind failed";
    default:
      return std::string("curl: ") + curl_easy_strerror(code);
  }
}

// ---------------------------------------------------------------------------
// One event loop: a curl multi handle driven by epoll, and the timers of its
// hosts.

struct Task {
  std::string id;
  std::string command;
  size_t seen = 0;  // index in the worker's task log
};

struct Host {
  int64_t index = 0;  // in the fleet, from 0
  std::string name;
  std::string server;
  std::string pollUrl;
  CURLSH* reportShare = nullptr;
  CURLSH* pollShare = nullptr;
  std::string reportSource;  // CURLOPT_INTERFACE, empty for none
  std::string pollSource;
  bool reportBusy = false;
  bool reportDue = false;
  int reportAttempt = 0;
  std::string reportBody;  // kept for its retries
  bool pollBusy = false;   // a poll, or the tasks of one, in progress
  bool pollDue = false;
  std::deque<Task> tasks;
};

enum class Event : uint8_t { kReportTick, kPollTick, kReportRetry, kTaskDone };

struct Timer {
  int64_t when;
  uint32_t host;
  Event event;
  bool operator>(const Timer& o) const { return when > o.when; }
};

struct Transfer {
  CURL* easy = nullptr;
  Endpoint endpoint = kReport;
  uint32_t host = 0;
  int64_t startNs = 0;
  std::string body;
  std::string answer;
  size_t answerCap = 0;
  std::string url;
};

size_t collectAnswer(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->answer.size() + len > t->answerCap) return 0;
  t->answer.append(data, len);
  return len;
}

class Worker {
 public:
  Worker(const Settings& s, const ReportTemplate& report, Shared& shared)
      : settings_(s),
        report_(report),
        stopAt_(shared.stopAt),
        done_(shared.done),
        failures_(shared.failures),
        accepted_(shared.accepted),
        windowLag_(shared.windowLagNs) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die("epoll_create1: " + std::string(std::strerror(errno)));
    multi_ = curl_multi_init();
    if (multi_ == nullptr) die("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Worker::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Worker::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    std::string bearer = "Authorization: Bearer";
    if (!s.token.empty()) bearer += " " + s.token;
    // The report always carries Authorization and no Accept; the poll and
    // the result carry Authorization only with a token.
    reportHeaders_ = list({"Content-Type: application/json", bearer, "Accept:", "Expect:"});
    std::vector<std::string> other = {"Accept: application/json", "Content-Type: application/json",
                                      "Expect:"};
    if (!s.token.empty()) other.push_back(bearer);
    pollHeaders_ = list(other);
  }
  ~Worker() {
    for (Transfer* t : free_) {
      curl_easy_cleanup(t->easy);
      delete t;
    }
    for (Host& h : hosts_) {
      curl_share_cleanup(h.reportShare);
      curl_share_cleanup(h.pollShare);
    }
    curl_multi_cleanup(multi_);
    curl_slist_free_all(reportHeaders_);
    curl_slist_free_all(pollHeaders_);
    ::close(epoll_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void AddHost(int64_t index, std::string name, const std::string& server, std::string reportSource,
               std::string pollSource) {
    Host h;
    h.index = index;
    h.pollUrl = server + "/api/v1/agent/tasks/poll?hostname=" + queryEscape(name);
    h.name = std::move(name);
    h.server = server;
    h.reportShare = newShare();
    h.pollShare = newShare();
    h.reportSource = std::move(reportSource);
    h.pollSource = std::move(pollSource);
    hosts_.push_back(std::move(h));
  }

  // Every host's first report and poll at its phase within the interval
  // from `start` on, then on the interval's ticks. The phases of host g
  // are the fractions of g times the golden ratio: spread evenly over the
  // interval for the whole fleet and for any run of consecutive hosts.
  void Run(int64_t start) {
    constexpr double kGolden = 0.6180339887498949;
    for (uint32_t i = 0; i < hosts_.size(); ++i) {
      double phase = std::fmod(static_cast<double>(hosts_[i].index) * kGolden, 1.0);
      double pollPhase = std::fmod(phase + 0.5, 1.0);
      timers_.push({start + static_cast<int64_t>(
                                phase * static_cast<double>(settings_.reportIntervalMs * kMilli)),
                    i, Event::kReportTick});
      timers_.push({start + static_cast<int64_t>(
                                pollPhase * static_cast<double>(settings_.pollIntervalMs * kMilli)),
                    i, Event::kPollTick});
    }
    std::array<epoll_event, 512> events;
    for (;;) {
      int64_t now = nowNs();
      const bool stopping = now >= stopAt_.load(std::memory_order_relaxed);
      if (stopping) {
        stopping_ = true;
        if (running_ == 0) break;
        // What is in flight ends within its own time limit.
        if (now > stopAt_.load() + (settings_.requestTimeoutMs + 5'000) * kMilli) break;
      }
      int64_t next = now + 100 * kMilli;  // to see the stop time
      if (curlDeadline_ >= 0) next = std::min(next, curlDeadline_);
      if (!timers_.empty() && !stopping_) next = std::min(next, timers_.top().when);
      int timeoutMs = next <= now ? 0 : static_cast<int>((next - now + kMilli - 1) / kMilli);
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs);
      if (n < 0 && errno != EINTR) die("epoll_wait: " + std::string(std::strerror(errno)));
      int still = 0;
      for (int i = 0; i < n; ++i) {
        int mask = 0;
        if (events[i].events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & EPOLLERR) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, events[i].data.fd, mask, &still);
      }
      now = nowNs();
      if (curlDeadline_ >= 0 && curlDeadline_ <= now) {
        curlDeadline_ = -1;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &still);
      }
      finished();
      if (!stopping_) {
        now = nowNs();
        while (!timers_.empty() && timers_.top().when <= now) {
          Timer t = timers_.top();
          timers_.pop();
          fire(t, now);
        }
      }
      finished();
    }
  }

  Stats& stats() { return stats_; }
  std::vector<TaskSeen>& taskLog() { return taskLog_; }

 private:
  static curl_slist* list(const std::vector<std::string>& lines) {
    curl_slist* l = nullptr;
    for (const auto& line : lines) l = curl_slist_append(l, line.c_str());
    return l;
  }

  static CURLSH* newShare() {
    CURLSH* share = curl_share_init();
    if (share == nullptr ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
      die("curl_share_init failed");
    return share;
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void* assigned) {
    auto* self = static_cast<Worker*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll_, EPOLL_CTL_DEL, s, nullptr);
      curl_multi_assign(self->multi_, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    if (assigned != nullptr) {
      ::epoll_ctl(self->epoll_, EPOLL_CTL_MOD, s, &ev);
    } else {
      if (::epoll_ctl(self->epoll_, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST)
        ::epoll_ctl(self->epoll_, EPOLL_CTL_MOD, s, &ev);
      curl_multi_assign(self->multi_, s, self);
    }
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Worker*>(user);
    self->curlDeadline_ = timeoutMs < 0 ? -1 : nowNs() + timeoutMs * kMilli;
    return 0;
  }

  void lag(int64_t due, int64_t now) {
    int64_t late = now - due;
    stats_.maxLagNs = std::max(stats_.maxLagNs, late);
    if (late > 100 * kMilli) ++stats_.lateStarts;
    int64_t seen = windowLag_.load(std::memory_order_relaxed);
    while (late > seen &&
           !windowLag_.compare_exchange_weak(seen, late, std::memory_order_relaxed)) {
    }
  }

  void fire(const Timer& t, int64_t now) {
    Host& h = hosts_[t.host];
    switch (t.event) {
      case Event::kReportTick:
        timers_.push({t.when + settings_.reportIntervalMs * kMilli, t.host, Event::kReportTick});
        // Cycles do not overlap: one due meanwhile runs when the delivery ends.
        if (h.reportBusy) {
          h.reportDue = true;
        } else {
          lag(t.when, now);
          startReport(t.host);
        }
        break;
      case Event::kPollTick:
        timers_.push({t.when + settings_.pollIntervalMs * kMilli, t.host, Event::kPollTick});
        if (h.pollBusy) {
          h.pollDue = true;
        } else {
          lag(t.when, now);
          startPoll(t.host);
        }
        break;
      case Event::kReportRetry:
        if (h.reportAttempt >= 3) {
          ++stats_.reportsLost;
          endReport(t.host);
        } else {
          sendReport(t.host);
        }
        break;
      case Event::kTaskDone:
        postResult(t.host);
        break;
    }
  }

  Transfer* take() {
    if (!free_.empty()) {
      Transfer* t = free_.back();
      free_.pop_back();
      return t;
    }
    auto* t = new Transfer;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) die("curl_easy_init failed");
    return t;
  }

  void start(Transfer* t, Endpoint endpoint, uint32_t hostIndex, std::string url, bool post) {
    Host& h = hosts_[hostIndex];
    const bool onReportConnection = endpoint == kReport;
    t->endpoint = endpoint;
    t->host = hostIndex;
    t->url = std::move(url);
    t->answer.clear();
    // The agent reads up to 64 KiB of a report's or a result's answer, and
    // up to 64 MiB of a poll's.
    t->answerCap = endpoint == kPoll ? (size_t{64} << 20) : (size_t{64} << 10);
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, onReportConnection ? h.reportShare : h.pollShare);
    const std::string& source = onReportConnection ? h.reportSource : h.pollSource;
    curl_easy_setopt(e, CURLOPT_INTERFACE, source.empty() ? nullptr : source.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, onReportConnection ? reportHeaders_ : pollHeaders_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "vantu-agent/1.0");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.requestTimeoutMs));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!settings_.caCert.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.caCert.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collectAnswer);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    if (post) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    t->startNs = nowNs();
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) die("curl_multi_add_handle failed");
    ++running_;
  }

  void startReport(uint32_t i) {
    Host& h = hosts_[i];
    h.reportBusy = true;
    h.reportDue = false;
    h.reportAttempt = 0;
    h.reportBody = report_.Render(h.name, timestamp());
    sendReport(i);
  }

  void sendReport(uint32_t i) {
    Host& h = hosts_[i];
    ++h.reportAttempt;
    Transfer* t = take();
    t->body = h.reportBody;
    start(t, kReport, i, h.server + "/api/v1/agent/report", true);
  }

  void endReport(uint32_t i) {
    Host& h = hosts_[i];
    h.reportBusy = false;
    if (h.reportDue && !stopping_) startReport(i);
  }

  void startPoll(uint32_t i) {
    Host& h = hosts_[i];
    h.pollBusy = true;
    h.pollDue = false;
    Transfer* t = take();
    t->body.clear();
    start(t, kPoll, i, h.pollUrl, false);
  }

  // The next task of the host's list, or the end of the poll's work.
  void nextTask(uint32_t i) {
    Host& h = hosts_[i];
    if (h.tasks.empty() || stopping_) {
      h.tasks.clear();
      h.pollBusy = false;
      if (h.pollDue && !stopping_) startPoll(i);
      return;
    }
    if (settings_.taskMs > 0) {
      timers_.push({nowNs() + settings_.taskMs * kMilli, i, Event::kTaskDone});
    } else {
      postResult(i);
    }
  }

  void postResult(uint32_t i) {
    Host& h = hosts_[i];
    if (stopping_ || h.tasks.empty()) {
      nextTask(i);
      return;
    }
    const Task& task = h.tasks.front();
    Transfer* t = take();
    t->body = resultBody(task.id, taskOutput(task.command));
    start(t, kResult, i, h.server + "/api/v1/agent/tasks/" + pathEscape(task.id) + "/result", true);
  }

  const std::string& timestamp() {
    auto now = std::chrono::system_clock::now();
    auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (second != stampSecond_) {
      stampSecond_ = second;
      stamp_ = vantu::FormatRFC3339(now);
    }
    return stamp_;
  }

  void error(Endpoint endpoint, const std::string& kind) {
    ++stats_.failed[endpoint];
    ++stats_.errors[std::string(kEndpointNames[endpoint]) + ": " + kind];
    failures_.fetch_add(1, std::memory_order_relaxed);
  }

  void finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode code = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      long connects = 0;
      curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
      curl_multi_remove_handle(multi_, e);
      --running_;
      const int64_t now = nowNs();
      stats_.latency[t->endpoint].Add(now - t->startNs);
      stats_.connectionsOpened += static_cast<uint64_t>(connects);
      done_.fetch_add(1, std::memory_order_relaxed);
      complete(*t, code, status);
      t->body.clear();
      t->answer.clear();
      free_.push_back(t);
    }
  }

  void complete(Transfer& t, CURLcode code, long status) {
    Host& h = hosts_[t.host];
    const bool answered = code == CURLE_OK;
    const std::string kind = answered ? "HTTP " + std::to_string(status) : curlErrorKind(code);
    switch (t.endpoint) {
      case kReport: {
        if (answered && status >= 200 && status < 300) {
          endReport(t.host);
          return;
        }
        error(kReport, kind);
        // 4xx but 429 ends the delivery at once; anything else is retried
        // after 1, 2 and 3 s, and after the third failure it is lost.
        if (answered && status >= 400 && status < 500 && status != 429) {
          endReport(t.host);
          return;
        }
        if (stopping_) {
          endReport(t.host);
          return;
        }
        timers_.push({nowNs() + h.reportAttempt * kSecond, t.host, Event::kReportRetry});
        return;
      }
      case kPoll: {
        if (answered && status >= 200 && status < 300) {
          if (status != 204 && !readTasks(t.host, t.answer)) error(kPoll, "answer not understood");
        } else {
          error(kPoll, kind);
        }
        nextTask(t.host);
        return;
      }
      case kResult: {
        TaskSeen& seen = taskLog_[h.tasks.front().seen];
        seen.resultNs = nowNs();
        seen.resultStatus = answered ? status : 0;
        if (answered && status >= 200 && status < 300) {
          ++stats_.resultsAccepted;
          accepted_.fetch_add(1, std::memory_order_relaxed);
        } else {
          error(kResult, kind);
        }
        h.tasks.pop_front();
        nextTask(t.host);
        return;
      }
      case kEndpoints:
        return;
    }
  }

  // The tasks of a poll answer in either shape; false when it is neither.
  bool readTasks(uint32_t i, const std::string& answer) {
    nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
    if (doc.is_discarded()) return false;
    const nlohmann::json* list = &doc;
    if (doc.is_object()) {
      auto it = doc.find("data");
      if (it == doc.end() || it->is_null()) return true;
      list = &*it;
    } else if (doc.is_null()) {
      return true;
    }
    if (!list->is_array()) return false;
    Host& h = hosts_[i];
    const int64_t now = nowNs();
    for (const auto& item : *list) {
      if (!item.is_object()) return false;
      Task task;
      if (auto id = item.find("task_id"); id != item.end() && id->is_string()) task.id = *id;
      if (auto c = item.find("command"); c != item.end() && c->is_string()) task.command = *c;
      task.seen = taskLog_.size();
      taskLog_.push_back({task.id, h.name, now, 0, 0});
      ++stats_.tasksReceived;
      h.tasks.push_back(std::move(task));
    }
    return true;
  }

  const Settings& settings_;
  const ReportTemplate& report_;
  std::atomic<int64_t>& stopAt_;
  std::atomic<uint64_t>& done_;
  std::atomic<uint64_t>& failures_;
  std::atomic<uint64_t>& accepted_;
  std::atomic<int64_t>& windowLag_;
  int epoll_ = -1;
  CURLM* multi_ = nullptr;
  int64_t curlDeadline_ = -1;
  curl_slist* reportHeaders_ = nullptr;
  curl_slist* pollHeaders_ = nullptr;
  std::vector<Host> hosts_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::vector<Transfer*> free_;
  int running_ = 0;
  bool stopping_ = false;
  Stats stats_;
  std::vector<TaskSeen> taskLog_;
  std::chrono::system_clock::time_point stampSecond_{};
  std::string stamp_;
};

// ---------------------------------------------------------------------------
// The operator API: a batch of requests over a few kept-alive connections.

struct ApiRequest {
  std::string url;
  std::string body;  // POST when not empty
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string answer;
  int64_t doneNs = 0;
};

size_t collectApi(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<ApiRequest*>(user);
  r->answer.append(data, size * n);
  return size * n;
}

// Runs `requests` with -api-conns at a time; those not started by
// `deadline` are left with CURLE_OPERATION_TIMEDOUT.
void runBatch(std::vector<ApiRequest>& requests, const Settings& s, int64_t deadline = INT64_MAX) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(s.apiConns));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(s.apiConns));
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (!s.token.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + s.token).c_str());
  std::vector<CURL*> idle;
  size_t next = 0;
  size_t active = 0;
  auto launch = [&](CURL* e) {
    ApiRequest& r = requests[next];
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30'000L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!s.caCert.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.caCert.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collectApi);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
    if (!r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_multi_add_handle(multi, e);
    ++next;
    ++active;
  };
  std::vector<CURL*> all;
  for (int64_t i = 0; i < s.apiConns && next < requests.size(); ++i) {
    CURL* e = curl_easy_init();
    all.push_back(e);
    launch(e);
  }
  while (active > 0) {
    int still = 0;
    curl_multi_perform(multi, &still);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      ApiRequest* r = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &r);
      r->code = msg->data.result;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r->status);
      r->doneNs = nowNs();
      curl_multi_remove_handle(multi, e);
      --active;
      if (next < requests.size() && nowNs() < deadline) launch(e);
    }
    if (active > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (size_t i = next; i < requests.size(); ++i) requests[i].code = CURLE_OPERATION_TIMEDOUT;
  for (CURL* e : all) curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
}

// ---------------------------------------------------------------------------
// The tasks: one per host, queued, waited for and checked.

struct TaskRun {
  bool ran = false;
  uint64_t queued = 0;
  uint64_t queueFailed = 0;
  double queueSeconds = 0;         // the first POST to the last answer
  double allDoneSeconds = -1;      // the first POST to the last accepted result; -1: not all
  double afterQueuedSeconds = -1;  // the last POST's answer to the last accepted result
  uint64_t resultsAccepted = 0;    // of these tasks, by the hosts
  uint64_t handedOutTwice = 0;     // a task id a poll handed out more than once
  uint64_t wrongHost = 0;          // a task handed to a host it was not queued for
  uint64_t unknown = 0;            // a task handed out that was not queued here
  std::map<std::string, uint64_t> states;  // as the API shows them at the end
  uint64_t checked = 0;                    // done, on its host, with the host's output
  uint64_t checkFailed = 0;                // the API could not show it
  uint64_t mismatched = 0;                 // done, but another host's or another output
  uint64_t withEvents = 0;                 // shown with their state changes ("events")
  uint64_t dispatchedTwice = 0;            // whose state changes show two hand-outs
  std::vector<std::string> samples;        // a few of what went wrong
};

struct Queued {
  std::string id;
  std::string host;
  std::string command;
};

std::vector<Queued> queueTasks(const Settings& s, const std::vector<std::string>& names,
                               TaskRun& run, int64_t deadline, int64_t& firstNs, int64_t& lastNs) {
  std::vector<ApiRequest> requests(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::string body = R"({"hostname":)";
    vantu::json::AppendQuoted(body, names[i]);
    body += R"(,"type":"command","command":)";
    vantu::json::AppendQuoted(body, "echo " + names[i]);
    body += R"(,"timeout":)" + std::to_string(s.taskTimeoutS) + "}";
    requests[i].url = s.api + "/api/v1/tasks";
    requests[i].body = std::move(body);
  }
  firstNs = nowNs();
  runBatch(requests, s, deadline);
  lastNs = firstNs;
  std::vector<Queued> queued;
  for (size_t i = 0; i < names.size(); ++i) {
    const ApiRequest& r = requests[i];
    lastNs = std::max(lastNs, r.doneNs);
    nlohmann::json doc = nlohmann::json::parse(r.answer, nullptr, false);
    if (r.code != CURLE_OK || r.status != 201 || !doc.is_object() || !doc.contains("task_id") ||
        !doc["task_id"].is_string()) {
      ++run.queueFailed;
      if (run.samples.size() < 5)
        run.samples.push_back(
            "queue " + names[i] + ": " +
            (r.code != CURLE_OK ? curlErrorKind(r.code) : "HTTP " + std::to_string(r.status)) +
            " " + r.answer.substr(0, 120));
      continue;
    }
    queued.push_back({doc["task_id"].get<std::string>(), names[i], "echo " + names[i]});
  }
  run.queued = queued.size();
  return queued;
}

// Each task through GET /api/v1/tasks/{id}: its state, and when done its host
// and output.
void checkTasks(const Settings& s, const std::vector<Queued>& queued, TaskRun& run,
                int64_t deadline) {
  std::vector<ApiRequest> requests(queued.size());
  for (size_t i = 0; i < queued.size(); ++i)
    requests[i].url = s.api + "/api/v1/tasks/" + pathEscape(queued[i].id);
  runBatch(requests, s, deadline);
  run.states.clear();
  run.checked = run.checkFailed = run.mismatched = run.withEvents = run.dispatchedTwice = 0;
  for (size_t i = 0; i < queued.size(); ++i) {
    const ApiRequest& r = requests[i];
    nlohmann::json doc = nlohmann::json::parse(r.answer, nullptr, false);
    if (r.code != CURLE_OK || r.status != 200 || !doc.is_object()) {
      ++run.checkFailed;
      continue;
    }
    // A server that lists every state change shows a second hand-out there.
    if (auto events = doc.find("events"); events != doc.end() && events->is_array()) {
      ++run.withEvents;
      int dispatched = 0;
      for (const auto& e : *events)
        if (e.is_object() && e.value("state", std::string()) == "dispatched") ++dispatched;
      if (dispatched > 1) {
        ++run.dispatchedTwice;
        if (run.samples.size() < 5)
          run.samples.push_back("task " + queued[i].id + ": " + r.answer.substr(0, 300));
      }
    }
    std::string state = doc.value("state", std::string("?"));
    ++run.states[state];
    if (state != "done") continue;
    const auto& result = doc["result"];
    const auto& hostname = doc["hostname"];
    if (!hostname.is_string() || hostname.get<std::string>() != queued[i].host ||
        !result.is_string() || result.get<std::string>() != taskOutput(queued[i].command)) {
      ++run.mismatched;
      if (run.samples.size() < 5)
        run.samples.push_back("task " + queued[i].id + ": " + r.answer.substr(0, 200));
      continue;
    }
    ++run.checked;
  }
}

// ---------------------------------------------------------------------------
// The server's memory.

struct Memory {
  int64_t peakRssKiB = 0;  // the highest VmRSS sampled
  int64_t hwmKiB = 0;      // VmHWM at the end (the peak since the server started)
  int64_t lastRssKiB = 0;
};

int64_t statusField(int64_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void sampleMemory(const Settings& s, Memory& m) {
  if (s.serverPid <= 0) return;
  int64_t rss = statusField(s.serverPid, "VmRSS");
  if (rss >= 0) {
    m.lastRssKiB = rss;
    m.peakRssKiB = std::max(m.peakRssKiB, rss);
  }
  int64_t hwm = statusField(s.serverPid, "VmHWM");
  if (hwm >= 0) m.hwmKiB = hwm;
}

// ---------------------------------------------------------------------------
// Start-up.

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string trimSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

bool loopbackUrl(const std::string& url) {
  auto start = url.find("://");
  std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  return rest.starts_with("127.") || rest.starts_with("localhost") || rest.starts_with("[::1]");
}

void raiseFileLimit(int64_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) die("getrlimit: " + std::string(std::strerror(errno)));
  if (static_cast<int64_t>(lim.rlim_cur) >= need) return;
  rlimit want = lim;
  want.rlim_cur = static_cast<rlim_t>(need);
  if (static_cast<int64_t>(want.rlim_max) < need) want.rlim_max = want.rlim_cur;  // as root
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
    want.rlim_cur = lim.rlim_max;
    want.rlim_max = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &want);
    die("need " + std::to_string(need) + " descriptors, RLIMIT_NOFILE allows " +
        std::to_string(lim.rlim_max));
  }
}

// Waits until the operator API answers, or `seconds` pass.
bool waitForServer(const Settings& s, int64_t seconds) {
  const int64_t until = nowNs() + seconds * kSecond;
  for (;;) {
    std::vector<ApiRequest> probe(1);
    probe[0].url = s.api + "/api/v1/tasks";
    runBatch(probe, s);
    if (probe[0].code == CURLE_OK && probe[0].status == 200) return true;
    if (nowNs() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string servers;
  std::string sources;
  std::string collect;
  std::string reportFile;
  int64_t waitS = 0;
  vantu::OptionParser parser(argc > 0 ? argv[0] : "vantu-fleet-sim");
  parser.AddString(&servers, "server", "http://127.0.0.1:8080",
                   "the backend's base URL; several, comma-separated, share the hosts out in turn");
  parser.AddString(&s.api, "api", "", "the operator API's base URL (default: the first -server)");
  parser.AddInt64(&s.hosts, "hosts", 1000, "simulated hosts");
  parser.AddString(&s.prefix, "prefix", "sim-", "host names are this followed by a number");
  parser.AddInt64(&s.first, "first", 1, "the number of the first host name");
  parser.AddInt64(&s.durationS, "duration", 60, "seconds of load");
  parser.AddInt64(&s.reportIntervalMs, "report-interval-ms", 10'000,
                  "time between a host's reports");
  parser.AddInt64(&s.pollIntervalMs, "poll-interval-ms", 5'000, "time between a host's polls");
  parser.AddInt64(&s.requestTimeoutMs, "request-timeout-ms", 10'000, "time limit of one request");
  parser.AddInt64(&s.taskMs, "task-ms", 0, "how long a task runs on its host before its result");
  parser.AddString(&s.token, "token", "", "bearer token of the agents (and of the operator API)");
  parser.AddString(
      &sources, "sources", "auto",
      "local addresses to connect from, comma-separated; auto: 127.0.0.2, 127.0.0.3, ... "
      "for a loopback server once -conns-per-source is passed, else the kernel's choice");
  parser.AddInt64(&s.connsPerSource, "conns-per-source", 16'000, "connections per source address");
  parser.AddInt64(
      &s.procs, "procs", 0,
      "event loops, each a process of its own (0: up to 4, more when each would hold over\n"
      "-conns-per-source connections)");
  parser.AddString(&collect, "collect", "",
                   "vantu-collect, whose report the hosts send (default: ../vantu-collect)");
  parser.AddString(&reportFile, "report-file", "", "a file with the report to send instead");
  parser.AddString(&s.mode, "mode", "steady",
                   "steady, or tasks: one task per host, timed and checked");
  parser.AddInt64(&s.tasksAtS, "tasks-at", 15, "-mode tasks: seconds into the run to queue them");
  parser.AddInt64(&s.tasksDeadlineS, "tasks-deadline", 120,
                  "-mode tasks: seconds after queueing to give up waiting for them");
  parser.AddInt64(&s.apiConns, "api-conns", 16, "connections for the operator API");
  parser.AddInt64(&s.taskTimeoutS, "task-timeout", 30,
                  "-mode tasks: the time limit of each task queued, in seconds");
  parser.AddString(&s.caCert, "cacert", "",
                   "a PEM file of the certificates to trust for https:// servers");
  parser.AddInt64(&s.serverPid, "server-pid", 0, "the server's pid, for its memory");
  parser.AddInt64(&waitS, "wait", 0, "seconds to wait for the server to answer before starting");
  parser.AddInt64(&s.progressS, "progress", 10, "seconds between progress lines (0: none)");
  parser.ParseOrExit(argc, argv);

  for (auto& url : splitList(servers)) s.servers.push_back(trimSlashes(url));
  if (s.servers.empty()) die("-server: none given");
  s.api = s.api.empty() ? s.servers[0] : trimSlashes(s.api);
  if (s.hosts < 1 || s.durationS < 1 || s.reportIntervalMs < 1 || s.pollIntervalMs < 1 ||
      s.procs < 0 || s.connsPerSource < 1 || s.apiConns < 1 || s.requestTimeoutMs < 1)
    die("-hosts, -duration, the intervals, -conns-per-source, -api-conns: want positive numbers");
  if (s.mode != "steady" && s.mode != "tasks") die("-mode: want steady or tasks");
  const int64_t connections = 2 * s.hosts;
  if (s.procs == 0) {
    s.procs = std::min<int64_t>(4, std::max(1u, std::thread::hardware_concurrency()));
    s.procs = std::max(s.procs, (connections + s.connsPerSource - 1) / s.connsPerSource);
  }
  s.procs = std::min(s.procs, s.hosts);
  if (sources == "auto") {
    bool loopback = std::all_of(s.servers.begin(), s.servers.end(), loopbackUrl);
    if (loopback && connections > s.connsPerSource) {
      for (int64_t k = 0; k * s.connsPerSource < connections; ++k) {
        if (k > 250) die("too many connections for 127.0.0.2-127.0.0.252; raise -conns-per-source");
        s.sources.push_back("127.0.0." + std::to_string(2 + k));
      }
    }
  } else if (sources != "none") {
    s.sources = splitList(sources);
    if (static_cast<int64_t>(s.sources.size()) * s.connsPerSource < connections)
      die("-sources: " + std::to_string(s.sources.size()) + " addresses hold fewer than " +
          std::to_string(connections) + " connections at -conns-per-source");
  }
  // Each loop holds the connections of its hosts.
  raiseFileLimit(2 * ((s.hosts + s.procs - 1) / s.procs) + 256);

  std::string body;
  if (!reportFile.empty()) {
    std::ifstream in(reportFile);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) die("cannot read " + reportFile);
    body = text.str();
  } else {
    if (collect.empty()) {
      std::string self = argv[0];
      auto slash = self.rfind('/');
      collect = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
                "/../vantu-collect";
    }
    body = runCollect(collect);
  }
  const ReportTemplate report = makeTemplate(body);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init failed");
  if (waitS > 0 && !waitForServer(s, waitS))
    die(s.api + " did not answer GET /api/v1/tasks within " + std::to_string(waitS) + " s");

  // The counters the loops share with this process.
  void* mapping =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) die("mmap: " + std::string(std::strerror(errno)));
  auto* shared = new (mapping) Shared;
  std::atomic<int64_t>& stopAt = shared->stopAt;
  std::atomic<uint64_t>& doneCount = shared->done;
  std::atomic<uint64_t>& failureCount = shared->failures;
  std::atomic<uint64_t>& acceptedCount = shared->accepted;

  std::vector<std::string> names;
  for (int64_t i = 0; i < s.hosts; ++i) names.push_back(s.prefix + std::to_string(s.first + i));
  auto source = [&](int64_t conn) {
    return s.sources.empty() ? std::string()
                             : "host!" + s.sources[static_cast<size_t>(conn / s.connsPerSource)];
  };

  std::printf(
      "vantu-fleet-sim: %" PRId64 " hosts (%s%" PRId64 "…), %" PRId64
      " connections, %zu server(s), %" PRId64 " s, report every %" PRId64 " ms, poll every %" PRId64
      " ms, %zu-byte reports, %" PRId64 " event loops, %zu source address(es)\n",
      s.hosts, s.prefix.c_str(), s.first, connections, s.servers.size(), s.durationS,
      s.reportIntervalMs, s.pollIntervalMs, report.Render(names[0], "2024-05-01T08:30:00Z").size(),
      s.procs, std::max<size_t>(1, s.sources.size()));
  std::fflush(stdout);

  const int64_t start = nowNs() + 100 * kMilli;
  const int64_t plannedStop = start + s.durationS * kSecond;
  if (s.mode == "steady") stopAt = plannedStop;
  // One process per event loop, host i in loop i % procs: each process has
  // its own descriptor limit. Each writes its figures to its pipe at the end.
  std::vector<std::pair<pid_t, int>> loops;
  for (int64_t p = 0; p < s.procs; ++p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe: " + std::string(std::strerror(errno)));
    pid_t pid = ::fork();
    if (pid < 0) die("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
      ::close(fds[0]);
      for (const auto& [otherPid, fd] : loops) ::close(fd);
      Worker w(s, report, *shared);
      for (int64_t i = p; i < s.hosts; i += s.procs)
        w.AddHost(i, names[static_cast<size_t>(i)],
                  s.servers[static_cast<size_t>(i) % s.servers.size()], source(2 * i),
                  source(2 * i + 1));
      w.Run(start);
      nlohmann::json out;
      out["stats"] = w.stats().ToJson();
      for (const TaskSeen& seen : w.taskLog())
        out["tasks"].push_back(
            {seen.id, seen.host, seen.receivedNs, seen.resultNs, seen.resultStatus});
      std::string text = out.dump();
      for (size_t off = 0; off < text.size();) {
        ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(1);
        off += static_cast<size_t>(n);
      }
      // The connections close with the process.
      ::_exit(0);
    }
    ::close(fds[1]);
    loops.emplace_back(pid, fds[0]);
  }

  Memory memory;
  TaskRun tasks;
  std::vector<Queued> queued;
  int64_t queueFirst = 0;
  int64_t queueLast = 0;
  int64_t nextProgress = start + s.progressS * kSecond;
  uint64_t lastDone = 0;
  int64_t lastProgressAt = start;
  auto progress = [&](int64_t now) {
    if (s.progressS <= 0 || now < nextProgress) return;
    uint64_t d = doneCount.load();
    double rate =
        static_cast<double>(d - lastDone) / (static_cast<double>(now - lastProgressAt) / 1e9);
    std::printf("t=%3" PRId64 "s  %.0f requests/s  %" PRIu64 " requests  %" PRIu64 " errors",
                (now - start) / kSecond, rate, d, failureCount.load());
    if (s.serverPid > 0)
      std::printf("  server RSS %.1f MiB", static_cast<double>(memory.lastRssKiB) / 1024);
    std::printf("  loops up to %.0f ms late\n", ms(shared->windowLagNs.exchange(0)));
    std::fflush(stdout);
    lastDone = d;
    lastProgressAt = now;
    nextProgress = now + s.progressS * kSecond;
  };
  auto idle = [&](int64_t until) {
    while (nowNs() < until) {
      sampleMemory(s, memory);
      progress(nowNs());
      std::this_thread::sleep_for(std::chrono::milliseconds(
          std::min<int64_t>(250, std::max<int64_t>(1, (until - nowNs()) / kMilli))));
    }
  };

  if (s.mode == "tasks") {
    idle(start + s.tasksAtS * kSecond);
    tasks.ran = true;
    std::printf("queueing %zu tasks through %s/api/v1/tasks\n", names.size(), s.api.c_str());
    std::fflush(stdout);
    // The operator's side runs on a thread of its own, so that progress
    // and memory are still sampled meanwhile. Every step of it ends by the
    // deadline, -tasks-deadline seconds after the first task is queued
    // (the checks through the API get 60 s more).
    std::atomic<bool> finished{false};
    std::thread operatorSide([&] {
      const uint64_t acceptedBefore = acceptedCount.load();
      const int64_t deadline = nowNs() + s.tasksDeadlineS * kSecond;
      queued = queueTasks(s, names, tasks, deadline, queueFirst, queueLast);
      tasks.queueSeconds = static_cast<double>(queueLast - queueFirst) / 1e9;
      std::printf("queued %zu tasks in %.2f s\n", queued.size(), tasks.queueSeconds);
      std::fflush(stdout);
      // Wait for the hosts' accepted results, then ask the API; again every
      // few seconds while it shows some not finished (done or lost: a task
      // whose result never came, a server process that died with it).
      for (;;) {
        const int64_t round = nowNs() + 3 * kSecond;
        while (acceptedCount.load() - acceptedBefore < queued.size() && nowNs() < deadline &&
               nowNs() < round)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        checkTasks(s, queued, tasks, std::max(nowNs(), deadline) + 60 * kSecond);
        auto in = [&](const char* state) {
          auto it = tasks.states.find(state);
          return it == tasks.states.end() ? uint64_t{0} : it->second;
        };
        if (in("done") + in("lost") == queued.size() || nowNs() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      finished = true;
    });
    while (!finished) idle(nowNs() + 100 * kMilli);
    operatorSide.join();
    stopAt = std::max(plannedStop, nowNs());
  }
  idle(stopAt.load());
  Stats total;
  std::vector<TaskSeen> log;
  for (const auto& [pid, fd] : loops) {
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    nlohmann::json in = nlohmann::json::parse(text, nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || in.is_discarded())
      die("an event loop process ended without its figures (status " + std::to_string(status) +
          ")");
    total.Merge(Stats::FromJson(in["stats"]));
    if (in.contains("tasks")) {
      for (const auto& t : in["tasks"])
        log.push_back({t.at(0).get<std::string>(), t.at(1).get<std::string>(),
                       t.at(2).get<int64_t>(), t.at(3).get<int64_t>(), t.at(4).get<long>()});
    }
  }
  const int64_t end = std::max(nowNs(), plannedStop);
  sampleMemory(s, memory);

  const double seconds = static_cast<double>(end - start) / 1e9;
  uint64_t requests = 0;
  uint64_t failed = 0;
  for (int e = 0; e < kEndpoints; ++e) {
    requests += total.latency[e].Count();
    failed += total.failed[e];
  }

  if (tasks.ran) {
    std::unordered_map<std::string, const Queued*> byId;
    for (const auto& q : queued) byId[q.id] = &q;
    std::unordered_map<std::string, uint64_t> handed;
    int64_t lastAccepted = 0;
    for (const auto& seen : log) {
      auto it = byId.find(seen.id);
      if (it == byId.end()) {
        ++tasks.unknown;
        continue;
      }
      if (++handed[seen.id] == 2) ++tasks.handedOutTwice;
      if (seen.host != it->second->host) ++tasks.wrongHost;
      if (seen.resultStatus >= 200 && seen.resultStatus < 300) {
        ++tasks.resultsAccepted;
        lastAccepted = std::max(lastAccepted, seen.resultNs);
      }
    }
    if (tasks.resultsAccepted == queued.size() && !queued.empty() && tasks.queueFailed == 0) {
      tasks.allDoneSeconds = static_cast<double>(lastAccepted - queueFirst) / 1e9;
      tasks.afterQueuedSeconds = static_cast<double>(lastAccepted - queueLast) / 1e9;
    }
  }

  // The figures, for people.
  std::printf("\n%" PRId64 " hosts, %.1f s: %" PRIu64 " requests, %.0f requests/s, %" PRIu64
              " connections opened\n",
              s.hosts, seconds, requests, static_cast<double>(requests) / seconds,
              total.connectionsOpened);
  std::printf("%-8s %10s %10s %10s %10s %8s\n", "endpoint", "requests", "p50 ms", "p99 ms",
              "max ms", "errors");
  for (int e = 0; e < kEndpoints; ++e) {
    const Histogram& h = total.latency[e];
    std::printf("%-8s %10" PRIu64 " %10s %10s %10s %8" PRIu64 "\n", kEndpointNames[e], h.Count(),
                fixed(ms(h.Quantile(0.5)), 2).c_str(), fixed(ms(h.Quantile(0.99)), 2).c_str(),
                fixed(ms(h.Max()), 2).c_str(), total.failed[e]);
  }
  if (total.errors.empty()) {
    std::printf("errors: none\n");
  } else {
    std::printf("errors:\n");
    for (const auto& [kind, n] : total.errors)
      std::printf("  %-40s %" PRIu64 "\n", kind.c_str(), n);
  }
  if (total.reportsLost > 0)
    std::printf("reports lost after three attempts: %" PRIu64 "\n", total.reportsLost);
  std::printf("tasks received %" PRIu64 ", results accepted %" PRIu64 "\n", total.tasksReceived,
              total.resultsAccepted);
  if (tasks.ran) {
    std::printf("task run: %" PRIu64 " queued in %.2f s (%" PRIu64 " refused); ", tasks.queued,
                tasks.queueSeconds, tasks.queueFailed);
    if (tasks.allDoneSeconds >= 0)
      std::printf("all done %.2f s after the first was queued (%.2f s after the last)\n",
                  tasks.allDoneSeconds, tasks.afterQueuedSeconds);
    else
      std::printf("%" PRIu64 " of %" PRIu64 " results accepted by the deadline\n",
                  tasks.resultsAccepted, tasks.queued);
    std::printf("  the API shows:");
    for (const auto& [state, n] : tasks.states) std::printf(" %s %" PRIu64, state.c_str(), n);
    std::printf("; %" PRIu64 " done on their own host with its output, %" PRIu64 " not, %" PRIu64
                " not shown\n",
                tasks.checked, tasks.mismatched, tasks.checkFailed);
    std::printf("  handed out twice %" PRIu64 ", to another host %" PRIu64
                ", handed out but not queued here %" PRIu64 "\n",
                tasks.handedOutTwice, tasks.wrongHost, tasks.unknown);
    if (tasks.withEvents > 0)
      std::printf("  %" PRIu64 " shown with their state changes, %" PRIu64
                  " of them dispatched twice\n",
                  tasks.withEvents, tasks.dispatchedTwice);
    for (const auto& sample : tasks.samples) std::printf("  %s\n", sample.c_str());
  }
  if (s.serverPid > 0)
    std::printf("server RSS: peak %.1f MiB sampled, VmHWM %.1f MiB, at the end %.1f MiB\n",
                static_cast<double>(memory.peakRssKiB) / 1024,
                static_cast<double>(memory.hwmKiB) / 1024,
                static_cast<double>(memory.lastRssKiB) / 1024);
  std::printf("simulator: loop at most %.1f ms late, %" PRIu64
              " requests started over 100 ms late\n",
              ms(total.maxLagNs), total.lateStarts);

  // The same for scripts, on one line, last.
  ordered_json out;
  out["hosts"] = s.hosts;
  out["connections"] = connections;
  out["report_interval_ms"] = s.reportIntervalMs;
  out["poll_interval_ms"] = s.pollIntervalMs;
  out["seconds"] = std::round(seconds * 10) / 10;
  out["requests"] = requests;
  out["requests_per_s"] = std::round(static_cast<double>(requests) / seconds);
  out["connections_opened"] = total.connectionsOpened;
  ordered_json endpoints = ordered_json::object();
  for (int e = 0; e < kEndpoints; ++e) {
    const Histogram& h = total.latency[e];
    endpoints[kEndpointNames[e]] = {{"requests", h.Count()},
                                    {"errors", total.failed[e]},
                                    {"p50_ms", std::round(ms(h.Quantile(0.5)) * 100) / 100},
                                    {"p99_ms", std::round(ms(h.Quantile(0.99)) * 100) / 100},
                                    {"max_ms", std::round(ms(h.Max()) * 100) / 100}};
  }
  out["endpoints"] = endpoints;
  out["errors"] = failed;
  out["errors_by_kind"] = total.errors;
  out["reports_lost"] = total.reportsLost;
  out["tasks_received"] = total.tasksReceived;
  out["results_accepted"] = total.resultsAccepted;
  if (tasks.ran) {
    out["task_run"] = {
        {"queued", tasks.queued},
        {"queue_refused", tasks.queueFailed},
        {"queue_s", std::round(tasks.queueSeconds * 100) / 100},
        {"results_accepted", tasks.resultsAccepted},
        {"all_done_s", tasks.allDoneSeconds < 0
                           ? nlohmann::ordered_json(nullptr)
                           : nlohmann::ordered_json(std::round(tasks.allDoneSeconds * 100) / 100)},
        {"after_last_queued_s",
         tasks.afterQueuedSeconds < 0
             ? nlohmann::ordered_json(nullptr)
             : nlohmann::ordered_json(std::round(tasks.afterQueuedSeconds * 100) / 100)},
        {"states", tasks.states},
        {"checked", tasks.checked},
        {"mismatched", tasks.mismatched},
        {"not_shown", tasks.checkFailed},
        {"handed_out_twice", tasks.handedOutTwice},
        {"with_events", tasks.withEvents},
        {"dispatched_twice_per_api", tasks.dispatchedTwice},
        {"to_another_host", tasks.wrongHost},
        {"not_queued_here", tasks.unknown}};
  }
  if (s.serverPid > 0) {
    out["server_rss_peak_kib"] = memory.peakRssKiB;
    out["server_vmhwm_kib"] = memory.hwmKiB;
  }
  out["sim_max_lag_ms"] = std::round(ms(total.maxLagNs) * 10) / 10;
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  curl_global_cleanup();
  return 0;
}
