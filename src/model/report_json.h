// report_json.h: the report's JSON form, the body of the report request.
//
// Compact text, keys in field order, every field present; an absent list is
// null and an empty one []. Pure and thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/report.h"
#include "platform/error.h"
#include "platform/json_writer.h"

namespace vantu::model {

// The JSON text of `report`, or kInvalidArgument ("not a JSON number: NaN"
// and the like) when a number is not finite.
[[nodiscard]] std::expected<std::string, Error> ToJSON(const Report& report);

// The value of one section as ToJSON writes it under the section's key: an
// object, or for a list an array (null when absent). A non-finite number
// fails the writer's Finish().
void WriteCPU(json::Writer& w, const CPUStat& cpu);
void WriteMemory(json::Writer& w, const MemoryStat& mem);
void WriteDisks(json::Writer& w, const std::optional<std::vector<DiskStat>>& disks);
void WritePorts(json::Writer& w, const std::optional<std::vector<PortStat>>& ports);

}  // namespace vantu::model
