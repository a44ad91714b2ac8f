// cpu_collector.h: the CPU section of a report: busy share since the previous
// call, logical CPU count and load averages.
//
// The collector keeps the aggregate counters of its last successful call, so
// one instance lives for the whole run. Collect is safe to call from several
// threads (a mutex guards the previous sample); it blocks only on reading two
// small kernel files under the proc root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/section.h"
#include "model/report.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace vantu::collector {

// Aggregate CPU time in clock ticks, summed over all CPUs.
struct CPUSample {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle plus iowait
};

struct LoadAvg {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

// Parses the text of /proc/stat: the first line beginning with "cpu " gives
// the sample. Errors: "/proc/stat 数据格式异常" (fewer than four counters),
// "/proc/stat 中未找到聚合 CPU 行", "line longer than 65535 bytes" when a line
// before the aggregate line is 64 KiB or longer; all kInvalidData.
[[nodiscard]] std::expected<CPUSample, Error> ParseStat(std::string_view text);

// Parses the text of /proc/loadavg: three numbers separated by spaces from
// the start. kInvalidData when any of them is missing, malformed, NaN or
// infinite.
[[nodiscard]] std::expected<LoadAvg, Error> ParseLoadAvg(std::string_view text);

// The number of logical CPUs this process may run on (its affinity set),
// counted on first use and then fixed for the life of the process; at least 1.
int64_t LogicalCPUCount();

class CPUCollector {
 public:
  explicit CPUCollector(const std::filesystem::path& procRoot = "/proc");
  CPUCollector(const CPUCollector&) = delete;
  CPUCollector& operator=(const CPUCollector&) = delete;

  // Usage since the previous successful call (0 on the first), core count and
  // load averages. Fails with "读取 CPU 采样失败: " followed by the cause's text
  // when /proc/stat cannot be read or parsed; the previous sample is then
  // kept. A missing or malformed /proc/loadavg leaves the loads 0 and is not
  // an error.
  [[nodiscard]] std::expected<model::CPUStat, Error> Collect() EXCLUDES(mu_);

 private:
  [[nodiscard]] std::expected<CPUSample, Error> readCPUSample() const;
  [[nodiscard]] std::expected<LoadAvg, Error> readLoadAvg() const;

  std::string statPath_;
  std::string loadAvgPath_;
  Mutex mu_;                                       // held for the whole of Collect
  std::optional<CPUSample> prev_ GUARDED_BY(mu_);  // the last successful sample
};

// The report's "cpu" section; a failure is logged as "CPU 采集异常: " followed
// by the collector's error text, and leaves the section zero.
class CPUSection final : public Section {
 public:
  explicit CPUSection(const std::filesystem::path& procRoot) : collector_(procRoot) {}

  [[nodiscard]] std::string_view Name() const override { return "cpu"; }
  // Takes the first sample, whatever it gives.
  bool Prime() override;
  void Collect(const Context& ctx, model::Report& report,
               std::vector<SectionFailure>& failures) override;
  void WriteJSON(json::Writer& w, const model::Report& report) const override;

 private:
  CPUCollector collector_;
};

}  // namespace vantu::collector
