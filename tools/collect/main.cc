// vantu-collect: runs the agent's four collectors once and prints, on one
// line, the report JSON exactly as the agent would send it (host name from the
// kernel, timestamp now), or only one section of it.
//
//   vantu-collect                    the whole report; CPU usage over 1s
//   vantu-collect -window 200ms      CPU usage over 200 ms (-window-ms 200 too)
//   vantu-collect -section ports     only the ports array; no other collector runs
//
// A section that fails is written as the report would carry it (zeros, or
// null for the disks), the agent's log text for it goes to standard error,
// and the exit status is 1.
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "collector/cpu/cpu_collector.h"
#include "collector/disk/disk_collector.h"
#include "collector/mem/mem_collector.h"
#include "collector/port/listen_diag.h"
#include "collector/port/port_collector.h"
#include "model/report_json.h"
#include "platform/option_parser.h"
#include "platform/time_format.h"

namespace {

using namespace vantu;

// A duration such as 1s, 200ms, 1.5s, 500us or 2m; nullopt when malformed
// or negative.
std::optional<std::chrono::nanoseconds> parseWindow(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  std::string number(text.substr(0, i));
  std::string_view unit = text.substr(i);
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  double scale;
  if (unit == "ns")
    scale = 1;
  else if (unit == "us" || unit == "µs")
    scale = 1e3;
  else if (unit == "ms")
    scale = 1e6;
  else if (unit == "s")
    scale = 1e9;
  else if (unit == "m")
    scale = 60e9;
  else if (unit.empty() && value == 0)
    scale = 0;
  else
    return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(value * scale));
}

// The text of the value under top-level `key` in a compact JSON object, cut
// from the document itself so that it is byte for byte what the report holds.
std::string_view topLevelValue(std::string_view doc, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 3);
  quoted.push_back('"');
  quoted.append(key).append("\":");
  int depth = 0;
  bool inString = false;
  size_t valueStart = std::string_view::npos;
  for (size_t i = 0; i < doc.size(); ++i) {
    char c = doc[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (valueStart == std::string_view::npos && depth == 1 && c == '"' &&
        doc.substr(i).starts_with(quoted)) {
      valueStart = i + quoted.size();
      i = valueStart - 1;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
      if (depth == 0 && valueStart != std::string_view::npos)
        return doc.substr(valueStart, i - valueStart);
    } else if (c == ',' && depth == 1 && valueStart != std::string_view::npos) {
      return doc.substr(valueStart, i - valueStart);
    }
  }
  return {};
}

// The kernel host name, as the agent reports it when -hostname is not given.
std::string kernelHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  std::string section;
  std::string window;
  int64_t windowMs = -1;
  std::string procRoot;
  OptionParser parser(argc > 0 ? argv[0] : "vantu-collect");
  parser.AddString(&section, "section", "", "print only this section: cpu, mem, disk or ports");
  parser.AddString(&window, "window", "1s", "CPU usage window, e.g. 1s, 200ms");
  parser.AddInt64(&windowMs, "window-ms", -1,
                  "CPU usage window in milliseconds (overrides -window)");
  parser.AddString(&procRoot, "proc", "/proc", "root of the kernel's process file system");
  parser.ParseOrExit(argc, argv);

  if (section != "" && section != "cpu" && section != "mem" && section != "disk" &&
      section != "ports") {
    std::fprintf(stderr, "-section: want cpu, mem, disk or ports, got %s\n", section.c_str());
    return 2;
  }
  std::chrono::nanoseconds cpuWindow;
  if (windowMs >= 0) {
    cpuWindow = std::chrono::milliseconds(windowMs);
  } else if (auto parsed = parseWindow(window)) {
    cpuWindow = *parsed;
  } else {
    std::fprintf(stderr, "-window: invalid duration %s\n", window.c_str());
    return 2;
  }

  auto wants = [&](std::string_view name) { return section.empty() || section == name; };
  bool failed = false;

  model::Report report;
  report.Hostname = kernelHostname();
  report.Timestamp = FormatRFC3339(std::chrono::system_clock::now());

  if (wants("cpu")) {
    // Usage is a difference of two samples: the first call only primes it.
    collector::CPUCollector cpu(procRoot);
    (void)cpu.Collect();
    std::this_thread::sleep_for(cpuWindow);
    if (auto stat = cpu.Collect()) {
      report.CPU = *stat;
    } else {
      std::fprintf(stderr, "CPU 采集异常: %s\n", stat.error().Message().c_str());
      failed = true;
    }
  }
  if (wants("mem")) {
    if (auto stat = collector::MemCollector(procRoot).Collect()) {
      report.Memory = *stat;
    } else {
      std::fprintf(stderr, "内存采集异常: %s\n", stat.error().Message().c_str());
      failed = true;
    }
  }
  if (wants("disk")) {
    if (auto disks = collector::DiskCollector(procRoot).Collect()) {
      report.Disks = std::move(*disks);
    } else {
      std::fprintf(stderr, "磁盘采集异常: %s\n", disks.error().Message().c_str());
      failed = true;
    }
  }
  if (wants("ports")) {
    // At the default root the host is the live one, whose listening sockets
    // come from the kernel's diagnostics as the agent's do; any other root is
    // a tree of files, read as such.
    collector::ListenSocketSource sockets;
    if (procRoot == "/proc") sockets = collector::ListenSocketsFromDiag;
    report.Ports = collector::PortCollector(procRoot, std::move(sockets)).Collect();
  }

  auto json = model::ToJSON(report);
  if (!json) {
    std::fprintf(stderr, "报告序列化失败: %s\n", json.error().Message().c_str());
    return 1;
  }
  std::string_view out = *json;
  if (section == "cpu")
    out = topLevelValue(*json, "cpu");
  else if (section == "mem")
    out = topLevelValue(*json, "memory");
  else if (section == "disk")
    out = topLevelValue(*json, "disks");
  else if (section == "ports")
    out = topLevelValue(*json, "ports");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return failed ? 1 : 0;
}
