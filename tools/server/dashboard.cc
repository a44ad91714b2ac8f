#include "dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <tuple>

#include "platform/time_format.h"

namespace vantu::server {
namespace {

// What one page may show, so that it stays well under a megabyte whatever the
// store holds (the API has everything): hosts, their disks and ports, the
// start of each client text, command and output. Each text is cut at the
// first of two limits: its own bytes, and the bytes of its escaped form, which
// can be six times longer.
constexpr size_t kShownDisks = 16;
constexpr size_t kShownPorts = 32;
constexpr size_t kShownTextBytes = 128;
constexpr size_t kShownTextHTML = 160;
constexpr size_t kShownCommandHTML = 4 * 1024;
constexpr size_t kShownOutputHTML = 20 * 1024;

constexpr int kChartWidth = 260;
constexpr int kChartHeight = 64;
constexpr double kPlotLeft = 30;
constexpr double kPlotRight = 206;
constexpr double kPlotTop = 6;
constexpr double kPlotBottom = 50;
// A host is stale once its last report is older than three of its own
// intervals, or than kStaleAfter before its second report shows the interval.
constexpr auto kStaleAfter = std::chrono::seconds(60);
constexpr int kStaleIntervals = 3;
// The agent's own clock is shown when it is further than this from the
// server's.
constexpr auto kClockSkewShown = std::chrono::seconds(60);

constexpr std::string_view kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.5em 0 .5em}
table{border-collapse:collapse;width:100%;background:#fff;table-layout:fixed}
th,td{border:1px solid #ddd;padding:.4em .5em;text-align:left;vertical-align:top;overflow-wrap:break-word}
th{background:#f0f0f0}.muted{color:#777}.stale,.unknown-host,.agent-clock{color:#b00}
tr.stale-host td{color:#999;background:#f4f4f4}.stale-note{color:#b00;font-weight:bold}
.bar{display:inline-block;width:80px;height:8px;background:#e4e4e4;margin:0 .4em;vertical-align:middle}
.bar span{display:block;height:100%;background:#4a90d9}
ul{margin:0;padding-left:1.1em}.ports{max-height:12em;overflow:auto}
pre{margin:0;max-height:16em;overflow:auto;white-space:pre-wrap;overflow-wrap:anywhere;background:#f6f6f6;padding:.3em}
.chart{max-width:100%;height:auto}.chart text{font-size:9px;fill:#666}.chart .latest{fill:#222;font-weight:bold}
form.task{background:#fff;border:1px solid #ddd;padding:.8em;display:grid;gap:.5em;max-width:40em}
form.task label{display:grid;gap:.2em}form.task textarea{font-family:monospace;min-height:4em}.notice{color:#b00;font-weight:bold}
form.cancel{margin-top:.3em}
.signed{display:inline-block;margin-top:.2em;padding:0 .4em;border-radius:3px;background:#2a7a4a;color:#fff;font-size:.85em}
.signed-note{max-width:40em}
.refused{display:inline-block;margin-top:.2em;padding:0 .4em;border-radius:3px;background:#b00;color:#fff;font-size:.85em}
.counts{display:flex;flex-wrap:wrap;gap:.6em;margin:.8em 0}.counts div{background:#fff;border:1px solid #ddd;padding:.4em .8em}
.counts strong{font-size:1.3em;margin-right:.2em}.counts .warn strong{color:#b00}
form.filter{margin:.4em 0;display:flex;flex-wrap:wrap;gap:.6em;align-items:center}.pager{margin:.4em 0}
)";

constexpr std::string_view kScript = R"(
setInterval(function(){var f=document.getElementById('task-form'),a=document.activeElement;
if(a&&a.form)return;
if(f&&(f.contains(a)||f.elements.command.value))return;
location.reload();},5000);
)";

std::string percent(double v) { return fmt::format("{:.1f}%", v); }

// The report's _gb fields are binary gigabytes.
std::string gib(double v) { return fmt::format("{:.1f} GiB", v); }

std::string duration(int64_t s) {
  s = std::max<int64_t>(s, 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600)
    return s % 60 == 0 ? fmt::format("{}m", s / 60) : fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
}

// "08:30:00Z", the time of day in UTC.
std::string timeOfDay(Clock::time_point t) { return FormatRFC3339(t).substr(11); }

// The time of an RFC 3339 text with whole seconds and a trailing Z, as the
// agent stamps its reports; nullopt for any other text.
std::optional<Clock::time_point> parseRFC3339(const std::string& text) {
  std::tm tm{};
  char z = 0;
  int consumed = 0;
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z, &consumed) != 7 ||
      z != 'Z' || consumed != 20) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Clock::from_time_t(timegm(&tm));
}

std::string age(Clock::time_point then, Clock::time_point now) {
  return fmt::format(
      "{}s ago",
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count(), 0));
}

std::string fillBar(double usage) {
  double width = std::clamp(usage, 0.0, 100.0);
  return fmt::format(R"(<span class="bar"><span style="width:{:.1f}%"></span></span>)", width);
}

struct Clipped {
  std::string html;
  size_t shownBytes = 0;  // of the text
  bool cut = false;
};

// The escaped start of `text`: at most maxBytes of it and maxHTML bytes of
// escaped form, cut between UTF-8 characters.
Clipped escapeClipped(std::string_view text, size_t maxBytes, size_t maxHTML) {
  Clipped out;
  size_t end = std::min(text.size(), maxBytes);
  size_t htmlBytes = 0;
  size_t i = 0;
  for (; i < end; ++i) {
    size_t add = 1;
    switch (text[i]) {
      case '&':
        add = 5;
        break;
      case '<':
      case '>':
        add = 4;
        break;
      case '"':
        add = 6;
        break;
      case '\'':
        add = 5;
        break;
      default:
        break;
    }
    if (htmlBytes + add > maxHTML) break;
    htmlBytes += add;
  }
  if (i < text.size()) {
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;  // not mid-character
  }
  out.shownBytes = i;
  out.cut = i < text.size();
  out.html = EscapeHTML(text.substr(0, i));
  return out;
}

// A short client text (host name, mount point, process name): its start and
// an ellipsis when it is longer.
std::string shortText(std::string_view text) {
  Clipped c = escapeClipped(text, kShownTextBytes, kShownTextHTML);
  return c.cut ? c.html + "…" : c.html;
}

bool fits(std::string_view text) {
  return !escapeClipped(text, kShownTextBytes, kShownTextHTML).cut;
}

bool isStale(const HostSnapshot& host, Clock::time_point now) {
  if (!host.LastReport) return false;
  Clock::duration limit = kStaleAfter;
  if (host.ReportInterval) {
    limit =
        kStaleIntervals * std::max<Clock::duration>(*host.ReportInterval, std::chrono::seconds(1));
  }
  return now - host.LastReport->ReceivedAt > limit;
}

// The agent's timestamp, when it is unreadable or further than
// kClockSkewShown from the time the report was received.
std::string agentClock(const StoredReport& report) {
  const std::string& stamp = report.Report.timestamp;
  if (stamp.empty()) return "";
  auto agentTime = parseRFC3339(stamp);
  if (!agentTime) {
    return fmt::format("<br><span class=\"agent-clock\">agent clock: {} (unreadable)</span>",
                       shortText(stamp));
  }
  auto skew = std::chrono::duration_cast<std::chrono::seconds>(*agentTime - report.ReceivedAt);
  if (std::chrono::abs(skew) <= kClockSkewShown) return "";
  return fmt::format("<br><span class=\"agent-clock\">agent clock: {} ({} {})</span>",
                     EscapeHTML(stamp), duration(std::chrono::abs(skew).count()),
                     skew.count() > 0 ? "ahead" : "behind");
}

std::string historySpan(const HostSnapshot& host) {
  if (host.History.size() < 2) return "1 report";
  auto s = std::chrono::duration_cast<std::chrono::seconds>(host.History.back().ReceivedAt -
                                                            host.History.front().ReceivedAt)
               .count();
  return fmt::format("last {}, {} reports", duration(s), host.History.size());
}

// "first N of M bytes" under a clipped text, with where to get all of it.
std::string clippedNote(const Clipped& c, size_t totalBytes, const std::string& taskID) {
  if (!c.cut) return "";
  return fmt::format(
      "<span class=\"muted\">first {} of {} bytes; GET /api/v1/tasks/{} for all</span>",
      c.shownBytes, totalBytes, EscapeHTML(taskID));
}

void renderHost(std::string& out, const HostSnapshot& host, Clock::time_point now) {
  bool stale = isStale(host, now);
  out += stale ? "<tr class=\"host stale-host\">" : "<tr class=\"host\">";
  out += fmt::format("<td><strong class=\"hostname\">{}</strong>", shortText(host.Hostname));
  if (host.LastPollAt) {
    out += fmt::format("<br><span class=\"muted\">polled {}</span>", age(*host.LastPollAt, now));
  }
  out += "</td>";
  if (!host.LastReport) {
    out += R"(<td colspan="5" class="muted">no report yet</td></tr>)";
    return;
  }
  const StoredReport& latest = *host.LastReport;
  const model::Report& r = latest.Report;
  out += fmt::format(
      "<td{}>received {}<br><span class=\"muted\">{} ({} received, {} kept)</span>{}</td>",
      stale ? " class=\"stale\"" : "", FormatRFC3339(latest.ReceivedAt),
      age(latest.ReceivedAt, now), host.ReportsReceived, host.HistoryKept, agentClock(latest));
  std::string staleNote =
      stale ? std::string("<span class=\"stale-note\">stale</span> ") : std::string();

  std::vector<double> cpu, mem;
  for (const HistoryPoint& h : host.History) {
    cpu.push_back(h.CPUPercent);
    mem.push_back(h.MemoryPercent);
  }
  std::string span = historySpan(host);
  out += fmt::format(
      "<td>{}{} <span class=\"muted\">{} cores, load {:.2f} {:.2f} {:.2f}</span><br>{}</td>",
      staleNote, percent(r.cpu.usagePercent), r.cpu.coreCount, r.cpu.load1, r.cpu.load5,
      r.cpu.load15, Sparkline(cpu, "CPU usage", span));
  out +=
      fmt::format("<td>{}{} <span class=\"muted\">{} of {}, cached {}</span><br>{}</td>", staleNote,
                  percent(r.memory.usagePercent), gib(r.memory.usedGB), gib(r.memory.totalGB),
                  gib(r.memory.cachedGB), Sparkline(mem, "memory usage", span));

  out += "<td>";
  if (!r.disks) {
    out += "<span class=\"muted\">not reported</span>";
  } else if (r.disks->empty()) {
    out += "<span class=\"muted\">none</span>";
  } else {
    out += "<ul>";
    for (size_t i = 0; i < r.disks->size() && i < kShownDisks; ++i) {
      const auto& d = (*r.disks)[i];
      out += fmt::format(
          "<li><span class=\"mount\">{}</span> <span class=\"muted\">{}</span>{}{} of {}</li>",
          shortText(d.mount), shortText(d.device), fillBar(d.usagePercent), percent(d.usagePercent),
          gib(d.totalGB));
    }
    if (r.disks->size() > kShownDisks) {
      out += fmt::format("<li class=\"muted\">{} more</li>", r.disks->size() - kShownDisks);
    }
    out += "</ul>";
  }
  out += "</td><td>";
  if (!r.ports) {
    out += "<span class=\"muted\">not reported</span>";
  } else if (r.ports->empty()) {
    out += "<span class=\"muted\">none</span>";
  } else {
    out += "<ul class=\"ports\">";
    std::vector<const model::PortStat*> ports;
    ports.reserve(r.ports->size());
    for (const auto& p : *r.ports) ports.push_back(&p);
    std::stable_sort(ports.begin(), ports.end(), [](const auto* a, const auto* b) {
      return std::tie(a->port, a->protocol) < std::tie(b->port, b->protocol);
    });
    for (size_t i = 0; i < ports.size() && i < kShownPorts; ++i) {
      const auto& p = *ports[i];
      std::string owner = p.process.empty() ? std::string("<span class=\"muted\">unknown</span>")
                                            : fmt::format("<span class=\"process\">{}</span> ({})",
                                                          shortText(p.process), p.pid);
      out += fmt::format("<li>{}/{} {}</li>", p.port, shortText(p.protocol), owner);
    }
    if (r.ports->size() > kShownPorts) {
      out += fmt::format("<li class=\"muted\">{} more</li>", r.ports->size() - kShownPorts);
    }
    out += "</ul>";
  }
  out += "</td></tr>";
}

void renderTask(std::string& out, const TaskRecord& t, bool hostReported, const std::string& csrf) {
  out += fmt::format("<tr class=\"task\" id=\"task-{}\"><td>{}</td><td>{}", EscapeHTML(t.TaskID),
                     EscapeHTML(t.TaskID), shortText(t.Hostname));
  if (!hostReported) {
    out +=
        "<br><span class=\"unknown-host\" title=\"no agent has reported under this host name; "
        "check the name\">host never reported</span>";
  }
  out += fmt::format("</td><td>{}", shortText(t.Type));
  if (auto refused = SignatureRefusal(t)) {
    // The agent did not run it: whatever it carried, it is not "signed".
    out += fmt::format(
        "<br><span class=\"refused\" title=\"the agent did not run it: it refused the task's "
        "signature\">refused</span><br><span class=\"muted refusal\">{}</span>",
        shortText(*refused));
  } else if (t.Signing.Signature) {
    out +=
        "<br><span class=\"signed\" title=\"carries an operator's signature, which an agent "
        "with an allowed_signers file checks before it runs the task\">signed</span>";
  }
  out += "</td>";
  Clipped command = escapeClipped(t.Command, kShownCommandBytes, kShownCommandHTML);
  out += fmt::format("<td><pre class=\"command\">{}</pre>{}", command.html,
                     clippedNote(command, t.Command.size(), t.TaskID));
  if (t.Timeout > 0) out += fmt::format("<span class=\"muted\">limit {}s</span>", t.Timeout);
  if (t.Signing.Nonce || t.Signing.Expires) {
    auto shown = [](const std::optional<std::string>& v) {
      return v ? shortText(*v) : std::string("none");
    };
    out += fmt::format("<div class=\"muted signing\">nonce {}<br>expires {}</div>",
                       shown(t.Signing.Nonce), shown(t.Signing.Expires));
  }
  out += "</td>";
  out += fmt::format("<td>{}", TaskStateName(t.State));
  if (t.Result) {
    out += fmt::format("<br>{} (exit {})", shortText(t.Result->Status), t.Result->ExitCode);
  }
  out += fmt::format("<br><span class=\"muted times\">queued {}", timeOfDay(t.CreatedAt));
  if (t.DispatchedAt) out += "<br>dispatched " + timeOfDay(*t.DispatchedAt);
  if (t.DoneAt) out += "<br>done " + timeOfDay(*t.DoneAt);
  if (t.CancelledAt) out += "<br>cancelled " + timeOfDay(*t.CancelledAt);
  out += "</span>";
  if (t.State == TaskState::kPending) {
    out += fmt::format(
        "<form class=\"cancel\" method=\"post\" action=\"/ui/tasks/{}/cancel\">"
        "<input type=\"hidden\" name=\"csrf\" value=\"{}\">"
        "<button type=\"submit\">Cancel</button></form>",
        EscapeHTML(t.TaskID), EscapeHTML(csrf));
  }
  out += "</td><td>";
  if (t.Result) {
    Clipped output = escapeClipped(t.Result->Output, kShownOutputBytes, kShownOutputHTML);
    out += fmt::format("<pre class=\"output\">{}</pre>{}", output.html,
                       clippedNote(output, t.Result->Output.size(), t.TaskID));
  } else if (t.State == TaskState::kCancelled) {
    out += "<span class=\"muted\">cancelled before it was dispatched</span>";
  } else {
    out += "<span class=\"muted\">waiting</span>";
  }
  out += "</td></tr>";
}

// A word the shell takes as it stands: letters, digits and . _ - only.
bool plainWord(std::string_view text) {
  return !text.empty() && text.size() <= kShownTextBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

// How to queue a signed task, which the form cannot make: the command line
// that signs one and posts it, for the one host there is when its name
// needs no quoting.
void renderSigningNote(std::string& out, const DashboardView& view) {
  std::string host = "HOST";
  if (view.Hosts.size() == 1 && plainWord(view.Hosts.front().Hostname)) {
    host = view.Hosts.front().Hostname;
  }
  std::string command = fmt::format(
      "vantu-task-sign -f ~/.ssh/id_ed25519 -host {} uptime \\\n"
      "  | curl -s -H 'Content-Type: application/json'{} --data-binary @- {}/api/v1/tasks",
      host, view.TokenRequired ? " -H \"Authorization: Bearer $TOKEN\"" : "", view.BaseURL);
  out += fmt::format(
      "<div class=\"signed-note\" id=\"signed-note\"><p class=\"muted\">An agent started with an "
      "<code>allowed_signers</code> file runs only tasks signed by an operator's key, and this "
      "form cannot sign. Sign a task and queue it from a shell:</p>"
      "<pre class=\"sign-command\">{}</pre></div>",
      EscapeHTML(command));
}

// Query-component escaping: every byte but A-Z a-z 0-9 - _ . ~ as %XX.
std::string encodeQuery(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string_view orderName(FleetOrder order) {
  return order == FleetOrder::kName ? "name" : "attention";
}

// The page's address with the fleet view's choices, some of them changed;
// escaped for an attribute.
struct ViewLink {
  std::optional<size_t> Page{};
  std::optional<std::string> TasksBefore{};
};

std::string viewHref(const FleetView& v, const ViewLink& change) {
  std::vector<std::pair<std::string_view, std::string>> params;
  if (!v.Filter.empty()) params.emplace_back("q", v.Filter);
  if (v.Order != FleetOrder::kAttention)
    params.emplace_back("order", std::string(orderName(v.Order)));
  size_t page = change.Page.value_or(v.Page);
  if (page > 0) params.emplace_back("page", std::to_string(page));
  if (!v.TaskHost.empty()) params.emplace_back("task_host", v.TaskHost);
  if (v.TaskStateFilter)
    params.emplace_back("task_state", std::string(TaskStateName(*v.TaskStateFilter)));
  std::string before = change.TasksBefore.value_or(v.TasksBefore);
  if (!before.empty()) params.emplace_back("tasks_before", before);
  std::string href = "/";
  for (size_t i = 0; i < params.size(); ++i) {
    href += (i == 0 ? "?" : "&");
    href += params[i].first;
    href += "=";
    href += encodeQuery(params[i].second);
  }
  return EscapeHTML(href);
}

// Hidden fields that carry the other form's choices along.
std::string hiddenField(std::string_view name, std::string_view value) {
  if (value.empty()) return "";
  return fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", name, EscapeHTML(value));
}

void renderCounts(std::string& out, const FleetCounts& c) {
  auto box = [&](size_t n, std::string_view what, bool warn, std::string_view id) {
    out += fmt::format("<div id=\"count-{}\"{}><strong>{}</strong>{}</div>", id,
                       warn && n > 0 ? " class=\"warn\"" : "", n, what);
  };
  out += "<div class=\"counts\" id=\"counts\">";
  box(c.Reporting, "hosts reporting", false, "reporting");
  box(c.Stale, "stale", true, "stale");
  box(c.NeverReported, "never reported", true, "never");
  box(c.TasksPending, "tasks pending", false, "pending");
  box(c.TasksDispatched, "dispatched", false, "dispatched");
  box(c.TasksLostLastDay, "lost in the last day", true, "lost");
  out += "</div>";
}

void renderHostFilter(std::string& out, const FleetView& v) {
  out += "<form class=\"filter\" id=\"host-filter\" method=\"get\" action=\"/\">";
  out +=
      fmt::format("<label>Host name contains <input name=\"q\" value=\"{}\" size=\"24\"></label>",
                  EscapeHTML(v.Filter));
  out += fmt::format(
      "<label>Order <select name=\"order\"><option value=\"attention\">needing attention "
      "first</option><option value=\"name\"{}>by name</option></select></label>",
      v.Order == FleetOrder::kName ? " selected" : "");
  out += hiddenField("task_host", v.TaskHost);
  if (v.TaskStateFilter) out += hiddenField("task_state", TaskStateName(*v.TaskStateFilter));
  out += "<button type=\"submit\">Show</button></form>";
}

void renderHostPager(std::string& out, const FleetView& v, size_t shown) {
  if (v.Matching == 0) return;
  size_t first = v.Page * kShownHosts;
  out += "<div class=\"pager\" id=\"host-pager\">";
  if (shown == 0) {
    out += fmt::format("<span class=\"muted\">no hosts on this page; {} in all</span>", v.Matching);
  } else {
    out += fmt::format("hosts {}–{} of {}", first + 1, first + shown, v.Matching);
  }
  if (v.Page > 0) {
    out += fmt::format(" · <a href=\"{}\" rel=\"prev\">← previous</a>",
                       viewHref(v, {.Page = v.Page - 1}));
  }
  if (first + shown < v.Matching) {
    out +=
        fmt::format(" · <a href=\"{}\" rel=\"next\">next →</a>", viewHref(v, {.Page = v.Page + 1}));
  }
  out += "</div>";
}

void renderTaskFilter(std::string& out, const FleetView& v) {
  // The answer opens at the task list.
  out += "<form class=\"filter\" id=\"task-filter\" method=\"get\" action=\"/#recent-tasks\">";
  out += hiddenField("q", v.Filter);
  if (v.Order != FleetOrder::kAttention) out += hiddenField("order", orderName(v.Order));
  out += fmt::format("<label>Host <input name=\"task_host\" value=\"{}\" size=\"24\"></label>",
                     EscapeHTML(v.TaskHost));
  out += "<label>State <select name=\"task_state\"><option value=\"\">any</option>";
  for (TaskState s : {TaskState::kPending, TaskState::kDispatched, TaskState::kDone,
                      TaskState::kCancelled, TaskState::kLost}) {
    out += fmt::format("<option value=\"{0}\"{1}>{0}</option>", TaskStateName(s),
                       v.TaskStateFilter == s ? " selected" : "");
  }
  out += "</select></label><button type=\"submit\">Show</button></form>";
}

}  // namespace

std::optional<std::string> SignatureRefusal(const TaskRecord& task) {
  if (!task.Result || task.Result->ExitCode != -1 || task.Result->Status != "failed" ||
      !task.Result->Output.starts_with(kSignatureRefusedPrefix)) {
    return std::nullopt;
  }
  return task.Result->Output.substr(kSignatureRefusedPrefix.size());
}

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

std::string Sparkline(const std::vector<double>& values, std::string_view label,
                      std::string_view span) {
  constexpr double kPlotWidth = kPlotRight - kPlotLeft;
  constexpr double kPlotHeight = kPlotBottom - kPlotTop;
  auto yOf = [&](double v) {
    return kPlotBottom - std::clamp(v, 0.0, 100.0) * kPlotHeight / 100.0;
  };
  std::string points;
  std::vector<double> drawn = values;
  if (drawn.size() == 1) {
    drawn.push_back(drawn.front());  // one sample: a flat line across the chart
  }
  size_t n = drawn.size();
  for (size_t i = 0; i < n; ++i) {
    double x = kPlotLeft + static_cast<double>(i) * kPlotWidth / static_cast<double>(n - 1);
    points += fmt::format("{}{:.1f},{:.1f}", i == 0 ? "" : " ", x, yOf(drawn[i]));
  }
  std::string latest;
  std::string title = fmt::format("{}, {}", label, span);
  if (!values.empty()) {
    latest = fmt::format(R"(<text class="latest" x="{:.1f}" y="{:.1f}">{}</text>)", kPlotRight + 3,
                         yOf(values.back()) + 3, percent(values.back()));
    title += ", latest " + percent(values.back());
  }
  return fmt::format(
      R"(<svg class="chart" width="{0}" height="{1}" viewBox="0 0 {0} {1}" role="img" aria-label="{2}">)"
      R"(<title>{2}</title>)"
      R"(<rect x="{3}" y="{4}" width="{5}" height="{6}" fill="#f3f6fa"/>)"
      R"(<line x1="{3}" y1="{7}" x2="{8}" y2="{7}" stroke="#dde3ea" stroke-dasharray="2,2"/>)"
      R"(<text x="{9}" y="{10}" text-anchor="end">100%</text>)"
      R"(<text x="{9}" y="{11}" text-anchor="end">0%</text>)"
      R"(<polyline points="{12}" fill="none" stroke="#4a90d9" stroke-width="1.5"/>{13})"
      R"(<text x="{3}" y="{14}">{15}</text></svg>)",
      kChartWidth, kChartHeight, EscapeHTML(title), kPlotLeft, kPlotTop, kPlotWidth, kPlotHeight,
      (kPlotTop + kPlotBottom) / 2, kPlotRight, kPlotLeft - 3, kPlotTop + 3, kPlotBottom, points,
      latest, kChartHeight - 2, EscapeHTML(span));
}

std::string RenderDashboard(const DashboardView& view) {
  std::set<std::string, std::less<>> reported;
  if (view.ReportedTaskHosts) {
    reported.insert(view.ReportedTaskHosts->begin(), view.ReportedTaskHosts->end());
  } else {
    for (const auto& host : view.Hosts) {
      if (host.ReportsReceived > 0) reported.insert(host.Hostname);
    }
  }
  size_t totalHosts = view.TotalHosts.value_or(view.Hosts.size());
  size_t shownHosts = std::min(view.Hosts.size(), kShownHosts);

  std::string out;
  out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<title>vantu server</title>";
  if (view.AutoReload) {
    out += "<noscript><meta http-equiv=\"refresh\" content=\"10\"></noscript>";
  }
  out += fmt::format("<style>{}</style></head><body>", kStyle);
  out += fmt::format(
      "<h1>vantu server</h1><div class=\"muted\">{} · {} host(s) · {} · "
      "<a href=\"/metrics\">/metrics</a> for Prometheus</div>",
      FormatRFC3339(view.Now), totalHosts,
      view.AutoReload ? "refreshes every 5s"
                      : "not refreshing: <a href=\"/\">back to the live page</a>");

  const FleetView* fleet = view.Fleet ? &*view.Fleet : nullptr;
  if (fleet != nullptr) {
    renderCounts(out, fleet->Counts);
    out += fleet->Order == FleetOrder::kName ? "<h2>Hosts by name</h2>"
                                             : "<h2>Hosts, those needing attention first</h2>";
    renderHostFilter(out, *fleet);
  } else {
    out += "<h2>Hosts</h2>";
  }
  if (view.Hosts.empty()) {
    if (fleet != nullptr && !fleet->Filter.empty()) {
      out += fmt::format("<p class=\"muted\">No host name contains &quot;{}&quot;.</p>",
                         shortText(fleet->Filter));
    } else if (fleet != nullptr && fleet->Matching > 0) {
      renderHostPager(out, *fleet, 0);
    } else {
      out += "<p class=\"muted\">No agent has reported yet.</p>";
    }
  } else {
    out +=
        "<table id=\"hosts\"><colgroup><col style=\"width:12%\"><col style=\"width:11%\">"
        "<col style=\"width:21%\"><col style=\"width:21%\"><col "
        "style=\"width:20%\"><col></colgroup>"
        "<tr><th>Host</th><th>Last report</th><th>CPU</th><th>Memory</th>"
        "<th>Disks</th><th>Listening ports</th></tr>";
    for (size_t i = 0; i < shownHosts; ++i) {
      renderHost(out, view.Hosts[i], view.Now);
    }
    out += "</table>";
    if (fleet != nullptr) {
      renderHostPager(out, *fleet, shownHosts);
    } else if (totalHosts > shownHosts) {
      out += fmt::format(
          "<p class=\"muted\">{} more host(s) not shown; GET /api/v1/hosts lists all.</p>",
          totalHosts - shownHosts);
    }
  }

  out += "<h2>Queue a task</h2>";
  if (!view.Notice.empty()) {
    out += fmt::format("<p class=\"notice\">{}</p>", shortText(view.Notice));
  }
  out += "<form class=\"task\" id=\"task-form\" method=\"post\" action=\"/ui/tasks\">";
  out +=
      fmt::format("<input type=\"hidden\" name=\"csrf\" value=\"{}\">", EscapeHTML(view.CSRFToken));
  out += "<label>Host <input name=\"hostname\" list=\"known-hosts\" required";
  if (view.Form) {
    out += fmt::format(" value=\"{}\"", EscapeHTML(view.Form->Hostname));
  } else if (view.Hosts.size() == 1 && fits(view.Hosts.front().Hostname)) {
    out += fmt::format(" value=\"{}\"", EscapeHTML(view.Hosts.front().Hostname));
  }
  out += "></label><datalist id=\"known-hosts\">";
  for (size_t i = 0; i < shownHosts; ++i) {
    if (fits(view.Hosts[i].Hostname)) {
      out += fmt::format("<option value=\"{}\">", EscapeHTML(view.Hosts[i].Hostname));
    }
  }
  out += "</datalist>";
  bool script = view.Form && view.Form->Type == "script";
  out += fmt::format(
      "<label>Type <select name=\"type\"><option value=\"command\">command (sh -c)</option>"
      "<option value=\"script\"{}>script (bash, text on stdin)</option></select></label>",
      script ? " selected" : "");
  // A textarea's content drops one line feed right after the tag.
  out += fmt::format(
      "<label>Command <textarea name=\"command\" required placeholder=\"uptime\">\n{}</textarea>"
      "</label>",
      view.Form ? EscapeHTML(view.Form->Command) : std::string());
  out += fmt::format(
      "<label>Time limit, seconds (0 = none) <input name=\"timeout\" type=\"number\" "
      "value=\"{}\" min=\"0\"></label>",
      view.Form ? EscapeHTML(view.Form->Timeout) : std::string("30"));
  out += "<button type=\"submit\">Queue task</button></form>";
  renderSigningNote(out, view);

  out += "<h2 id=\"recent-tasks\">Recent tasks</h2>";
  bool taskFilter = fleet != nullptr && (!fleet->TaskHost.empty() || fleet->TaskStateFilter ||
                                         !fleet->TasksBefore.empty());
  if (fleet != nullptr) renderTaskFilter(out, *fleet);
  if (view.Tasks.empty()) {
    out += taskFilter ? "<p class=\"muted\">No task matches.</p>"
                      : "<p class=\"muted\">No task queued yet.</p>";
  } else {
    out +=
        "<table id=\"tasks\"><colgroup><col style=\"width:4em\"><col style=\"width:11em\">"
        "<col style=\"width:6.5em\"><col style=\"width:32%\"><col "
        "style=\"width:10.5em\"><col></colgroup>"
        "<tr><th>Id</th><th>Host</th><th>Type</th><th>Command</th><th>State</th>"
        "<th>Output</th></tr>";
    for (const auto& t : view.Tasks) {
      renderTask(out, t, reported.contains(t.Hostname), view.CSRFToken);
    }
    out += "</table>";
  }
  if (fleet != nullptr && (fleet->MoreTasks || !fleet->TasksBefore.empty())) {
    out += "<div class=\"pager\" id=\"task-pager\">";
    if (!fleet->TasksBefore.empty()) {
      out += fmt::format("<a href=\"{}#recent-tasks\">newest</a>",
                         viewHref(*fleet, {.TasksBefore = ""}));
    }
    if (fleet->MoreTasks && !view.Tasks.empty()) {
      out += fmt::format("{}<a href=\"{}#recent-tasks\" rel=\"next\">older →</a>",
                         fleet->TasksBefore.empty() ? "" : " · ",
                         viewHref(*fleet, {.TasksBefore = view.Tasks.back().TaskID}));
    }
    out += "</div>";
  }
  if (view.AutoReload) {
    out += fmt::format("<script>{}</script>", kScript);
  }
  out += "</body></html>";
  return out;
}

}  // namespace vantu::server
