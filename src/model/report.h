// report.h: the report record one collection cycle fills and the reporter
// sends, with its JSON form. Plain values, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantu::model {

struct CPUStat {
  double UsagePercent = 0;  // busy share since the previous sample, 0..100
  int64_t CoreCount = 0;    // logical CPUs the agent may run on
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

struct MemoryStat {
  double TotalGB = 0;
  double UsedGB = 0;
  double CachedGB = 0;  // buffers plus page cache
  double UsagePercent = 0;
};

struct DiskStat {
  std::string Mount;
  std::string Device;
  double TotalGB = 0;
  double UsedGB = 0;
  double UsagePercent = 0;
};

struct PortStat {
  int64_t Port = 0;
  std::string Protocol;  // "tcp" or "tcp6"
  std::string Process;   // empty when no owner was found
  int64_t PID = 0;       // 0 when no owner was found
};

struct Report {
  std::string Hostname;
  std::string Timestamp;  // UTC, RFC 3339 with whole seconds, e.g. 2024-05-01T08:30:00Z
  CPUStat CPU;
  MemoryStat Memory;
  // An absent list is written as null, an empty one as [].
  std::optional<std::vector<DiskStat>> Disks;
  std::optional<std::vector<PortStat>> Ports;
};

}  // namespace vantu::model
