// vantu-collect: runs the agent's collectors once and prints, on one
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "collector/collection.h"
#include "collector/port/listen_diag.h"
#include "model/report_json.h"
#include "platform/hostname.h"
#include "platform/json_writer.h"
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

// The names of `sections` as a phrase: "cpu, mem, disk or ports".
std::string namesOf(const collector::Sections& sections) {
  std::string names;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) names += i + 1 == sections.size() ? " or " : ", ";
    names += sections[i]->Name();
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  std::string section;
  std::string window;
  int64_t windowMs = -1;
  std::string procRoot;
  // The names alone, for the help and the check of -section.
  const std::string names = namesOf(collector::MakeSections({}));
  OptionParser parser(argc > 0 ? argv[0] : "vantu-collect");
  parser.AddString(&section, "section", "", "print only this section: " + names);
  parser.AddString(&window, "window", "1s", "CPU usage window, e.g. 1s, 200ms");
  parser.AddInt64(&windowMs, "window-ms", -1,
                  "CPU usage window in milliseconds (overrides -window)");
  parser.AddString(&procRoot, "proc", "/proc", "root of the kernel's process file system");
  parser.ParseOrExit(argc, argv);

  // At the default root the host is the live one, whose listening sockets
  // come from the kernel's diagnostics as the agent's do; any other root is
  // a tree of files, read as such.
  collector::SectionSources sources{.procRoot = procRoot};
  if (procRoot == "/proc") sources.listenSockets = collector::ListenSocketsFromDiag;
  collector::Sections sections = collector::MakeSections(sources);
  // With -section only that one is asked; no other collector runs.
  if (!section.empty()) {
    std::erase_if(sections, [&](const auto& s) { return s->Name() != section; });
    if (sections.empty()) {
      std::fprintf(stderr, "-section: want %s, got %s\n", names.c_str(), section.c_str());
      return 2;
    }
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

  std::string timestamp = FormatRFC3339(std::chrono::system_clock::now());
  // Usage is a difference of two samples: the first only primes it.
  bool primed = false;
  for (const auto& s : sections) primed = s->Prime() || primed;
  if (primed) std::this_thread::sleep_for(cpuWindow);
  auto collected = collector::CollectReport(KernelHostname(), std::move(timestamp), sections);
  for (const auto& failure : collected.failures) {
    std::fprintf(stderr, "%s\n", failure.line.c_str());
  }
  const model::Report& report = collected.report;

  std::expected<std::string, Error> json;
  if (section.empty()) {
    json = model::ToJSON(report);
  } else {
    json::Writer w;
    sections.front()->WriteJSON(w, report);
    json = w.Finish();
  }
  if (!json) {
    std::fprintf(stderr, "报告序列化失败: %s\n", json.error().Message().c_str());
    return 1;
  }
  const std::string& out = *json;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return collected.failures.empty() ? 0 : 1;
}
