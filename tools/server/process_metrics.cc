#include "process_metrics.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>

#include "metrics.h"

namespace vantu::server {

ProcessMetrics::ProcessMetrics(std::string process, Clock::time_point start)
    : process_(EscapeLabelValue(process)),
      start_(std::chrono::duration<double>(start.time_since_epoch()).count()) {}

void ProcessMetrics::Count(std::string_view route, int status) {
  MutexLock lock(mu_);
  ++requests_[{std::string(route), status}];
}

void ProcessMetrics::Observe(std::string_view route, std::chrono::nanoseconds took) {
  double seconds = std::chrono::duration<double>(took).count();
  MutexLock lock(mu_);
  Durations& d = durations_[std::string(route)];
  ++d.Count;
  d.Sum += seconds;
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++d.Buckets[i];
      break;
    }
  }
}

std::string ProcessMetrics::Render() const {
  std::string out = fmt::format(
      "# HELP vantu_server_start_time_seconds When this server process started, Unix time.\n"
      "# TYPE vantu_server_start_time_seconds gauge\n"
      "vantu_server_start_time_seconds{{process=\"{}\"}} {}\n",
      process_, start_);
  MutexLock lock(mu_);
  if (!requests_.empty()) {
    out +=
        "# HELP vantu_server_http_requests_total Requests this server process answered, by route "
        "and status code.\n"
        "# TYPE vantu_server_http_requests_total counter\n";
    for (const auto& [key, n] : requests_) {
      out += fmt::format(
          "vantu_server_http_requests_total{{process=\"{}\",route=\"{}\",code=\"{}\"}} {}\n",
          process_, EscapeLabelValue(key.first), key.second, n);
    }
  }
  if (!durations_.empty()) {
    out +=
        "# HELP vantu_server_http_request_duration_seconds Time this server process took to "
        "handle a request once it was read, by route.\n"
        "# TYPE vantu_server_http_request_duration_seconds histogram\n";
    for (const auto& [route, d] : durations_) {
      std::string labels =
          fmt::format("process=\"{}\",route=\"{}\"", process_, EscapeLabelValue(route));
      uint64_t cumulative = 0;
      for (size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += d.Buckets[i];
        out += fmt::format("vantu_server_http_request_duration_seconds_bucket{{{},le=\"{}\"}} {}\n",
                           labels, kBuckets[i], cumulative);
      }
      out += fmt::format(
          "vantu_server_http_request_duration_seconds_bucket{{{},le=\"+Inf\"}} {}\n"
          "vantu_server_http_request_duration_seconds_sum{{{}}} {}\n"
          "vantu_server_http_request_duration_seconds_count{{{}}} {}\n",
          labels, d.Count, labels, d.Sum, labels, d.Count);
    }
  }
  return out;
}

std::string RenderFleetGauges(size_t hosts, const std::vector<TaskCount>& entered) {
  // A task enters pending when queued and leaves it for dispatched or
  // cancelled; it leaves dispatched for done or lost.
  std::map<TaskState, uint64_t> in;
  for (const TaskCount& c : entered) in[c.State] += c.Count;
  auto less = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  const uint64_t pending =
      less(in[TaskState::kPending], in[TaskState::kDispatched] + in[TaskState::kCancelled]);
  const uint64_t dispatched =
      less(in[TaskState::kDispatched], in[TaskState::kDone] + in[TaskState::kLost]);
  std::string out = fmt::format(
      "# HELP vantu_fleet_hosts Hosts the store keeps, reporting or not; the same in every "
      "server process.\n"
      "# TYPE vantu_fleet_hosts gauge\n"
      "vantu_fleet_hosts {}\n"
      "# HELP vantu_fleet_tasks Tasks in each state now, the whole fleet's; the same in every "
      "server process.\n"
      "# TYPE vantu_fleet_tasks gauge\n",
      hosts);
  for (auto [state, n] :
       {std::pair{TaskState::kPending, pending}, std::pair{TaskState::kDispatched, dispatched},
        std::pair{TaskState::kDone, in[TaskState::kDone]},
        std::pair{TaskState::kCancelled, in[TaskState::kCancelled]},
        std::pair{TaskState::kLost, in[TaskState::kLost]}}) {
    out += fmt::format("vantu_fleet_tasks{{state=\"{}\"}} {}\n", TaskStateName(state), n);
  }
  return out;
}

std::string DefaultProcessName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return fmt::format("{}:{}", host, ::getpid());
}

}  // namespace vantu::server
