#include "collector/mem/mem_collector.h"

#include "collector/line_scanner.h"
#include "collector/number_parse.h"
#include "collector/read_file.h"
#include "model/report_json.h"
#include "platform/text.h"

namespace vantu::collector {

namespace {

constexpr double kKiBPerGiB = 1048576.0;

[[nodiscard]] std::expected<MemTable, Error> parseMemInfoLines(LineScanner& scanner) {
  MemTable table;
  std::string_view line;
  while (scanner.Next(line)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    std::string_view field;
    if (!NextField(rest, field)) continue;
    auto value = ParseUint64(field);
    if (!value) continue;
    table.insert_or_assign(std::string(TrimSpace(line.substr(0, colon))), *value);
  }
  if (scanner.Err()) return std::unexpected(*scanner.Err());
  return table;
}

uint64_t lookup(const MemTable& table, const char* key) {
  auto it = table.find(key);
  return it == table.end() ? 0 : it->second;
}

}  // namespace

std::expected<MemTable, Error> ParseMemInfoText(std::string_view text) {
  LineScanner scanner(text, kProcLineLimit);
  return parseMemInfoLines(scanner);
}

model::MemoryStat MemoryStatFromTable(const MemTable& table) {
  uint64_t total = lookup(table, "MemTotal");
  uint64_t buffers = lookup(table, "Buffers");
  uint64_t cached = lookup(table, "Cached");
  uint64_t available = lookup(table, "MemAvailable");
  uint64_t free = lookup(table, "MemFree");
  if (available == 0) available = free + buffers + cached;
  uint64_t used = total > available ? total - available : 0;

  model::MemoryStat stat;
  stat.totalGB = static_cast<double>(total) / kKiBPerGiB;
  stat.usedGB = static_cast<double>(used) / kKiBPerGiB;
  stat.cachedGB = static_cast<double>(buffers + cached) / kKiBPerGiB;
  if (total > 0) stat.usagePercent = static_cast<double>(used) / static_cast<double>(total) * 100;
  return stat;
}

MemCollector::MemCollector(const std::filesystem::path& procRoot)
    : memInfoPath_((procRoot / "meminfo").string()) {}

std::expected<MemTable, Error> MemCollector::parseMemInfo() const {
  auto fd = OpenForRead(memInfoPath_);
  if (!fd) return std::unexpected(fd.error());
  LineScanner scanner(fd->Get(), memInfoPath_, kProcLineLimit);
  return parseMemInfoLines(scanner);
}

std::expected<model::MemoryStat, Error> MemCollector::Collect() const {
  auto table = parseMemInfo();
  if (!table) return std::unexpected(Error::Wrap("读取内存信息失败", table.error()));
  return MemoryStatFromTable(*table);
}

void MemSection::Collect(const Context&, model::Report& report,
                         std::vector<SectionFailure>& failures) {
  if (auto mem = collector_.Collect()) {
    report.memory = *mem;
  } else {
    failures.push_back(Failure("内存采集异常: ", mem.error()));
  }
}

void MemSection::WriteJSON(json::Writer& w, const model::Report& report) const {
  model::WriteMemory(w, report.memory);
}

}  // namespace vantu::collector
