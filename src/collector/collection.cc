#include "collector/collection.h"

#include <string_view>
#include <utility>

namespace vantu::collector {

namespace {

void addFailure(CollectedReport& out, std::string_view prefix, const Error& error) {
  std::string line(prefix);
  line += error.Message();
  out.failures.push_back({std::move(line), error});
}

}  // namespace

CollectedReport CollectReport(std::string hostname, std::string timestamp,
                              const Collectors& collectors, const Context& ctx) {
  CollectedReport out;
  out.report.Hostname = std::move(hostname);
  out.report.Timestamp = std::move(timestamp);

  if (collectors.cpu) {
    if (auto cpu = collectors.cpu->Collect()) {
      out.report.CPU = *cpu;
    } else {
      addFailure(out, "CPU 采集异常: ", cpu.error());
    }
  }
  if (collectors.mem) {
    if (auto mem = collectors.mem->Collect()) {
      out.report.Memory = *mem;
    } else {
      addFailure(out, "内存采集异常: ", mem.error());
    }
  }
  if (collectors.disk) {
    std::vector<Error> unanswered;
    auto disks = collectors.disk->Collect(ctx, &unanswered);
    for (const Error& e : unanswered) addFailure(out, "磁盘采集异常: ", e);
    if (disks) {
      out.report.Disks = std::move(*disks);
    } else {
      addFailure(out, "磁盘采集异常: ", disks.error());
    }
  }
  // The port section cannot fail as a whole: unreadable sources only shorten
  // the list, so it never has the line "端口采集异常".
  if (collectors.port) out.report.Ports = collectors.port->Collect();
  return out;
}

}  // namespace vantu::collector
