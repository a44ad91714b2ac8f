// report.h: the report record one collection cycle fills and the reporter
// sends, with its JSON form. Plain values, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantu::model {

struct CPUStat {
  double usagePercent = 0;  // busy share since the previous sample, 0..100
  int64_t coreCount = 0;    // logical CPUs the agent may run on
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

struct MemoryStat {
  double totalGB = 0;
  double usedGB = 0;
  double cachedGB = 0;  // buffers plus page cache
  double usagePercent = 0;
};

struct DiskStat {
  std::string mount;
  std::string device;
  double totalGB = 0;
  double usedGB = 0;
  double usagePercent = 0;
};

struct PortStat {
  int64_t port = 0;
  std::string protocol;  // "tcp" or "tcp6"
  std::string process;   // empty when no owner was found
  int64_t pid = 0;       // 0 when no owner was found
};

struct Report {
  std::string hostname;
  std::string timestamp;  // UTC, RFC 3339 with whole seconds, e.g. 2024-05-01T08:30:00Z
  CPUStat cpu;
  MemoryStat memory;
  // An absent list is written as null, an empty one as [].
  std::optional<std::vector<DiskStat>> disks;
  std::optional<std::vector<PortStat>> ports;
};

}  // namespace vantu::model
