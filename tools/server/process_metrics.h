// process_metrics.h: what /metrics says about one server process, and the
// fleet's gauges that every process reads from the store.
//
// Several processes on one PostgreSQL serve one fleet behind a load
// balancer: Prometheus scrapes each of them. What comes from the store (the
// hosts' series of metrics.h, and the fleet gauges here) is the same in every
// process's answer; what each process counts itself carries a `process`
// label naming it (-name; "<host name>:<pid>" by default), so that
// sum without (process) (...) adds the processes up.
//
//   vantu_server_http_requests_total{process="a:12",route="GET /metrics",code="200"} 3
//   vantu_server_http_request_duration_seconds_bucket{process="a:12",route="...",le="0.01"} 2
//   vantu_fleet_hosts 2000
//   vantu_fleet_tasks{state="dispatched"} 12
//
// Routes are the server's own patterns ("POST /api/v1/agent/tasks/*/result"),
// "other" for a path no route has, so the label's values are few whatever
// clients send. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "store.h"

namespace vantu::server {

class ProcessMetrics {
 public:
  ProcessMetrics(std::string process, Clock::time_point start);

  // A request answered with `status` (every one, refusals of the HTTP layer
  // included).
  void Count(std::string_view route, int status) EXCLUDES(mu_);
  // How long a handler took, from the whole request read to its answer ready.
  void Observe(std::string_view route, std::chrono::nanoseconds took) EXCLUDES(mu_);
  // The process's families in the text format.
  std::string Render() const EXCLUDES(mu_);

  static constexpr std::array<double, 10> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,  0.1,    0.25,  1,    5};

 private:
  struct Durations {
    std::array<uint64_t, kBuckets.size()> Buckets{};  // not cumulative
    uint64_t Count = 0;
    double Sum = 0;
  };

  std::string process_;  // the label, escaped
  double start_;         // Unix seconds
  mutable Mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> requests_ GUARDED_BY(mu_);
  std::map<std::string, Durations> durations_ GUARDED_BY(mu_);
};

// The fleet as the store holds it, the same in every process: hosts kept,
// and tasks in each state now (from the counters of states entered, so that
// no scrape counts the tasks table).
std::string RenderFleetGauges(size_t hosts, const std::vector<TaskCount>& entered);

// The default process name: "<host name>:<pid>".
std::string DefaultProcessName();

}  // namespace vantu::server
