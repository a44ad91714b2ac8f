#include "dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "codec.h"

namespace vantu::devserver {
namespace {

constexpr int kChartWidth = 180;
constexpr int kChartHeight = 36;
constexpr size_t kShownOutputBytes = 16 * 1024;
constexpr auto kStaleAfter = std::chrono::seconds(60);

constexpr std::string_view kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.5em 0 .5em}
table{border-collapse:collapse;width:100%;background:#fff}
th,td{border:1px solid #ddd;padding:.4em .5em;text-align:left;vertical-align:top}
th{background:#f0f0f0}.muted{color:#777}.stale{color:#b00}
.bar{display:inline-block;width:80px;height:8px;background:#e4e4e4;margin:0 .4em;vertical-align:middle}
.bar span{display:block;height:100%;background:#4a90d9}
ul{margin:0;padding-left:1.1em}.ports{max-height:12em;overflow:auto}
pre{margin:0;max-height:16em;overflow:auto;white-space:pre-wrap;background:#f6f6f6;padding:.3em}
form.task{background:#fff;border:1px solid #ddd;padding:.8em;display:grid;gap:.5em;max-width:40em}
form.task label{display:grid;gap:.2em}form.task textarea{font-family:monospace;min-height:4em}.notice{color:#b00;font-weight:bold}
)";

constexpr std::string_view kScript = R"(
setInterval(function(){var f=document.getElementById('task-form');
if(f&&(f.contains(document.activeElement)||f.elements.command.value))return;
location.reload();},5000);
)";

std::string percent(double v) { return fmt::format("{:.1f}%", v); }

std::string gb(double v) { return fmt::format("{:.1f} GB", v); }

std::string age(Clock::time_point then, Clock::time_point now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  return fmt::format("{}s ago", std::max<int64_t>(s, 0));
}

std::string fillBar(double usage) {
  double width = std::clamp(usage, 0.0, 100.0);
  return fmt::format(R"(<span class="bar"><span style="width:{:.1f}%"></span></span>)", width);
}

void renderHost(std::string& out, const HostSnapshot& host, Clock::time_point now) {
  out += "<tr class=\"host\">";
  out += fmt::format("<td><strong class=\"hostname\">{}</strong>", EscapeHTML(host.Hostname));
  if (host.LastPollAt) {
    out += fmt::format("<br><span class=\"muted\">polled {}</span>", age(*host.LastPollAt, now));
  }
  out += "</td>";
  if (host.History.empty()) {
    out += R"(<td colspan="5" class="muted">no report yet</td></tr>)";
    return;
  }
  const StoredReport& latest = host.History.back();
  const model::Report& r = latest.Report;
  bool stale = now - latest.ReceivedAt > kStaleAfter;
  out += fmt::format("<td{}>{}<br><span class=\"muted\">{} ({} kept)</span></td>",
                     stale ? " class=\"stale\"" : "", EscapeHTML(r.Timestamp),
                     age(latest.ReceivedAt, now), host.History.size());

  std::vector<double> cpu, mem;
  for (const auto& h : host.History) {
    cpu.push_back(h.Report.CPU.UsagePercent);
    mem.push_back(h.Report.Memory.UsagePercent);
  }
  out += fmt::format("<td>{} <span class=\"muted\">{} cores, load {:.2f} {:.2f} {:.2f}</span><br>{}</td>",
                     percent(r.CPU.UsagePercent), r.CPU.CoreCount, r.CPU.Load1, r.CPU.Load5,
                     r.CPU.Load15, Sparkline(cpu, "CPU usage"));
  out += fmt::format("<td>{} <span class=\"muted\">{} of {}, cached {}</span><br>{}</td>",
                     percent(r.Memory.UsagePercent), gb(r.Memory.UsedGB), gb(r.Memory.TotalGB),
                     gb(r.Memory.CachedGB), Sparkline(mem, "memory usage"));

  out += "<td>";
  if (!r.Disks) {
    out += "<span class=\"muted\">not reported</span>";
  } else if (r.Disks->empty()) {
    out += "<span class=\"muted\">none</span>";
  } else {
    out += "<ul>";
    for (const auto& d : *r.Disks) {
      out += fmt::format("<li><span class=\"mount\">{}</span> <span class=\"muted\">{}</span>{}{} of {}</li>",
                         EscapeHTML(d.Mount), EscapeHTML(d.Device), fillBar(d.UsagePercent),
                         percent(d.UsagePercent), gb(d.TotalGB));
    }
    out += "</ul>";
  }
  out += "</td><td>";
  if (!r.Ports) {
    out += "<span class=\"muted\">not reported</span>";
  } else if (r.Ports->empty()) {
    out += "<span class=\"muted\">none</span>";
  } else {
    out += "<ul class=\"ports\">";
    for (const auto& p : *r.Ports) {
      std::string owner = p.Process.empty() ? std::string("<span class=\"muted\">unknown</span>")
                                            : fmt::format("<span class=\"process\">{}</span> ({})",
                                                          EscapeHTML(p.Process), p.PID);
      out += fmt::format("<li>{}/{} {}</li>", p.Port, EscapeHTML(p.Protocol), owner);
    }
    out += "</ul>";
  }
  out += "</td></tr>";
}

void renderTask(std::string& out, const TaskRecord& t) {
  out += fmt::format("<tr class=\"task\" id=\"task-{}\"><td>{}</td><td>{}</td><td>{}</td>",
                     EscapeHTML(t.TaskID), EscapeHTML(t.TaskID), EscapeHTML(t.Hostname),
                     EscapeHTML(t.Type));
  out += fmt::format("<td><pre>{}</pre>{}</td>", EscapeHTML(t.Command),
                     t.Timeout > 0 ? fmt::format("<span class=\"muted\">limit {}s</span>", t.Timeout)
                                   : std::string());
  out += fmt::format("<td>{}", TaskStateName(t.State));
  if (t.Result) {
    out += fmt::format("<br>{} (exit {})", EscapeHTML(t.Result->Status), t.Result->ExitCode);
  }
  out += "</td><td>";
  if (t.Result) {
    const std::string& output = t.Result->Output;
    if (output.size() > kShownOutputBytes) {
      out += fmt::format("<pre class=\"output\">{}</pre><span class=\"muted\">first {} of {} bytes; "
                         "GET /api/v1/tasks/{} for all</span>",
                         EscapeHTML(std::string_view(output).substr(0, kShownOutputBytes)),
                         kShownOutputBytes, output.size(), EscapeHTML(t.TaskID));
    } else {
      out += fmt::format("<pre class=\"output\">{}</pre>", EscapeHTML(output));
    }
  } else {
    out += "<span class=\"muted\">waiting</span>";
  }
  out += "</td></tr>";
}

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Sparkline(const std::vector<double>& values, std::string_view label) {
  std::string points;
  std::vector<double> drawn = values;
  if (drawn.size() == 1) {
    drawn.push_back(drawn.front());  // one sample: a flat line across the chart
  }
  size_t n = drawn.size();
  for (size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i) * kChartWidth / static_cast<double>(n - 1);
    double y = kChartHeight - std::clamp(drawn[i], 0.0, 100.0) * kChartHeight / 100.0;
    points += fmt::format("{}{:.1f},{:.1f}", i == 0 ? "" : " ", x, y);
  }
  return fmt::format(
      R"(<svg class="chart" width="{0}" height="{1}" viewBox="0 0 {0} {1}" role="img" aria-label="{2}">)"
      R"(<rect width="{0}" height="{1}" fill="#f3f6fa"/>)"
      R"(<polyline points="{3}" fill="none" stroke="#4a90d9" stroke-width="1.5"/></svg>)",
      kChartWidth, kChartHeight, EscapeHTML(label), points);
}

std::string RenderDashboard(const DashboardView& view) {
  std::string out;
  out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<title>vantu devserver</title>";
  out += "<noscript><meta http-equiv=\"refresh\" content=\"10\"></noscript>";
  out += fmt::format("<style>{}</style></head><body>", kStyle);
  out += fmt::format("<h1>vantu devserver</h1><div class=\"muted\">{} · {} host(s) · refreshes every 5s</div>",
                     FormatTime(view.Now), view.Hosts.size());

  out += "<h2>Hosts</h2>";
  if (view.Hosts.empty()) {
    out += "<p class=\"muted\">No agent has reported yet.</p>";
  } else {
    out += "<table id=\"hosts\"><tr><th>Host</th><th>Last report</th><th>CPU</th><th>Memory</th>"
           "<th>Disks</th><th>Listening ports</th></tr>";
    for (const auto& host : view.Hosts) {
      renderHost(out, host, view.Now);
    }
    out += "</table>";
  }

  out += "<h2>Queue a task</h2>";
  if (!view.Notice.empty()) {
    out += fmt::format("<p class=\"notice\">{}</p>", EscapeHTML(view.Notice));
  }
  out += "<form class=\"task\" id=\"task-form\" method=\"post\" action=\"/ui/tasks\">";
  out += fmt::format("<input type=\"hidden\" name=\"csrf\" value=\"{}\">", EscapeHTML(view.CSRFToken));
  out += "<label>Host <input name=\"hostname\" list=\"known-hosts\" required";
  if (view.Hosts.size() == 1) {
    out += fmt::format(" value=\"{}\"", EscapeHTML(view.Hosts.front().Hostname));
  }
  out += "></label><datalist id=\"known-hosts\">";
  for (const auto& host : view.Hosts) {
    out += fmt::format("<option value=\"{}\">", EscapeHTML(host.Hostname));
  }
  out += "</datalist>";
  out += "<label>Type <select name=\"type\"><option value=\"command\">command (sh -c)</option>"
         "<option value=\"script\">script (bash, text on stdin)</option></select></label>";
  out += "<label>Command <textarea name=\"command\" required placeholder=\"uptime\"></textarea></label>";
  out += "<label>Time limit, seconds (0 = none) <input name=\"timeout\" type=\"number\" value=\"30\" "
         "min=\"0\"></label>";
  out += "<button type=\"submit\">Queue task</button></form>";

  out += "<h2>Recent tasks</h2>";
  if (view.Tasks.empty()) {
    out += "<p class=\"muted\">No task queued yet.</p>";
  } else {
    out += "<table id=\"tasks\"><tr><th>Id</th><th>Host</th><th>Type</th><th>Command</th><th>State</th>"
           "<th>Output</th></tr>";
    for (const auto& t : view.Tasks) {
      renderTask(out, t);
    }
    out += "</table>";
  }
  out += fmt::format("<script>{}</script></body></html>", kScript);
  return out;
}

}  // namespace vantu::devserver
