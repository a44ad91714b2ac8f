// dashboard.h: the development backend's HTML page, rendered on the server.
//
// One self-contained document (inline CSS, a few lines of inline script, SVG
// charts; no external assets) that reloads itself every few seconds while the
// task form is not being filled in, unless it shows the outcome of a form. Every text that came
// from a client (host names, mount points, process names, commands, task output) is HTML-escaped,
// and the page stays small whatever the store holds: it shows the first
// ten hosts, the start of long texts, the first 2 KiB of a command
// and the first 16 KiB of an output, each with a note where it was cut.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace vantu::server {

// The hosts the page shows, the first in name order.
inline constexpr size_t kShownHosts = 10;
inline constexpr size_t kShownCommandBytes = 2 * 1024;
inline constexpr size_t kShownOutputBytes = 16 * 1024;

// The task form's fields as the operator typed them.
struct TaskForm {
  std::string Hostname;
  std::string Type;
  std::string Command;
  std::string Timeout;
};

// The fleet view of a page: the counts, which page of which hosts, and the
// task list's filters, as the operator chose them (the page's query).
struct FleetView {
  FleetCounts Counts;
  std::string Filter;  // host names containing it
  FleetOrder Order = FleetOrder::kAttention;
  size_t Page = 0;      // of kShownHosts hosts each, from 0
  size_t Matching = 0;  // hosts the filter keeps
  std::string TaskHost;
  std::optional<server::TaskState> TaskStateFilter;
  std::string TasksBefore;  // the task list starts before this id
  bool MoreTasks = false;   // older tasks match too
};

// The text the agent posts as the output of a task it refused for its
// signature, before the reason.
inline constexpr std::string_view kSignatureRefusedPrefix = "任务签名拒绝: ";

// The reason the agent gave for refusing a task for its signature (its
// output: exit code -1, status "failed", kSignatureRefusedPrefix and the
// reason); nullopt for any other task.
std::optional<std::string> SignatureRefusal(const TaskRecord& task);

struct DashboardView {
  std::vector<HostSnapshot> Hosts;  // in name order: all, or the first kShownHosts
  std::vector<TaskRecord> Tasks;    // newest first
  Clock::time_point Now;
  std::string CSRFToken;           // echoed by the task form
  std::string Notice{};            // shown above the form when not empty
  std::optional<TaskForm> Form{};  // fills the task form in when given
  bool AutoReload = true;
  // Where POST /api/v1/tasks is, as the operator's browser reached the
  // server ("http://127.0.0.1:8080"), for the note on signed tasks; and
  // whether it wants the token.
  std::string BaseURL = "http://127.0.0.1:8080";
  bool TokenRequired = false;
  // How many hosts there are in all, when Hosts holds only the first
  // kShownHosts of them; absent: Hosts is all of them.
  std::optional<size_t> TotalHosts{};
  // Which of the tasks' host names ever reported, when Hosts is not all of
  // them; absent: those of Hosts that did.
  std::optional<std::set<std::string>> ReportedTaskHosts{};
  // When given, the page is the fleet view: the counts first, Hosts is the
  // page of hosts it names (with a filter and paging), and Tasks the task
  // list it filters.
  std::optional<FleetView> Fleet{};
};

std::string RenderDashboard(const DashboardView& view);

// Escapes & < > " and ' for use in text and in quoted attribute values.
std::string EscapeHTML(std::string_view text);

// A small line chart of percentages (oldest first) as inline SVG, labelled
// with its 0 to 100 % axis, the latest value and `span`, the time the values
// cover ("last 5m, 31 reports"); values outside the range are drawn at its
// edge.
std::string Sparkline(const std::vector<double>& values, std::string_view label,
                      std::string_view span);

}  // namespace vantu::server
