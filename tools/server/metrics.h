// metrics.h: the fleet as Prometheus sees it: the latest report of every
// host in the text exposition format, version 0.0.4.
//
//   # HELP vantu_memory_total_bytes Total memory of the host.
//   # TYPE vantu_memory_total_bytes gauge
//   vantu_memory_total_bytes{host="web-01"} 8160437862.4
//
// Every sample carries a `host` label; sizes are bytes (the report's binary
// gigabytes times 2^30), usage is a ratio from 0 to 1, the report's age is in
// seconds, times are Unix seconds. A host's report series (and its agent's
// version) are left out once its last report is older than the staleness
// window, its poll time once its last poll is; Prometheus then marks them
// stale instead of keeping a host's last values forever. Counters (reports
// received, tasks per state, tasks per final status) end in _total, count
// in the store (across restarts of the server) and stay. A family whose samples would repeat a
// label set (a file system mounted twice at one place, several processes of
// one name on one port) keeps the first; label values are escaped as the
// format requires, and bytes that are not UTF-8 become U+FFFD, which
// Prometheus would otherwise reject. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace vantu::server {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsView {
  std::vector<HostSnapshot> Hosts;
  std::vector<TaskCount> Tasks;
  Clock::time_point Now;
  std::chrono::seconds StaleAfter{300};
  std::vector<FinishedCount> Finished{};
  std::vector<std::pair<std::string, size_t>> Pending{};  // host, tasks waiting
};

std::string RenderMetrics(const MetricsView& view);

// RenderMetrics a page of hosts at a time, so that the fleet is never held
// at once: AddHosts for each page in host name order (a host already added,
// or one before it in that order, is passed over), then Finish with the
// counters.
class MetricsWriter {
 public:
  MetricsWriter(Clock::time_point now, std::chrono::seconds staleAfter);
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  void AddHosts(const std::vector<HostSnapshot>& hosts);
  std::string Finish(const std::vector<TaskCount>& tasks,
                     const std::vector<FinishedCount>& finished,
                     const std::vector<std::pair<std::string, size_t>>& pending);

 private:
  struct Families;
  std::unique_ptr<Families> families_;
  Clock::time_point now_;
  std::chrono::seconds staleAfter_;
  std::optional<std::string> lastHost_;  // the last one added
};

// A label value as the format writes it between double quotes: backslash,
// double quote and line feed escaped, invalid UTF-8 replaced.
std::string EscapeLabelValue(std::string_view value);

}  // namespace vantu::server
