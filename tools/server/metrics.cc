#include "metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "platform/text.h"

namespace vantu::server {
namespace {

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

// One metric family: its samples are written together under one HELP and one
// TYPE line, as the format requires.
class Family {
 public:
  Family(std::string_view name, std::string_view type, std::string_view help)
      : name_(name), type_(type), help_(help) {}

  // `labels` is the text between the braces, already escaped.
  void Add(const std::string& labels, double value) { add(labels, fmt::format("{}", value)); }
  void AddCount(const std::string& labels, uint64_t value) {
    add(labels, fmt::format("{}", value));
  }

  // The samples that follow are another host's.
  void NextHost() { seen_.clear(); }

  void WriteTo(std::string& out) const {
    if (samples_.empty()) return;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, help_, name_, type_);
    out += samples_;
  }

 private:
  void add(const std::string& labels, const std::string& value) {
    if (!seen_.insert(labels).second) return;
    samples_ += fmt::format("{}{{{}}} {}\n", name_, labels, value);
  }

  std::string_view name_, type_, help_;
  std::string samples_;
  std::set<std::string> seen_;
};

std::string label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, EscapeLabelValue(value));
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t pos = 0; pos < value.size();) {
    const DecodedRune r = DecodeRune(value, pos);
    if (r.rune == kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
    } else if (r.size > 1) {
      out.append(value.substr(pos, r.size));
    } else {
      switch (value[pos]) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          out += value[pos];
      }
    }
    pos += r.size;
  }
  return out;
}

// Every family of the exposition, filled a host at a time.
struct MetricsWriter::Families {
  Family cpuUsage{"vantu_cpu_usage_ratio", "gauge",
                  "Busy share of all CPU time between the agent's last two samples, 0 to 1."};
  Family cores{"vantu_cpu_cores", "gauge", "Logical CPUs the agent may run on."};
  Family load1{"vantu_load1", "gauge", "1-minute load average."};
  Family load5{"vantu_load5", "gauge", "5-minute load average."};
  Family load15{"vantu_load15", "gauge", "15-minute load average."};
  Family memTotal{"vantu_memory_total_bytes", "gauge", "Total memory."};
  Family memUsed{"vantu_memory_used_bytes", "gauge", "Memory in use."};
  Family memCached{"vantu_memory_cached_bytes", "gauge", "Buffers and page cache."};
  Family diskSize{"vantu_disk_size_bytes", "gauge", "Size of the mounted file system."};
  Family diskUsed{"vantu_disk_used_bytes", "gauge",
                  "Size minus free space of the mounted file system."};
  Family port{"vantu_listening_port", "gauge",
              "1 for every TCP port the host listens on, by protocol and owning process (empty "
              "when unknown)."};
  Family age{"vantu_report_age_seconds", "gauge",
             "Seconds since the server received the host's last report."};
  Family reports{"vantu_reports_received_total", "counter",
                 "Reports received from the host, as the store counted them."};
  Family tasks{"vantu_tasks_total", "counter",
               "Tasks for the host that entered each state, as the store counted them; "
               "pending counts the tasks queued."};
  Family lastReport{"vantu_last_report_timestamp_seconds", "gauge",
                    "When the server received the host's last report, Unix time."};
  Family lastPoll{"vantu_last_poll_timestamp_seconds", "gauge",
                  "When the host last polled for tasks, Unix time."};
  Family agentInfo{"vantu_agent_info", "gauge",
                   "1, labelled with the version the agent's User-Agent names."};
  Family finished{"vantu_tasks_finished_total", "counter",
                  "Tasks for the host that ended with each final status, as the store "
                  "counted them: success, failed, timeout (as the agent reported), cancelled, "
                  "lost (no result within its lease)."};
  Family pending{"vantu_tasks_pending", "gauge", "Tasks queued for the host and not yet polled."};

  void addHost(const HostSnapshot& host, Clock::time_point now, std::chrono::seconds staleAfter) {
    // A label set repeats only within one host.
    for (Family* f :
         {&cpuUsage, &cores, &load1, &load5, &load15, &memTotal, &memUsed, &memCached, &diskSize,
          &diskUsed, &port, &age, &lastReport, &lastPoll, &agentInfo, &reports}) {
      f->NextHost();
    }
    auto unixSeconds = [](Clock::time_point t) {
      return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    auto fresh = [&](Clock::time_point t) { return now - t <= staleAfter; };
    std::string h = label("host", host.Hostname);
    reports.AddCount(h, host.ReportsReceived);
    if (host.LastPollAt && fresh(*host.LastPollAt)) {
      lastPoll.Add(h, unixSeconds(*host.LastPollAt));
    }
    if (!host.LastReport || !fresh(host.LastReport->ReceivedAt)) return;
    const StoredReport& latest = *host.LastReport;
    lastReport.Add(h, unixSeconds(latest.ReceivedAt));
    if (!host.AgentVersion.empty()) {
      agentInfo.Add(fmt::format("{},{}", h, label("version", host.AgentVersion)), 1);
    }
    const model::Report& r = latest.Report;
    cpuUsage.Add(h, r.cpu.usagePercent / 100.0);
    cores.Add(h, static_cast<double>(r.cpu.coreCount));
    load1.Add(h, r.cpu.load1);
    load5.Add(h, r.cpu.load5);
    load15.Add(h, r.cpu.load15);
    memTotal.Add(h, r.memory.totalGB * kBytesPerGiB);
    memUsed.Add(h, r.memory.usedGB * kBytesPerGiB);
    memCached.Add(h, r.memory.cachedGB * kBytesPerGiB);
    if (r.disks) {
      for (const model::DiskStat& d : *r.disks) {
        std::string labels =
            fmt::format("{},{},{}", h, label("mount", d.mount), label("device", d.device));
        diskSize.Add(labels, d.totalGB * kBytesPerGiB);
        diskUsed.Add(labels, d.usedGB * kBytesPerGiB);
      }
    }
    if (r.ports) {
      for (const model::PortStat& p : *r.ports) {
        port.Add(fmt::format("{},{},{},{}", h, label("port", std::to_string(p.port)),
                             label("protocol", p.protocol), label("process", p.process)),
                 1);
      }
    }
    std::chrono::duration<double> since = now - latest.ReceivedAt;
    age.Add(h, std::max(since.count(), 0.0));
  }

  std::string finish(const std::vector<TaskCount>& tasks_,
                     const std::vector<FinishedCount>& finished_,
                     const std::vector<std::pair<std::string, size_t>>& pending_) {
    for (const TaskCount& t : tasks_) {
      tasks.AddCount(
          fmt::format("{},{}", label("host", t.Hostname), label("state", TaskStateName(t.State))),
          t.Count);
    }
    for (const FinishedCount& f : finished_) {
      finished.AddCount(fmt::format("{},{}", label("host", f.Hostname), label("status", f.Status)),
                        f.Count);
    }
    for (const auto& [hostname, count] : pending_) {
      pending.AddCount(label("host", hostname), count);
    }

    std::string out;
    for (const Family* f : {&cpuUsage, &cores, &load1, &load5, &load15, &memTotal, &memUsed,
                            &memCached, &diskSize, &diskUsed, &port, &age, &lastReport, &lastPoll,
                            &agentInfo, &reports, &tasks, &finished, &pending}) {
      f->WriteTo(out);
    }
    return out;
  }
};

MetricsWriter::MetricsWriter(Clock::time_point now, std::chrono::seconds staleAfter)
    : families_(std::make_unique<Families>()), now_(now), staleAfter_(staleAfter) {}

MetricsWriter::~MetricsWriter() = default;

void MetricsWriter::AddHosts(const std::vector<HostSnapshot>& hosts) {
  for (const HostSnapshot& host : hosts) {
    // A host that a new name pushed onto the next page comes once.
    if (lastHost_ && host.Hostname <= *lastHost_) continue;
    families_->addHost(host, now_, staleAfter_);
    lastHost_ = host.Hostname;
  }
}

std::string MetricsWriter::Finish(const std::vector<TaskCount>& tasks,
                                  const std::vector<FinishedCount>& finished,
                                  const std::vector<std::pair<std::string, size_t>>& pending) {
  return families_->finish(tasks, finished, pending);
}

std::string RenderMetrics(const MetricsView& view) {
  MetricsWriter writer(view.Now, view.StaleAfter);
  writer.AddHosts(view.Hosts);
  return writer.Finish(view.Tasks, view.Finished, view.Pending);
}

}  // namespace vantu::server
