// collection.h: one collection cycle, the same for the agent's run loop and
// for vantu-collect: the list of the report's sections, and a report made by
// asking each in turn.
//
// MakeSections is the one place the list is made: a new section is its
// collector's file (the collector and its Section) and one line there.
// CollectReport asks the sections in list order, one after another, each for
// its part of a new Report. A section that fails stays as a new Report has
// it (zeros, an absent list) and its failure comes back with the line the
// agent logs for it; a failed section does not stop the others. A section
// left out of the list is not asked and its part stays empty without a
// failure. A disk whose statfs did not answer in time is left out with a
// failure of its own (the disk section's line) beside the others. Blocks
// while the collectors read; runs on the calling thread; ctx ends the waits
// for statfs answers.
//
//   collector::Sections sections = collector::MakeSections({.procRoot = "/proc"});
//   auto got = CollectReport(host, FormatRFC3339(now), sections, ctx);
//   for (const auto& f : got.failures) logger.Print(f.line);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collector/port/port_collector.h"
#include "collector/section.h"
#include "model/report.h"
#include "platform/context.h"
#include "platform/error.h"

namespace vantu::collector {

class StatFSHelper;

// Where the sections read from.
struct SectionSources {
  std::filesystem::path procRoot = "/proc";
  // The listening sockets of the port section; none reads the tables under
  // procRoot.
  ListenSocketSource listenSockets{};
  // The disk section's statfs calls go through this helper; none calls
  // statfs directly.
  std::shared_ptr<StatFSHelper> statfs{};
};

// The report's sections in report order: cpu, mem, disk, ports. The CPU
// section keeps its previous sample, so one list serves a whole run.
[[nodiscard]] Sections MakeSections(const SectionSources& sources);

struct CollectedReport {
  model::Report report;
  std::vector<SectionFailure> failures;  // in section order
};

// The report of `hostname` at `timestamp` (RFC 3339, UTC) with the parts of
// the given sections. Never fails as a whole.
[[nodiscard]] CollectedReport CollectReport(std::string hostname, std::string timestamp,
                                            const Sections& sections,
                                            const Context& ctx = Context::Background());

}  // namespace vantu::collector
