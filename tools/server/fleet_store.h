// fleet_store.h: the store's SQL for the fleet view (counts, a page of hosts
// in attention or natural order) and for retention (pruning, cutting long
// outputs), over an engine's Session, for store_sql.cc's store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "model/report.h"
#include "platform/error.h"
#include "store.h"
#include "store_sql.h"

namespace vantu::server::sql {

// A key whose bytewise order is the natural order of names: every run of
// digits becomes its length in three digits and the digits without leading
// zeros, so "h2" < "h10" < "h010a"; other bytes stay as they are.
std::string NaturalKey(std::string_view name);

// Writes what the fleet view keeps of the report just stored for its host
// (the host's row has the report's time and interval already).
[[nodiscard]] std::expected<void, Error> FleetOnReport(Session& s, const model::Report& report);
// Writes the natural key of a host row just added.
[[nodiscard]] std::expected<void, Error> FleetOnNewHost(Session& s, const std::string& name);
// Fills the fleet view's columns of the hosts that have none (kept by a
// version of the schema before them).
[[nodiscard]] std::expected<void, Error> FleetBackfill(Database& db);

[[nodiscard]] std::expected<FleetCounts, Error> CountFleetIn(Session& s, int64_t now);
// The rows (store_sql.cc's HOST_COLUMNS) of one page of hosts; `matching`
// gets how many match the filter.
[[nodiscard]] std::expected<std::vector<Row>, Error> FleetHostRows(Session& s,
                                                                   const FleetQuery& query,
                                                                   int64_t now, size_t& matching);

// Deletes finished tasks that ended before `cutoff` (with their state
// changes) and chart summaries received before it, `batch` rows per
// transaction, at most `maxBatches` transactions of each.
[[nodiscard]] std::expected<PruneCounts, Error> PruneBefore(Database& db, int64_t cutoff,
                                                            size_t batch, size_t maxBatches);

// `output` cut to at most `maxBytes` and kOutputCutMarker, never inside a
// UTF-8 sequence; unchanged when it fits or maxBytes is zero.
std::string CutOutput(const std::string& output, size_t maxBytes);
// Records the size a cut output was posted with.
[[nodiscard]] std::expected<void, Error> RecordOutputBytes(Session& s, int64_t taskRow,
                                                           size_t bytes);

}  // namespace vantu::server::sql
