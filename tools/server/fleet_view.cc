#include "fleet_view.h"

#include <charconv>
#include <set>

#include "codec.h"

namespace vantu::server {
namespace {

std::string param(const std::multimap<std::string, std::string>& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// Far beyond any fleet's pages; keeps the offset's product in range.
constexpr size_t kMaxPage = 1'000'000;

size_t pageOf(const std::string& text) {
  size_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v > kMaxPage) return 0;
  return v;
}

// "t-N" as the store hands ids out: N from 1, without leading zeros, in
// range.
bool isTaskID(const std::string& text) {
  if (!text.starts_with("t-") || text.size() < 3 || text.size() > 20 || text[2] == '0') {
    return false;
  }
  return text.find_first_not_of("0123456789", 2) == std::string::npos;
}

// A filter longer than any host name matches none, and still none when cut
// to one byte more than the longest: the page (its form and every link)
// carries no more of it than that.
std::string hostText(std::string text) {
  if (text.size() > kMaxHostnameBytes + 1) text.resize(kMaxHostnameBytes + 1);
  return text;
}

}  // namespace

std::expected<DashboardView, Error> LoadFleetView(
    const Store& store, const std::multimap<std::string, std::string>& query,
    Clock::time_point now) {
  FleetView fleet;
  fleet.Filter = hostText(param(query, "q"));
  fleet.Order = param(query, "order") == "name" ? FleetOrder::kName : FleetOrder::kAttention;
  fleet.Page = pageOf(param(query, "page"));
  fleet.TaskHost = hostText(param(query, "task_host"));
  fleet.TaskStateFilter = ParseTaskState(param(query, "task_state"));
  if (std::string before = param(query, "tasks_before"); isTaskID(before)) {
    fleet.TasksBefore = before;
  }

  auto counts = store.CountFleet(now);
  if (!counts) return std::unexpected(counts.error());
  fleet.Counts = *counts;
  auto hosts = store.FleetHosts({.Filter = fleet.Filter,
                                 .Order = fleet.Order,
                                 .Offset = fleet.Page * kShownHosts,
                                 .Limit = kShownHosts,
                                 .WithHistory = true,
                                 .Now = now});
  if (!hosts) return std::unexpected(hosts.error());
  fleet.Matching = hosts->Matching;
  // One more than shown tells whether there are older ones.
  auto tasks = store.Tasks({.Hostname = fleet.TaskHost,
                            .State = fleet.TaskStateFilter,
                            .Limit = kFleetViewTasks + 1,
                            .Before = fleet.TasksBefore});
  if (!tasks) return std::unexpected(tasks.error());
  if (tasks->size() > kFleetViewTasks) {
    fleet.MoreTasks = true;
    tasks->resize(kFleetViewTasks);
  }
  // Whether the tasks' hosts ever reported: one lookup per host shown.
  std::set<std::string> reported, checked;
  for (const TaskRecord& task : *tasks) {
    if (!checked.insert(task.Hostname).second) continue;
    auto host = store.Host(task.Hostname);
    if (!host) return std::unexpected(host.error());
    if (*host && (*host)->ReportsReceived > 0) reported.insert(task.Hostname);
  }
  DashboardView view{std::move(hosts->Hosts), std::move(*tasks), now, ""};
  view.TotalHosts = fleet.Counts.Hosts;
  view.ReportedTaskHosts = std::move(reported);
  view.Fleet = std::move(fleet);
  return view;
}

}  // namespace vantu::server
