// report_fixture.h: a complete, valid report as the agent sends it (every key
// the contract's schema requires), and the same with a few values changed.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace vantu::testsupport {

inline constexpr char kReport[] =
    R"({"hostname":"web-01","timestamp":"2024-05-01T08:30:00Z",)"
    R"("cpu":{"usage_percent":12.5,"core_count":4,"load1":0.52,"load5":0.58,"load15":0.59},)"
    R"("memory":{"total_gb":7.6,"used_gb":2.1,"cached_gb":3.4,"usage_percent":27.63},)"
    R"("disks":[{"mount":"/","device":"/dev/sda1","total_gb":48.9,"used_gb":12.2,"usage_percent":24.95}],)"
    R"("ports":[{"port":22,"protocol":"tcp","process":"sshd","pid":812}]})";

// kReport with the value at each JSON pointer set:
// FullReport({{"/hostname", "h"}, {"/ports/0/port", "22"}}).
inline nlohmann::json FullReport(
    std::initializer_list<std::pair<std::string, nlohmann::json>> changes = {}) {
  nlohmann::json report = nlohmann::json::parse(kReport);
  for (const auto& [pointer, value] : changes) {
    report[nlohmann::json::json_pointer(pointer)] = value;
  }
  return report;
}

}  // namespace vantu::testsupport
