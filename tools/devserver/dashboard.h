// dashboard.h: the development backend's HTML page, rendered on the server.
//
// One self-contained document (inline CSS, a few lines of inline script, SVG
// charts; no external assets) that reloads itself every few seconds while the
// task form is not being filled in. Every text that came from a client (host
// names, mount points, process names, commands, task output) is HTML-escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace vantu::devserver {

struct DashboardView {
  std::vector<HostSnapshot> Hosts;
  std::vector<TaskRecord> Tasks;  // newest first
  Clock::time_point Now;
  std::string CSRFToken;  // echoed by the task form
  std::string Notice;     // shown above the form when not empty
};

std::string RenderDashboard(const DashboardView& view);

// Escapes & < > " and ' for use in text and in quoted attribute values.
std::string EscapeHTML(std::string_view text);

// A small line chart of values in 0..100 (oldest first) as inline SVG; values
// outside the range are drawn at its edge.
std::string Sparkline(const std::vector<double>& values, std::string_view label);

}  // namespace vantu::devserver
