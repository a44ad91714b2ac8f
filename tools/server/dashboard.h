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
