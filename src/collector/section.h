// section.h: one section of a report (the CPU, the memory, the disks, the
// ports) as the collection cycle sees it.
//
// A Section wraps its collector: it fills its own part of the report, words
// its failures as the agent logs them, and writes its part's JSON for
// vantu-collect's -section. The cycle (collection.h) asks each section of a
// list in turn; the list is made in one place, MakeSections, for the agent
// and vantu-collect alike, so a new section is its collector's file and one
// line there.
//
// A section belongs to one thread at a time (the collection cycle's).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/report.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json_writer.h"

namespace vantu::collector {

// A section whose collector failed.
struct SectionFailure {
  std::string line;  // the log line, e.g. "内存采集异常: 读取内存信息失败: …"
  Error error;       // the collector's error
};

class Section {
 public:
  virtual ~Section() = default;

  // The section's name as vantu-collect's -section takes it: "cpu", "mem",
  // "disk", "ports".
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // Readies what the first Collect reports as a difference between two
  // samples (the CPU's busy share); true when it did, so that the caller
  // lets some time pass before Collect. Most sections have nothing to ready.
  virtual bool Prime() { return false; }
  // Fills this section's part of `report`. Each failure is appended to
  // `failures` with its log line; a section that failed as a whole leaves
  // its part as a new Report has it (zeros, an absent list). Blocks while the
  // collector reads; ctx ends the waits that can end early.
  virtual void Collect(const Context& ctx, model::Report& report,
                       std::vector<SectionFailure>& failures) = 0;
  // Writes this section's part of `report` as the report's JSON has it under
  // the section's key.
  virtual void WriteJSON(json::Writer& w, const model::Report& report) const = 0;

 protected:
  // The failure whose log line is `prefix` followed by the error's text.
  [[nodiscard]] static SectionFailure Failure(std::string_view prefix, const Error& error);
};

using Sections = std::vector<std::unique_ptr<Section>>;

}  // namespace vantu::collector
