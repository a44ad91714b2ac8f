#include "collector/collection.h"

#include <utility>

#include "collector/cpu/cpu_collector.h"
#include "collector/disk/disk_collector.h"
#include "collector/mem/mem_collector.h"
#include "collector/port/port_collector.h"

namespace vantu::collector {

Sections MakeSections(const SectionSources& sources) {
  const std::filesystem::path& root = sources.procRoot;
  Sections sections;
  sections.push_back(std::make_unique<CPUSection>(root));
  sections.push_back(std::make_unique<MemSection>(MemCollector(root)));
  sections.push_back(std::make_unique<DiskSection>(
      sources.statfs ? DiskCollector(root, sources.statfs) : DiskCollector(root)));
  sections.push_back(std::make_unique<PortSection>(PortCollector(root, sources.listenSockets)));
  return sections;
}

CollectedReport CollectReport(std::string hostname, std::string timestamp, const Sections& sections,
                              const Context& ctx) {
  CollectedReport out;
  out.report.hostname = std::move(hostname);
  out.report.timestamp = std::move(timestamp);
  for (const auto& section : sections) section->Collect(ctx, out.report, out.failures);
  return out;
}

}  // namespace vantu::collector
