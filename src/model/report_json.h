// report_json.h: the report's JSON form, the body of the report request.
//
// Compact text, keys in field order, every field present; an absent list is
// null and an empty one []. Pure and thread-safe.
#pragma once

#include <expected>
#include <string>

#include "model/report.h"
#include "platform/error.h"

namespace vantu::model {

// The JSON text of `report`, or kInvalidArgument ("not a JSON number: NaN"
// and the like) when a number is not finite.
[[nodiscard]] std::expected<std::string, Error> ToJSON(const Report& report);

}  // namespace vantu::model
