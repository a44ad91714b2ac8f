// collection.h: one collection cycle's four sections, in one place for the
// agent's run loop and for vantu-collect.
//
// CollectReport asks the CPU, memory, disk and port collectors, in that
// order and one after another, each for its section of a new Report. A
// section that fails stays as a new Report has it (zeros, an absent list)
// and its failure comes back with the line the agent logs for it; a failed
// section does not stop the others. A collector left out (nullptr) is not
// asked and its section stays empty without a failure. A disk whose statfs
// did not answer in time is left out with a failure of its own (the disk
// section's line) beside the others. Blocks while the collectors read; runs
// on the calling thread; ctx ends the waits for statfs answers.
//
//   auto got = CollectReport(host, FormatRFC3339(now), {&cpu, &mem, &disk, &port});
//   for (const auto& f : got.failures) logger.Print(f.line);
#pragma once

#include <string>
#include <vector>

#include "collector/cpu/cpu_collector.h"
#include "collector/disk/disk_collector.h"
#include "collector/mem/mem_collector.h"
#include "collector/port/port_collector.h"
#include "model/report.h"
#include "platform/context.h"
#include "platform/error.h"

namespace vantu::collector {

// The collectors of one cycle; the CPU collector keeps its previous sample,
// so the same one is passed on every cycle.
struct Collectors {
  CPUCollector* cpu = nullptr;
  const MemCollector* mem = nullptr;
  const DiskCollector* disk = nullptr;
  const PortCollector* port = nullptr;
};

// A section whose collector failed.
struct SectionFailure {
  std::string line;  // the log line, e.g. "内存采集异常: 读取内存信息失败: …"
  Error error;       // the collector's error
};

struct CollectedReport {
  model::Report report;
  std::vector<SectionFailure> failures;  // in section order
};

// The report of `hostname` at `timestamp` (RFC 3339, UTC) with the sections
// of the given collectors. Never fails as a whole.
[[nodiscard]] CollectedReport CollectReport(std::string hostname, std::string timestamp,
                                            const Collectors& collectors,
                                            const Context& ctx = Context::Background());

}  // namespace vantu::collector
