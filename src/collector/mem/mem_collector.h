// mem_collector.h: the memory section of a report, from /proc/meminfo.
//
// Stateless; Collect may be called from any thread. It blocks only on reading
// one small kernel file under the proc root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "collector/section.h"
#include "model/report.h"
#include "platform/error.h"

namespace vantu::collector {

// Key (the text before the colon, e.g. "MemTotal") to value in kibibytes.
using MemTable = std::unordered_map<std::string, uint64_t>;

// Parses the text of /proc/meminfo. Lines without a colon or without a number
// after it are skipped; a later line with the same key wins. Fails only with
// "line longer than 65535 bytes" (kInvalidData) for a line of 64 KiB or more.
[[nodiscard]] std::expected<MemTable, Error> ParseMemInfoText(std::string_view text);

// Totals in gibibytes from a memory table: used = total - available, where a
// missing or zero MemAvailable counts as MemFree + Buffers + Cached.
model::MemoryStat MemoryStatFromTable(const MemTable& table);

class MemCollector {
 public:
  explicit MemCollector(const std::filesystem::path& procRoot = "/proc");

  // The memory section. Fails with "读取内存信息失败: " followed by the
  // cause's text when /proc/meminfo cannot be opened or read; missing keys
  // count as 0.
  [[nodiscard]] std::expected<model::MemoryStat, Error> Collect() const;

 private:
  // The table of /proc/meminfo; the open or read error unchanged.
  [[nodiscard]] std::expected<MemTable, Error> parseMemInfo() const;

  std::string memInfoPath_;
};

// The report's "memory" section ("mem" for vantu-collect); a failure is
// logged as "内存采集异常: " followed by the collector's error text, and
// leaves the section zero.
class MemSection final : public Section {
 public:
  explicit MemSection(MemCollector collector) : collector_(std::move(collector)) {}

  [[nodiscard]] std::string_view Name() const override { return "mem"; }
  void Collect(const Context& ctx, model::Report& report,
               std::vector<SectionFailure>& failures) override;
  void WriteJSON(json::Writer& w, const model::Report& report) const override;

 private:
  MemCollector collector_;
};

}  // namespace vantu::collector
